// The window model: a small headless window system with the USER32 operations the control
// uses. A window is an object with a class, text, style, rectangle, parent, children by id and
// properties; progress bars, sliders and static texts keep their state. Hosts render it
// (quorvel-gui with Qt, quorvel call as text); tests read it directly.
//
// Threads: windows are created, destroyed and messaged on their owner (user-interface)
// thread, except for two operations that any thread may call without waiting and without a
// lock: GetPropA, and SendMessageA(PBM_SETPOS) to a progress bar (the last position sent
// wins). Handles carry a generation, so a stale handle finds no window rather than another
// one; window records are never freed while the process runs (their slots are reused).
#pragma once
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace qv {

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using ATOM = WORD;

struct RECT {
    LONG left, top, right, bottom;
};

struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    void* hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
    void* hIconSm;
};

struct CREATESTRUCTA {
    void* lpCreateParams;
    void* hInstance;
    UINT_PTR hMenu;
    HWND hwndParent;
    int cy, cx, y, x;
    LONG style;
    const char* lpszName;
    const char* lpszClass;
    DWORD dwExStyle;
};

// Messages.
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_USER = 0x0400;
constexpr UINT MM_MIXM_LINE_CHANGE = 0x3D0;
constexpr UINT MM_MIXM_CONTROL_CHANGE = 0x3D1;

// Progress bar and trackbar messages.
constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;  // 0x402
constexpr UINT PBM_GETPOS = WM_USER + 8;
constexpr UINT TBM_GETPOS = WM_USER;  // 0x400
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
constexpr UINT TBM_SETPOS = WM_USER + 5;  // 0x405
constexpr UINT TBM_SETRANGE = WM_USER + 6;
constexpr UINT TB_THUMBTRACK = 5;
constexpr UINT TB_ENDTRACK = 8;

// Styles.
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_EX_TRANSPARENT = 0x00000020;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// Window classes the model implements itself.
constexpr const char* kProgressClass = "msctls_progress32";
constexpr const char* kTrackbarClass = "msctls_trackbar32";
constexpr const char* kStaticClass = "static";
constexpr const char* kButtonClass = "button";
constexpr const char* kDialogClass = "#32770";

// Returns 0 when the class exists already (as the system does) or the record is invalid.
ATOM RegisterClassExA(const WNDCLASSEXA* wc);
// `menuOrId` is the child id for a child window. Sends WM_CREATE; a -1 answer destroys the
// window and returns null. Unknown class: null.
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int x, int y, int width, int height, HWND parent, UINT_PTR menuOrId,
                     void* instance, void* param);
// Sends WM_DESTROY to the window, then destroys its children, then WM_NCDESTROY.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int cmd);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL SetPropA(HWND hwnd, const char* name, void* value);
void* GetPropA(HWND hwnd, const char* name);
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues the message for the window's owner thread; PumpMessages on that thread delivers it.
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Delivers the calling thread's queued messages; returns how many were delivered.
int PumpMessages();
// A descriptor that becomes readable when a message is posted to the calling thread, so a
// host can wait in poll() instead of pumping on a period; PumpMessages clears it. Made on
// the first call, kept for the thread's life; -1 when none can be made.
int MessageQueueWakeFd();
HWND GetDlgItem(HWND dialog, int id);
HWND GetParent(HWND hwnd);
BOOL SetWindowTextA(HWND hwnd, const char* text);

// Inspection for hosts that render the model and for tests.
struct WindowInfo {
    std::string className;
    std::string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect{};
    int id = 0;
    bool visible = false;
    int position = 0;  // progress bar / trackbar
    int rangeMin = 0, rangeMax = 100;
};
bool GetWindowInfo(HWND hwnd, WindowInfo* out);
std::vector<HWND> GetChildren(HWND hwnd);
// Per-window user pointer for the framework's window objects (owner thread only).
void SetWindowUserData(HWND hwnd, void* data);
void* GetWindowUserData(HWND hwnd);
// Number of live windows, for leak checks in tests.
int LiveWindowCount();

}  // namespace qv
