// COlePropertyPage, the framework's page base: a dialog with a caption that a property frame
// shows, and a COM object of its own made by the page's class factory.
//
// Who calls it: a module's page classes and its Properties verb, on the user-interface thread.
#pragma once
#include <atomic>
#include <string>

#include "platform/framework.h"

namespace qv {

class COlePropertyPage : public CDialog, public IUnknown {
public:
    // `caption` is the text of the page's tab (the module's string, which the module loads).
    COlePropertyPage(UINT idTemplate, const char* caption);
    ~COlePropertyPage() override;

    const std::string& GetCaption() const { return m_caption; }
    // Creates the page's window from its template: a child of `parent`, or, without one, a
    // top-level window whose text is the caption, as a property frame shows a single page.
    BOOL CreatePage(CWnd* parent);

    // IUnknown: made with one reference, deleted at the last Release.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

private:
    std::string m_caption;
    std::atomic<ULONG> m_refs{1};
};

// The closing step of a page's data exchange. Pages that bind control properties apply
// them here; a page without any has nothing to apply.
void DDP_PostProcessing(CDataExchange* dx);

}  // namespace qv
