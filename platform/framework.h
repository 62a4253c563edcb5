// The control framework's pieces, with the roles the control needs and nothing more: window
// objects bound to model windows (CWnd), dialogs built from templates (CDialog), the common
// control wrappers, data exchange (DDX_Control), property exchange, and the ActiveX control
// base (COleControl) with its dispatch map and IDispatch.
//
// Threads: everything here runs on the user-interface thread that owns the windows, except
// CProgressCtrl::SetPos, which any thread may call (it never waits).
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/windows.h"

namespace qv {

// --- dialog templates (resources) ---------------------------------------------------------
struct DialogItemTemplate {
    int id;
    const char* className;  // "msctls_progress32", "static", "button", ...
    const char* text;       // for a bitmap static: "#<resource id>"
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
    int id;
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;  // dialog units
    const char* caption;
    const char* fontName;
    int pointSize;
    int weight;
    bool italic;
    int charset;
    std::vector<DialogItemTemplate> items;
};

// Dialog templates are data of the module; they register themselves here.
void RegisterDialogTemplate(const DialogTemplate* t);
const DialogTemplate* FindDialogTemplate(int id);

// --- window objects -------------------------------------------------------------------------
// The window procedure of every framework window: routes messages to the bound CWnd.
LRESULT FrameworkWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hWnd.load(std::memory_order_acquire); }
    // Creates a model window whose messages reach WindowProc.
    BOOL CreateEx(DWORD exStyle, const char* windowName, DWORD style, const RECT& rect, HWND parent,
                  UINT id);
    // Binds this object to an existing window (common controls of a dialog).
    BOOL Attach(HWND hwnd);
    HWND Detach();
    BOOL DestroyWindow();
    void SetWindowText(const char* text);
    std::string GetWindowText() const;
    CWnd* GetParent() const;
    static CWnd* FromHandle(HWND hwnd);  // the bound object, or null

    virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual int OnCreate(CREATESTRUCTA* cs);
    virtual void OnDestroy();
    virtual void OnHScroll(UINT code, UINT pos, CWnd* scrollBar);
    LRESULT Default(UINT msg, WPARAM wParam, LPARAM lParam);

    // Written on the owner thread; read by audio threads that update a meter.
    std::atomic<HWND> m_hWnd{nullptr};

protected:
    bool m_attached = false;  // bound to a window this object did not create
    friend LRESULT FrameworkWndProc(HWND, UINT, WPARAM, LPARAM);
};

class CStatic : public CWnd {};

class CProgressCtrl : public CWnd {
public:
    int SetPos(int pos);  // any thread; returns the previous position
    int GetPos() const;
};

class CSliderCtrl : public CWnd {
public:
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
    void SetPos(int pos);
    int GetPos() const;
};

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr)
        : m_templateId(templateId), m_pParentWnd(parent) {}
    // Creates the dialog window and its controls from the template, then WM_INITDIALOG.
    BOOL Create(UINT templateId, CWnd* parent);
    // Shows the dialog modally through the process's modal runner; returns its result.
    std::intptr_t DoModal();
    void EndDialog(int result);
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* dx);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    UINT TemplateId() const { return m_templateId; }

protected:
    UINT m_templateId;
    CWnd* m_pParentWnd;
    int m_modalResult = 0;
};

// How a modal dialog is shown: the host decides (a Qt dialog, a text box waiting for Enter).
// The runner gets the created dialog window and returns when the user has closed it.
// The default runner, for headless use, closes the dialog at once with IDOK.
using ModalRunner = std::function<int(CDialog& dialog)>;
void SetModalRunner(ModalRunner runner);

// Moves a slider as the user would: the position, then WM_HSCROLL to the slider's parent
// with TB_THUMBTRACK while dragging or TB_ENDTRACK at the end of the move.
void UserMoveSlider(HWND slider, int position, bool endOfMove);

// --- property exchange ----------------------------------------------------------------------
class CPropExchange {
public:
    explicit CPropExchange(bool loading) : m_loading(loading) {}
    bool IsLoading() const { return m_loading; }
    DWORD GetVersion() const { return m_version; }
    void SetVersion(DWORD v) { m_version = v; }
    // The stored state: a readable key=value map that hosts keep with their documents.
    std::map<std::string, std::string>& Values() { return m_values; }
    const std::map<std::string, std::string>& Values() const { return m_values; }
    void SetLoading(bool loading) { m_loading = loading; }

private:
    bool m_loading;
    DWORD m_version = 0;
    std::map<std::string, std::string> m_values;
};
constexpr DWORD MAKELONG(WORD low, WORD high) {
    return static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16);
}
// Saves or loads the control's version; with `convert` loaded data takes the current version.
BOOL ExchangeVersion(CPropExchange* px, DWORD version, BOOL convert);

// --- the ActiveX control base ---------------------------------------------------------------
class COleControl;

// The framework's string naming the Properties verb; a control module carries its text.
constexpr UINT AFX_IDS_VERB_PROPERTIES = 0xFE41;

// One entry of a control's verb map: the string that names the verb and what it does. The
// verbs are numbered in map order from 0 (the primary verb).
struct OleVerbEntry {
    UINT nameId;
    HRESULT (*handler)(COleControl* self, HWND parent);
};

struct DispatchEntry {
    enum class Kind { Property, Method };
    const char* name;
    DISPID id;
    Kind kind;
    VARTYPE type;       // property type, or the method's result (VT_EMPTY for none)
    VARTYPE params[4];  // method parameters in declaration order
    int paramCount;
    void (*get)(COleControl* self, VARIANT* out);
    void (*put)(COleControl* self, const VARIANT& in);
    void (*call)(COleControl* self, const VARIANT* args, VARIANT* result);
};

class COleControl : public CWnd, public IDispatch, public IOleObject {
public:
    COleControl() = default;
    ~COleControl() override;

    // Framework slots the control overrides.
    virtual void DoPropExchange(CPropExchange* px);
    virtual void OnResetState();
    virtual void OnDraw() {}
    // The control's type as containers see it: the string of its user type name, its
    // miscellaneous status, its verbs, and the string table these come from (its module's).
    virtual UINT GetUserTypeNameID() const { return 0; }
    virtual DWORD GetOleMiscStatus() const { return 0; }
    virtual const OleVerbEntry* GetVerbMap(int* count) const;
    virtual const char* LoadControlString(UINT id) const;
    // The Properties verb (OLEIVERB_PROPERTIES and a verb map's entry for it): shows the
    // control's property pages and returns when they are closed. The base has none to show.
    virtual HRESULT OnProperties(HWND parent);

    void SetModifiedFlag(BOOL modified = TRUE) { m_modified = modified != FALSE; }
    BOOL IsModified() const { return m_modified ? TRUE : FALSE; }
    void InitializeIIDs(const IID* dispatch, const IID* events);

    // The host places the control: its window as a child of `parent` (or a top-level window
    // when parent is null); WM_CREATE reaches OnCreate.
    BOOL CreateControlWindow(HWND parent, const RECT& rect);
    // Persistence as a host does it.
    void SaveState(CPropExchange* px);
    void LoadState(CPropExchange* px);

    virtual const DispatchEntry* GetDispatchMap(int* count) const = 0;

    // IUnknown / IDispatch. A control made by a class factory starts with one reference and
    // deletes itself at the last Release; a control owned directly is simply deleted.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID lcid, void** info) override;
    HRESULT GetIDsOfNames(REFIID iid, const char* const* names, UINT count, LCID lcid,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, void* excepInfo, UINT* argErr) override;
    // IOleObject: every form of the user type name is the one string; the status is the same
    // for every aspect.
    HRESULT GetUserType(DWORD form, const char** name) override;
    HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;
    HRESULT EnumVerbs(OLEVERB* verbs, ULONG capacity, ULONG* count) override;
    HRESULT DoVerb(LONG verb, HWND parent) override;

    // Convenience for hosts and tests: call by name with arguments in declaration order.
    HRESULT InvokeByName(const char* name, WORD flags, std::vector<VARIANT> args, VARIANT* result);

protected:
    IID m_dispatchIid = IID_NULL;
    IID m_eventsIid = IID_NULL;

private:
    bool m_modified = false;
    std::atomic<ULONG> m_refs{1};
};

// Argument coercion used by Invoke: to a signed 16-bit value (VT_I2, or VT_I4/VT_UI2 within
// -32768..65535, the upper half read as its 16 bits), or to a string (VT_BSTR only).
bool CoerceToShort(const VARIANT& in, SHORT* out);

}  // namespace qv
