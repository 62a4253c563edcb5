// The control's start and stop of the process's link, and the timer's callback.
#include <atomic>
#include <ctime>

#include "codecs/g729.h"
#include "control/quorvel_ctrl.h"
#include "diag/log.h"
#include "link/capture.h"
#include "link/link_state.h"
#include "link/meter.h"
#include "link/playout.h"
#include "link/udp.h"
#include "platform/timer.h"
#include "platform/windows.h"

namespace qv {

namespace {

std::atomic<LinkClock> g_linkClock{nullptr};

// One link per process: the control that started it is the one that stops it.
std::atomic<CQuorvelCtrl*> g_linkOwner{nullptr};

std::int64_t Now() {
    LinkClock clock = g_linkClock.load();
    return clock ? clock() : static_cast<std::int64_t>(std::time(nullptr));
}

// The C run-time's generator as the link has always used it: 15-bit values, so a run's
// first sequence number is at most 32767 and bits 31 and 15 of timestamp and SSRC are 0.
class CLinkRandom {
public:
    explicit CLinkRandom(std::uint32_t seed) : m_state(seed) {}
    std::uint32_t Next() {
        m_state = m_state * 214013u + 2531011u;
        return (m_state >> 16) & 0x7FFFu;
    }

private:
    std::uint32_t m_state;
};

}  // namespace

void SetLinkClock(LinkClock clock) { g_linkClock.store(clock); }

void TimerTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) { ReceivePoll(); }

// The link opens the device; the prepared length is the control's PackTime.
int CQuorvelCtrl::OpenPlayout() { return qv::OpenPlayout(m_packTime); }

void CQuorvelCtrl::ResetLinkState() {
    LinkState& link = Link();
    m_timerId = 0;
    m_timerResolution = 10;
    m_timerPeriod = 10;
    CLinkRandom random(static_cast<std::uint32_t>(Now()));
    link.sequenceNumber.store(static_cast<std::uint16_t>(random.Next() & 0xFFFF));
    const std::uint32_t t1 = random.Next(), t2 = random.Next();
    link.timestamp.store(((t1 & 0xFFFF) << 16) | (t2 & 0xFFFF));
    const std::uint32_t s1 = random.Next(), s2 = random.Next();
    link.ssrc.store(((s1 & 0xFFFF) << 16) | (s2 & 0xFFFF));
    link.captureStopped.store(1);
    link.playoutReady.store(0);
    link.udpSocket.store(INVALID_SOCKET);
    link.waveInHandle.store(nullptr);
    link.waveOutHandle.store(nullptr);
    link.multicast.store(0);
    link.transmitting.store(0);
    link.agc = std::make_unique<CaptureAgc>();
    link.adpcmEncoder = AdpcmState{};
    link.adpcmDecoder = AdpcmState{};
    link.counters.Reset();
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
    m_timerId = timeSetEvent(m_timerPeriod, m_timerResolution, &TimerTick, 0, TIME_PERIODIC);
    if (m_timerId == 0) {
        LogMessage("Unable to start the system timer!   %s(%d)", __FILE__, __LINE__);
        return 1;
    }
    if (!InitVolumeLines())
        LogMessage("Fail to init the microphone or the waveout line!   %s(%d)", __FILE__,
                   __LINE__);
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
        OpenLinkSocket();  // a socket failure leaves the link without a socket, not stopped
        if (link.codecType.load() == 6) {
            G729EncoderInit();
            G729DecoderInit();
        }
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
    const SOCKET s = link.udpSocket.load();
    if (IsSocket(s)) {
        // Marked gone before it is closed, so a poll never reads a closed descriptor.
        link.udpSocket.store(INVALID_SOCKET);
        WaitForSocketUsers();  // a send or read that had the old number has returned
        closesocket(s);
    }
    CloseCapture();
    ClosePlayout();
    FreeVolumeLines();
    if (periodSet && timeEndPeriod(m_timerResolution) != TIMERR_NOERROR)
        LogMessage("Unable to clear system timer!   %s(%d)", __FILE__, __LINE__);
    if (m_timerId != 0) {
        timeKillEvent(m_timerId);
        m_timerId = 0;
    }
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
