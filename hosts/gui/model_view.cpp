/*
 * Mirrors a tree of emulated Win32 windows as Qt widgets and feeds user input back into it. Build
 * walks the tree through BuildChildren and makes one Item per readable window, with fonts and
 * geometry worked out from dialog units; Sync then copies visibility, ranges, positions and texts
 * from the model, and rebuilds when the list of windows has changed. In the other direction,
 * slider and button signals turn into model calls, with the Item's syncing flag keeping the
 * model's own updates from coming back as user moves. A fresh build has no texts or positions yet,
 * so Sync must follow it before the widgets show the model's state.
 */
#include "hosts/gui/model_view.h"

#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/framework.h"
#include "volume/bitmaps.h"
#include "volume/dialog_text.h"
#include "volume/level_dlg.h"

#if __has_include("control/resources.h")
#include "control/resources.h"
// Without the resources header, IconImage and ModuleIcon give null pictures and the rest of the
// view still works.
#define QV_GUI_HAVE_RESOURCES 1
#endif

namespace qv::gui {
namespace {

// The low five bits of a static's style hold its type; the mask strips the general window bits, so
// 0x5000000E gives 0x0E, a bitmap.
constexpr DWORD kStaticTypeMask = 0x1F;
constexpr DWORD kSsIcon = 0x03;
constexpr DWORD kSsBitmap = 0x0E;

// Classes drawn as a single leaf widget; BuildChildren treats any other class as a container and
// descends into it. A class added here also needs its own branch there, or it falls into the last
// one and becomes a QLabel.
bool IsBuiltinClass(const std::string& cls) {
    return cls == kProgressClass || cls == kTrackbarClass || cls == kStaticClass ||
           cls == kButtonClass;
}

// Picture statics name their resource as "#number" in the window text: "#101" gives 101. Ordinary
// text, an empty string or a lone "#" gives 0.
int ResourceId(const std::string& text) {
    return text.size() > 1 && text[0] == '#' ? std::atoi(text.c_str() + 1) : 0;
}

// Null for a window that is not a dialog as well as for a dialog whose template is unknown;
// callers then fall back to pixel placement.
const DialogTemplate* TemplateOf(HWND hwnd) {
    auto* dialog = dynamic_cast<CDialog*>(CWnd::FromHandle(hwnd));
    return dialog ? FindDialogTemplate(static_cast<int>(dialog->TemplateId())) : nullptr;
}

// The dialog's font and its base units, as the system measures them: the average width of
// the 52 letters and the character height.
struct Metrics {
    QFont font;
    // Pixels for 4 horizontal dialog units (bx) and for 8 vertical ones (by), already rounded to
    // whole pixels and with the zoom included through the font size.
    double bx;
    double by;
};
// A given font replaces the template's face, weight and slant altogether, and only its size is
// scaled. The caller's font is copied, not changed.
Metrics MetricsOf(const DialogTemplate& t, double zoom, const QFont* font) {
    Metrics m;
    if (font) {
        m.font = *font;
        m.font.setPointSizeF(font->pointSizeF() * zoom);
    } else {
        m.font = QFont(QString::fromUtf8(t.fontName));
        m.font.setPointSizeF(t.pointSize * zoom);
    }
    // Template weights are limited to 100 to 900, so 50 becomes 100 and 1000 becomes 900. A weight
    // of 0 leaves the font's default.
    if (!font && t.weight > 0)
        m.font.setWeight(static_cast<QFont::Weight>(t.weight < 100   ? 100
                                                    : t.weight > 900 ? 900
                                                                     : t.weight));
    if (!font) m.font.setItalic(t.italic);
    const QFontMetricsF fm(m.font);
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The average is rounded before any position is computed: letters 340 pixels wide give 340 /
    // 52 = 6.54, so bx is 7.
    m.bx = std::round(fm.horizontalAdvance(letters) / 52.0);
    m.by = std::round(fm.height());
    return m;
}

// Position and size are each truncated on their own: with bx 6, a left of 7 units gives 10.5 and
// so 10 pixels. Callers that work in pixels pass 4 * zoom and 8 * zoom, which cancels the divisors
// and leaves a plain scaling by zoom.
QRect ToPixels(const RECT& r, double bx, double by) {
    const int x = static_cast<int>(r.left * bx / 4), y = static_cast<int>(r.top * by / 8);
    const int w = static_cast<int>((r.right - r.left) * bx / 4);
    const int h = static_cast<int>((r.bottom - r.top) * by / 8);
    return QRect(x, y, w, h);
}

QImage IconImage(int id, int size);

// Null when no picture is found for the window; the caller then keeps the rectangle from the model
// instead of the picture's size.
QPixmap PictureOf(const WindowInfo& info, double zoom) {
    const int id = ResourceId(info.text);
    const DWORD type = info.style & kStaticTypeMask;
    QImage image;
    if (type == kSsBitmap) {
        if (const DialogBitmap* b = FindDialogBitmap(id)) {
            const std::vector<std::uint8_t> rgb = b->Rgb();
            // The QImage made from rgb.data() only refers to that buffer, which dies with this
            // block, so copy() gives the image pixels of its own. The row length is passed because
            // the rows are packed at three bytes a pixel, without the 32-bit alignment QImage
            // otherwise expects.
            image =
                QImage(rgb.data(), b->width, b->height, b->width * 3, QImage::Format_RGB888).copy();
        }
    }
    // Bitmaps missing from the dialog bitmaps are looked up among the module's resources. The sign
    // of the id tells IconImage which kind to look for, and icons are asked for at 32 pixels.
    if (type == kSsIcon || (type == kSsBitmap && image.isNull()))
        image = IconImage(type == kSsIcon ? -id : id, type == kSsIcon ? 32 : 0);
    if (image.isNull()) return QPixmap();
    return QPixmap::fromImage(image.scaled(static_cast<int>(image.width() * zoom),
                                           static_cast<int>(image.height() * zoom)));
}

// The module's icon (-id) or bitmap (id) resource as an image; null when it has none.
QImage IconImage(int id, int size) {
    QImage image;
#ifdef QV_GUI_HAVE_RESOURCES
    const bool icon = id < 0;
    const ImageResource* r =
        FindImageResource(icon ? ImageResource::Kind::Icon : ImageResource::Kind::Bitmap,
                          static_cast<UINT>(icon ? -id : id), size);
    if (r) {
        image = QImage(r->width, r->height, QImage::Format_ARGB32);
        for (int y = 0; y < r->height; ++y)
            for (int x = 0; x < r->width; ++x) {
                // Each character is one pixel, a hexadecimal palette index in either case: '7' is
                // 7 and 'B' is 11. Any other character means transparent.
                const char c = r->rows[y][x];
                const int index = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                         : -1;
                // The palette supplies only the colour, so full alpha is added for drawn pixels;
                // transparent ones are written as 0.
                image.setPixel(x, y, index < 0 ? 0u : 0xFF000000u | r->palette[index]);
            }
    }
#else
    (void)id;
    (void)size;
#endif
    return image;
}

// A slider's position in percent of its range.
QString Percent(const QSlider* s) {
    const int span = s->maximum() - s->minimum();
    // Integer division rounds down: 128 in a range of 0 to 255 shows 50. An empty range shows 0
    // instead of dividing by zero.
    const int p = span > 0 ? (s->value() - s->minimum()) * 100 / span : 0;
    return QString::number(p) + QStringLiteral(" %");
}

// Whether a text needs more room than its widget has.
bool Clipped(const QWidget* w) {
    if (const auto* label = dynamic_cast<const QLabel*>(w)) {
        // Picture labels have no text and so never count as clipped.
        if (label->text().isEmpty()) return false;
        // A line's leading below the last line is no loss.
        const QFontMetrics fm = label->fontMetrics();
        // Wrapped text is limited by height, since it can break at the width; text on a single
        // line is limited by width.
        if (label->wordWrap())
            return label->heightForWidth(label->width()) > label->height() + fm.leading() + 1;
        return label->sizeHint().width() > label->width();
    }
    // The 6 pixels leave a little room for the button's frame beside its text.
    if (const auto* button = dynamic_cast<const QPushButton*>(w))
        return button->fontMetrics().horizontalAdvance(button->text()) + 6 > button->width();
    return false;
}

// Ends a slider move when the user lets go: mouse button or navigation key released, or a
// wheel step (which is a whole move by itself).
class CSliderRelease : public QObject {
public:
    // The slider is the filter's parent, so the filter is destroyed along with it and needs no
    // other owner.
    CSliderRelease(QSlider* slider, HWND hwnd) : QObject(slider), m_slider(slider), m_hwnd(hwnd) {}

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        bool ends = false;
        switch (e->type()) {
            case QEvent::MouseButtonRelease:
            case QEvent::Wheel:
                ends = true;
                break;
            case QEvent::KeyRelease: {
                auto* k = static_cast<QKeyEvent*>(e);
                switch (k->key()) {
                    case Qt::Key_Left:
                    case Qt::Key_Right:
                    case Qt::Key_Up:
                    case Qt::Key_Down:
                    case Qt::Key_PageUp:
                    case Qt::Key_PageDown:
                    case Qt::Key_Home:
                    case Qt::Key_End:
                        // A held key delivers repeated release events on some platforms; only the
                        // real release ends the move.
                        ends = !k->isAutoRepeat();
                        break;
                    default:
                        break;
                }
                break;
            }
            default:
                break;
        }
        if (ends) {
            // After the slider has taken the event in, so its value is the final one.
            QSlider* s = m_slider;
            const HWND h = m_hwnd;
            // The slider is also the timer's context object, so the call is dropped if a rebuild
            // destroys the slider before the event loop gets to it.
            QTimer::singleShot(0, s, [s, h] { UserMoveSlider(h, s->value(), true); });
        }
        // The event is only observed here; returning true would keep it from the slider.
        return false;
    }

private:
    QSlider* m_slider;
    HWND m_hwnd;
};

}  // namespace

// One model window and the widget that stands for it. Items live on the heap behind unique_ptr, so
// the pointers captured by the signal handlers stay valid while m_items grows.
struct CModelView::Item {
    enum class Kind { Container, Meter, Slider, Label, Picture, Button };
    HWND hwnd = nullptr;
    Kind kind = Kind::Label;
    int id = 0;
    // 0 for widgets placed directly in the host. Only those are deleted explicitly; deeper ones go
    // with their Qt parents.
    int depth = 0;
    QWidget* widget = nullptr;
    // The model's raw text as last shown, before conversion, so that Sync can skip unchanged
    // texts.
    std::string text;
    // Set while Sync writes to a slider, so that valueChanged is not passed on as a user move.
    bool syncing = false;
    QLabel* percent = nullptr;  // a slider's position
};

// A zoom of zero or less counts as 1. The font is kept as a pointer and read again at each
// rebuild, so it must outlive this view.
CModelView::CModelView(QWidget* host, HWND root, double zoom, const QFont* font)
    : m_host(host), m_root(root), m_zoom(zoom > 0 ? zoom : 1), m_font(font) {
    Build();
}

QPixmap CModelView::ModuleIcon(int size) {
#ifdef QV_GUI_HAVE_RESOURCES
    const QImage image = IconImage(-static_cast<int>(IDI_ABOUTDLL), size);
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image.scaled(size, size));
#else
    (void)size;
    return QPixmap();
#endif
}

// The percent label is a sibling of its slider, not a child, so it needs a delete of its own at
// the top level. Deeper labels go with their container.
CModelView::~CModelView() {
    for (auto& item : m_items)
        if (item->depth == 0) {
            delete item->widget;
            delete item->percent;
        }
}

void CModelView::SetCommandHandler(std::function<void(int)> onCommand) {
    m_onCommand = std::move(onCommand);
}

// Lists all descendants of the root level by level: children A and B, with C inside A, give A, B,
// C. Sync compares this list with m_built, so a window added, removed or moved in the order
// triggers a rebuild.
std::vector<HWND> CModelView::Windows() const {
    std::vector<HWND> out;
    std::vector<HWND> stack = GetChildren(m_root);
    while (!stack.empty()) {
        HWND h = stack.front();
        stack.erase(stack.begin());
        out.push_back(h);
        for (HWND c : GetChildren(h)) stack.push_back(c);
    }
    return out;
}

// Works from the template alone, with the same metrics and rounding as Build, so a host can size
// its window before any dialog exists.
void CModelView::TemplatePixelSize(int templateId, double zoom, int* width, int* height,
                                   const QFont* font) {
    *width = *height = 0;
    const DialogTemplate* t = FindDialogTemplate(templateId);
    if (!t) return;
    const Metrics m = MetricsOf(*t, zoom > 0 ? zoom : 1, font);
    const QRect r = ToPixels(RECT{0, 0, t->cx, t->cy}, m.bx, m.by);
    *width = r.width();
    *height = r.height();
}

// Starts from nothing each time: old widgets are deleted, then the tree is walked again. Widget
// state that the model does not hold, such as keyboard focus, is lost.
void CModelView::Build() {
    for (auto& item : m_items)
        if (item->depth == 0) {
            delete item->widget;
            delete item->percent;
        }
    // Items go after their widgets, because the slider and button handlers hold plain pointers to
    // them.
    m_items.clear();
    m_built = Windows();
    if (const DialogTemplate* t = TemplateOf(m_root)) {
        const Metrics m = MetricsOf(*t, m_zoom, m_font);
        BuildChildren(m_root, m_host, &m.font, m.bx, m.by, 0);
    } else {
        // The root is no dialog with a known template, so its children's rectangles are pixels
        // scaled by zoom, and a null font lets the widgets inherit the host's.
        BuildChildren(m_root, m_host, nullptr, 4 * m_zoom, 8 * m_zoom, 0);
    }
}

// Creates the widgets for the children of one window and recurses into containers. bx and by are
// the units of that window, and font is the one its children are drawn in, or null to inherit.
// Texts, ranges and positions are left to Sync.
void CModelView::BuildChildren(HWND window, QWidget* parent, const QFont* font, double bx,
                               double by, int depth) {
    for (HWND h : GetChildren(window)) {
        WindowInfo info;
        // A window that cannot be read gets no widget, and its children are not visited either.
        if (!GetWindowInfo(h, &info)) continue;
        auto item = std::make_unique<Item>();
        item->hwnd = h;
        item->id = info.id;
        item->depth = depth;
        Item* it = item.get();
        QRect where = ToPixels(info.rect, bx, by);
        if (!IsBuiltinClass(info.className)) {
            // A window of its own (a dialog): its children in its own dialog units.
            const DialogTemplate* t = TemplateOf(h);
            auto* w = new QWidget(parent);
            it->kind = Item::Kind::Container;
            it->widget = w;
            // Stored before the recursion, so a container comes ahead of its children in m_items
            // and in the output of Describe.
            m_items.push_back(std::move(item));
            if (t) {
                // A dialog is measured with its own template's font, so both its outer rectangle
                // and its children are converted with its own units, not the parent's.
                const Metrics m = MetricsOf(*t, m_zoom, m_font);
                where = ToPixels(info.rect, m.bx, m.by);
                w->setFont(m.font);
                w->setGeometry(where);
                BuildChildren(h, w, &w->font(), m.bx, m.by, depth + 1);
            } else {
                w->setGeometry(where);
                BuildChildren(h, w, font, 4 * m_zoom, 8 * m_zoom, depth + 1);
            }
            w->setVisible(info.visible);
            continue;
        }
        QWidget* w = nullptr;
        if (info.className == kProgressClass) {
            auto* bar = new QProgressBar(parent);
            bar->setTextVisible(false);
            it->kind = Item::Kind::Meter;
            w = bar;
        } else if (info.className == kTrackbarClass) {
            auto* slider = new QSlider(Qt::Horizontal, parent);
            // A trackbar without the tab stop style must not take keyboard focus here either.
            slider->setFocusPolicy((info.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::NoFocus);
            slider->setPageStep(10);
            slider->installEventFilter(new CSliderRelease(slider, h));
            // Qt emits valueChanged for program changes too, hence the check of syncing. The false
            // marks the move as still going on; CSliderRelease later reports its end.
            QObject::connect(slider, &QSlider::valueChanged, slider, [it, h](int value) {
                if (!it->syncing) UserMoveSlider(h, value, false);
            });
            it->kind = Item::Kind::Slider;
            w = slider;
            // The percent takes the right end of the slider's place.
            it->percent = new QLabel(parent);
            it->percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (font) it->percent->setFont(*font);
            // Room is measured for the widest text, so the slider keeps its length as the
            // percentage changes.
            const int room =
                it->percent->fontMetrics().horizontalAdvance(QStringLiteral("100 %")) + 4;
            // For a slider at 10,20 of 100 by 12 and a room of 40, the label goes to x 109 - 40 +
            // 1 = 70 and y 14 with height 24, centred on the slider, which keeps 60 pixels. The
            // doubled height gives the text space beside a thin slider, and a very narrow slider
            // still keeps half its width.
            it->percent->setGeometry(where.right() - room + 1, where.top() - where.height() / 2,
                                     room, where.height() * 2);
            where.setWidth(std::max(where.width() - room, where.width() / 2));
            it->percent->setVisible(info.visible);
        } else if (info.className == kButtonClass) {
            auto* button = new QPushButton(parent);
            const HWND dialog = window;
            // The message goes to the parent window as a real click would: the id in the low word,
            // 0 (BN_CLICKED) in the high word and the button's handle in LPARAM. The model handles
            // it before the host's handler runs, so the handler sees the resulting state.
            QObject::connect(button, &QPushButton::clicked, button, [this, h, dialog, it] {
                SendMessageA(dialog, WM_COMMAND, static_cast<WPARAM>(it->id & 0xFFFF),
                             reinterpret_cast<LPARAM>(h));
                if (m_onCommand) m_onCommand(it->id);
            });
            it->kind = Item::Kind::Button;
            w = button;
        } else {
            const DWORD type = info.style & kStaticTypeMask;
            auto* label = new QLabel(parent);
            if (type == kSsBitmap || type == kSsIcon) {
                const QPixmap picture = PictureOf(info, m_zoom);
                label->setPixmap(picture);
                // A picture static takes the picture's size, as the system sizes it.
                if (!picture.isNull()) where.setSize(picture.size());
                it->kind = Item::Kind::Picture;
            } else {
                // SS_LEFT, SS_CENTER and SS_RIGHT wrap their text in the rectangle.
                label->setAlignment((type == 1   ? Qt::AlignHCenter
                                     : type == 2 ? Qt::AlignRight
                                                 : Qt::AlignLeft) |
                                    Qt::AlignTop);
                // Types above 2 stay on one line, which also decides how Clipped measures them.
                label->setWordWrap(type <= 2);
                it->kind = Item::Kind::Label;
            }
            w = label;
        }
        if (font) w->setFont(*font);
        w->setGeometry(where);
        w->setVisible(info.visible);
        it->widget = w;
        m_items.push_back(std::move(item));
    }
}

// Writes only what differs from the widget's present state, so frequent calls cause little
// repainting. The rebuild check comes first, as the loop relies on the items matching the current
// windows.
void CModelView::Sync() {
    if (Windows() != m_built) Build();
    for (auto& item : m_items) {
        WindowInfo info;
        if (!GetWindowInfo(item->hwnd, &info)) continue;
        // isHidden reports the widget's own flag, whatever its ancestors do; isVisible would be
        // false for every widget as long as the host is not shown.
        if (item->widget->isHidden() == info.visible) item->widget->setVisible(info.visible);
        switch (item->kind) {
            case Item::Kind::Meter: {
                auto* bar = static_cast<QProgressBar*>(item->widget);
                if (bar->minimum() != info.rangeMin || bar->maximum() != info.rangeMax)
                    bar->setRange(info.rangeMin, info.rangeMax);
                if (bar->value() != info.position) bar->setValue(info.position);
                break;
            }
            case Item::Kind::Slider: {
                auto* slider = static_cast<QSlider*>(item->widget);
                item->syncing = true;
                // The range is set before the position, or a new position outside the old range
                // would be cut to it. The range change itself can move the value, so it too falls
                // under syncing.
                if (slider->minimum() != info.rangeMin || slider->maximum() != info.rangeMax)
                    slider->setRange(info.rangeMin, info.rangeMax);
                // While the user holds the handle, the model's position must not pull it away.
                if (!slider->isSliderDown() && slider->value() != info.position)
                    slider->setValue(info.position);
                item->syncing = false;
                if (item->percent) item->percent->setText(Percent(slider));
                break;
            }
            case Item::Kind::Label:
            case Item::Kind::Button:
                // A new item starts with an empty text, so the first Sync after a build fills in
                // any text that is not empty.
                if (item->text != info.text) {
                    item->text = info.text;
                    const QString text = QString::fromUtf8(DialogTextToUtf8(info.text));
                    if (item->kind == Item::Kind::Label)
                        static_cast<QLabel*>(item->widget)->setText(text);
                    else
                        static_cast<QPushButton*>(item->widget)->setText(text);
                }
                break;
            // Containers and pictures have nothing to update beyond their visibility.
            default:
                break;
        }
    }
}

// Reads the widgets rather than the model, so the lines show what was last synced, in the order of
// m_items.
std::string CModelView::Describe() const {
    std::string out;
    for (const auto& item : m_items) {
        // Positions are given relative to the top-level window, so nested widgets can be compared
        // with each other directly.
        const QPoint at = item->widget->mapTo(item->widget->window(), QPoint(0, 0));
        const QSize size = item->widget->size();
        const char* kind = "container";
        std::string state;
        switch (item->kind) {
            case Item::Kind::Meter:
                kind = "QProgressBar";
                state =
                    "value=" + std::to_string(static_cast<QProgressBar*>(item->widget)->value());
                break;
            case Item::Kind::Slider:
                kind = "QSlider";
                state = "value=" + std::to_string(static_cast<QSlider*>(item->widget)->value());
                if (item->percent) state += " percent=" + item->percent->text().toStdString();
                break;
            case Item::Kind::Label:
                kind = "QLabel";
                state = "text=" + static_cast<QLabel*>(item->widget)->text().toStdString();
                break;
            case Item::Kind::Picture: {
                kind = "picture";
                const QPixmap p = static_cast<QLabel*>(item->widget)->pixmap();
                state = "pixmap=" + std::to_string(p.width()) + "x" + std::to_string(p.height());
                break;
            }
            case Item::Kind::Button:
                kind = "QPushButton";
                state = "text=" + static_cast<QPushButton*>(item->widget)->text().toStdString();
                break;
            default:
                break;
        }
        out +=
            std::string(kind) + " id=" + std::to_string(item->id) + " " + std::to_string(at.x()) +
            "," + std::to_string(at.y()) + " " + std::to_string(size.width()) + "x" +
            std::to_string(size.height()) + (item->widget->isHidden() ? " hidden" : "") +
            (item->widget->isEnabled() ? "" : " disabled") +
            (Clipped(item->widget) ? " clipped" : "") + (state.empty() ? "" : " " + state) + "\n";
    }
    return out;
}

}  // namespace qv::gui
