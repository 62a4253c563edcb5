// The RTP reader on any datagram: it must accept exactly what the header rules accept and
// point at the payload that follows the header and its CSRC list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "diag/log.h"
#include "fuzz_oracle.h"
#include "link/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (qv::fuzz::SilenceLog(), true);
    (void)quiet;
    if (size > static_cast<std::size_t>(qv::kReceiveAreaBytes)) return 0;
    const int length = static_cast<int>(size);
    const qv::fuzz::HeaderVerdict want = qv::fuzz::JudgeHeader(data, length);
    qv::RtpPayload got{-1, -1, 0, 0, 0, 0};
    const bool accepted = qv::ParseRtpPacket(data, length, &got) == qv::RtpVerdict::Accepted;
    if (accepted != (want.outcome == qv::fuzz::Outcome::Accepted)) std::abort();
    if (accepted && (got.offset != want.offset || got.length != want.length)) std::abort();
    return 0;
}
