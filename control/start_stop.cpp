// The control's start and stop of the process's link, and the timer's callback.
#include <atomic>
#include <chrono>
#include <optional>
#include <random>

#include "codecs/codec_table.h"
#include "control/quorvel_ctrl.h"
#include "diag/log.h"
#include "link/capture.h"
#include "link/link_state.h"
#include "link/meter.h"
#include "link/playout.h"
#include "link/rtcp_link.h"
#include "link/srtp_link.h"
#include "link/udp.h"
#include "platform/socket_wait.h"
#include "platform/timer.h"
#include "platform/windows.h"

namespace qv {

namespace {

// One link per process: the control that started it is the one that stops it.
std::atomic<CQuorvelCtrl*> g_linkOwner{nullptr};

// The system's random source, so that endpoints started in the same second (members of one
// group above all) get different SSRCs. Without one, a mix of the monotonic clock and a
// counter still differs from start to start within a process.
class CLinkRandom {
public:
    std::uint32_t Next() {
        try {
            if (!m_device) m_device.emplace();
            return (*m_device)();
        } catch (...) {
            static std::atomic<std::uint64_t> counter{0};
            std::uint64_t z = static_cast<std::uint64_t>(
                                  std::chrono::steady_clock::now().time_since_epoch().count()) +
                              0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return static_cast<std::uint32_t>(z ^ (z >> 31));
        }
    }

private:
    std::optional<std::random_device> m_device;
};

}  // namespace

// The link opens the device; the prepared length is the control's PackTime.
int CQuorvelCtrl::OpenPlayout() {
    return qv::OpenPlayout(m_packTime);
}

void CQuorvelCtrl::ResetLinkState() {
    LinkState& link = Link();
    m_timerId = 0;
    m_timerResolution = 10;
    m_timerPeriod = 10;
    // The ranges the link has always used: a first sequence number of at most 32767, bits 31
    // and 15 of the timestamp and the SSRC clear.
    CLinkRandom random;
    link.sequenceNumber.store(static_cast<std::uint16_t>(random.Next() & 0x7FFFu));
    link.timestamp.store(random.Next() & 0x7FFF7FFFu);
    link.ssrc.store(random.Next() & 0x7FFF7FFFu);
    link.captureStopped.store(1);
    link.playoutReady.store(0);
    link.udpSocket.store(INVALID_SOCKET);
    link.waveInHandle.store(nullptr);
    link.waveOutHandle.store(nullptr);
    link.multicast.store(0);
    link.transmitting.store(0);
    link.latchedPort.store(0);
    link.latchPending.store(m_latchPeer != 0 ? 1 : 0);
    link.agc = std::make_unique<CaptureAgc>();
    link.adpcmEncoder = AdpcmState{};
    link.adpcmDecoder = AdpcmState{};
    link.counters.Reset();
    link.receive = ReceiveState{};
    ResetPlayout();
}

int CQuorvelCtrl::OpenLinkSocket() {
    LinkState& link = Link();
    const SOCKET s = CreateUdpSocket(link.localAddress.load(), link.localPort.load());
    link.udpSocket.store(s);
    if (s == INVALID_SOCKET) {
        LogMessage("Create udp socket error!");
        return 1;
    }
    return 0;
}

int CQuorvelCtrl::StartTimerAndDevices() {
    if (timeBeginPeriod(m_timerResolution) != TIMERR_NOERROR) {
        LogMessage("Unable to set system timer's resolution!   %s(%d)", __FILE__, __LINE__);
        return 1;
    }
    m_periodSet = true;
    // The receive side waits on the socket (and on its playout deadlines) instead of a
    // periodic timer: it wakes only when there is something to do.
    m_timerId = WSAPollStart(Link().udpSocket.load(), &ReceiveWake, 0);
    if (m_timerId == 0) {
        LogMessage("Unable to start the system timer!   %s(%d)", __FILE__, __LINE__);
        return 1;
    }
    if (!InitVolumeLines())
        LogMessage("Fail to init the microphone or the waveout line!   %s(%d)", __FILE__, __LINE__);
    if (OpenCapture() != 0) {
        LogMessage("Unable to start the waveIn device!   %s(%d)", __FILE__, __LINE__);
        return 1;
    }
    if (OpenPlayout() != 0) {
        LogMessage("Unable to start the waveOut device!   %s(%d)", __FILE__, __LINE__);
        return 1;
    }
    return 0;
}

BOOL CQuorvelCtrl::StartAudio() {
    try {
        if (m_started == 1) return TRUE;
        // Another control of this process runs the one link: it is running, leave it be.
        CQuorvelCtrl* owner = g_linkOwner.load();
        if (owner && owner != this) return TRUE;

        LinkState& link = Link();
        HWND window = GetSafeHwnd();
        link.controlWindow.store(window);
        SetPropA(window, "@", this);
        SetLinkMeters(this);
        ResetLinkState();
        // Keys given but unusable: no call starts in the clear.
        if (StartSrtp() != 0) {
            StopLink(false);
            return FALSE;
        }
        ResetMeterLines();
        OpenLinkSocket();  // a socket failure leaves the link without a socket, not stopped
        OpenRtcp();        // the same: without its socket the link runs without reports
        // Every decoder a packet may pick is ready before the first tick: none is set up on
        // the timer thread.
        ResetCodecStates(link.codecType.load());
        StartLogWriter();
        m_periodSet = false;
        if (StartTimerAndDevices() != 0) {
            LogMessage("Unable to start the system timer!   %s(%d)", __FILE__, __LINE__);
            // Nothing that the start made may outlive it: the timer above all.
            StopLink(m_periodSet);
            return FALSE;
        }
        g_linkOwner.store(this);
        m_started = 1;
        link.transmitting.store(1);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void CQuorvelCtrl::StopLink(bool periodSet) {
    LinkState& link = Link();
    SetPropA(link.controlWindow.load(), "@", nullptr);
    SetLinkMeters(nullptr);
    SendRtcpBye();  // while the sockets are there to carry it
    const SOCKET s = link.udpSocket.load();
    if (IsSocket(s)) {
        // Marked gone before it is closed, so a poll never reads a closed descriptor.
        link.udpSocket.store(INVALID_SOCKET);
        WaitForSocketUsers();  // a send or read that had the old number has returned
    }
    // The receive wait goes before the sockets it reads (whose numbers could be reused).
    if (m_timerId != 0) {
        WSAPollStop(m_timerId);
        m_timerId = 0;
    }
    if (IsSocket(s)) closesocket(s);
    CloseRtcp();
    CloseCapture();
    ClosePlayout();
    FreeVolumeLines();
    if (periodSet && timeEndPeriod(m_timerResolution) != TIMERR_NOERROR)
        LogMessage("Unable to clear system timer!   %s(%d)", __FILE__, __LINE__);
    // Last: no audio thread is left that could be inside a session.
    StopSrtp();
    m_periodSet = false;
}

BOOL CQuorvelCtrl::EndAudio() {
    try {
        if (m_started == 0) return TRUE;
        StopLink(m_periodSet);
        m_started = 0;
        Link().transmitting.store(0);
        CQuorvelCtrl* self = this;
        g_linkOwner.compare_exchange_strong(self, nullptr);
        return TRUE;
    } catch (...) {
        return TRUE;
    }
}

}  // namespace qv
