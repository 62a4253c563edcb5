/*
 * Supplies AES-128 counter mode, SHA-1 and HMAC-SHA1, and on top of them protects or unprotects
 * one RTP packet in place. SrtpRtpDeriveKeys must run first: it turns a master key and salt into
 * an expanded cipher key, a keyed hash state and a session salt. For a packet the sequence number
 * is widened to an index, checked against the replay window, and then feeds both the keystream
 * start and the tag; sending encrypts and then tags, receiving verifies and then decrypts. The
 * cipher state inside the keys and the index state change from packet to packet without a lock, so
 * a pair of them belongs to one thread at a time. SHA-1 chooses between CPU instructions and
 * portable code at run time, while counter mode has the CPU form alone.
 */
#include "link/srtp_crypto.h"

#include <atomic>
#include <cstring>

#include "platform/key_text.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define QV_X86_CRYPTO 1
#endif

namespace qv {

namespace {

// Relaxed order is enough, since no other data is published through this flag. Both block
// functions take and leave h in the same form, so a change in the middle of a message does not
// alter the digest.
std::atomic<bool> g_shaAllowed{true};

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The rounds use 1,
// 5 and 30.
std::uint32_t Rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    // Widened before the shift, because a byte promoted to int and shifted by 24 could reach the
    // sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// FIPS 180-4's rounds, for CPUs without SHA-NI. No table is indexed by data, so it takes the
// same time for every input.
void Sha1BlocksPortable(std::uint32_t h[5], const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = BigEndian32(data + 4 * t);
        // Each later word mixes four earlier ones, so the schedule has to be filled in rising
        // order.
        for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            const std::uint32_t next = Rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        // The words are a copy of the input, which may be a key pad from HmacSha1Init, so they do
        // not stay on the stack.
        WipeMemory(w, sizeof w);
    }
}

#if QV_X86_CRYPTO
// From CPUID itself: not every compiler's __builtin_cpu_supports knows SHA.
bool CpuHasAes() {
    // A function static: CPUID is asked once, and the language makes that first call thread-safe.
    // SSE4.1 is required too because the AES functions are compiled with it enabled.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) && (c & bit_SSE4_1);
    }();
    return has;
}

bool CpuHasSha() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return false;
        // The SHA bit is in leaf 7, subleaf 0. The call returns 0 on a CPU whose highest leaf is
        // lower, which reads here as no SHA.
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
    }();
    return has;
}

// These let single functions use instructions the rest of the program is not built for. Such a
// function may be entered only after the matching CpuHas check, or the CPU faults on an illegal
// instruction.
#define QV_SHA_TARGET __attribute__((target("sha,sse4.1")))
#define QV_AES_TARGET __attribute__((target("aes,sse4.1")))

// Group G of four rounds with SHA-NI (w[G % 4] holds its words, made here from the last
// sixteen from group 4 on); E comes from the state before the group ahead of it. Unrolled
// at compile time so that the schedule stays in registers.
template <int G>
__attribute__((always_inline)) QV_SHA_TARGET inline void Sha1Groups(__m128i& abcd, __m128i& before,
                                                                    __m128i (&w)[4]) {
    // w is a ring of four vectors: the slot about to be overwritten holds the words 16 to 13
    // rounds back, and the next three slots follow in age. Groups 1 to 3 still use the message
    // words as loaded.
    if constexpr (G >= 4)
        w[G & 3] = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(w[G & 3], w[(G + 1) & 3]), w[(G + 2) & 3]),
            w[(G + 3) & 3]);
    const __m128i e = _mm_sha1nexte_epu32(before, w[G & 3]);
    before = abcd;
    // The round function and constant change every 20 rounds, which is five groups: G / 5 gives 0
    // for groups 0 to 4 and 3 for groups 15 to 19. The instruction needs it as a compile-time
    // constant.
    abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
    if constexpr (G < 19) Sha1Groups<G + 1>(abcd, before, w);
}

QV_SHA_TARGET void Sha1BlocksCpu(std::uint32_t h[5], const std::uint8_t* data, std::size_t blocks) {
    // Reverses all 16 bytes, which turns the big-endian words into native ones and also puts the
    // first word in the top lane, where the SHA instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1b reverses the four lanes so that h[0] lands on top; the same shuffle undoes it before
    // the store at the end.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSaved = abcd, eSaved = e0;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        // Group 0 adds E to its words itself.
        __m128i before = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, w[0]), 0);
        Sha1Groups<1>(abcd, before, w);
        // E after the last round is A from four rounds earlier, rotated by 30. The instruction
        // takes that A from `before` and adds the saved E in the same step, so E needs no separate
        // addition as the other four words do.
        e0 = _mm_sha1nexte_epu32(before, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1b));
    h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// Rcon is a template parameter because the key-assist instruction accepts only an immediate.
template <int Rcon>
QV_AES_TARGET __m128i NextRoundKey(__m128i key) {
    const __m128i gen = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, Rcon), 0xff);
    // Three shift-and-XOR steps leave in each word the XOR of itself and the words below it: w0,
    // w0^w1, w0^w1^w2, w0^w1^w2^w3. XORing `gen` into all four then completes the round key.
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, gen);
}

QV_AES_TARGET void ExpandAesKey(const std::uint8_t* key, std::uint8_t* schedule) {
    __m128i k[11];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    k[1] = NextRoundKey<0x01>(k[0]);
    k[2] = NextRoundKey<0x02>(k[1]);
    k[3] = NextRoundKey<0x04>(k[2]);
    k[4] = NextRoundKey<0x08>(k[3]);
    k[5] = NextRoundKey<0x10>(k[4]);
    k[6] = NextRoundKey<0x20>(k[5]);
    k[7] = NextRoundKey<0x40>(k[6]);
    k[8] = NextRoundKey<0x80>(k[7]);
    // The round constant doubles in AES's field: 0x80 doubled overflows the byte and is reduced to
    // 0x1b, and that doubled is 0x36.
    k[9] = NextRoundKey<0x1b>(k[8]);
    k[10] = NextRoundKey<0x36>(k[9]);
    // Writes 11 round keys of 16 bytes, so `schedule` must have room for 176 bytes. Unaligned
    // stores put no demand on where it lies.
    for (int i = 0; i < 11; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(schedule) + i, k[i]);
    WipeMemory(k, sizeof k);
}

// Four blocks at a time where it can (their rounds overlap in the pipeline).
QV_AES_TARGET void AesCtrXorCpu(AesCtrState* state, std::uint8_t* buffer, std::size_t length) {
    // Read where they lie, not copied to the stack, so no copy of the round keys is left.
    const __m128i* k = reinterpret_cast<const __m128i*>(state->schedule);
    const __m128i counter = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state->counter));
    unsigned low = (unsigned{state->counter[14]} << 8) | state->counter[15];
    // The counter's low 16 bits stand big-endian in the block's last two bytes.
    auto next = [&] {
        // Lane 7 is stored low byte first, so the count is swapped: 0x0102 becomes 0x0201 and
        // lands as bytes 01 02. The masks drop anything above 16 bits, so a wrap returns to zero
        // without a carry into byte 13, where the packet index ends.
        const int swapped = static_cast<int>(((low & 0xff) << 8) | ((low >> 8) & 0xff));
        ++low;
        return _mm_xor_si128(_mm_insert_epi16(counter, swapped, 7), _mm_loadu_si128(k));
    };
    auto xorInto = [](std::uint8_t* p, __m128i stream) {
        __m128i* at = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), stream));
    };
    for (; length >= 64; length -= 64, buffer += 64) {
        __m128i b0 = next(), b1 = next(), b2 = next(), b3 = next();
        for (int r = 1; r < 10; ++r) {
            b0 = _mm_aesenc_si128(b0, _mm_loadu_si128(k + r));
            b1 = _mm_aesenc_si128(b1, _mm_loadu_si128(k + r));
            b2 = _mm_aesenc_si128(b2, _mm_loadu_si128(k + r));
            b3 = _mm_aesenc_si128(b3, _mm_loadu_si128(k + r));
        }
        xorInto(buffer, _mm_aesenclast_si128(b0, _mm_loadu_si128(k + 10)));
        xorInto(buffer + 16, _mm_aesenclast_si128(b1, _mm_loadu_si128(k + 10)));
        xorInto(buffer + 32, _mm_aesenclast_si128(b2, _mm_loadu_si128(k + 10)));
        xorInto(buffer + 48, _mm_aesenclast_si128(b3, _mm_loadu_si128(k + 10)));
    }
    for (; length > 0;) {
        __m128i b = next();
        for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, _mm_loadu_si128(k + r));
        b = _mm_aesenclast_si128(b, _mm_loadu_si128(k + 10));
        if (length >= 16) {
            xorInto(buffer, b);
            buffer += 16;
            length -= 16;
        } else {
            // Keep the rest of the block for the next call.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(state->stream), b);
            // `used` ends equal to the bytes taken. A 20-byte call uses one whole block and 4
            // bytes of the second, leaving used at 4, and the next AesCtrXor goes on from
            // stream[4].
            for (state->used = 0; state->used < length; ++state->used)
                buffer[state->used] ^= state->stream[state->used];
            length = 0;
        }
    }
    // Stored back so that a later call goes on with the next unused block; restarting at the old
    // count would repeat keystream.
    state->counter[14] = static_cast<std::uint8_t>(low >> 8);
    state->counter[15] = static_cast<std::uint8_t>(low);
}
#else
bool CpuHasAes() {
    return false;
}
bool CpuHasSha() {
    return false;
}
#endif

// The one way into the compression function. h must hold a running state, and zero blocks leave it
// unchanged, which RtpTag relies on for packets under 64 bytes.
void Sha1Blocks(std::uint32_t h[5], const std::uint8_t* data, std::size_t blocks) {
#if QV_X86_CRYPTO
    if (CpuHasSha() && g_shaAllowed.load(std::memory_order_relaxed)) {
        Sha1BlocksCpu(h, data, blocks);
        return;
    }
#endif
    Sha1BlocksPortable(h, data, blocks);
}

}  // namespace

// Must be true before counter mode is used. There is no portable AES here: without the
// instructions AesCtrInit expands no key and AesCtrXor leaves the bytes as they came.
bool AesCtrAvailable() {
    return CpuHasAes();
}

void AesCtrInit(AesCtrState* state, const std::uint8_t key[16]) {
    std::memset(state, 0, sizeof *state);
    // 16 means that no keystream is left over, so the first AesCtrXor makes a new block instead of
    // using the zeroed one.
    state->used = 16;
#if QV_X86_CRYPTO
    if (CpuHasAes()) ExpandAesKey(key, state->schedule);
#else
    (void)key;
#endif
}

// Begins a new keystream under the key already expanded, dropping leftover bytes of the previous
// one. The last two bytes of `block` are the block count; from zero they give 65536 blocks before
// the count repeats. The same key and start block must not serve two different messages.
void AesCtrStart(AesCtrState* state, const std::uint8_t block[16]) {
    std::memcpy(state->counter, block, 16);
    state->used = 16;
}

void AesCtrXor(AesCtrState* state, std::uint8_t* buffer, std::size_t length) {
    // Leftover keystream goes first. If data remains after this loop, `used` is 16, so
    // AesCtrXorCpu can start on a block boundary and overwrite `stream`.
    while (length > 0 && state->used < 16) {
        *buffer++ ^= state->stream[state->used++];
        --length;
    }
#if QV_X86_CRYPTO
    if (length > 0 && CpuHasAes()) AesCtrXorCpu(state, buffer, length);
#endif
}

void Sha1Init(Sha1State* state) {
    static constexpr std::uint32_t kStart[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                                0xc3d2e1f0};
    std::memcpy(state->h, kStart, sizeof kStart);
    state->length = 0;
}

// Input may come in pieces of any size. For example, 70 bytes hash one block and keep 6; 100 more
// first fill that block with 58, hash it, and keep 42.
void Sha1Update(Sha1State* state, const std::uint8_t* data, std::size_t length) {
    std::size_t held = state->length % 64;
    state->length += length;
    if (held > 0) {
        const std::size_t take = length < 64 - held ? length : 64 - held;
        std::memcpy(state->buffer + held, data, take);
        data += take;
        length -= take;
        held += take;
        // The block is still not full, so it waits. Going on would copy the remaining zero bytes
        // and do no more.
        if (held < 64) return;
        Sha1Blocks(state->h, state->buffer, 1);
    }
    if (length >= 64) {
        Sha1Blocks(state->h, data, length / 64);
        data += length - length % 64;
        length %= 64;
    }
    std::memcpy(state->buffer, data, length);
}

void Sha1Final(Sha1State* state, std::uint8_t digest[20]) {
    // Taken before the padding, which must not count towards the message length.
    const std::uint64_t bits = state->length * 8;
    std::size_t held = state->length % 64;
    state->buffer[held++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte tail plus the 0x80 byte makes 56 and just fits;
    // a 56-byte tail makes 57 and spills into a second block.
    if (held > 56) {
        std::memset(state->buffer + held, 0, 64 - held);
        Sha1Blocks(state->h, state->buffer, 1);
        held = 0;
    }
    std::memset(state->buffer + held, 0, 56 - held);
    for (int i = 0; i < 8; ++i)
        state->buffer[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Sha1Blocks(state->h, state->buffer, 1);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(state->h[i] >> (24 - 8 * j));
}

// Hashes the two padded key blocks once, so that later tags start from saved states. Each state
// has taken exactly 64 bytes and therefore holds nothing in its buffer, which is why RtpTag can
// copy just the five words of h.
void HmacSha1Init(HmacSha1Key* key, const std::uint8_t* secret, std::size_t length) {
    std::uint8_t pad[64];
    std::memset(pad, 0x36, sizeof pad);
    // Positions past a short secret keep the bare pad byte, which equals padding the secret with
    // zeros.
    for (std::size_t i = 0; i < length && i < 64; ++i) pad[i] ^= secret[i];
    Sha1Init(&key->inner);
    Sha1Update(&key->inner, pad, sizeof pad);
    std::memset(pad, 0x5c, sizeof pad);
    for (std::size_t i = 0; i < length && i < 64; ++i) pad[i] ^= secret[i];
    Sha1Init(&key->outer);
    Sha1Update(&key->outer, pad, sizeof pad);
    WipeMemory(pad, sizeof pad);
}

// `work` must be a copy of key.inner that has then been fed the message. It is used up here, while
// `key` stays unchanged and can serve the next message.
void HmacSha1Finish(const HmacSha1Key& key, Sha1State* work, std::uint8_t tag[20]) {
    std::uint8_t inner[20];
    Sha1Final(work, inner);
    Sha1State outer = key.outer;
    Sha1Update(&outer, inner, sizeof inner);
    Sha1Final(&outer, tag);
    WipeMemory(inner, sizeof inner);
    WipeMemory(&outer, sizeof outer);
}

namespace {

// The bytes before the payload: fixed header, CSRCs, and the extension if the X bit is set;
// -1 when the packet is shorter than they say.
int RtpHeaderBytes(const std::uint8_t* packet, int length) {
    if (length < 12) return -1;
    int n = 12 + 4 * (packet[0] & 0x0f);
    if (packet[0] & 0x10) {
        // The extension's own 4-byte header must be inside the packet before its length field is
        // read. With one CSRC and an extension length of 2 the result is 16 + 4 + 8 = 28 bytes.
        if (length < n + 4) return -1;
        n += 4 + 4 * ((packet[n + 2] << 8) | packet[n + 3]);
    }
    return n <= length ? n : -1;
}

// libsrtp's index estimate: RFC 3711 3.3.1 once past the first half of the sequence space,
// before that the sequence number itself (a stream's first packet may have any). Returns
// the estimate's distance from the highest index taken.
std::int64_t EstimateIndex(const SrtpIndexState& state, std::uint16_t seq, std::uint64_t* guess) {
    // Without this case a stream whose first sequence number is 40000 would look like a late
    // packet from before index 0, and the rollover counter would be taken below zero.
    if (state.index <= 0x8000) {
        *guess = seq;
        return static_cast<std::int64_t>(seq) - static_cast<std::int64_t>(state.index);
    }
    const std::uint32_t roc = static_cast<std::uint32_t>(state.index >> 16);
    const int last = static_cast<int>(state.index & 0xffff);
    std::uint32_t guessRoc = roc;
    std::int64_t difference = static_cast<int>(seq) - last;
    if (last < 0x8000) {
        if (difference > 0x8000) {
            // A late packet from before the wrap: at index 0x10005, sequence 0xfffe gives index
            // 0xfffe and a difference of -7. The counter is at least 1 here, because lower indexes
            // took the early branch.
            guessRoc = roc - 1;
            difference -= 0x10000;
        }
    } else if (last - 0x8000 > seq) {
        // The sequence number has wrapped: at index 0xfffe, sequence 3 gives index 0x10003 and a
        // difference of 5.
        guessRoc = roc + 1;
        difference += 0x10000;
    }
    *guess = ((static_cast<std::uint64_t>(guessRoc) << 16) | seq) & 0xffffffffffffULL;
    return difference;
}

// Verdict of the replay window for an estimate `delta` from the highest index.
SrtpVerdict CheckIndex(const SrtpIndexState& state, std::int64_t delta) {
    if (delta > 0) return SrtpVerdict::Ok;
    // `seen` has one bit for each of the 128 latest indexes, bit n standing for the highest index
    // minus n. Older packets cannot be told from repeats and are refused, which also keeps the
    // shift below 128.
    if (delta <= -128) return SrtpVerdict::Replayed;
    return ((state.seen >> -delta) & 1) != 0 ? SrtpVerdict::Replayed : SrtpVerdict::Ok;
}

// Call only with a delta that CheckIndex has passed; the shift in the second branch depends on its
// lower limit of -127.
void TakeIndex(SrtpIndexState& state, std::int64_t delta) {
    if (delta > 0) {
        state.index += static_cast<std::uint64_t>(delta);
        // Shifting a 128-bit value by 128 or more is undefined, so a long jump clears the window
        // outright. Bit 0 is then set for the index just taken.
        state.seen = delta >= 128 ? 0 : state.seen << delta;
        state.seen |= 1;
    } else {
        state.seen |= static_cast<unsigned __int128>(1) << -delta;
    }
}

// The packet's keystream start: session salt XOR SSRC XOR index, as RFC 3711 4.1.1 lays it.
void StartKeystream(SrtpRtpKeys& keys, const std::uint8_t* packet, std::uint64_t index) {
    // Bytes 14 and 15 stay zero for the block count. The SSRC falls on bytes 4 to 7 and the 48-bit
    // index on bytes 8 to 13, high byte first.
    std::uint8_t block[16] = {};
    std::memcpy(block, keys.salt, 14);
    for (int i = 0; i < 4; ++i) block[4 + i] ^= packet[8 + i];
    for (int i = 0; i < 6; ++i) block[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
    AesCtrStart(&keys.cipher, block);
}

// HMAC-SHA1 over the packet and the index's rollover counter, in one pass with no buffering
// code: the packet's whole blocks straight from it, its tail, the counter and the padding in
// one or two blocks here, then the outer block (a short path touches fewer cold lines).
void RtpTag(const SrtpRtpKeys& keys, const std::uint8_t* packet, int length, std::uint64_t index,
            std::uint8_t tag[20]) {
    const std::size_t n = static_cast<std::size_t>(length);
    std::uint32_t h[5];
    std::memcpy(h, keys.auth.inner.h, sizeof h);
    Sha1Blocks(h, packet, n / 64);
    std::uint8_t tail[128] = {};
    const std::size_t rest = n % 64;
    std::memcpy(tail, packet + n - rest, rest);
    // Shifts of 40 down to 16 write the index's upper 32 bits, the rollover counter. It is not
    // sent in the packet, so a receiver that guessed it wrongly gets a different tag.
    for (int i = 0; i < 4; ++i) tail[rest + i] = static_cast<std::uint8_t>(index >> (40 - 8 * i));
    tail[rest + 4] = 0x80;
    // Needed beside the tail are 4 counter bytes, the 0x80 byte and 8 length bytes. A 172-byte
    // packet leaves 44, and 44 + 13 = 57 fits one block; from a tail of 52 on it takes two.
    const std::size_t blocks = rest + 5 + 8 <= 64 ? 1 : 2;
    const std::uint64_t bits = (64 + n + 4) * 8;  // after the key's inner block
    for (int i = 0; i < 8; ++i)
        tail[64 * blocks - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Sha1Blocks(h, tail, blocks);
    std::uint8_t outer[64] = {};
    for (int i = 0; i < 20; ++i)
        outer[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    outer[20] = 0x80;
    // The outer message is the 64-byte key block and the 20-byte inner digest: 672 bits, 0x02a0,
    // stored as 02 and a0.
    outer[62] = static_cast<std::uint8_t>(((64 + 20) * 8) >> 8);
    outer[63] = static_cast<std::uint8_t>((64 + 20) * 8);
    std::memcpy(h, keys.auth.outer.h, sizeof h);
    Sha1Blocks(h, outer, 1);
    for (int i = 0; i < 20; ++i) tag[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    // Nothing left here is key material (the keyed states are copied out of, never into,
    // and what was hashed is ciphertext): no wipe, which would be a call into another library.
}

}  // namespace

// `master` is 16 key bytes followed by 14 salt bytes. The labels give separate keystreams: 0 the
// cipher key, 1 the authentication key, 2 the session salt. tagBytes must not exceed 20, the size
// of the full digest it is cut from.
void SrtpRtpDeriveKeys(const std::uint8_t master[30], int tagBytes, SrtpRtpKeys* keys) {
    AesCtrState kdf;
    AesCtrInit(&kdf, master);
    auto derive = [&](int label, std::uint8_t* out, std::size_t length) {
        std::uint8_t block[16] = {};
        std::memcpy(block, master + 16, 14);
        block[7] ^= static_cast<std::uint8_t>(label);
        AesCtrStart(&kdf, block);
        // XORing keystream into zeros yields the keystream itself, which is the derived key.
        std::memset(out, 0, length);
        AesCtrXor(&kdf, out, length);
    };
    std::uint8_t key[20];
    derive(0, key, 16);
    AesCtrInit(&keys->cipher, key);
    derive(1, key, 20);
    // `key` has been overwritten with the authentication key by now, so the cipher had to be set
    // up before the second derive.
    HmacSha1Init(&keys->auth, key, 20);
    derive(2, keys->salt, 14);
    keys->tagBytes = tagBytes;
    WipeMemory(key, sizeof key);
    WipeMemory(&kdf, sizeof kdf);
}

SrtpVerdict SrtpRtpProtect(SrtpRtpKeys& keys, SrtpIndexState& state, std::uint8_t* packet,
                           int* length) {
    const int header = RtpHeaderBytes(packet, *length);
    if (header < 0) return SrtpVerdict::Malformed;
    std::uint64_t index = 0;
    const std::int64_t delta =
        EstimateIndex(state, static_cast<std::uint16_t>((packet[2] << 8) | packet[3]), &index);
    // Refusing a taken index keeps two packets from sharing one keystream. The packet and the
    // state are still untouched on this return.
    if (CheckIndex(state, delta) != SrtpVerdict::Ok) return SrtpVerdict::Replayed;
    TakeIndex(state, delta);
    StartKeystream(keys, packet, index);
    AesCtrXor(&keys.cipher, packet + header, static_cast<std::size_t>(*length - header));
    std::uint8_t tag[20];
    RtpTag(keys, packet, *length, index, tag);
    // The tag covers the header and the encrypted payload, so it comes after the encryption. The
    // caller's area needs tagBytes of room past *length: with 10, a 172-byte packet becomes 182.
    std::memcpy(packet + *length, tag, static_cast<std::size_t>(keys.tagBytes));
    *length += keys.tagBytes;
    return SrtpVerdict::Ok;
}

SrtpVerdict SrtpRtpUnprotect(SrtpRtpKeys& keys, SrtpIndexState& state, std::uint8_t* packet,
                             int* length) {
    const int header = RtpHeaderBytes(packet, *length);
    const int body = *length - keys.tagBytes;
    // The header was measured against the whole length, tag included, so it must be checked again
    // without the tag. With a 12-byte header and a 10-byte tag, 20 bytes leave a body of 10 and
    // are refused.
    if (header < 0 || body < header) return SrtpVerdict::Malformed;
    std::uint64_t index = 0;
    const std::int64_t delta =
        EstimateIndex(state, static_cast<std::uint16_t>((packet[2] << 8) | packet[3]), &index);
    // Done before the hash, so a repeated packet costs little. The index is still a guess from
    // unverified bytes and changes no state yet.
    if (CheckIndex(state, delta) != SrtpVerdict::Ok) return SrtpVerdict::Replayed;
    std::uint8_t tag[20];
    RtpTag(keys, packet, body, index, tag);
    // Every byte compared, whatever the first difference, so the time says nothing of it.
    unsigned difference = 0;
    for (int i = 0; i < keys.tagBytes; ++i) difference |= tag[i] ^ packet[body + i];
    if (difference != 0) return SrtpVerdict::AuthFailed;
    StartKeystream(keys, packet, index);
    AesCtrXor(&keys.cipher, packet + header, static_cast<std::size_t>(body - header));
    // Taken only once the tag has matched; otherwise a damaged sequence number could push the
    // window ahead and get the genuine packets after it refused.
    TakeIndex(state, delta);
    *length = body;
    return SrtpVerdict::Ok;
}

bool Sha1UsesCpuInstructions() {
    return CpuHasSha() && g_shaAllowed.load(std::memory_order_relaxed);
}

// Applies to the whole process from the next Sha1Blocks call on. Allowing has no effect on a CPU
// without the instructions, since CpuHasSha is still asked.
void Sha1AllowCpuInstructions(bool allow) {
    g_shaAllowed.store(allow, std::memory_order_relaxed);
}

}  // namespace qv
