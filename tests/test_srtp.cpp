// SRTP and SRTCP: the SDES key form, the sessions of each suite against a peer's, and the
// link with keys on the fakes: every packet sent protected, every one received authenticated
// before it is read, replays and plain RTP dropped and counted, keys in no line, one start
// per pair of keys, and the link exactly as before without keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/g711.h"
#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "link/srtp.h"
#include "link/srtp_crypto.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

// Key and salt 0x00..0x1D (AES-CM) and 0x00..0x1B (AES-GCM), and a second one 100..129.
const std::string kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
const std::string kKeyB = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CB";
const std::string kGcmKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==";

SrtpKey Parse(const std::string& text) {
    SrtpKey key;
    const char* reason = nullptr;
    EXPECT_TRUE(ParseSdesKey(text, &key, &reason)) << text << ": " << (reason ? reason : "");
    return key;
}

// An RTP packet as the link lays it out: sequence, timestamp, SSRC in memory order.
std::vector<std::uint8_t> RtpPacket(std::uint16_t sequence, std::uint32_t ssrc,
                                    std::size_t payload = 160, std::uint8_t fill = 0x55) {
    std::vector<std::uint8_t> p(12 + payload, fill);
    p[0] = 0x80;
    p[1] = 8;
    p[2] = static_cast<std::uint8_t>(sequence >> 8);
    p[3] = static_cast<std::uint8_t>(sequence);
    std::memset(p.data() + 4, 0, 4);
    std::memcpy(p.data() + 8, &ssrc, 4);
    return p;
}

// A receiver report with no blocks, then an SDES-sized tail, as SRTCP's first packet must be.
std::vector<std::uint8_t> RtcpPacket(std::uint32_t ssrc) {
    std::vector<std::uint8_t> p = {0x80, 201, 0, 1, 0, 0, 0, 0};
    std::memcpy(p.data() + 4, &ssrc, 4);
    return p;
}

TEST(SdesKeyTest, EachSuiteAndTheFormsAPeerWritesAreRead) {
    struct Case {
        std::string text;
        SrtpSuite suite;
        int bytes;
    } cases[] = {
        {"AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA, SrtpSuite::AesCm128HmacSha1_80, 30},
        {"AES_CM_128_HMAC_SHA1_32 inline:" + kKeyA, SrtpSuite::AesCm128HmacSha1_32, 30},
        {"AEAD_AES_128_GCM inline:" + kGcmKey, SrtpSuite::AeadAes128Gcm, 28},
        // The whole a=crypto value, a lifetime, blanks around it, a line's CR LF.
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "|2^20", SrtpSuite::AesCm128HmacSha1_80, 30},
        {"  AES_CM_128_HMAC_SHA1_80\tinline:" + kKeyA + "|1048576\r\n",
         SrtpSuite::AesCm128HmacSha1_80, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SrtpKey key = Parse(c.text);
        EXPECT_EQ(c.suite, key.suite);
        ASSERT_EQ(c.bytes, key.length);
        for (int i = 0; i < c.bytes; ++i) EXPECT_EQ(i, key.material[i]);
    }
    char text[96];
    FormatSdesKey(Parse("AEAD_AES_128_GCM inline:" + kGcmKey), text, sizeof text);
    EXPECT_EQ("AEAD_AES_128_GCM inline:" + kGcmKey, std::string(text));
}

TEST(SdesKeyTest, ABadKeyIsRefusedWithAReasonThatQuotesNothingOfIt) {
    const std::string secret = kKeyA.substr(0, 20);
    const std::string cases[] = {
        "",
        kKeyA,
        "AES_CM_128_HMAC_SHA1_80",
        "AES_CM_128_HMAC_SHA1_81 inline:" + kKeyA,
        "AES_CM_128_HMAC_SHA1_80 " + kKeyA,
        "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA.substr(0, 36),  // 27 bytes
        "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "AAAA",       // 33 bytes
        "AEAD_AES_128_GCM inline:" + kKeyA,                       // 30 bytes for GCM
        "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA.substr(0, 39) + "*",
        "AEAD_AES_128_GCM inline:" + kGcmKey.substr(0, 36) + "HB==",  // not canonical
        "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "|2^20|1:4",
        "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "|1:4",
        "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "|forever",
        "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + ";inline:" + kKeyB,
        "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + " UNENCRYPTED_SRTP",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        SrtpKey key;
        key.length = 7;
        const char* reason = nullptr;
        EXPECT_FALSE(ParseSdesKey(text, &key, &reason));
        ASSERT_NE(nullptr, reason);
        EXPECT_EQ(std::string::npos, std::string(reason).find(secret.substr(0, 8)));
        EXPECT_EQ(std::string::npos, std::string(reason).find("inline:A"));
        EXPECT_EQ(7, key.length);  // the caller's key is left alone
    }
}

TEST(SdesKeyTest, GeneratedKeysAreFreshAndReadBack) {
    for (SrtpSuite suite : {SrtpSuite::AesCm128HmacSha1_80, SrtpSuite::AeadAes128Gcm}) {
        SrtpKey a, b;
        ASSERT_TRUE(GenerateSrtpKey(suite, &a));
        ASSERT_TRUE(GenerateSrtpKey(suite, &b));
        ASSERT_EQ(SrtpKeyBytes(suite), a.length);
        EXPECT_NE(0, std::memcmp(a.material, b.material, a.length));
        char text[96];
        FormatSdesKey(a, text, sizeof text);
        SrtpKey back = Parse(text);
        EXPECT_EQ(suite, back.suite);
        EXPECT_EQ(0, std::memcmp(a.material, back.material, a.length));
    }
}

// Two ends: ours sends with A and receives with B; the peer the other way round. Each end's
// RTP goes by our own path or by libsrtp's, so that each is checked against the other.
struct SessionPair {
    explicit SessionPair(const std::string& suite, const std::string& a, const std::string& b,
                         std::uint32_t ours = 0x11223344, std::uint32_t theirs = 0x55667788,
                         SrtpRtpPath usPath = SrtpRtpPath::Fastest,
                         SrtpRtpPath peerPath = SrtpRtpPath::Fastest) {
        const char* error = nullptr;
        EXPECT_TRUE(us.Create(Parse(suite + " inline:" + a), Parse(suite + " inline:" + b), ours,
                              &error, usPath));
        EXPECT_TRUE(peer.Create(Parse(suite + " inline:" + b), Parse(suite + " inline:" + a),
                                theirs, &error, peerPath));
    }
    CSrtpSession us;
    CSrtpSession peer;
};

std::vector<std::uint8_t> Protected(CSrtpSession& s, std::vector<std::uint8_t> p, bool rtcp) {
    int n = static_cast<int>(p.size());
    p.resize(p.size() + kSrtpMaxTrailerBytes);
    const SrtpVerdict v = rtcp ? s.ProtectRtcp(p.data(), &n) : s.ProtectRtp(p.data(), &n);
    EXPECT_EQ(SrtpVerdict::Ok, v);
    p.resize(static_cast<std::size_t>(n));
    return p;
}

SrtpVerdict Unprotect(CSrtpSession& s, std::vector<std::uint8_t>& p, bool rtcp) {
    int n = static_cast<int>(p.size());
    const SrtpVerdict v = rtcp ? s.UnprotectRtcp(p.data(), &n) : s.UnprotectRtp(p.data(), &n);
    if (v == SrtpVerdict::Ok) p.resize(static_cast<std::size_t>(n));
    return v;
}

constexpr SrtpRtpPath kOwn = SrtpRtpPath::Fastest, kLibrary = SrtpRtpPath::Library;
constexpr std::pair<SrtpRtpPath, SrtpRtpPath> kPathPairs[] = {
    {kOwn, kLibrary}, {kLibrary, kOwn}, {kOwn, kOwn}};

TEST(SrtpSessionTest, EachSuiteCarriesRtpAndRtcpBothWaysBitExactly) {
    struct Case {
        const char* suite;
        std::string a, b;
        std::size_t rtpTag, rtcpTrailer;
    } cases[] = {
        {"AES_CM_128_HMAC_SHA1_80", kKeyA, kKeyB, 10, 14},
        {"AES_CM_128_HMAC_SHA1_32", kKeyA, kKeyB, 4, 14},
        {"AEAD_AES_128_GCM", kGcmKey, kGcmKey.substr(0, 36) + "HA==", 16, 20},
    };
    for (const Case& c : cases) {
        for (const auto& [usPath, peerPath] : kPathPairs) {
            SCOPED_TRACE(testing::Message() << c.suite << (usPath == kOwn ? " own" : " library")
                                            << (peerPath == kOwn ? " to own" : " to library"));
            SessionPair s(c.suite, c.a, c.b, 0x11223344, 0x55667788, usPath, peerPath);
            const auto plain = RtpPacket(100, 0x11223344);
            auto wire = Protected(s.us, plain, false);
            EXPECT_EQ(plain.size() + c.rtpTag, wire.size());
            EXPECT_NE(0, std::memcmp(plain.data() + 12, wire.data() + 12, 16));  // encrypted
            EXPECT_EQ(0, std::memcmp(plain.data(), wire.data(), 12));            // header clear
            ASSERT_EQ(SrtpVerdict::Ok, Unprotect(s.peer, wire, false));
            EXPECT_EQ(plain, wire);

            const auto report = RtcpPacket(0x55667788);
            auto back = Protected(s.peer, report, true);
            EXPECT_EQ(report.size() + c.rtcpTrailer, back.size());
            ASSERT_EQ(SrtpVerdict::Ok, Unprotect(s.us, back, true));
            EXPECT_EQ(report, back);

            // The other way, from a first sequence number in the upper half, over the
            // rollover, with CSRCs and a header extension (left clear), and payloads of every
            // length around the cipher's blocks.
            std::uint16_t seq = 65000;
            for (std::size_t payload = 0; payload <= 70; ++payload, seq += 20) {
                auto media = RtpPacket(seq, 0x55667788, payload, static_cast<std::uint8_t>(seq));
                if (payload % 3 == 1) {
                    media[0] = 0x92;  // X bit, two CSRCs, then a one-word extension
                    media.insert(media.begin() + 12,
                                 {0, 0, 0, 1, 0, 0, 0, 2, 0xbe, 0xde, 0, 1, 9, 9, 9, 9});
                }
                auto sent = Protected(s.peer, media, false);
                ASSERT_EQ(SrtpVerdict::Ok, Unprotect(s.us, sent, false)) << seq;
                EXPECT_EQ(media, sent) << seq;
            }
        }
    }
}

TEST(SrtpSessionTest, EveryChangedByteWrongKeysPlainPacketsAndReplaysAreRefused) {
    for (const auto& [usPath, peerPath] : kPathPairs) {
        SCOPED_TRACE(peerPath == kOwn ? "received by our path" : "received by the library");
        SessionPair s("AES_CM_128_HMAC_SHA1_80", kKeyA, kKeyB, 0x11223344, 0x55667788, usPath,
                      peerPath);
        const auto wire = Protected(s.us, RtpPacket(7, 0x11223344, 40), false);
        for (std::size_t i = 0; i < wire.size(); ++i) {
            SCOPED_TRACE(i);
            auto changed = wire;
            changed[i] ^= 0x01;
            const SrtpVerdict v = Unprotect(s.peer, changed, false);
            EXPECT_TRUE(v == SrtpVerdict::AuthFailed || v == SrtpVerdict::Malformed)
                << static_cast<int>(v);
        }
        // The failures left the peer's state alone: the packet itself still passes, once.
        auto good = wire;
        EXPECT_EQ(SrtpVerdict::Ok, Unprotect(s.peer, good, false));
        good = wire;
        EXPECT_EQ(SrtpVerdict::Replayed, Unprotect(s.peer, good, false));
        // Older than the replay window, though never seen.
        auto later = Protected(s.us, RtpPacket(400, 0x11223344), false);
        EXPECT_EQ(SrtpVerdict::Ok, Unprotect(s.peer, later, false));
        SessionPair fresh("AES_CM_128_HMAC_SHA1_80", kKeyA, kKeyB, 0x11223344, 0x55667788, usPath);
        auto old = Protected(fresh.us, RtpPacket(100, 0x11223344), false);
        EXPECT_EQ(SrtpVerdict::Replayed, Unprotect(s.peer, old, false));

        auto plain = RtpPacket(500, 0x11223344);
        EXPECT_EQ(SrtpVerdict::AuthFailed, Unprotect(s.peer, plain, false));
        SessionPair wrong("AES_CM_128_HMAC_SHA1_80", kKeyB, kKeyA, 0x11223344, 0x55667788, usPath);
        auto foreign = Protected(wrong.us, RtpPacket(501, 0x11223344), false);
        EXPECT_EQ(SrtpVerdict::AuthFailed, Unprotect(s.peer, foreign, false));
        auto shortOne = std::vector<std::uint8_t>(wire.begin(), wire.begin() + 8);
        EXPECT_EQ(SrtpVerdict::Malformed, Unprotect(s.peer, shortOne, false));
        auto report = Protected(s.us, RtcpPacket(0x11223344), true);
        report[9] ^= 0x40;
        EXPECT_EQ(SrtpVerdict::AuthFailed, Unprotect(s.peer, report, true));
    }
}

// A peer that protects its reports with the SRTP tag of AES_CM_128_HMAC_SHA1_32 (4 bytes) where
// RFC 4568 asks for 80 bits, as ffmpeg does: made with the library directly, as such a peer is.
class CShortTagPeer {
public:
    CShortTagPeer(const std::string& key, std::uint32_t ssrc) {
        srtp_init();  // before or after the link's own start of the library
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtcp);
        policy.ssrc.type = ssrc_specific;
        policy.ssrc.value = ssrc;
        SrtpKey k = Parse("AES_CM_128_HMAC_SHA1_32 inline:" + key);
        policy.key = k.material;
        EXPECT_EQ(srtp_err_status_ok, srtp_create(&m_session, &policy));
    }
    ~CShortTagPeer() { srtp_dealloc(m_session); }
    std::vector<std::uint8_t> Report(std::vector<std::uint8_t> p) {
        int n = static_cast<int>(p.size());
        p.resize(p.size() + kSrtpMaxTrailerBytes);
        EXPECT_EQ(srtp_err_status_ok, srtp_protect_rtcp(m_session, p.data(), &n));
        p.resize(static_cast<std::size_t>(n));
        return p;
    }

private:
    srtp_t m_session = nullptr;
};

TEST(SrtpSessionTest, ShortSrtcpTagsPassOnlyForTheirSuiteAfterTheRfcTagAndAreSaid) {
    CShortTagPeer peer(kKeyB, 0x88776655);  // the SSRC's bytes as RtcpPacket lays them out
    // A receiver report and an SDES with a one-letter CNAME, as ffmpeg's smallest report.
    auto report = RtcpPacket(0x55667788);
    const std::uint8_t sdes[] = {0x81, 202, 0, 2, 0, 0, 0, 0, 1, 1, 'a', 0};
    report.insert(report.end(), sdes, sdes + sizeof sdes);
    std::memcpy(report.data() + 12, report.data() + 4, 4);
    const auto wire = peer.Report(report);
    ASSERT_EQ(report.size() + 4 + 4, wire.size());

    SessionPair s("AES_CM_128_HMAC_SHA1_32", kKeyA, kKeyB);
    auto got = wire;
    bool shortTag = false;
    int n = static_cast<int>(got.size());
    ASSERT_EQ(SrtpVerdict::Ok, s.us.UnprotectRtcp(got.data(), &n, &shortTag));
    EXPECT_TRUE(shortTag);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(report, got);
    // The same report again is a replay; every changed byte fails both tags.
    got = wire;
    n = static_cast<int>(got.size());
    EXPECT_EQ(SrtpVerdict::Replayed, s.us.UnprotectRtcp(got.data(), &n, &shortTag));
    for (std::size_t i = 0; i < wire.size(); ++i) {
        SCOPED_TRACE(i);
        auto changed = peer.Report(report);
        changed[i] ^= 0x01;
        n = static_cast<int>(changed.size());
        const SrtpVerdict v = s.us.UnprotectRtcp(changed.data(), &n, &shortTag);
        EXPECT_TRUE(v == SrtpVerdict::AuthFailed || v == SrtpVerdict::Replayed)
            << static_cast<int>(v);
        EXPECT_FALSE(shortTag);
    }
    // An RFC peer's reports still pass as before, and are not said to be short.
    auto rfc = Protected(s.peer, report, true);
    n = static_cast<int>(rfc.size());
    EXPECT_EQ(SrtpVerdict::Ok, s.us.UnprotectRtcp(rfc.data(), &n, &shortTag));
    EXPECT_FALSE(shortTag);

    // Other suites take the RFC's tag alone.
    SessionPair strict("AES_CM_128_HMAC_SHA1_80", kKeyA, kKeyB);
    got = wire;
    n = static_cast<int>(got.size());
    EXPECT_EQ(SrtpVerdict::AuthFailed, strict.us.UnprotectRtcp(got.data(), &n, &shortTag));
    EXPECT_FALSE(shortTag);
}

TEST(SrtpSessionTest, APeerMayUseSixteenStreamsAndNoMore) {
    SessionPair s("AES_CM_128_HMAC_SHA1_80", kKeyA, kKeyB);
    for (std::uint32_t i = 0; i <= kSrtpMaxPeerStreams; ++i) {
        CSrtpSession sender;
        const char* error = nullptr;
        ASSERT_TRUE(sender.Create(Parse("AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA),
                                  Parse("AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB), 0x1000 + i,
                                  &error));
        auto wire = Protected(sender, RtpPacket(1, 0x1000 + i), false);
        EXPECT_EQ(i < kSrtpMaxPeerStreams ? SrtpVerdict::Ok : SrtpVerdict::TooManyStreams,
                  Unprotect(s.peer, wire, false))
            << i;
    }
}

// --- the packet ciphers against OpenSSL's ------------------------------------------------------

std::vector<std::uint8_t> Bytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
    return v;
}

// OpenSSL's AES-128-CTR over `length` bytes of zeros from `block` (a 128-bit counter, which
// agrees with SRTP's 16-bit one while the low 16 bits do not wrap).
std::vector<std::uint8_t> OpenSslKeystream(const std::uint8_t* key, const std::uint8_t* block,
                                           std::size_t length) {
    std::vector<std::uint8_t> out(length);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, block));
    EXPECT_EQ(1, EVP_EncryptUpdate(c, out.data(), &n, std::vector<std::uint8_t>(length).data(),
                                   static_cast<int>(length)));
    EVP_CIPHER_CTX_free(c);
    return out;
}

TEST(SrtpCryptoTest, AesCounterModeMatchesOpenSslInPiecesAndWrapsInSixteenBits) {
    if (!AesCtrAvailable()) GTEST_SKIP() << "no AES instructions: OpenSSL's cipher is used";
    const auto key = Bytes(16, 1);
    auto block = Bytes(16, 2);
    block[14] = block[15] = 0;
    // Lengths around the four-block stride and the block, cut where a call may stop.
    for (std::size_t length : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 490u, 1452u}) {
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, length / 2, length - 1}) {
            SCOPED_TRACE(testing::Message() << length << " cut at " << cut);
            AesCtrState state;
            AesCtrInit(&state, key.data());
            AesCtrStart(&state, block.data());
            std::vector<std::uint8_t> out(length, 0);
            AesCtrXor(&state, out.data(), cut);
            AesCtrXor(&state, out.data() + cut, length - cut);
            EXPECT_EQ(OpenSslKeystream(key.data(), block.data(), length), out);
        }
    }
    // From 0xffff the next block is 0x0000 with the bytes above unchanged.
    block[14] = block[15] = 0xff;
    auto wrapped = block;
    wrapped[14] = wrapped[15] = 0;
    AesCtrState state;
    AesCtrInit(&state, key.data());
    AesCtrStart(&state, block.data());
    std::vector<std::uint8_t> out(32, 0);
    AesCtrXor(&state, out.data(), out.size());
    const auto first = OpenSslKeystream(key.data(), block.data(), 16);
    const auto second = OpenSslKeystream(key.data(), wrapped.data(), 16);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 16));
}

TEST(SrtpCryptoTest, Sha1AndHmacMatchOpenSslWithAndWithoutTheCpusInstructions) {
    for (bool cpu : {true, false}) {
        Sha1AllowCpuInstructions(cpu);
        SCOPED_TRACE(Sha1UsesCpuInstructions() ? "SHA-NI" : "portable");
        // Lengths around the block and the padding's 56 bytes, in one piece and in two.
        for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 494u, 1000u}) {
            SCOPED_TRACE(length);
            const auto data = Bytes(length, static_cast<unsigned>(length));
            std::uint8_t want[20], got[20];
            EVP_Digest(data.data(), length, want, nullptr, EVP_sha1(), nullptr);
            Sha1State state;
            Sha1Init(&state);
            Sha1Update(&state, data.data(), length / 3);
            Sha1Update(&state, data.data() + length / 3, length - length / 3);
            Sha1Final(&state, got);
            EXPECT_EQ(0, std::memcmp(want, got, 20));

            const auto secret = Bytes(20, 7);
            unsigned int n = 0;
            HMAC(EVP_sha1(), secret.data(), 20, data.data(), length, want, &n);
            HmacSha1Key key;
            HmacSha1Init(&key, secret.data(), secret.size());
            Sha1State work = key.inner;
            Sha1Update(&work, data.data(), length);
            HmacSha1Finish(key, &work, got);
            EXPECT_EQ(0, std::memcmp(want, got, 20));
        }
    }
    Sha1AllowCpuInstructions(true);
}

// --- the link with keys, on the fakes -----------------------------------------------------------

constexpr std::uint32_t kPeer = 0x7F000001;
constexpr std::uint16_t kPeerPort = 5006;
constexpr std::int16_t kQuiet = 500;  // left alone by the gain control

class SrtpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        Link().pendingBytes = 0;
        Link().pendingMs = 0;
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", 5004);
        control.SetRemoteAddress("127.0.0.1", kPeerPort);
        control.SetUserName("");
    }
    void TearDown() override {
        control.EndAudio();
        control.SetCryptoKeys("", "");
    }
    BOOL SetKeys(const std::string& send = "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA,
                 const std::string& receive = "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB) {
        return control.SetCryptoKeys(send.c_str(), receive.c_str());
    }
    void Start() {
        ASSERT_EQ(TRUE, control.StartAudio());
        socket = Link().udpSocket.load();
        // The peer: receives with our send key, sends with our receive key.
        const char* error = nullptr;
        ASSERT_TRUE(peer.Create(Parse("AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB),
                                Parse("AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA), 0x55667788,
                                &error));
    }
    void Receive(const std::vector<std::uint8_t>& d) {
        fakes.sockets.Inject(socket, d, kPeer, kPeerPort);
        ASSERT_EQ(1, fakes.timer.Tick());
    }
    LinkCounters& Counters() { return Link().counters; }

    test::CFakePlatform fakes;
    test::LogCapture log;
    CQuorvelCtrl control;
    CSrtpSession peer;
    SOCKET socket = INVALID_SOCKET;
};

TEST_F(SrtpLinkTest, EveryPacketSentIsProtectedAndThePeerReadsTheAudio) {
    ASSERT_EQ(TRUE, SetKeys());
    control.SetCodecType(2);
    control.SetPackTime(60);
    Start();
    EXPECT_TRUE(
        log.Contains("SRTP on: sending AES_CM_128_HMAC_SHA1_80, receiving "
                     "AES_CM_128_HMAC_SHA1_80"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fakes.wave.DeliverCaptureConstant(kQuiet));
    const auto sent = fakes.sockets.Sent();
    ASSERT_EQ(3u, sent.size());
    for (const auto& d : sent) {
        ASSERT_EQ(12u + 480u + 10u, d.bytes.size());
        auto bytes = d.bytes;
        // Encrypted: a keystream byte may match the plain one (the SSRC and sequence are
        // random), so few of the payload's bytes are still the plain code.
        const auto plainBytes = std::count(bytes.begin() + 12, bytes.begin() + 492,
                                           static_cast<std::uint8_t>(ALawEncodeSample(kQuiet)));
        EXPECT_LT(plainBytes, 20);
        ASSERT_EQ(SrtpVerdict::Ok, Unprotect(peer, bytes, false));
        ASSERT_EQ(492u, bytes.size());
        EXPECT_EQ(std::vector<std::uint8_t>(480, ALawEncodeSample(kQuiet)),
                  std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end()));
    }
    EXPECT_EQ(3u, Counters().packetsSent.load());
}

TEST_F(SrtpLinkTest, OnlyAuthenticPacketsAreReadAndEachRefusalIsCounted) {
    ASSERT_EQ(TRUE, SetKeys());
    control.SetCodecType(2);
    Start();
    const auto first = Protected(peer, RtpPacket(10, 0x55667788, 480), false);
    Receive(first);
    EXPECT_EQ(1u, Counters().packetsReceived.load());
    Receive(first);                           // the same packet again
    Receive(RtpPacket(11, 0x55667788, 480));  // plain RTP from the peer's own address
    auto changed = Protected(peer, RtpPacket(12, 0x55667788, 480), false);
    changed[40] ^= 0x80;
    Receive(changed);
    Receive(std::vector<std::uint8_t>(first.begin(), first.begin() + 6));
    // A protected packet that fills the area: its trailer has room.
    Receive(Protected(peer, RtpPacket(13, 0x55667788, kMaxPayloadBytes), false));
    EXPECT_EQ(2u, Counters().packetsReceived.load());
    EXPECT_EQ(1u, Counters().srtpReplays.load());
    EXPECT_EQ(2u, Counters().srtpAuthFailures.load());
    EXPECT_EQ(1u, Counters().srtpOtherFailures.load());
    EXPECT_EQ(0u, Counters().rejectedHeader.load());  // nothing refused reached the parser
    EXPECT_EQ(1u, log.Count("SRTP packet replayed, dropped!"));
    EXPECT_EQ(1u, log.Count("SRTP packet failed authentication, dropped!"));
    EXPECT_EQ(1u, log.Count("SRTP packet not accepted, dropped!"));
    // A flood of plain packets writes one line a second, with the count.
    for (int i = 0; i < 50; ++i) Receive(RtpPacket(static_cast<std::uint16_t>(20 + i), 1, 480));
    EXPECT_EQ(1u, log.Count("SRTP packet failed authentication, dropped!"));
    EXPECT_EQ(52u, Counters().srtpAuthFailures.load());
    for (int i = 0; i < 60; ++i) fakes.timer.Tick();
    Receive(RtpPacket(90, 1, 480));
    EXPECT_TRUE(
        log.Contains("SRTP packet failed authentication, dropped! (52 since the last line)"));
}

TEST_F(SrtpLinkTest, KeysServeOneStartAndAppearInNoLine) {
    control.SetUserName("alice");
    ASSERT_EQ(TRUE, SetKeys());
    Start();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fakes.wave.DeliverCaptureConstant(kQuiet));
    Receive(RtpPacket(1, 2, 480));
    control.EndAudio();
    // The pair is gone with the call: a start without new keys refuses to go out in the clear.
    EXPECT_EQ(FALSE, control.StartAudio());
    EXPECT_TRUE(log.Contains("SRTP needs keys for this start"));
    EXPECT_EQ(0u, fakes.sockets.OpenSockets().size());
    // Refused keys leave the link needing keys, as well.
    EXPECT_EQ(FALSE, SetKeys("AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA.substr(4)));
    EXPECT_TRUE(log.Contains("SetCryptoKeys refused the send key: key and salt must be 30 bytes"));
    EXPECT_EQ(FALSE, SetKeys("", "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB));
    EXPECT_EQ(FALSE, control.StartAudio());
    EXPECT_EQ(FALSE, SetKeys("AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA,
                             "AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB + "|1:4"));
    EXPECT_TRUE(log.Contains("SetCryptoKeys refused the receive key: keys with an MKI"));
    EXPECT_EQ(FALSE, control.StartAudio());
    // Keys given again: the next start has them.
    ASSERT_EQ(TRUE, SetKeys());
    EXPECT_EQ(TRUE, control.StartAudio());
    EXPECT_EQ(1, Link().srtpActive.load());
    control.EndAudio();
    EXPECT_EQ(0, Link().srtpActive.load());
    for (const std::string& line : log.Lines()) {
        SCOPED_TRACE(line);
        for (const std::string& key : {kKeyA, kKeyB})
            for (std::size_t at = 0; at + 8 <= key.size(); at += 8)
                EXPECT_EQ(std::string::npos, line.find(key.substr(at, 8)));
    }
}

TEST_F(SrtpLinkTest, TwoEmptyKeysGiveTheLinkAsItWas) {
    ASSERT_EQ(TRUE, SetKeys());
    ASSERT_EQ(TRUE, control.SetCryptoKeys("", ""));
    control.SetCodecType(2);
    Start();
    EXPECT_EQ(0, Link().srtpActive.load());
    fake::Calls().Clear();
    ASSERT_EQ(1, fakes.timer.Tick());
    EXPECT_EQ(std::vector<std::string>{"recvfrom(3, 1932)"}, fake::Calls().Entries());
    ASSERT_TRUE(fakes.wave.DeliverCaptureConstant(kQuiet));
    ASSERT_EQ(1u, fakes.sockets.Sent().size());
    EXPECT_EQ(492u, fakes.sockets.Sent()[0].bytes.size());
    Receive(RtpPacket(1, 2, 480));
    EXPECT_EQ(1u, Counters().packetsReceived.load());
    EXPECT_FALSE(log.Contains("SRTP"));
}

}  // namespace
}  // namespace qv
