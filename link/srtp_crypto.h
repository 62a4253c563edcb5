// AES-128 in SRTP's counter mode and HMAC-SHA1, as SRTP's packets need them, for
// link/srtp.cpp. A packet comes once in 60 ms to a thread whose caches the rest of the
// machine has emptied meanwhile, so what a packet costs is mostly the code and tables it
// touches, not the rounds: OpenSSL's EVP layer walked ~15 us of cold pages for every new
// counter, its SHA-1 ~6 us. These keep a packet's whole cipher and tag in a few hundred bytes
// of code (AES-NI and SHA-NI where the CPU has them) beside state in a few cache lines.
//
// Threads: none of their own; each state is used by one thread at a time. Nothing here
// allocates, locks or blocks; states are plain records, wiped by their owners.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/srtp.h"

namespace qv {

// AES-128 keystream for RFC 3711's counter mode: the block is offset XOR IV, and the counter
// is its low 16 bits, wrapping within them (as libsrtp counts). Only where the CPU has AES
// instructions (AesCtrAvailable); elsewhere the caller uses OpenSSL's EVP cipher, whose own
// code is constant-time, rather than a table-driven AES.
struct AesCtrState {
    std::uint8_t schedule[11 * 16];  // round keys
    std::uint8_t counter[16];        // the next keystream block's input
    std::uint8_t stream[16];         // the last keystream block made
    unsigned used;                   // bytes of `stream` already used (16: none left)
};

bool AesCtrAvailable();
void AesCtrInit(AesCtrState* state, const std::uint8_t key[16]);
// Starts the keystream at `block` (16 bytes).
void AesCtrStart(AesCtrState* state, const std::uint8_t block[16]);
// XORs the next `length` bytes of keystream into `buffer`, going on from the last call.
void AesCtrXor(AesCtrState* state, std::uint8_t* buffer, std::size_t length);

struct Sha1State {
    std::uint32_t h[5];
    std::uint8_t buffer[64];
    std::uint64_t length;  // bytes hashed so far
};

void Sha1Init(Sha1State* state);
void Sha1Update(Sha1State* state, const std::uint8_t* data, std::size_t length);
void Sha1Final(Sha1State* state, std::uint8_t digest[20]);

// HMAC-SHA1 (RFC 2104) with the key's inner and outer states made once.
struct HmacSha1Key {
    Sha1State inner;  // after the key XOR ipad
    Sha1State outer;  // after the key XOR opad
};

// `length` <= 64 (SRTP's keys are 20 bytes).
void HmacSha1Init(HmacSha1Key* key, const std::uint8_t* secret, std::size_t length);
// Finishes `work` (begun as a copy of key.inner) into the 20-byte tag.
void HmacSha1Finish(const HmacSha1Key& key, Sha1State* work, std::uint8_t tag[20]);

// SRTP (RFC 3711) for the RTP packets of the AES-CM suites, exactly as libsrtp makes and
// reads them (the same index estimate, 128-packet replay window, IV and tag), in one short
// path: through the library, a packet touched another ~8 us of cold pages each way. Only
// where AesCtrAvailable(); the library's sessions still do SRTCP and AES-GCM.
struct SrtpRtpKeys {
    AesCtrState cipher;     // session encryption key (RFC 3711 4.3, label 0)
    std::uint8_t salt[14];  // session salt (label 2)
    HmacSha1Key auth;       // session authentication key (label 1)
    int tagBytes;           // 10 or 4
};

// One SSRC's packet index and the packets seen around it, as libsrtp's replay database.
struct SrtpIndexState {
    std::uint64_t index;     // the highest index taken (48 bits)
    unsigned __int128 seen;  // bit k: index - k taken
};

// Derives the session keys from a 30-byte master key and salt (key derivation rate 0).
void SrtpRtpDeriveKeys(const std::uint8_t master[30], int tagBytes, SrtpRtpKeys* keys);
// In place; `*length` grows by the tag. A sequence number already sent is refused (Replayed)
// rather than sent again under the same keystream.
SrtpVerdict SrtpRtpProtect(SrtpRtpKeys& keys, SrtpIndexState& state, std::uint8_t* packet,
                           int* length);
// In place; on Ok `*length` loses the tag and `state` takes the packet's index; otherwise
// `state` and the packet are as they were.
SrtpVerdict SrtpRtpUnprotect(SrtpRtpKeys& keys, SrtpIndexState& state, std::uint8_t* packet,
                             int* length);

// SHA-1's rounds: SHA-NI where the CPU has it, else portable code. For tests, the CPU's
// instructions can be turned off (false) so that the portable code is what runs.
bool Sha1UsesCpuInstructions();
void Sha1AllowCpuInstructions(bool allow);

}  // namespace qv
