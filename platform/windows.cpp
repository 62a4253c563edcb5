/*
 * Keeps windows as slots in a table that grows by chunks, and gives out handles that Lookup turns
 * back into a slot or null. Creation fills a slot, marks it alive and sends WM_CREATE; destruction
 * runs the teardown messages, then clears the alive flag so the slot can be taken again. A sent
 * message runs at once on the caller's thread, while a posted one waits in its owner thread's
 * queue until that thread pumps. One non-recursive mutex guards the shared tables, so window
 * procedures are called with it released, and Lookup takes no lock so that code holding the mutex
 * can call it.
 */
#include "platform/windows.h"

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

namespace qv {
namespace {

// Must stay below 65536, because a handle keeps index + 1 in its low 16 bits.
constexpr int kMaxWindows = 4096;
// Slots are made a chunk at a time as windows need them: a process with a few windows does
// not carry the whole table (1.3 MB).
constexpr int kChunkSlots = 64;
// 4096 / 64 = 64 chunks. The division has to be exact: Lookup accepts indexes up to kMaxWindows -
// 1, and 4095 / 64 = 63 must still be a valid chunk.
constexpr int kChunks = kMaxWindows / kChunkSlots;
constexpr int kMaxProps = 8;
// Includes the terminating null, so SetPropA takes names of up to 31 characters.
constexpr int kPropNameBytes = 32;

// A property's name is an interned copy that never changes or goes away, so a reader on any
// thread compares it while the owner thread reuses the entry.
struct Prop {
    std::atomic<const char*> name{nullptr};  // null: the entry is free
    std::atomic<void*> value{nullptr};
};

// The classes whose messages the model answers itself; kept apart from the class name so that
// the any-thread path reads one atomic value instead of a string a slot's reuse rewrites.
enum class Builtin : int { None, Progress, Trackbar };

struct Slot {
    // Raised each time the slot is taken; a handle whose generation differs no longer matches.
    std::atomic<std::uint32_t> generation{0};
    // Set last in creation and cleared at the end of destruction, so Lookup finds the window while
    // its teardown messages run.
    std::atomic<bool> alive{false};
    std::atomic<Builtin> builtin{Builtin::None};
    // Owner-thread fields.
    std::string className;
    std::string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect{};
    HWND parent = nullptr;
    // Stays 0 for a window without WS_CHILD.
    int id = 0;
    // Null for the built-in classes, which is how SendMessageA knows to answer for them.
    WNDPROC proc = nullptr;
    // In creation order; each child takes itself out when it is destroyed.
    std::vector<HWND> children;
    void* userData = nullptr;
    std::thread::id owner;
    // Set on entry to DestroyWindow, so a nested call for the same window from its own procedure
    // returns FALSE.
    bool destroying = false;
    // Shared with any thread.
    Prop props[kMaxProps];
    std::atomic<int> position{0};
    std::atomic<int> rangeMin{0};
    std::atomic<int> rangeMax{100};
    std::atomic<bool> visible{false};
};

struct Posted {
    // DestroyWindow sets this to null for messages still queued, and PumpMessages then drops them.
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

struct Model {
    std::mutex mutex;  // creation, destruction, classes and queues; never on a real-time path
    // Any thread reads a chunk's pointer; only creation, under the lock, sets one (never freed).
    std::array<std::atomic<Slot*>, kChunks> chunks{};
    // Chunks are made in order from 0, so the slots that exist are 0 to chunkCount * kChunkSlots -
    // 1.
    int chunkCount = 0;
    std::map<std::string, WNDPROC> classes;
    std::map<std::thread::id, std::deque<Posted>> queues;
    std::map<std::thread::id, int> wakeFds;  // eventfds of threads that wait on their queue
    int live = 0;
    // Where FreeSlot starts its search, one past the slot last taken. It may equal the number of
    // slots made; the modulo there wraps it.
    int nextSlot = 0;
};

Model& M() {
    static Model* model = new Model();  // lives for the process: handles may outlive statics
    return *model;
}

// The interned copy of a property name; model lock held. Names are few (the control uses
// one), so the set stays small for the life of the process.
const char* InternPropName(const char* name) {
    // A std::set never moves its elements, so the returned pointer stays valid as more names are
    // inserted. A name already present yields its existing copy.
    static std::set<std::string>* names = new std::set<std::string>();
    return names->insert(name).first->c_str();
}

const Prop* FindProp(const Slot& s, const char* name) {
    for (const auto& p : s.props) {
        // Pairs with the release store of the name in SetPropA: a thread that sees the name also
        // sees the value stored before it.
        const char* n = p.name.load(std::memory_order_acquire);
        if (n && std::strcmp(n, name) == 0) return &p;
    }
    return nullptr;
}

Builtin BuiltinOf(const std::string& cls) {
    if (cls == kProgressClass) return Builtin::Progress;
    if (cls == kTrackbarClass) return Builtin::Trackbar;
    return Builtin::None;
}

// Slot 65 at generation 3 becomes 0x30042: 3 in the bits above the low 16, and 65 + 1 = 0x42
// below. The + 1 keeps the low part nonzero.
HWND MakeHandle(int index, std::uint32_t generation) {
    const std::uintptr_t v =
        (static_cast<std::uintptr_t>(generation) << 16) | static_cast<std::uintptr_t>(index + 1);
    return reinterpret_cast<HWND>(v);
}

// Undoes MakeHandle: 0x30042 gives index 0x42 - 1 = 65, which is chunk 1, entry 1, and generation
// 3 must match the slot's. Null, an index out of range, a chunk not made yet, a dead slot and an
// old generation all give null, so callers can pass a handle they have not checked.
Slot* Lookup(HWND hwnd) {
    const auto v = reinterpret_cast<std::uintptr_t>(hwnd);
    if (v == 0) return nullptr;
    const int index = static_cast<int>(v & 0xFFFF) - 1;
    if (index < 0 || index >= kMaxWindows) return nullptr;
    Slot* chunk =
        M().chunks[static_cast<std::size_t>(index / kChunkSlots)].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    Slot& s = chunk[index % kChunkSlots];
    if (!s.alive.load(std::memory_order_acquire)) return nullptr;
    if (s.generation.load(std::memory_order_acquire) != static_cast<std::uint32_t>(v >> 16))
        return nullptr;
    return &s;
}

// A slot for a new window, model lock held: the next free one in turn among the chunks made,
// else the first of a new chunk; -1 when all kMaxWindows are in use.
int FreeSlot(Model& m) {
    // 0 before the first chunk exists; the loop is then skipped, and with it the modulo by zero.
    const int made = m.chunkCount * kChunkSlots;
    for (int n = 0; n < made; ++n) {
        // Starting after the last slot taken spreads reuse over the table instead of refilling a
        // just-freed slot at once.
        const int index = (m.nextSlot + n) % made;
        if (!m.chunks[static_cast<std::size_t>(index / kChunkSlots)]
                 .load()[index % kChunkSlots]
                 .alive.load())
            return index;
    }
    if (m.chunkCount == kChunks) return -1;
    // The release store lets Lookup, which holds no lock, see constructed slots as soon as it sees
    // the pointer.
    m.chunks[static_cast<std::size_t>(m.chunkCount)].store(new Slot[kChunkSlots],
                                                           std::memory_order_release);
    ++m.chunkCount;
    // The old slot count is the index of the new chunk's first entry: with one chunk made, 64 is
    // chunk 1, entry 0.
    return made;
}

bool IsBuiltin(const std::string& cls) {
    return cls == kProgressClass || cls == kTrackbarClass || cls == kStaticClass ||
           cls == kButtonClass || cls == kDialogClass;
}

int Clamp(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// The behaviour of the classes the model implements itself.
LRESULT BuiltinProc(Slot& s, HWND, UINT msg, WPARAM wParam, LPARAM lParam, bool* handled) {
    *handled = true;
    // The class has to be settled before the message, since the numbers overlap: 0x402 is
    // PBM_SETPOS for a progress bar but TBM_GETRANGEMAX for a trackbar.
    const Builtin kind = s.builtin.load(std::memory_order_acquire);
    if (kind == Builtin::Progress) {
        switch (msg) {
            case PBM_SETPOS: {
                const int lo = s.rangeMin.load(), hi = s.rangeMax.load();
                // Returns the previous position. In the range 0 to 100, sending 130 stores 100.
                return s.position.exchange(Clamp(static_cast<int>(wParam), lo, hi));
            }
            case PBM_GETPOS:
                return s.position.load();
            case PBM_SETRANGE:
                // The minimum is in the low 16 bits and the maximum in the next 16, so 0x00640000
                // means 0 to 100. The position is left as it is until the next PBM_SETPOS.
                s.rangeMin = static_cast<int>(lParam & 0xFFFF);
                s.rangeMax = static_cast<int>((lParam >> 16) & 0xFFFF);
                return 0;
        }
    } else if (kind == Builtin::Trackbar) {
        switch (msg) {
            case TBM_GETPOS:
                return s.position.load();
            case TBM_GETRANGEMIN:
                return s.rangeMin.load();
            case TBM_GETRANGEMAX:
                return s.rangeMax.load();
            case TBM_SETPOS:
                s.position = Clamp(static_cast<int>(lParam), s.rangeMin.load(), s.rangeMax.load());
                return 0;
            case TBM_SETRANGE:
                s.rangeMin = static_cast<int>(lParam & 0xFFFF);
                s.rangeMax = static_cast<int>((lParam >> 16) & 0xFFFF);
                // Unlike the progress bar, a trackbar pulls its position into the new range at
                // once: 80 becomes 50 when the range changes to 0 to 50.
                s.position = Clamp(s.position.load(), s.rangeMin.load(), s.rangeMax.load());
                return 0;
        }
    }
    *handled = false;
    // Ignored by the caller because handled is false; the message goes on to DefWindowProcA.
    return 0;
}

}  // namespace

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXA) || !wc->lpszClassName || !wc->lpfnWndProc)
        return 0;
    std::lock_guard<std::mutex> lock(M().mutex);
    const std::string name = wc->lpszClassName;
    if (IsBuiltin(name) || M().classes.count(name)) return 0;
    M().classes[name] = wc->lpfnWndProc;
    // Taken after the insertion, so the first class gets 0xC001 and no success is mistaken for the
    // 0 of a failure.
    return static_cast<ATOM>(0xC000 + M().classes.size());
}

HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int x, int y, int width, int height, HWND parent, UINT_PTR menuOrId,
                     void* instance, void* param) {
    if (!className) return nullptr;
    HWND hwnd = nullptr;
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        const std::string cls = className;
        WNDPROC proc = nullptr;
        if (!IsBuiltin(cls)) {
            auto it = M().classes.find(cls);
            if (it == M().classes.end()) return nullptr;
            proc = it->second;
        }
        // Checked before a slot is taken, so a dead parent leaves the table unchanged.
        if (parent && !Lookup(parent)) return nullptr;
        if (const int index = FreeSlot(M()); index >= 0) {
            Slot& s = M().chunks[static_cast<std::size_t>(index / kChunkSlots)]
                          .load()[index % kChunkSlots];
            M().nextSlot = index + 1;
            // Keeps 24 bits and skips 0 on wrapping, so 0xFFFFFF is followed by 1.
            std::uint32_t gen = (s.generation.load() + 1) & 0xFFFFFF;
            if (gen == 0) gen = 1;
            s.generation.store(gen, std::memory_order_release);
            // A reused slot still holds the last window's properties; without this the new window
            // would answer to them.
            for (auto& p : s.props) {
                p.name.store(nullptr, std::memory_order_release);
                p.value.store(nullptr);
            }
            s.className = cls;
            s.builtin.store(BuiltinOf(cls), std::memory_order_release);
            s.text = windowName ? windowName : "";
            s.style = style;
            s.exStyle = exStyle;
            // The arguments are a position and a size, but RECT holds edges: x 10 and width 200
            // give right 210.
            s.rect = RECT{x, y, x + width, y + height};
            s.parent = parent;
            s.id = (style & WS_CHILD) ? static_cast<int>(menuOrId) : 0;
            s.proc = proc;
            s.children.clear();
            s.userData = nullptr;
            s.owner = std::this_thread::get_id();
            s.destroying = false;
            s.position = 0;
            s.rangeMin = 0;
            s.rangeMax = 100;
            s.visible = (style & WS_VISIBLE) != 0;
            // Must follow the other fields: the release store publishes them to threads that find
            // the slot through Lookup.
            s.alive.store(true, std::memory_order_release);
            ++M().live;
            hwnd = MakeHandle(index, gen);
            slot = &s;
        }
        if (!hwnd) return nullptr;
        if (parent) Lookup(parent)->children.push_back(hwnd);
    }
    // The lock is released by now, because a WM_CREATE handler may create children or post
    // messages, which take it again. Built-in classes have no procedure and get no WM_CREATE.
    if (slot->proc) {
        CREATESTRUCTA cs{
            param,      instance,  menuOrId, parent, height, width, y, x, static_cast<LONG>(style),
            windowName, className, exStyle};
        if (slot->proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
            // The refused window goes through the normal teardown, so its procedure also receives
            // WM_DESTROY and WM_NCDESTROY.
            DestroyWindow(hwnd);
            return nullptr;
        }
    }
    return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
    Slot* s = Lookup(hwnd);
    if (!s || s->destroying) return FALSE;
    s->destroying = true;
    if (s->proc) s->proc(hwnd, WM_DESTROY, 0, 0);
    // Children go after their parent has seen WM_DESTROY, as the system does it.
    const std::vector<HWND> children = s->children;
    for (HWND c : children) DestroyWindow(c);
    if (s->proc) s->proc(hwnd, WM_NCDESTROY, 0, 0);
    // Taken after the last callback and the recursion into the children, both of which may need
    // the lock themselves.
    std::lock_guard<std::mutex> lock(M().mutex);
    if (Slot* p = Lookup(s->parent)) {
        auto& v = p->children;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == hwnd) {
                v.erase(it);
                break;
            }
    }
    // Entries are blanked rather than erased, and PumpMessages discards them without counting
    // them.
    for (auto& q : M().queues)
        for (auto& m : q.second)
            if (m.hwnd == hwnd) m.hwnd = nullptr;
    s->alive.store(false, std::memory_order_release);
    s->children.clear();
    s->userData = nullptr;
    --M().live;
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    return Lookup(hwnd) ? TRUE : FALSE;
}

// Returns whether the window was visible before, not whether the call worked. It keeps the atomic
// flag and the WS_VISIBLE bit in step and sends no message.
BOOL ShowWindow(HWND hwnd, int cmd) {
    Slot* s = Lookup(hwnd);
    if (!s) return FALSE;
    const bool was = s->visible.load();
    s->visible = cmd != SW_HIDE;
    if (cmd == SW_HIDE)
        s->style &= ~WS_VISIBLE;
    else
        s->style |= WS_VISIBLE;
    return was ? TRUE : FALSE;
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM, LPARAM lParam) {
    Slot* s = Lookup(hwnd);
    if (!s) return 0;
    if (msg == WM_SETTEXT) {
        // The text is copied, so the sender's buffer need only last for the call; a null pointer
        // clears the text.
        s->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        return TRUE;
    }
    return 0;
}

BOOL SetPropA(HWND hwnd, const char* name, void* value) {
    Slot* s = Lookup(hwnd);
    if (!s || !name || std::strlen(name) >= kPropNameBytes) return FALSE;
    if (const Prop* p = FindProp(*s, name)) {
        // An existing name is updated in place and needs no lock. Storing null does not free the
        // entry, though GetPropA then returns null just as for a missing name.
        const_cast<Prop*>(p)->value.store(value, std::memory_order_release);
        return TRUE;
    }
    for (auto& p : s->props)
        if (!p.name.load(std::memory_order_acquire)) {
            const char* interned;
            {
                std::lock_guard<std::mutex> lock(M().mutex);
                interned = InternPropName(name);
            }
            p.value.store(value, std::memory_order_release);
            p.name.store(interned, std::memory_order_release);  // published with its value
            return TRUE;
        }
    // All kMaxProps entries hold other names; entries are freed when the slot is given to a new
    // window.
    return FALSE;
}

void* GetPropA(HWND hwnd, const char* name) {
    Slot* s = Lookup(hwnd);
    if (!s || !name) return nullptr;
    const Prop* p = FindProp(*s, name);
    return p ? p->value.load(std::memory_order_acquire) : nullptr;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Slot* s = Lookup(hwnd);
    if (!s) return 0;
    // A meter position may come from any thread: it is one atomic store, never a wait, and
    // it reads only atomically published values of the slot.
    if (msg == PBM_SETPOS && s->builtin.load(std::memory_order_acquire) == Builtin::Progress) {
        bool handled;
        return BuiltinProc(*s, hwnd, msg, wParam, lParam, &handled);
    }
    // Runs on the calling thread whoever owns the window, with no lock held, so a handler may
    // send, post or destroy. The slot is not touched after the procedure returns.
    if (s->proc) return s->proc(hwnd, msg, wParam, lParam);
    bool handled;
    const LRESULT r = BuiltinProc(*s, hwnd, msg, wParam, lParam, &handled);
    return handled ? r : DefWindowProcA(hwnd, msg, wParam, lParam);
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Held across both the lookup and the push, so the window cannot finish its destruction in
    // between and leave a message that was never blanked.
    std::lock_guard<std::mutex> lock(M().mutex);
    Slot* s = Lookup(hwnd);
    if (!s) return FALSE;
    M().queues[s->owner].push_back(Posted{hwnd, msg, wParam, lParam});
    const auto wake = M().wakeFds.find(s->owner);
    if (wake != M().wakeFds.end()) {
        // An eventfd adds what is written to its counter, so several posts before a pump simply
        // add up and it stays readable.
        const std::uint64_t one = 1;
        (void)!::write(wake->second, &one, sizeof one);
    }
    return TRUE;
}

int MessageQueueWakeFd() {
    std::lock_guard<std::mutex> lock(M().mutex);
    const auto self = std::this_thread::get_id();
    const auto found = M().wakeFds.find(self);
    // Each thread gets one descriptor, and later calls return the same one. Messages queued before
    // the first call did not signal it, so a host should pump once after making it and before
    // waiting.
    if (found != M().wakeFds.end()) return found->second;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A failure is not remembered, so the next call tries again.
    if (fd >= 0) M().wakeFds[self] = fd;
    return fd;
}

int PumpMessages() {
    int delivered = 0;
    {
        // The wake counter is cleared before the queue is drained. In the other order, a message
        // posted after the last queue check could have its signal wiped and wait unseen. One read
        // resets the counter however many posts it holds, and EFD_NONBLOCK makes it return at once
        // when there were none.
        std::lock_guard<std::mutex> lock(M().mutex);
        const auto wake = M().wakeFds.find(std::this_thread::get_id());
        if (wake != M().wakeFds.end()) {
            std::uint64_t count;
            (void)!::read(wake->second, &count, sizeof count);
        }
    }
    // Runs until the queue is empty, so messages that handlers post to this thread meanwhile are
    // delivered in the same call.
    for (;;) {
        Posted m{};
        {
            // Held just long enough to take one message; delivery happens outside it because the
            // handler may post or destroy windows.
            std::lock_guard<std::mutex> lock(M().mutex);
            auto it = M().queues.find(std::this_thread::get_id());
            if (it == M().queues.end() || it->second.empty()) return delivered;
            m = it->second.front();
            it->second.pop_front();
        }
        if (m.hwnd && IsWindow(m.hwnd)) {
            SendMessageA(m.hwnd, m.msg, m.wParam, m.lParam);
            ++delivered;
        }
    }
}

HWND GetDlgItem(HWND dialog, int id) {
    Slot* s = Lookup(dialog);
    if (!s) return nullptr;
    // Searches direct children only; if several share an id, the first created wins.
    for (HWND c : s->children) {
        Slot* cs = Lookup(c);
        if (cs && cs->id == id) return c;
    }
    return nullptr;
}

HWND GetParent(HWND hwnd) {
    Slot* s = Lookup(hwnd);
    return s && Lookup(s->parent) ? s->parent : nullptr;
}

BOOL SetWindowTextA(HWND hwnd, const char* text) {
    if (!Lookup(hwnd)) return FALSE;
    // Sent as a message so that a window procedure can see or refuse the change; its answer
    // becomes the result, and a procedure that returns 0 yields FALSE.
    return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE
                                                                                         : FALSE;
}

// Copies the state out, leaving the output untouched on failure. The strings and styles are plain
// owner-thread fields, so call it on the thread that owns the window.
bool GetWindowInfo(HWND hwnd, WindowInfo* out) {
    Slot* s = Lookup(hwnd);
    if (!s || !out) return false;
    out->className = s->className;
    out->text = s->text;
    out->style = s->style;
    out->exStyle = s->exStyle;
    out->rect = s->rect;
    out->id = s->id;
    out->visible = s->visible.load();
    out->position = s->position.load();
    out->rangeMin = s->rangeMin.load();
    out->rangeMax = s->rangeMax.load();
    return true;
}

std::vector<HWND> GetChildren(HWND hwnd) {
    Slot* s = Lookup(hwnd);
    // Returns a copy, so the caller may destroy children while going through it.
    return s ? s->children : std::vector<HWND>{};
}

void SetWindowUserData(HWND hwnd, void* data) {
    if (Slot* s = Lookup(hwnd)) s->userData = data;
}

void* GetWindowUserData(HWND hwnd) {
    Slot* s = Lookup(hwnd);
    return s ? s->userData : nullptr;
}

int LiveWindowCount() {
    std::lock_guard<std::mutex> lock(M().mutex);
    // A window still counts while its teardown messages run, and leaves the count after
    // WM_NCDESTROY has returned.
    return M().live;
}

}  // namespace qv
