// quorvel call: a live call from the terminal. The host installs the real backends its options
// name, places one control on a window of the headless window model, sets it up through the
// dispatch interface by name (as a script would), starts the link and waits on the main
// thread for what it has to answer: keys, signals (signalfd), messages posted to its windows
// (the mixer's change notices) and, while it draws, the next redraw; until Ctrl-C or Ctrl-\,
// SIGTERM or SIGHUP, the key 'q' or the end of --duration. While stdout is a terminal the two
// meters are redrawn on one status line, a few times a second, fitted to the terminal's width
// and cleared before any other line; otherwise nothing is drawn. 't' switches transmission.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosts/cli/commands.h"
#include "hosts/cli/text_dialog.h"
#include "hosts/common/control_factory.h"
#include "hosts/common/link_check.h"
#include "hosts/common/log_text.h"
#include "hosts/common/option_table.h"
#include "hosts/common/options.h"
#include "hosts/common/peer_watch.h"
#include "hosts/common/printable.h"
#include "hosts/common/srtp_keys.h"
#include "platform/select.h"
#include "platform/sockets.h"
#include "platform/windows.h"

namespace qv::cli {
namespace {

// Twice a second: a person sees speech come and go on the meters, and each redraw is a
// wake-up of the process of its own, which costs as much as the work of a received packet.
// A key or a resize is drawn at once.
constexpr int kRedrawMs = 500;
constexpr std::size_t kMaxUserNameBytes = 63;

}  // namespace

std::string CallKeysText() {
    return std::string("keys: t transmit on/off, ") + DialogKeyHelp() + ", ? keys, q quit";
}

std::string CallUsageText() {
    constexpr const char* kHead = "usage: quorvel call --local IP:PORT --remote IP:PORT ";
    return kHead +
           host::OptionSynopsis(host::kForCall, "--local --remote", std::strlen(kHead), 20) + "\n" +
           host::OptionLines(host::kForCall) + CallKeysText() + "\n";
}

namespace {

struct CallOptions {
    std::string localIp, remoteIp;
    std::uint16_t localPort = 0, remotePort = 0;
    int codec = 2;
    int packTime = 60;
    std::string user;
    BackendChoice devices;
    double duration = 0;      // 0: until stopped
    int lang = 0;             // 0: leave the control's default
    bool listen = false;      // start with transmission off
    bool latch = false;       // symmetric RTP: the peer's port from its first packets
    bool expectPeer = false;  // nothing heard is a failure
    bool verbose = false;     // diagnostic lines as they are logged
    int playoutDelay = -1;    // the control's PlayoutDelay: -1 adaptive
    std::string playoutTrace;
    std::string keyFile;  // SRTP keys: read at the start, never held in the options
    int rtcp = 0;         // RtcpMode
};

// --srtp-generate: a pair for this end's key file, and the same swapped for the peer's.
int PrintKeyPair() {
    std::string a = host::GenerateSrtpKeyText(), b = host::GenerateSrtpKeyText();
    if (a.empty() || b.empty()) {
        std::fputs("quorvel call: the system gave no random bytes for a key\n", stderr);
        return 1;
    }
    std::printf(
        "# this end's --srtp-key-file (send key, then receive key; keep it mode 600):\n"
        "%s\n%s\n# the other end's:\n%s\n%s\n",
        a.c_str(), b.c_str(), b.c_str(), a.c_str());
    std::fflush(stdout);
    host::WipeKeyText(&a);
    host::WipeKeyText(&b);
    return 0;
}

using host::ParseEndpoint;
using host::ParseInt;

// Returns 0 when the options are good, -1 after --help, else 2 after saying what is wrong.
int ParseOptions(int argc, char** argv, CallOptions* o) {
    bool haveLocal = false, haveRemote = false;
    auto bad = [](const std::string& why) {
        std::fprintf(stderr, "quorvel call: %s (quorvel call --help lists the options)\n",
                     host::Printable(why).c_str());
        return 2;
    };
    for (int i = 1; i < argc;) {
        const host::OptionStep step =
            host::NextOption(argc, argv, &i, host::kForCall, "quorvel call");
        if (step.kind == host::OptionStep::Kind::Help) {
            std::fputs(CallUsageText().c_str(), stdout);
            return -1;
        }
        if (step.kind == host::OptionStep::Kind::Error) {
            std::fprintf(stderr, "quorvel call: %s\n", host::Printable(step.value).c_str());
            return 2;
        }
        if (step.kind == host::OptionStep::Kind::Argument)
            return bad("unexpected argument '" + step.value + "'");
        const std::string opt = step.spec->name;
        const char* value = step.value.c_str();
        long n = 0;
        std::string error;
        if (opt == "--srtp-generate") {
            return PrintKeyPair() == 0 ? -1 : 1;
        } else if (opt == "--srtp-key-file") {
            o->keyFile = value;
        } else if (opt == "--rtcp") {
            const std::string mode = value;
            if (mode == "off")
                o->rtcp = 0;
            else if (mode == "port")
                o->rtcp = 1;
            else if (mode == "mux")
                o->rtcp = 2;
            else
                return bad("--rtcp wants off, port or mux, not '" + mode + "'");
        } else if (opt == "--listen") {
            o->listen = true;
        } else if (opt == "--latch") {
            o->latch = true;
        } else if (opt == "--expect-peer") {
            o->expectPeer = true;
        } else if (opt == "--verbose") {
            o->verbose = true;
        } else if (opt == "--local") {
            if (!ParseEndpoint(value, &o->localIp, &o->localPort))
                return bad("--local wants IP:PORT, e.g. 127.0.0.1:41000, not '" +
                           std::string(value) + "'");
            haveLocal = true;
        } else if (opt == "--remote") {
            if (!ParseEndpoint(value, &o->remoteIp, &o->remotePort))
                return bad("--remote wants IP:PORT, e.g. 127.0.0.1:41002, not '" +
                           std::string(value) + "'");
            haveRemote = true;
        } else if (opt == "--codec") {
            if (!ParseInt(value, 1, 6, &n))
                return bad("--codec wants 1 to 6, not '" + std::string(value) + "'");
            o->codec = static_cast<int>(n);
        } else if (opt == "--packtime") {
            if (!ParseInt(value, 0, 32767, &n))
                return bad("--packtime wants 0 to 32767 ms, not '" + std::string(value) + "'");
            o->packTime = static_cast<int>(n);
        } else if (opt == "--user") {
            // The link carries 63 bytes of it: a longer name is refused, not cut unseen.
            if (std::strlen(value) > kMaxUserNameBytes)
                return bad("--user takes at most " + std::to_string(kMaxUserNameBytes) +
                           " bytes, not " + std::to_string(std::strlen(value)));
            o->user = value;
        } else if (opt == "--mic") {
            if (!ParseDeviceSpec(value, &o->devices.mic, &error)) return bad("--mic: " + error);
        } else if (opt == "--speaker") {
            if (!ParseDeviceSpec(value, &o->devices.speaker, &error))
                return bad("--speaker: " + error);
        } else if (opt == "--duration") {
            char* end = nullptr;
            const double d = std::strtod(value, &end);
            // strtod also takes blanks, hexadecimal, "inf" and "nan": only decimal here.
            const bool decimal = (*value == '.' || (*value >= '0' && *value <= '9')) &&
                                 std::strspn(value, "0123456789.eE+-") == std::strlen(value);
            if (!decimal || *end != '\0' || !(d > 0) || d > 1e7)
                return bad("--duration wants a positive number of seconds, not '" +
                           std::string(value) + "'");
            o->duration = d;
        } else if (opt == "--lang") {
            if (!ParseInt(value, 1, 2, &n))
                return bad("--lang wants 1 or 2, not '" + std::string(value) + "'");
            o->lang = static_cast<int>(n);
        } else if (opt == "--playout-delay") {
            if (std::strcmp(value, "auto") == 0)
                o->playoutDelay = -1;
            else if (ParseInt(value, 0, 2000, &n))
                o->playoutDelay = static_cast<int>(n);
            else
                return bad("--playout-delay wants auto, 0 or 1 to 2000 ms, not '" +
                           std::string(value) + "'");
        } else if (opt == "--playout-trace") {
            if (!*value) return bad("--playout-trace needs a file name");
            o->playoutTrace = value;
        }
    }
    if (!haveLocal) return bad("--local IP:PORT is required");
    if (!haveRemote) return bad("--remote IP:PORT is required");
    return 0;
}

// --- the control ----------------------------------------------------------------------------

// The one place that makes the control: by ProgID through the registry, or else from the
// module beside this program, through the module's exports (hosts/common/control_factory).
// The control is reference counted: it goes with its last Release, ending its link.
struct ControlDeleter {
    void operator()(COleControl* c) const { c->Release(); }
};
using ControlPtr = std::unique_ptr<COleControl, ControlDeleter>;

ControlPtr CreateControl() {
    host::CreateOptions options;
    options.allowUnregistered = true;
    std::string error;
    ControlPtr control(host::CreateFrameworkControl(options, &error));
    if (!control)
        std::fprintf(stderr, "quorvel call: cannot create the control: %s\n",
                     host::Printable(error).c_str());
    return control;
}

// The link's counters as a host sees them.
struct CallCounters {
    std::uint32_t sent, sendFailures, received, played;
    std::uint32_t rejectedHeader, rejectedPayloadType, rejectedEmpty, rejectedCodec, rejectedSender,
        droppedNoBuffer, droppedOversize;
    std::uint32_t payloadTypeMismatch, droppedSurplusMs, lost, reordered, jitterSamples;
    std::uint32_t srtpActive, srtpAuthFailures, srtpReplays, srtpOtherFailures, srtpSendFailures;
    std::uint32_t rtcpMode, rtcpSent, rtcpReceived, rtcpRejected, peerReports, peerFractionLost;
    std::int32_t peerCumulativeLost;
    std::uint32_t peerJitterSamples, roundTripUs, peerBye;
    std::int32_t playoutDelayMs;
    std::uint32_t playoutTargetMs, concealedMs, compressedMs, stretchedMs, droppedLate,
        droppedDuplicate, streamsRestarted;
    QuorvelLinkCounters raw;
};

// The counters are the module's: the link lives there (QuorvelGetLinkCounters).
CallCounters ReadCounters() {
    QuorvelLinkCounters c{};
    c.size = sizeof c;
    host::GetModuleLinkCounters(&c);
    return CallCounters{c.packetsSent,       c.sendFailures,
                        c.packetsReceived,   c.packetsPlayed,
                        c.rejectedHeader,    c.rejectedPayloadType,
                        c.rejectedEmpty,     c.rejectedCodec,
                        c.rejectedSender,    c.droppedNoBuffer,
                        c.droppedOversize,   c.payloadTypeMismatch,
                        c.droppedSurplusMs,  c.packetsLost,
                        c.packetsReordered,  c.jitterSamples,
                        c.srtpActive,        c.srtpAuthFailures,
                        c.srtpReplays,       c.srtpOtherFailures,
                        c.srtpSendFailures,  c.rtcpMode,
                        c.rtcpSent,          c.rtcpReceived,
                        c.rtcpRejected,      c.peerReports,
                        c.peerFractionLost,  c.peerCumulativeLost,
                        c.peerJitterSamples, c.roundTripUs,
                        c.peerBye,           c.playoutDelayMs,
                        c.playoutTargetMs,   c.concealedMs,
                        c.compressedMs,      c.stretchedMs,
                        c.droppedLate,       c.droppedDuplicate,
                        c.streamsRestarted,  c};
}

// Calls a dispatch member by name and reads a boolean result (true when there is none).
bool Dispatch(COleControl& control, const char* name, WORD flags, std::vector<VARIANT> args) {
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = control.InvokeByName(name, flags, args, &result);
    for (auto& a : args) VariantClear(&a);
    const bool ok = SUCCEEDED(hr) && (result.vt != VT_BOOL || result.boolVal != VARIANT_FALSE);
    VariantClear(&result);
    if (FAILED(hr))
        std::fprintf(stderr, "quorvel call: %s failed (0x%08X)\n", name, static_cast<unsigned>(hr));
    return ok;
}

bool SetUp(COleControl& control, const CallOptions& o) {
    const auto S = [](long v) { return MakeShortVariant(static_cast<SHORT>(v)); };
    bool ok = Dispatch(control, "CodecType", DISPATCH_PROPERTYPUT, {S(o.codec)});
    ok = Dispatch(control, "PackTime", DISPATCH_PROPERTYPUT, {S(o.packTime)}) && ok;
    ok = Dispatch(control, "SetLocalAddress", DISPATCH_METHOD,
                  {MakeStringVariant(o.localIp.c_str()), S(o.localPort)}) &&
         ok;
    ok = Dispatch(control, "SetRemoteAddress", DISPATCH_METHOD,
                  {MakeStringVariant(o.remoteIp.c_str()), S(o.remotePort)}) &&
         ok;
    if (!o.user.empty())
        ok = Dispatch(control, "SetUserName", DISPATCH_METHOD,
                      {MakeStringVariant(o.user.c_str())}) &&
             ok;
    if (o.lang) ok = Dispatch(control, "SetLanguageVersion", DISPATCH_METHOD, {S(o.lang)}) && ok;
    ok = Dispatch(control, "PlayoutDelay", DISPATCH_PROPERTYPUT, {S(o.playoutDelay)}) && ok;
    if (o.latch) ok = Dispatch(control, "LatchPeer", DISPATCH_PROPERTYPUT, {S(1)}) && ok;
    if (o.rtcp) ok = Dispatch(control, "RtcpMode", DISPATCH_PROPERTYPUT, {S(o.rtcp)}) && ok;
    if (!o.keyFile.empty()) {
        std::string send, receive, error;
        if (!host::ReadSrtpKeyFile(o.keyFile, &send, &receive, &error)) {
            std::fprintf(stderr, "quorvel call: --srtp-key-file %s\n",
                         host::Printable(error).c_str());
            return false;
        }
        // The control copies them; this process's copies go at once.
        ok = Dispatch(control, "SetCryptoKeys", DISPATCH_METHOD,
                      {MakeStringVariant(send.c_str()), MakeStringVariant(receive.c_str())}) &&
             ok;
        host::WipeKeyText(&send);
        host::WipeKeyText(&receive);
    }
    return ok;
}

// --- the terminal ---------------------------------------------------------------------------

// Whether the keys can be read: stdin is no terminal, or one whose foreground is this call. A
// call started in the background must not touch its terminal: changing its modes or reading
// from it would stop the process (SIGTTOU, SIGTTIN) and the call would never end.
bool KeysReadable() {
    return !isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Non-canonical input without echo while stdin is a terminal in the foreground; restored on
// every way out.
class CRawTerminal {
public:
    CRawTerminal() {
        if (!isatty(STDIN_FILENO) || !KeysReadable() || tcgetattr(STDIN_FILENO, &m_saved) != 0)
            return;
        termios raw = m_saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C works
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        m_active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~CRawTerminal() {
        if (m_active) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    CRawTerminal(const CRawTerminal&) = delete;
    CRawTerminal& operator=(const CRawTerminal&) = delete;

private:
    termios m_saved{};
    bool m_active = false;
};

// The control's dialog: its child window that holds the remote meter.
HWND FindDialog(HWND controlWindow) {
    for (HWND child : GetChildren(controlWindow)) {
        WindowInfo info;
        if (GetWindowInfo(GetDlgItem(child, 201), &info) && info.className == kProgressClass)
            return child;
    }
    return nullptr;
}

// The status line: the dialog drawn as text, the transmit state and the peer's state, fitted
// to the terminal. Diagnostic lines come from any thread (the module's sink): each one
// clears the status line first and draws it again after itself, so the two never mix on one
// line.
class CStatusLine {
public:
    explicit CStatusLine(bool drawing) : m_drawing(drawing) { Measure(); }

    bool Drawing() const { return m_drawing; }
    // The terminal's width again (after SIGWINCH). A terminal that rewraps its lines on a
    // resize (most do, tmux too) has made a last line wider than the new width into several
    // rows: the next draw clears those rows too, so no piece of it stays.
    void Measure() {
        winsize ws{};
        std::lock_guard<std::mutex> lock(m_mutex);
        const int columns =
            ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
        const int width = TerminalColumns(m_line);
        if (m_drawing && width > columns) m_extraRows = (width - 1) / columns;
        m_columns = columns;
    }
    // A line that has not changed is drawn again only now and then (something else written
    // to the terminal, a device's word on standard error, may have broken it): each draw is
    // a trip through the terminal's driver and a wake-up of whatever reads it.
    void Draw(HWND controlWindow, const StatusTail& tail) {
        if (!m_drawing) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string line = FitStatusLine(FindDialog(controlWindow), true, m_columns, tail);
        if (line == m_line && m_extraRows == 0 && ++m_sameDraws < kSameDraws) return;
        m_sameDraws = 0;
        std::string out = "\r\x1b[K";
        for (; m_extraRows > 0; --m_extraRows) out += "\x1b[A\x1b[K";
        m_line = std::move(line);
        Write(out + m_line);
    }
    // A line of its own above the status line.
    void Print(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out = m_drawing ? "\r\x1b[K" + text : text;
        if (m_drawing && !m_line.empty()) out += "\r" + m_line + "\x1b[K";
        Write(out);
    }
    // Leaves the last status line on the screen and the cursor below it.
    void Finish() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_drawing && !m_line.empty()) Write("\n");
        m_line.clear();
    }

private:
    static void Write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the reader went away: its SIGPIPE ends the call
            done += static_cast<std::size_t>(n);
        }
    }

    const bool m_drawing;
    std::mutex m_mutex;  // one writer at a time: the main thread and the logging threads
    int m_columns = 80;
    int m_extraRows = 0;  // rows above the cursor that the last line took after a resize
    std::string m_line;
    static constexpr int kSameDraws = 1000 / kRedrawMs;  // an unchanged line: once a second
    int m_sameDraws = 0;
};

std::atomic<CStatusLine*> g_status{nullptr};
std::atomic<bool> g_verboseLines{false};

// The module's diagnostic lines: for a person unless --verbose (the log file keeps them as
// logged), and above the status line while it is drawn.
void PrintDiagnosticLine(const char* line, std::size_t length) {
    CStatusLine* s = g_status.load();
    if (!s) return;
    if (g_verboseLines.load())
        s->Print(std::string(line, length));
    else
        s->Print(host::ReadableLogLine(std::string_view(line, length), false) + "\n");
}

// The signals that end the call (and SIGWINCH) are read from a descriptor in the main loop:
// blocked in every thread (the device threads started later inherit the mask), so none of
// them interrupts a device thread, and the loop sleeps until one comes.
class CSignals {
public:
    CSignals() {
        sigemptyset(&m_set);
        // Ctrl-\, a hang-up and a reader of stdout that went away ("| head") end the call
        // the same way as Ctrl-C, so the terminal gets its modes back.
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGWINCH})
            sigaddset(&m_set, sig);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_saved);
        m_fd = signalfd(-1, &m_set, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    ~CSignals() {
        if (m_fd >= 0) close(m_fd);
        // Whatever came meanwhile is taken off before the mask goes back.
        const timespec zero{0, 0};
        while (sigtimedwait(&m_set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
    }
    CSignals(const CSignals&) = delete;
    CSignals& operator=(const CSignals&) = delete;
    int Fd() const { return m_fd; }
    // True when a signal that ends the call came meanwhile (it stays pending for the loop):
    // start-up asks between its steps, so a call ends at any moment.
    bool Ending() const {
        sigset_t pending;
        if (sigpending(&pending) != 0) return false;
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE})
            if (sigismember(&pending, sig) == 1) return true;
        return false;
    }
    // The next pending signal, 0 when none.
    int Next() {
        signalfd_siginfo info{};
        if (m_fd < 0 || read(m_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return 0;
        return static_cast<int>(info.ssi_signo);
    }

private:
    sigset_t m_set{};
    sigset_t m_saved{};
    int m_fd = -1;
};

// Keys while the call runs; returns false for a key that ends the call. The volume keys move
// the dialog's sliders as a user would.
bool OnKey(char key, COleControl& control, bool* transmitting) {
    switch (key) {
        case 't':
        case 'T':
            *transmitting = !*transmitting;
            Dispatch(control, *transmitting ? "BeginAudioTrans" : "StopAudioTrans", DISPATCH_METHOD,
                     {});
            return true;
        case 'q':
        case 'Q':
            return false;
        default:
            HandleDialogKey(FindDialog(control.GetSafeHwnd()), key);
            return true;
    }
}

// Cursor and function keys come as escape sequences ("\x1b[A", "\x1bOP"); their bytes are
// not keys of the call ('[' would turn the speaker down). Returns the index of the sequence's
// last byte, `at` being its escape.
ssize_t EndOfEscape(const char* keys, ssize_t n, ssize_t at) {
    if (at + 1 >= n) return at;
    if (keys[at + 1] == 'O') return at + 2 < n ? at + 2 : n - 1;
    if (keys[at + 1] != '[') return at + 1;  // Alt with a key
    ssize_t k = at + 2;
    while (k < n && keys[k] >= 0x20 && keys[k] <= 0x3F) ++k;  // parameters
    return k < n ? k : n - 1;
}

// The playout timeline as CSV, emptied from the module's ring as the call runs.
class CTraceFile {
public:
    ~CTraceFile() { Close(); }
    bool Open(const std::string& path) {
        m_file = std::fopen(path.c_str(), "w");
        if (!m_file) return false;
        std::fputs("t_ms,event,ssrc,seq,rtp_ts,samples,current_ms,target_ms\n", m_file);
        return host::TraceModulePlayout(true);
    }
    bool IsOpen() const { return m_file != nullptr; }
    void Drain() {
        if (!m_file) return;
        QuorvelPlayoutEvent events[512];
        std::uint32_t n = 0;
        do {
            n = host::ReadModulePlayoutTrace(events, 512, &m_lost);
            for (std::uint32_t i = 0; i < n; ++i) {
                const QuorvelPlayoutEvent& e = events[i];
                std::fprintf(m_file, "%.3f,%s,%u,%u,%u,%u,%.3f,%.3f\n", e.atSample / 8.0,
                             host::ModulePlayoutEventName(e.kind), e.ssrc, e.sequenceNumber,
                             e.timestamp, e.samples, e.delaySamples / 8.0, e.targetSamples / 8.0);
            }
        } while (n == 512);
    }
    // Returns the events the ring could not keep.
    std::uint32_t Close() {
        if (!m_file) return m_lost;
        Drain();
        host::TraceModulePlayout(false);
        std::fclose(m_file);
        m_file = nullptr;
        return m_lost;
    }

private:
    FILE* m_file = nullptr;
    std::uint32_t m_lost = 0;
};

// Often enough that the module's ring never fills (it holds a few seconds).
constexpr int kTraceDrainMs = 200;

// `during`: the counters while the link ran (the modes are 0 once it has ended).
void PrintSummary(const CallCounters& c, const CallCounters& during) {
    std::printf("packets sent %u (failed sends %u), received %u, played %u\n", c.sent,
                c.sendFailures, c.received, c.played);
    std::printf("rejected datagrams: header %u, payload type %u, empty %u, codec %u, sender %u\n",
                c.rejectedHeader, c.rejectedPayloadType, c.rejectedEmpty, c.rejectedCodec,
                c.rejectedSender);
    std::printf("dropped: playout buffer full %u, oversize datagrams %u, late %u, duplicate %u\n",
                c.droppedNoBuffer, c.droppedOversize, c.droppedLate, c.droppedDuplicate);
    std::printf("received: payload type differing %u, lost %u, reordered %u, jitter %.1f ms\n",
                c.payloadTypeMismatch, c.lost, c.reordered, c.jitterSamples / 8.0);
    std::printf(
        "playout: delay %d ms (target %u ms), concealed %u ms, compressed %u ms, "
        "stretched %u ms, streams restarted %u\n",
        c.playoutDelayMs, c.playoutTargetMs, c.concealedMs, c.compressedMs, c.stretchedMs,
        c.streamsRestarted);
    if (during.srtpActive)
        std::printf("srtp: dropped failing authentication %u, replayed %u, other %u; not sent %u\n",
                    c.srtpAuthFailures, c.srtpReplays, c.srtpOtherFailures, c.srtpSendFailures);
    if (during.rtcpMode) {
        std::printf("rtcp: reports sent %u, received %u, refused %u%s", c.rtcpSent, c.rtcpReceived,
                    c.rtcpRejected, c.peerBye ? ", the peer said BYE" : "");
        if (c.raw.srtcpShortTags) std::printf(" (%u with 32-bit SRTCP tags)", c.raw.srtcpShortTags);
        std::printf("\n");
        if (c.peerReports)
            std::printf("%s\n", host::PeerReportText(c.raw, false).c_str());
        else
            std::printf("peer hears: no report about this end's stream came\n");
    }
    std::fflush(stdout);
}

}  // namespace

// Runs the call on a made control until it ends; the exit status.
int RunLink(COleControl& control, const CallOptions& options, CSignals& signals,
            CStatusLine& status) {
    if (!control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100})) {
        std::fputs("quorvel call: cannot create the control's window\n", stderr);
        return 1;
    }
    if (!SetUp(control, options)) {
        std::fputs("quorvel call: the control refused its settings\n", stderr);
        return 1;
    }
    if (signals.Ending()) return 1;
    CTraceFile trace;
    if (!options.playoutTrace.empty() && !trace.Open(options.playoutTrace)) {
        std::fprintf(stderr, "quorvel call: cannot write the playout trace %s: %s\n",
                     options.playoutTrace.c_str(), std::strerror(errno));
        return 1;
    }
    if (!Dispatch(control, "StartAudio", DISPATCH_METHOD, {})) {
        std::fputs("quorvel call: the link did not start (the diagnostic lines above say why)\n",
                   stderr);
        return 1;
    }
    // A link that cannot send would log a failure for every packet: stop it now.
    const std::string problem = host::LinkStartProblem(options.localIp, options.localPort);
    if (!problem.empty()) {
        Dispatch(control, "EndAudio", DISPATCH_METHOD, {});
        PumpMessages();
        std::fprintf(stderr, "quorvel call: %s\n", problem.c_str());
        return 1;
    }
    // What goes out, not what was asked: audio is sent in whole 60 ms buffers.
    const int sentMs = host::SentPacketMs(options.codec, options.packTime);
    const std::string asked = sentMs == options.packTime || options.packTime <= 0
                                  ? std::string()
                                  : " (--packtime " + std::to_string(options.packTime) + ")";
    static const char* const kRtcp[] = {"", ", RTCP on the next port", ", RTCP on the RTP port"};
    std::fprintf(stderr, "quorvel call: %s:%u -> %s:%u, codec %d, sending %d ms packets%s%s%s%s\n",
                 options.localIp.c_str(), options.localPort, options.remoteIp.c_str(),
                 options.remotePort, options.codec, sentMs, asked.c_str(),
                 options.keyFile.empty() ? "" : ", SRTP", kRtcp[options.rtcp],
                 options.duration > 0 ? "" : "; Ctrl-C or q ends the call");

    using Clock = std::chrono::steady_clock;
    CRawTerminal terminal;
    bool watchKeys = KeysReadable();  // until stdin ends
    // Joining to listen: nothing is sent until 't'. The first capture buffer is 60 ms away,
    // so no packet goes out before this.
    if (options.listen) Dispatch(control, "StopAudioTrans", DISPATCH_METHOD, {});
    bool transmitting = !options.listen;
    const HWND window = control.GetSafeHwnd();
    // The keys once, where they can be pressed; '?' shows them again.
    if (status.Drawing() && watchKeys) status.Print(CallKeysText() + "\n");
    const std::string peer = options.remoteIp + ":" + std::to_string(options.remotePort);
    auto sinceStart = [](Clock::time_point t) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    host::CPeerWatch peerWatch;
    peerWatch.Start(peer, sinceStart(Clock::now()), ReadCounters().received);
    const int messages = MessageQueueWakeFd();
    const auto begin = Clock::now();
    const auto deadline =
        begin + std::chrono::milliseconds(static_cast<long long>(options.duration * 1000.0));
    auto nextDraw = begin;
    auto nextDrain = begin;
    bool going = true;
    while (going) {
        const auto now = Clock::now();
        if (options.duration > 0 && now >= deadline) break;
        if (now >= nextDraw) {
            const std::uint64_t ms = sinceStart(now);
            const CallCounters c = ReadCounters();
            switch (peerWatch.Update(c.received, ms)) {
                case host::CPeerWatch::Change::Silent:
                    status.Print("quorvel call: " + peerWatch.SilenceText(ms) + "\n");
                    break;
                case host::CPeerWatch::Change::Back:
                    status.Print("quorvel call: " + peerWatch.BackText() + "\n");
                    break;
                case host::CPeerWatch::Change::None:
                    break;
            }
            StatusTail tail;
            tail.transmitting = transmitting;
            tail.peer = peerWatch.SilenceText(ms);
            if (!tail.peer.empty()) {
                tail.peerShort = "no audio " + std::to_string(peerWatch.QuietMs(ms) / 1000) + " s";
            } else {
                tail.peer = host::PeerReportText(c.raw, false);
                tail.peerShort = host::PeerReportText(c.raw, true);
            }
            status.Draw(window, tail);
            nextDraw = now + std::chrono::milliseconds(kRedrawMs);
        }
        // Sleep until something needs an answer: a key, a signal, a posted message, the next
        // redraw and look at the peer, or the end of --duration.
        Clock::time_point wake = nextDraw;
        if (options.duration > 0) wake = std::min(wake, deadline);
        if (trace.IsOpen()) {
            if (now >= nextDrain) {
                trace.Drain();
                nextDrain = now + std::chrono::milliseconds(kTraceDrainMs);
            }
            wake = std::min(wake, nextDrain);
        }
        timespec timeout{};
        timespec* wait = nullptr;
        if (wake != Clock::time_point::max()) {
            const auto left = std::max(Clock::duration::zero(), wake - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &timeout;
        }
        pollfd fds[3] = {{signals.Fd(), POLLIN, 0},
                         {messages, POLLIN, 0},
                         {watchKeys ? STDIN_FILENO : -1, POLLIN, 0}};
        if (ppoll(fds, 3, wait, nullptr) < 0 && errno != EINTR) break;
        // Only what the poll found ready is read: most wakes are the redraw's alone.
        while (fds[0].revents != 0) {
            const int sig = signals.Next();
            if (sig == 0) break;
            if (sig == SIGWINCH) {
                status.Measure();
                nextDraw = Clock::now();
            } else {
                going = false;
            }
        }
        if (!going) break;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            char keys[16];
            const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
            if (n <= 0) {
                watchKeys = n < 0 && (errno == EINTR || errno == EAGAIN);
            } else {
                for (ssize_t k = 0; k < n && going; ++k) {
                    if (keys[k] == '\x1b')
                        k = EndOfEscape(keys, n, k);
                    else if (keys[k] == '?')
                        status.Print(CallKeysText() + "\n");
                    else
                        going = OnKey(keys[k], control, &transmitting);
                }
                nextDraw = Clock::now();  // show what the key did at once
            }
        }
        // A message posted to this thread (a key's own dispatch too) makes the queue's
        // descriptor readable, so the next poll comes back at once for it.
        if (messages < 0 || fds[1].revents != 0) PumpMessages();
    }
    status.Finish();
    const CallCounters counters = ReadCounters();
    const CallCounters during = counters;
    peerWatch.Update(counters.received, sinceStart(Clock::now()));
    Dispatch(control, "EndAudio", DISPATCH_METHOD, {});
    PumpMessages();
    if (trace.IsOpen() && trace.Close() > 0)
        std::fprintf(stderr, "quorvel call: the playout trace misses events it had no room for\n");
    PrintSummary(ReadCounters(), during);
    const std::string unheard = peerWatch.EndText(sinceStart(Clock::now()));
    if (!unheard.empty()) {
        std::printf("%s%s\n", unheard.c_str(),
                    options.expectPeer ? " (--expect-peer: status 1)" : "");
        std::fflush(stdout);
        if (options.expectPeer) return 1;
    }
    return 0;
}

int RunCall(int argc, char** argv) {
    CallOptions options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed == -1) return 0;
    if (parsed != 0) return parsed;

    // Before any thread starts (the backends start some), so that every thread inherits
    // the mask and no signal lands on one of them.
    CSignals signals;
    std::string error;
    std::unique_ptr<CRealBackends> backends = InstallRealBackends(options.devices, &error);
    if (!backends) {
        // The devices come straight from --mic and --speaker: a file that is not there or
        // not usable is a bad option.
        std::fprintf(stderr, "quorvel call: %s\n", host::Printable(error).c_str());
        return 2;
    }
    if (signals.Ending()) return 1;
    CStatusLine status(isatty(STDOUT_FILENO) != 0);
    {
        ControlPtr control = CreateControl();
        if (!control || signals.Ending()) return 1;
        // The module's lines go through the status line (which writes them plainly while it
        // is not drawn), in the form for people unless --verbose.
        g_verboseLines.store(options.verbose);
        g_status.store(&status);
        host::SetModuleLogSink(&PrintDiagnosticLine);
        const int rc = RunLink(*control, options, signals, status);
        host::SetModuleLogSink(nullptr);
        g_status.store(nullptr);
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace qv::cli
