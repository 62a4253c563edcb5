/*
 * Turns a polled packet counter into silent and back transitions and the messages for them; Start
 * sets the baseline, Update reports each transition once by way of m_silent, and the text methods
 * only read the state.
 */
#include "hosts/common/peer_watch.h"

#include <cstdio>

namespace qv::host {

void CPeerWatch::Start(const std::string& peer, std::uint64_t nowMs,
                       std::uint32_t packetsReceived) {
    *this = CPeerWatch();
    m_peer = peer;
    m_received = packetsReceived;
    // Quiet time counts from the start, so a peer that never sends turns silent too.
    m_startMs = m_lastHeardMs = nowMs;
}

CPeerWatch::Change CPeerWatch::Update(std::uint32_t packetsReceived, std::uint64_t nowMs) {
    // Any difference counts as heard, not just a rise, so a counter that wraps still works.
    if (packetsReceived != m_received) {
        m_received = packetsReceived;
        m_everHeard = true;
        m_lastHeardMs = nowMs;
        if (m_silent) {
            m_silent = false;
            return Change::Back;
        }
        return Change::None;
    }
    // At exactly 2000 ms the peer is not silent yet; at 2001 it is.
    if (!m_silent && QuietMs(nowMs) > kSilentAfterMs) {
        m_silent = true;
        return Change::Silent;
    }
    return Change::None;
}

std::uint64_t CPeerWatch::QuietMs(std::uint64_t nowMs) const {
    // The unsigned subtraction would wrap to a huge value if nowMs were behind.
    return nowMs > m_lastHeardMs ? nowMs - m_lastHeardMs : 0;
}

std::string CPeerWatch::SilenceText(std::uint64_t nowMs) const {
    if (!m_silent) return std::string();
    return "no audio from " + m_peer + " for " + std::to_string(QuietMs(nowMs) / 1000) + " s";
}

std::string CPeerWatch::BackText() const {
    return "audio from " + m_peer + " again";
}

std::string CPeerWatch::EndText(std::uint64_t nowMs) const {
    if (m_everHeard) return std::string();
    const std::uint64_t ms = nowMs > m_startMs ? nowMs - m_startMs : 0;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(ms) / 1000.0);
    return "nothing was heard from " + m_peer + " during the call (" + seconds + " s)";
}

}  // namespace qv::host
