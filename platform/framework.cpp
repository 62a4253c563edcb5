/*
 * Binds C++ objects to windows and lets a host drive a control by name or dispatch id. CreateEx
 * passes the object as the creation parameter, FrameworkWndProc stores it in the window's user
 * data at WM_CREATE, and later messages go through the virtual WindowProc until WM_NCDESTROY
 * breaks the link. Dialogs build on this: a template must be registered before Create can find it,
 * and WM_INITDIALOG is sent once the items have been created, so data exchange can bind them.
 * Automation calls go from a name to an id to a dispatch map entry, whose arguments are converted
 * before its handler runs. Templates, the modal runner and the window class are process-wide
 * state.
 */
#include "platform/framework.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qv {

// --- dialog templates -------------------------------------------------------------------------
namespace {
// The shared state sits in function-local statics, built on first use, so registration from
// another unit's static initialiser works whatever the initialisation order.
std::mutex& TemplateMutex() {
    static std::mutex m;
    return m;
}
std::map<int, const DialogTemplate*>& Templates() {
    static std::map<int, const DialogTemplate*> t;
    return t;
}
ModalRunner& Runner() {
    static ModalRunner r;
    return r;
}
constexpr const char* kFrameworkClass = "QvFrameworkWnd";

void EnsureFrameworkClass() {
    static std::once_flag once;
    // Every CreateEx call comes through here. call_once registers the class a single time and
    // makes concurrent callers wait until that is done.
    std::call_once(once, [] {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &FrameworkWndProc;
        wc.lpszClassName = kFrameworkClass;
        RegisterClassExA(&wc);
    });
}

UINT LoWord(WPARAM w) {
    return static_cast<UINT>(w & 0xFFFF);
}
UINT HiWord(WPARAM w) {
    return static_cast<UINT>((w >> 16) & 0xFFFF);
}
}  // namespace

// Stores the pointer, not a copy, so the template must outlive every lookup. Registering the same
// id again replaces the earlier entry.
void RegisterDialogTemplate(const DialogTemplate* t) {
    std::lock_guard<std::mutex> lock(TemplateMutex());
    Templates()[t->id] = t;
}

const DialogTemplate* FindDialogTemplate(int id) {
    std::lock_guard<std::mutex> lock(TemplateMutex());
    auto it = Templates().find(id);
    return it == Templates().end() ? nullptr : it->second;
}

// --- CWnd -------------------------------------------------------------------------------------
LRESULT FrameworkWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = static_cast<CWnd*>(GetWindowUserData(hwnd));
    // The binding is made at WM_CREATE, before the message is dispatched, so OnCreate already sees
    // a valid GetSafeHwnd. Messages that arrive earlier find no object and get default handling.
    if (msg == WM_CREATE && !wnd) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        wnd = cs ? static_cast<CWnd*>(cs->lpCreateParams) : nullptr;
        if (wnd) {
            SetWindowUserData(hwnd, wnd);
            wnd->m_hWnd.store(hwnd, std::memory_order_release);
        }
    }
    if (!wnd) return DefWindowProcA(hwnd, msg, wParam, lParam);
    const LRESULT r = wnd->WindowProc(msg, wParam, lParam);
    // Unbinding follows the dispatch, so the handler for this last message can still use the
    // handle. It is also what resets m_hWnd for windows made by CreateEx.
    if (msg == WM_NCDESTROY) {
        SetWindowUserData(hwnd, nullptr);
        wnd->m_hWnd.store(nullptr, std::memory_order_release);
    }
    return r;
}

CWnd::~CWnd() {
    HWND h = GetSafeHwnd();
    if (!h) return;
    // An attached window belongs to someone else, so it is only let go and stays alive.
    if (m_attached) {
        Detach();
        return;
    }
    // The derived object is gone: its window must not reach it any more.
    SetWindowUserData(h, nullptr);
    // With both links cut before the destroy call, its messages fall through to DefWindowProcA,
    // and OnDestroy does not run from here.
    m_hWnd.store(nullptr);
    // The qualifier is needed: inside the class, the plain name finds the member function, which
    // takes no handle.
    qv::DestroyWindow(h);
}

BOOL CWnd::CreateEx(DWORD exStyle, const char* windowName, DWORD style, const RECT& rect,
                    HWND parent, UINT id) {
    EnsureFrameworkClass();
    // Passing this as the last argument is what lets FrameworkWndProc find the object at
    // WM_CREATE. That handler sets m_hWnd, so nothing is stored here.
    HWND h =
        CreateWindowExA(exStyle, kFrameworkClass, windowName, style, rect.left, rect.top,
                        rect.right - rect.left, rect.bottom - rect.top, parent, id, nullptr, this);
    return h ? TRUE : FALSE;
}

// Records the handle on this side only. The window's user data is left alone, so its messages are
// not routed to this object by this call. An object that already has a window refuses a second
// one.
BOOL CWnd::Attach(HWND hwnd) {
    if (!IsWindow(hwnd) || GetSafeHwnd()) return FALSE;
    m_hWnd.store(hwnd, std::memory_order_release);
    m_attached = true;
    return TRUE;
}

// The exchange reads and clears the handle in one atomic step. The window itself is untouched, and
// the caller gets its handle back, or null if there was none.
HWND CWnd::Detach() {
    HWND h = m_hWnd.exchange(nullptr);
    m_attached = false;
    return h;
}

BOOL CWnd::DestroyWindow() {
    HWND h = GetSafeHwnd();
    if (!h) return FALSE;
    // Attach did not route the window's messages here, so WM_NCDESTROY cannot be relied on to
    // clear m_hWnd; it is cleared by hand. The handle was copied to h beforehand and is still
    // usable below.
    if (m_attached) Detach();
    return qv::DestroyWindow(h);
}

void CWnd::SetWindowText(const char* text) {
    if (HWND h = GetSafeHwnd()) SetWindowTextA(h, text);
}

std::string CWnd::GetWindowText() const {
    WindowInfo info;
    return GetWindowInfo(GetSafeHwnd(), &info) ? info.text : std::string();
}

CWnd* CWnd::GetParent() const {
    return FromHandle(qv::GetParent(GetSafeHwnd()));
}

CWnd* CWnd::FromHandle(HWND hwnd) {
    return static_cast<CWnd*>(GetWindowUserData(hwnd));
}

LRESULT CWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CREATE:
            return OnCreate(reinterpret_cast<CREATESTRUCTA*>(lParam));
        case WM_DESTROY:
            OnDestroy();
            return 0;
        case WM_HSCROLL:
            // The low word is the scroll code, the high word the position, and lParam the sending
            // control. The last argument is null when no object is stored in that control's
            // window, so overrides must check it.
            OnHScroll(LoWord(wParam), HiWord(wParam), FromHandle(reinterpret_cast<HWND>(lParam)));
            return 0;
        default:
            return Default(msg, wParam, lParam);
    }
}

int CWnd::OnCreate(CREATESTRUCTA*) {
    return 0;
}
void CWnd::OnDestroy() {}
void CWnd::OnHScroll(UINT, UINT, CWnd*) {}
LRESULT CWnd::Default(UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(GetSafeHwnd(), msg, wParam, lParam);
}

int CProgressCtrl::SetPos(int pos) {
    return static_cast<int>(SendMessageA(GetSafeHwnd(), PBM_SETPOS, static_cast<WPARAM>(pos), 0));
}
int CProgressCtrl::GetPos() const {
    return static_cast<int>(SendMessageA(GetSafeHwnd(), PBM_GETPOS, 0, 0));
}

void CSliderCtrl::SetRange(int minimum, int maximum, BOOL redraw) {
    // Both limits travel in one value, the minimum in the low 16 bits and the maximum in the high
    // 16. A range of 0 to 100 becomes 0x00640000. Limits beyond 16 bits lose their upper part.
    SendMessageA(GetSafeHwnd(), TBM_SETRANGE, static_cast<WPARAM>(redraw),
                 static_cast<LPARAM>((minimum & 0xFFFF) | ((maximum & 0xFFFF) << 16)));
}
void CSliderCtrl::SetPos(int pos) {
    SendMessageA(GetSafeHwnd(), TBM_SETPOS, TRUE, pos);
}
int CSliderCtrl::GetPos() const {
    return static_cast<int>(SendMessageA(GetSafeHwnd(), TBM_GETPOS, 0, 0));
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // UpdateData may run many times in a dialog's life. A control that already has a window is
    // skipped, so repeated exchanges keep the first binding.
    if (!dx || !dx->m_pDlgWnd || control.GetSafeHwnd()) return;
    control.Attach(GetDlgItem(dx->m_pDlgWnd->GetSafeHwnd(), id));
}

// --- CDialog ----------------------------------------------------------------------------------
BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    const DialogTemplate* t = FindDialogTemplate(static_cast<int>(templateId));
    if (!t || GetSafeHwnd()) return FALSE;
    m_templateId = templateId;
    m_pParentWnd = parent;
    HWND parentHwnd = parent ? parent->GetSafeHwnd() : nullptr;
    DWORD style = t->style;
    // A child window needs a parent, so a template styled as a child becomes a top-level window
    // when none is available.
    if (!parentHwnd) style &= ~WS_CHILD;
    // The template gives a size, but RECT holds edges: x 10 with cx 200 gives a right edge of 210,
    // and CreateEx subtracts again to get 200. WM_CREATE is handled during this call, before any
    // item exists, so OnCreate cannot reach the controls.
    if (!CreateEx(t->exStyle, t->caption ? t->caption : "", style,
                  RECT{t->x, t->y, t->x + t->cx, t->y + t->cy}, parentHwnd, 0))
        return FALSE;
    HWND self = GetSafeHwnd();
    for (const auto& item : t->items)
        CreateWindowExA(item.exStyle, item.className, item.text, item.style, item.x, item.y,
                        item.cx, item.cy, self, static_cast<UINT_PTR>(item.id), nullptr, nullptr);
    // Sent only after the item loop, because OnInitDialog runs the data exchange that looks the
    // controls up by id.
    SendMessageA(self, WM_INITDIALOG, 0, 0);
    return TRUE;
}

std::intptr_t CDialog::DoModal() {
    // A window made earlier by Create is reused; otherwise the stored template id and parent are
    // used. A result of -1 means that the dialog could not be created.
    if (!GetSafeHwnd() && !Create(m_templateId, m_pParentWnd)) return -1;
    m_modalResult = 0;
    // Working on a copy keeps the callable alive if SetModalRunner replaces the shared one while
    // the dialog is open.
    ModalRunner runner = Runner();
    int result;
    if (runner) {
        result = runner(*this);
    } else {
        EndDialog(IDOK);
        result = IDOK;
    }
    // The window goes away on both paths, after the result is known. A later DoModal on the same
    // object builds a new one.
    DestroyWindow();
    return result;
}

// Records the result and nothing else. The window stays until DoModal or the owner destroys it.
void CDialog::EndDialog(int result) {
    m_modalResult = result;
}

BOOL CDialog::OnInitDialog() {
    // FALSE marks the direction from data to controls. An override that skips this base call must
    // run UpdateData itself, or controls bound through DDX_Control stay without a window.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

LRESULT CDialog::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) return OnInitDialog();
    // The low word of WM_COMMAND is the control id. OK and Cancel end here and do not reach
    // CWnd::WindowProc; other commands do.
    if (msg == WM_COMMAND && (LoWord(wParam) == IDOK || LoWord(wParam) == IDCANCEL)) {
        EndDialog(static_cast<int>(LoWord(wParam)));
        return 0;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
}

void SetModalRunner(ModalRunner runner) {
    Runner() = std::move(runner);
}

void UserMoveSlider(HWND slider, int position, bool endOfMove) {
    SendMessageA(slider, TBM_SETPOS, TRUE, position);
    WindowInfo info;
    // The position is read back from the slider, so the notification carries what the control
    // actually holds after the set, not the requested argument.
    GetWindowInfo(slider, &info);
    const UINT code = endOfMove ? TB_ENDTRACK : TB_THUMBTRACK;
    const WPARAM w = code | (static_cast<WPARAM>(info.position & 0xFFFF) << 16);
    SendMessageA(GetParent(slider), WM_HSCROLL, w, reinterpret_cast<LPARAM>(slider));
}

// --- property exchange -------------------------------------------------------------------------
BOOL ExchangeVersion(CPropExchange* px, DWORD version, BOOL convert) {
    if (!px) return FALSE;
    if (px->IsLoading()) {
        // A state without a "_Version" entry counts as the current version. The value is
        // hexadecimal text: 0x00010002 is saved as "00010002" and parsed back in base 16.
        DWORD loaded = version;
        auto it = px->Values().find("_Version");
        if (it != px->Values().end())
            loaded = static_cast<DWORD>(std::strtoul(it->second.c_str(), nullptr, 16));
        // With convert set, the loaded number is dropped, so code that later asks GetVersion sees
        // the current one.
        px->SetVersion(convert ? version : loaded);
    } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X", version);
        px->Values()["_Version"] = buf;
        px->SetVersion(version);
    }
    return TRUE;
}

// --- COleControl --------------------------------------------------------------------------------
COleControl::~COleControl() = default;

void COleControl::DoPropExchange(CPropExchange*) {}
void COleControl::OnResetState() {}

void COleControl::InitializeIIDs(const IID* dispatch, const IID* events) {
    // A null argument keeps the id set before, so either one can be given alone.
    if (dispatch) m_dispatchIid = *dispatch;
    if (events) m_eventsIid = *events;
}

BOOL COleControl::CreateControlWindow(HWND parent, const RECT& rect) {
    // One window at a time: a second would leave the first bound to this object.
    if (GetSafeHwnd()) return FALSE;
    DWORD style = WS_VISIBLE | (parent ? WS_CHILD : 0);
    return CreateEx(0, "", style, rect, parent, 0);
}

void COleControl::SaveState(CPropExchange* px) {
    // The same DoPropExchange serves both directions, so the flag must be set before the call. The
    // modified mark is cleared only after the exchange has returned.
    px->SetLoading(false);
    DoPropExchange(px);
    SetModifiedFlag(FALSE);
}

void COleControl::LoadState(CPropExchange* px) {
    px->SetLoading(true);
    DoPropExchange(px);
}

HRESULT COleControl::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // m_dispatchIid starts as IID_NULL, so without the last test a query for IID_NULL would
    // succeed on a control whose ids were never set.
    if (iid == IID_IUnknown || iid == IID_IDispatch || (iid == m_dispatchIid && iid != IID_NULL)) {
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    if (iid == IID_IOleObject) {
        *out = static_cast<IOleObject*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

const OleVerbEntry* COleControl::GetVerbMap(int* count) const {
    *count = 0;
    return nullptr;
}

const char* COleControl::LoadControlString(UINT) const {
    return nullptr;
}

HRESULT COleControl::OnProperties(HWND) {
    return E_NOTIMPL;
}

HRESULT COleControl::GetUserType(DWORD form, const char** name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (form != USERCLASSTYPE_FULL && form != USERCLASSTYPE_SHORT && form != USERCLASSTYPE_APPNAME)
        return E_INVALIDARG;
    // The text is handed out as the pointer the control returned, with no copy made, so the caller
    // must not free it.
    const char* text = LoadControlString(GetUserTypeNameID());
    if (!text) return OLE_S_USEREG;  // the registered name stands for it
    *name = text;
    return S_OK;
}

HRESULT COleControl::GetMiscStatus(DWORD, DWORD* status) {
    if (!status) return E_POINTER;
    *status = GetOleMiscStatus();
    return S_OK;
}

// The count is the full number of verbs, even when fewer fit. With 3 verbs and room for 2, two are
// written and count is 3; a null array just asks for the number.
HRESULT COleControl::EnumVerbs(OLEVERB* verbs, ULONG capacity, ULONG* count) {
    if (!count) return E_POINTER;
    int n = 0;
    const OleVerbEntry* map = GetVerbMap(&n);
    *count = static_cast<ULONG>(n);
    for (int i = 0; verbs && i < n && static_cast<ULONG>(i) < capacity; ++i)
        verbs[i] = OLEVERB{i, LoadControlString(map[i].nameId), 0, OLEVERBATTRIB_ONCONTAINERMENU};
    return S_OK;
}

HRESULT COleControl::DoVerb(LONG verb, HWND parent) {
    // Checked first because the Properties verb is a negative number and could not serve as an
    // index. Verbs from 0 upward index the map directly.
    if (verb == OLEIVERB_PROPERTIES) return OnProperties(parent);
    int n = 0;
    const OleVerbEntry* map = GetVerbMap(&n);
    if (verb >= 0 && verb < n) return map[verb].handler(this, parent);
    return OLEOBJ_S_INVALIDVERB;
}

ULONG COleControl::AddRef() {
    return ++m_refs;
}

ULONG COleControl::Release() {
    // The new count is kept in a local because the members are gone after the delete.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT COleControl::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT COleControl::GetTypeInfo(UINT, LCID, void** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

namespace {
// The casts to unsigned char matter, since tolower is undefined for negative char values. The
// final comparison is true only if both strings ended together, so "Pos" does not match
// "Position".
bool SameNameNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}
}  // namespace

HRESULT COleControl::GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                                   DISPID* ids) {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    // All ids are set to unknown first, so the caller never reads leftovers on the failures below.
    // When extra parameter names are passed, ids[0] is still filled although the call reports an
    // unknown name.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    int n = 0;
    const DispatchEntry* map = GetDispatchMap(&n);
    if (!names[0]) return DISP_E_UNKNOWNNAME;
    for (int i = 0; i < n; ++i)
        if (SameNameNoCase(map[i].name, names[0])) {
            ids[0] = map[i].id;
            // Named parameters are not offered.
            return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        }
    return DISP_E_UNKNOWNNAME;
}

bool CoerceToShort(const VARIANT& in, SHORT* out) {
    std::int64_t v;
    switch (in.vt) {
        case VT_I2:
            *out = in.iVal;
            return true;
        case VT_I4:
            v = in.lVal;
            break;
        case VT_UI2:
            v = in.uiVal;
            break;
        case VT_UI4:
            v = in.ulVal;
            break;
        default:
            return false;
    }
    // Values above 32767 are accepted as unsigned 16-bit patterns: 40000 comes out as -25536 and
    // 65535 as -1. Both -32769 and 65536 are refused.
    if (v < -32768 || v > 65535) return false;
    *out = static_cast<SHORT>(static_cast<std::uint16_t>(v & 0xFFFF));
    return true;
}

HRESULT COleControl::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                            VARIANT* result, void*, UINT* argErr) {
    try {
        int n = 0;
        const DispatchEntry* map = GetDispatchMap(&n);
        const DispatchEntry* e = nullptr;
        // The scan runs to the end, so if two entries shared an id the later one would be used.
        // Ids must be unique in a map.
        for (int i = 0; i < n; ++i)
            if (map[i].id == id) e = &map[i];
        if (!e) return DISP_E_MEMBERNOTFOUND;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        if (!params) params = &none;
        if (params->cArgs > 0 && !params->rgvarg) return E_INVALIDARG;
        // The result is made empty before any handler runs, so it holds a valid value even if the
        // call fails later.
        if (result) VariantInit(result);

        if (e->kind == DispatchEntry::Kind::Property) {
            if (flags & DISPATCH_PROPERTYPUT) {
                // A property put must carry its value as the single named argument
                // DISPID_PROPERTYPUT. That is the automation convention, and a plain positional
                // value is refused.
                if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs ||
                    params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
                    return DISP_E_PARAMNOTFOUND;
                if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
                VARIANT coerced;
                VariantInit(&coerced);
                SHORT s;
                if (!CoerceToShort(params->rgvarg[0], &s)) {
                    if (argErr) *argErr = 0;
                    return DISP_E_TYPEMISMATCH;
                }
                coerced = MakeShortVariant(s);
                e->put(this, coerced);
                return S_OK;
            }
            if (flags & DISPATCH_PROPERTYGET) {
                if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
                if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
                VARIANT v;
                VariantInit(&v);
                e->get(this, &v);
                // Ownership of the value passes to the caller here. If nobody wants it, it is
                // cleared so that a string it may hold is not leaked.
                if (result)
                    *result = v;
                else
                    VariantClear(&v);
                return S_OK;
            }
            return DISP_E_MEMBERNOTFOUND;
        }

        // A method may also be called with the property-get flag, since some automation clients
        // cannot tell the two apart and send both.
        if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
        if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
        if (static_cast<int>(params->cArgs) != e->paramCount) return DISP_E_BADPARAMCOUNT;
        // Room for four arguments, matching the params array of DispatchEntry; a map entry's
        // paramCount must not exceed that.
        VARIANT args[4];
        for (int i = 0; i < e->paramCount; ++i) {
            // Automation passes arguments last to first, while handlers expect declaration order.
            // With three arguments, parameter 0 is read from slot 2 and parameter 2 from slot 0.
            const UINT slot = params->cArgs - 1 - static_cast<UINT>(i);
            const VARIANT& in = params->rgvarg[slot];
            VariantInit(&args[i]);
            bool ok = false;
            if (e->params[i] == VT_I2) {
                SHORT s;
                ok = CoerceToShort(in, &s);
                if (ok) args[i] = MakeShortVariant(s);
            } else if (e->params[i] == VT_BSTR) {
                ok = in.vt == VT_BSTR;
                if (ok) {
                    args[i].vt = VT_BSTR;
                    // The string still belongs to the caller, so args is never cleared, and a
                    // handler that wants to keep the text must copy it.
                    args[i].bstrVal = in.bstrVal;  // borrowed for the call
                }
            }
            if (!ok) {
                // The reported index is the position in rgvarg, not the declaration order: a bad
                // first argument of three gives 2.
                if (argErr) *argErr = slot;
                return DISP_E_TYPEMISMATCH;
            }
        }
        VARIANT v;
        VariantInit(&v);
        e->call(this, args, &v);
        if (result)
            *result = v;
        else
            VariantClear(&v);
        return S_OK;
    } catch (...) {
        // Exceptions thrown by a handler stop here and become a result code, because COM callers
        // expect an HRESULT and not a C++ exception.
        return DISP_E_EXCEPTION;
    }
}

HRESULT COleControl::InvokeByName(const char* name, WORD flags, std::vector<VARIANT> args,
                                  VARIANT* result) {
    DISPID id;
    const char* names[] = {name};
    // Goes through the same lookup and Invoke path as an outside client, so names ignore case and
    // arguments get the same conversion.
    HRESULT hr = GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    CDispParams p(args, flags);
    UINT argErr = 0;
    return Invoke(id, IID_NULL, 0, flags, p.get(), result, nullptr, &argErr);
}

}  // namespace qv
