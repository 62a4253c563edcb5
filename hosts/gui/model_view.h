// Qt rendering of the window model: real widgets for the model's windows, kept in step with
// it. Progress bars become QProgressBar, trackbars QSlider, static texts QLabel (bitmap and
// icon statics a picture), buttons QPushButton. A dialog's children sit at their template
// positions, converted from dialog units with the metrics of the font they are drawn in
// (x = du * average character width / 4, y = du * character height / 8): the template's
// font, or the host window's own so the face matches the window around it. Texts wrap in
// their rectangles as a static's text does; a slider shows its position in percent beside it.
//
// The user's moves go back into the model as a user's would: a slider drag moves the
// trackbar with TB_THUMBTRACK, the release of the mouse button or of the key ends the move
// (TB_ENDTRACK); a button click sends WM_COMMAND to its dialog.
//
// Threads: the Qt user-interface thread, which is also the model windows' owner thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows.h"

#include <QPixmap>

class QFont;
class QWidget;

namespace qv::gui {

class CModelView {
public:
    // Renders `root`'s children inside `host`; `zoom` scales the dialog units and fonts. A
    // root that is a dialog places its children in its dialog units, any other in pixels.
    // With `font`, every dialog is drawn in that font (at `zoom` times its size) instead of
    // its template's.
    CModelView(QWidget* host, HWND root, double zoom, const QFont* font = nullptr);
    ~CModelView();
    CModelView(const CModelView&) = delete;
    CModelView& operator=(const CModelView&) = delete;

    // Model to widgets: positions, ranges, texts; rebuilds when windows came or went.
    void Sync();
    // Called for WM_COMMAND that a button sent (after the model has it); may be empty.
    void SetCommandHandler(std::function<void(int id)> onCommand);
    // The pixel size of a dialog made from template `templateId` (0 by 0 when unknown), in
    // `font` when given.
    static void TemplatePixelSize(int templateId, double zoom, int* width, int* height,
                                  const QFont* font = nullptr);
    // One line per widget: kind, model id, geometry in its top-level window, state; a text
    // that does not fit its widget is marked "clipped", a disabled widget "disabled".
    std::string Describe() const;
    // The module's icon (the About box's) at `size` pixels, or a null pixmap.
    static QPixmap ModuleIcon(int size);

private:
    struct Item;
    void Build();
    void BuildChildren(HWND window, QWidget* parent, const QFont* font, double bx, double by,
                       int depth);
    std::vector<HWND> Windows() const;

    QWidget* m_host;
    HWND m_root;
    double m_zoom;
    const QFont* m_font;
    std::vector<std::unique_ptr<Item>> m_items;
    std::vector<HWND> m_built;
    std::function<void(int)> m_onCommand;
};

}  // namespace qv::gui
