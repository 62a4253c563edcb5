/*
 * Gives a property page its window and its COM lifetime: the object starts with one reference and
 * deletes itself at the Release that brings the count to zero.
 */
#include "platform/prop_page.h"

namespace qv {

COlePropertyPage::COlePropertyPage(UINT idTemplate, const char* caption)
    : CDialog(idTemplate), m_caption(caption ? caption : "") {}

COlePropertyPage::~COlePropertyPage() = default;

BOOL COlePropertyPage::CreatePage(CWnd* parent) {
    if (!Create(m_templateId, parent)) return FALSE;
    if (!parent) SetWindowText(m_caption.c_str());
    return TRUE;
}

HRESULT COlePropertyPage::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
}

ULONG COlePropertyPage::AddRef() {
    return ++m_refs;
}

ULONG COlePropertyPage::Release() {
    // The new count is kept in a local because m_refs is gone once the object has deleted itself.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

void DDP_PostProcessing(CDataExchange*) {}

}  // namespace qv
