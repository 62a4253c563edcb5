// What the RTP header rules say about a datagram, written apart from the reader so that the
// harnesses can hold the reader and the receive step to them.
#pragma once
#include <cstdint>

#include "diag/log.h"

namespace qv::fuzz {

enum class Outcome { Accepted, BadHeader, BadPayloadType };

struct HeaderVerdict {
    Outcome outcome;
    int offset;  // of the payload, when accepted
    int length;  // of the payload, when accepted
};

// Version 2; the fixed header, its CSRC list and any header extension all present; padding
// whose count (the last byte) is at least 1 and no more than what follows the header; and one
// of the payload types 0, 2, 4, 8 and 18 (the marker bit aside).
inline HeaderVerdict JudgeHeader(const std::uint8_t* d, int n) {
    if (n < 12) return {Outcome::BadHeader, 0, 0};
    const int version = d[0] >> 6;
    const bool padding = (d[0] & 0x20) != 0;
    const bool extension = (d[0] & 0x10) != 0;
    const int csrcs = d[0] & 0x0F;
    int header = 12 + 4 * csrcs;
    if (version != 2 || n < header) return {Outcome::BadHeader, 0, 0};
    if (extension) {
        if (n < header + 4) return {Outcome::BadHeader, 0, 0};
        header += 4 + 4 * (d[header + 2] * 256 + d[header + 3]);
        if (n < header) return {Outcome::BadHeader, 0, 0};
    }
    int end = n;
    if (padding) {
        const int pad = d[n - 1];
        if (pad < 1 || pad > n - header) return {Outcome::BadHeader, 0, 0};
        end = n - pad;
    }
    const int pt = d[1] & 0x7F;
    if (pt != 0 && pt != 2 && pt != 4 && pt != 8 && pt != 18)
        return {Outcome::BadPayloadType, 0, 0};
    return {Outcome::Accepted, header, end - header};
}

inline void DropLine(const char*, std::size_t) {}

// Rejections write diagnostic lines; millions of them would only fill the terminal.
inline void SilenceLog() {
    SetLogStdoutSink(&DropLine);
}

}  // namespace qv::fuzz
