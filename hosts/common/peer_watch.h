// Whether the peer is heard, as a host sees it: from the link's packetsReceived counter,
// which the host polls anyway for its display. A counter that has not moved for more than
// kSilentAfterMs means nothing came from the peer; it moving again means the peer is back.
// The link itself is not asked for anything new.
//
// Who calls it: a host's user-interface thread, with the time from any monotonic clock in
// milliseconds (tests step it by hand).
#pragma once
#include <cstdint>
#include <string>

namespace qv::host {

class CPeerWatch {
public:
    static constexpr std::uint64_t kSilentAfterMs = 2000;
    enum class Change { None, Silent, Back };

    // The link started at `nowMs` with the counter at `packetsReceived`; `peer` names the
    // remote endpoint ("127.0.0.1:5006").
    void Start(const std::string& peer, std::uint64_t nowMs, std::uint32_t packetsReceived = 0);
    // The counter as polled now; what changed since the last poll.
    Change Update(std::uint32_t packetsReceived, std::uint64_t nowMs);

    bool EverHeard() const { return m_everHeard; }
    bool Silent() const { return m_silent; }
    // Time since the last packet (or since the start, when none came).
    std::uint64_t QuietMs(std::uint64_t nowMs) const;
    // "no audio from 127.0.0.1:5006 for 4 s" while silent, else "".
    std::string SilenceText(std::uint64_t nowMs) const;
    // "audio from 127.0.0.1:5006 again" (after Change::Back).
    std::string BackText() const;
    // At the end: "" when something was heard, else "nothing was heard from ... during the
    // call (N s)".
    std::string EndText(std::uint64_t nowMs) const;

private:
    std::string m_peer;
    std::uint64_t m_startMs = 0;
    std::uint64_t m_lastHeardMs = 0;
    std::uint32_t m_received = 0;
    bool m_everHeard = false;
    bool m_silent = false;
};

}  // namespace qv::host
