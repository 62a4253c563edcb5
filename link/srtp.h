// Encrypted and authenticated media (SRTP and SRTCP, RFC 3711) for the link, keyed by SDES
// inline keys (RFC 4568). Off until a host gives keys; with none given the link's packets
// are exactly what they were.
//
// Threads: the keys are set, and the contexts made and freed, on the user-interface thread,
// only while no audio thread runs (before the start's devices and timer, after the stop's).
// ProtectRtp and ProtectRtcp run on the capture thread alone (both outgoing kinds leave
// from there), UnprotectRtp and UnprotectRtcp on the receive thread alone: each direction has
// its own session, so no call ever meets another on the same state. None of the four
// allocates or locks, with one exception: the first authentic packet of a new peer SSRC makes
// the library copy its receive template once (at most kSrtpMaxPeerStreams such copies a run).
//
// Key material is never written to a log line, a counter or the registry, and is wiped from
// memory when the contexts are freed (at EndAudio) and whenever a setting is replaced.
#pragma once
#include <cstdint>
#include <string_view>

namespace qv {

enum class SrtpSuite : std::uint8_t {
    AesCm128HmacSha1_80,  // the default of RFC 4568 peers
    AesCm128HmacSha1_32,
    AeadAes128Gcm,  // RFC 7714
};

// What protection adds to a packet at most (SRTCP: index word and tag), so areas are sized.
constexpr int kSrtpMaxTrailerBytes = 4 + 16;
constexpr int kSrtpMaxKeyBytes = 30;  // master key and salt
constexpr int kSrtpMaxPeerStreams = 16;

struct SrtpKey {
    SrtpSuite suite = SrtpSuite::AesCm128HmacSha1_80;
    std::uint8_t length = 0;  // bytes of material: key then salt
    std::uint8_t material[kSrtpMaxKeyBytes] = {};
    void Wipe();
};

// The suite's SDES name ("AES_CM_128_HMAC_SHA1_80" ...).
const char* SrtpSuiteName(SrtpSuite suite);
// Master key and salt bytes of a suite: 30 for AES-CM, 28 for AES-GCM.
int SrtpKeyBytes(SrtpSuite suite);

// Reads one key in the SDES inline form, "SUITE inline:BASE64[|LIFETIME]" (a leading crypto
// tag number is allowed). On failure returns false and `reason` says what is wrong without
// quoting any of the text, which may hold the key.
bool ParseSdesKey(std::string_view text, SrtpKey* out, const char** reason);
// Writes `key` in that form into `out` (at least 80 bytes); returns its length.
int FormatSdesKey(const SrtpKey& key, char* out, int size);
// A fresh key of `suite` from the system's random source; false if it has none.
bool GenerateSrtpKey(SrtpSuite suite, SrtpKey* out);

enum class SrtpVerdict : std::uint8_t {
    Ok,
    AuthFailed,  // tampered, wrong key, or plain RTP from anyone
    Replayed,    // seen before, or older than the replay window
    Malformed,   // too short to hold a header and a tag, or not of the kind expected
    TooManyStreams,
    Failed,  // anything else the library reports
};

// Who transforms the RTP packets of the AES-CM suites: our own short path where the CPU has
// AES instructions (Fastest), or libsrtp's (Library: elsewhere, and for tests to compare).
enum class SrtpRtpPath : std::uint8_t { Fastest, Library };

struct SrtpOwnRtp;

// The run's two sessions: sending with the send key for our SSRC, receiving with the receive
// key for whatever SSRC the peer picked.
class CSrtpSession {
public:
    CSrtpSession() = default;
    ~CSrtpSession() { Destroy(); }
    CSrtpSession(const CSrtpSession&) = delete;
    CSrtpSession& operator=(const CSrtpSession&) = delete;

    // `ssrcAsSent` is our SSRC field as its four bytes stand in our packets (memory order).
    // On failure nothing is left made and `error` is a short reason without key material.
    bool Create(const SrtpKey& send, const SrtpKey& receive, std::uint32_t ssrcAsSent,
                const char** error, SrtpRtpPath path = SrtpRtpPath::Fastest);
    void Destroy();  // frees and wipes both sessions; safe when none exists
    bool Active() const { return m_send != nullptr; }

    // In place: `*length` grows by the trailer, for which the area has kSrtpMaxTrailerBytes.
    SrtpVerdict ProtectRtp(std::uint8_t* packet, int* length);
    SrtpVerdict ProtectRtcp(std::uint8_t* packet, int* length);
    // In place: on Ok `*length` is the plain packet's; otherwise the bytes are undefined.
    SrtpVerdict UnprotectRtp(std::uint8_t* packet, int* length);
    // With AES_CM_128_HMAC_SHA1_32 received, a report that fails with RFC 4568's 80-bit SRTCP
    // tag is tried once more with a 32-bit one from the same keys, as ffmpeg sends it; the
    // suite's media lives with 32-bit tags already. `*shortTag` then says it was so.
    SrtpVerdict UnprotectRtcp(std::uint8_t* packet, int* length, bool* shortTag = nullptr);

private:
    SrtpVerdict AdmitStream(const std::uint8_t* packet, int length, int ssrcOffset,
                            std::uint32_t* ssrc);
    void NoteStream(std::uint32_t ssrc);
    void* m_send = nullptr;  // srtp_t, kept opaque so the library's header stays in one file
    void* m_receive = nullptr;
    void* m_receiveShortRtcp = nullptr;  // the 32-bit SRTCP tag's session, for that suite only
    SrtpOwnRtp* m_ownRtp = nullptr;      // RTP of the AES-CM suites without the library
    std::uint32_t m_peerStreams[kSrtpMaxPeerStreams] = {};
    int m_peerStreamCount = 0;
};

}  // namespace qv
