/*
 * Fills buffers with the kernel's random bytes and turns key bytes into base64 text and back, in
 * the caller's buffers. Encoding and decoding both work through a 32-bit accumulator, which is
 * wiped after use because it holds pieces of the key. The functions share only the constant
 * alphabet, so the order of calls does not matter.
 */
#include "platform/key_text.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qv {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// getrandom may return fewer bytes than asked, so the loop goes on behind what it has and repeats
// an interrupted call. On another failure the part already filled is zeroed.
bool FillRandomBytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = getrandom(p + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            WipeMemory(out, done);
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::size_t Base64Encode(const std::uint8_t* in, std::size_t n, char* out, std::size_t room) {
    std::size_t k = 0;
    auto put = [&](char c) {
        // The last byte of `room` is kept for the terminator while k goes on counting, so a result
        // of `room` or more means the text was cut.
        if (k + 1 < room) out[k] = c;
        ++k;
    };
    for (std::size_t i = 0; i < n; i += 3) {
        const std::size_t left = n - i;
        // A single byte 0x4D gives v = 0x4D0000, so indexes 19 and 16 and the text TQ==.
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (left > 1) v |= std::uint32_t{in[i + 1]} << 8;
        if (left > 2) v |= in[i + 2];
        put(kBase64[(v >> 18) & 63]);
        put(kBase64[(v >> 12) & 63]);
        put(left > 1 ? kBase64[(v >> 6) & 63] : '=');
        put(left > 2 ? kBase64[v & 63] : '=');
        WipeMemory(&v, sizeof v);
    }
    if (room > 0) out[k < room ? k : room - 1] = '\0';
    return k;
}

int Base64Decode(std::string_view in, std::uint8_t* out, int room) {
    std::size_t end = in.size();
    while (end > 0 && in[end - 1] == '=' && in.size() - end < 2) --end;
    std::uint32_t bits = 0;
    int count = 0, n = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int v = Base64Value(in[i]);
        // Refused before the write: with room 1, TWE= yields its byte at W, and E would complete a
        // second one.
        if (v < 0 || (n == room && count + 6 >= 8)) {
            WipeMemory(&bits, sizeof bits);
            return -1;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // For TQ==, bits is 1232 and count 4 after the Q: 1232 >> 4 is 0x4D again, and the
            // four bits left are zero.
            out[n++] = static_cast<std::uint8_t>(bits >> count);
        }
    }
    // What is left over must be fewer bits than a character holds, all zero: otherwise the
    // text was cut or is not the canonical encoding.
    const bool ok = count < 6 && (bits & ((1u << count) - 1u)) == 0;
    WipeMemory(&bits, sizeof bits);
    return ok ? n : -1;
}

void WipeMemory(void* p, std::size_t n) {
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--) *b++ = 0;
}

}  // namespace qv
