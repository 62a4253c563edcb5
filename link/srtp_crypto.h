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

// SHA-1's rounds: SHA-NI where the CPU has it, else portable code. For tests, the CPU's
// instructions can be turned off (false) so that the portable code is what runs.
bool Sha1UsesCpuInstructions();
void Sha1AllowCpuInstructions(bool allow);

}  // namespace qv
