// The RTCP reader and SRTCP/SRTP unprotection on any datagram. What the reader accepts must be
// a compound packet whose lengths add up and which starts with a report; a report built from
// what it read must read back the same; and authentication must refuse every input that was
// not made with the key, whatever it holds (with either SRTCP tag length where the suite
// allows two), without reading or writing past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/log.h"
#include "fuzz_oracle.h"
#include "link/rtcp.h"
#include "link/srtp.h"

namespace {

// The default suite, and the one whose reports are tried with a second, 32-bit tag.
qv::CSrtpSession& Session(bool shortTags) {
    static qv::CSrtpSession sessions[2];
    static const bool made = [] {
        const char* names[] = {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"};
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            qv::SrtpKey key;
            const char* reason = nullptr;
            const std::string text =
                std::string(names[i]) + " inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
            ok = ok && qv::ParseSdesKey(text, &key, &reason) &&
                 sessions[i].Create(key, key, 0x11223344, &reason);
        }
        return ok;
    }();
    if (!made) std::abort();
    return sessions[shortTags ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (qv::fuzz::SilenceLog(), true);
    (void)quiet;
    if (size > 2048) return 0;
    const int length = static_cast<int>(size);
    qv::RtcpPeerReport r;
    std::uint32_t ours = 0;
    if (size >= 4) std::memcpy(&ours, data, 4);
    if (qv::ParseRtcpCompound(data, length, ours, &r)) {
        if (r.packets < 1 ||
            (data[1] != qv::kRtcpSenderReport && data[1] != qv::kRtcpReceiverReport))
            std::abort();
        // What was read, written again and read once more, is the same.
        qv::RtcpReport again;
        again.ssrc = r.senderSsrc;
        again.sender = r.haveSenderReport;
        again.ntp = r.ntp;
        again.packetCount = r.packetCount;
        again.haveBlock = r.haveBlock;
        again.block = r.block;
        again.bye = r.bye;
        std::uint8_t out[qv::kRtcpMaxBytes];
        const int n = qv::BuildRtcpCompound(again, out, sizeof out);
        qv::RtcpPeerReport back;
        if (n <= 0 || !qv::ParseRtcpCompound(out, n, r.block.ssrc, &back)) std::abort();
        if (back.haveSenderReport != r.haveSenderReport || back.bye != r.bye ||
            back.haveBlock != r.haveBlock || (r.haveSenderReport && back.ntp != r.ntp) ||
            (r.haveBlock && (back.block.cumulativeLost != r.block.cumulativeLost ||
                             back.block.lsr != r.block.lsr || back.block.dlsr != r.block.dlsr)))
            std::abort();
    }
    // The exact length the input has, so the sanitizer sees any read past it.
    std::vector<std::uint8_t> copy;
    int n = 0;
    for (bool shortTags : {false, true}) {
        copy.assign(data, data + size);
        n = length;
        bool tagged = false;
        if (Session(shortTags).UnprotectRtcp(copy.data(), &n, &tagged) == qv::SrtpVerdict::Ok ||
            tagged)
            std::abort();
    }
    copy.assign(data, data + size);
    n = length;
    if (Session(false).UnprotectRtp(copy.data(), &n) == qv::SrtpVerdict::Ok) std::abort();
    return 0;
}
