#include "link/rtp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "support/test_support.h"

namespace qv {
namespace {

constexpr std::uint32_t kSsrc = 0x11223344;

class RtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinkState& link = Link();
        link.codecType = 1;
        link.packTime = 60;
        link.userName.Set("");
        link.sequenceNumber = 1000;
        link.timestamp = 0x01020304;
        link.ssrc = kSsrc;
        link.counters.Reset();
    }

    // Builds into an area followed by a guard, and checks the guard is untouched.
    int Build(const std::vector<std::uint8_t>& payload) {
        std::memset(m_area, 0xAA, sizeof m_area);
        const int n = BuildRtpPacket(payload.data(), static_cast<std::uint32_t>(payload.size()),
                                     Link(), m_area);
        for (int i = kSendAreaBytes; i < static_cast<int>(sizeof m_area); ++i)
            EXPECT_EQ(m_area[i], 0xAA) << "written past the send area at " << i;
        return n;
    }

    const std::uint8_t* Packet() const { return m_area; }

    std::uint8_t m_area[kSendAreaBytes + 64];
};

std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(0x30 + i % 200);
    return v;
}

std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct NameCase {
    const char* name;
    std::uint8_t byte0;
    int payloadOffset;
    const char* csrc;  // the 16 bytes expected at 12 (shorter names padded with zeros)
};

TEST_F(RtpTest, HeaderCarriesFirstSixteenBytesOfUserName) {
    const NameCase cases[] = {
        {"", 0x80, 12, nullptr},
        {"alice", 0x84, 28, "alice"},
        {"abcdefghijklmnop", 0x84, 28, "abcdefghijklmnop"},
        {"abcdefghijklmnopqrst", 0x84, 28, "abcdefghijklmnop"},
    };
    const auto payload = Pattern(480);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("name '") + c.name + "'");
        Link().userName.Set(c.name);
        const int n = Build(payload);
        ASSERT_EQ(n, c.payloadOffset + 480);
        const std::uint8_t* p = Packet();
        EXPECT_EQ(p[0], c.byte0);
        EXPECT_EQ(p[1], 0);  // marker 0, PCMU
        if (c.csrc) {
            std::uint8_t expected[16] = {};
            std::memcpy(expected, c.csrc, std::strlen(c.csrc));
            EXPECT_EQ(0, std::memcmp(p + 12, expected, 16));
        }
        EXPECT_EQ(0, std::memcmp(p + c.payloadOffset, payload.data(), payload.size()));
        // Everything after the datagram is cleared.
        for (int i = n; i < kSendAreaBytes; ++i) ASSERT_EQ(p[i], 0) << "at " << i;
    }
}

TEST_F(RtpTest, SequenceTimestampAndSsrcFields) {
    const int n = Build(Pattern(10));
    ASSERT_EQ(n, 22);
    const std::uint8_t* p = Packet();
    EXPECT_EQ(Be16(p + 2), 1001);
    EXPECT_EQ(Be32(p + 4), 0x01020304u + 480u);
    // The SSRC keeps the host's memory order.
    std::uint32_t ssrc;
    std::memcpy(&ssrc, p + 8, 4);
    EXPECT_EQ(ssrc, kSsrc);
    EXPECT_EQ(Link().sequenceNumber.load(), 1001);
    EXPECT_EQ(Link().timestamp.load(), 0x01020304u + 480u);
}

TEST_F(RtpTest, PayloadTypeByCodecType) {
    const struct {
        std::uint16_t codec;
        std::uint8_t payloadType;
    } cases[] = {{1, 0}, {2, 8}, {3, 2}, {4, 4}, {5, 4}, {6, 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        EXPECT_EQ(RtpPayloadType(c.codec), c.payloadType);
        Link().codecType = c.codec;
        ASSERT_EQ(Build(Pattern(20)), 32);
        EXPECT_EQ(Packet()[1], c.payloadType);
    }
}

TEST_F(RtpTest, UnsupportedCodecTypeBuildsNothingAndAdvancesNothing) {
    for (std::uint16_t codec : {0, 7, 0xFFFF}) {
        SCOPED_TRACE(codec);
        EXPECT_EQ(RtpPayloadType(codec), 0xFF);
        Link().codecType = codec;
        EXPECT_EQ(Build(Pattern(20)), 0);
        EXPECT_EQ(Packet()[0], 0xAA);
        EXPECT_EQ(Link().sequenceNumber.load(), 1000);
        EXPECT_EQ(Link().timestamp.load(), 0x01020304u);
    }
}

TEST_F(RtpTest, SequenceNumberWrapsAfter65535) {
    Link().sequenceNumber = 65534;
    Build(Pattern(4));
    EXPECT_EQ(Be16(Packet() + 2), 65535);
    Build(Pattern(4));
    EXPECT_EQ(Be16(Packet() + 2), 0);
    Build(Pattern(4));
    EXPECT_EQ(Be16(Packet() + 2), 1);
}

TEST_F(RtpTest, TimestampAdvancesByPackTimeTimesEightAndWraps) {
    const struct {
        std::uint16_t packTime;
        std::uint32_t start;
        std::uint32_t expected;
    } cases[] = {
        {20, 1000, 1160},
        {60, 1000, 1480},
        {90, 1000, 1720},  // not a multiple of 60: still exactly packTime x 8
        {120, 0xFFFFFF00u, 0x2C0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packTime);
        Link().packTime = c.packTime;
        Link().timestamp = c.start;
        Build(Pattern(4));
        EXPECT_EQ(Be32(Packet() + 4), c.expected);
    }
}

TEST_F(RtpTest, PayloadOverTheLimitIsCutToFitTheArea) {
    Link().userName.Set("alice");
    const auto payload = Pattern(2500);
    EXPECT_EQ(Build(payload), kSendAreaBytes);
    EXPECT_EQ(0, std::memcmp(Packet() + 28, payload.data(), kMaxPayloadBytes));
}

TEST_F(RtpTest, BuiltPacketParsesBackToItsPayload) {
    for (const char* name : {"", "bob"}) {
        Link().userName.Set(name);
        const auto payload = Pattern(480);
        const int n = Build(payload);
        RtpPayload out{};
        ASSERT_TRUE(ParseRtpPacket(Packet(), n, &out));
        EXPECT_EQ(out.length, 480);
        EXPECT_EQ(0, std::memcmp(Packet() + out.offset, payload.data(), 480));
    }
}

enum class Verdict { Accept, BadHeader, BadPayloadType };

struct ParseCase {
    const char* what;
    std::vector<std::uint8_t> head;  // first bytes; the rest up to `length` is zero
    int length;
    Verdict verdict;
    int offset;  // when accepted
};

std::vector<std::uint8_t> Datagram(const ParseCase& c) {
    std::vector<std::uint8_t> d(static_cast<std::size_t>(c.length), 0);
    std::memcpy(d.data(), c.head.data(), std::min<std::size_t>(c.head.size(), d.size()));
    return d;
}

TEST_F(RtpTest, ParseAcceptsAndRejectsInOrder) {
    const ParseCase cases[] = {
        {"PCMU", {0x80, 0}, 12 + 160, Verdict::Accept, 12},
        {"PCMA with marker", {0x80, 0x88}, 12 + 160, Verdict::Accept, 12},
        {"ADPCM", {0x80, 2}, 100, Verdict::Accept, 12},
        {"no codec", {0x80, 4}, 100, Verdict::Accept, 12},
        {"G.729", {0x80, 18}, 72, Verdict::Accept, 12},
        {"header only", {0x80, 0}, 12, Verdict::Accept, 12},
        {"peer's name in CC 4", {0x84, 8}, 28 + 480, Verdict::Accept, 28},
        {"CC 4 header only", {0x84, 8}, 28, Verdict::Accept, 28},
        {"CC 15", {0x8F, 0}, 72 + 1, Verdict::Accept, 72},
        {"version 0", {0x00, 0}, 100, Verdict::BadHeader, 0},
        {"version 1", {0x40, 0}, 100, Verdict::BadHeader, 0},
        {"version 3", {0xC0, 0}, 100, Verdict::BadHeader, 0},
        {"padding", {0xA0, 0}, 100, Verdict::BadHeader, 0},
        {"extension", {0x90, 0}, 100, Verdict::BadHeader, 0},
        {"bad header and bad type", {0x40, 99}, 100, Verdict::BadHeader, 0},
        {"one byte", {0x80}, 1, Verdict::BadHeader, 0},
        {"11 bytes", {0x80, 0}, 11, Verdict::BadHeader, 0},
        {"20 bytes with CC 4", {0x84, 0}, 20, Verdict::BadHeader, 0},
        {"27 bytes with CC 4", {0x84, 0}, 27, Verdict::BadHeader, 0},
        {"G.721 type 3", {0x80, 3}, 100, Verdict::BadPayloadType, 0},
        {"dynamic type 96", {0x80, 96}, 100, Verdict::BadPayloadType, 0},
        {"type 127 with marker", {0x80, 0xFF}, 100, Verdict::BadPayloadType, 0},
    };
    // Two blanks before the source position, as these two lines have always had.
    const std::regex located(R"(^RTP Header( payload type)? is not valid!!!  \S*rtp\.cpp\(\d+\)$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link().counters.Reset();
        test::LogCapture log;
        const auto d = Datagram(c);
        RtpPayload out{-1, -1};
        const bool accepted = ParseRtpPacket(d.data(), c.length, &out);
        EXPECT_EQ(accepted, c.verdict == Verdict::Accept);
        switch (c.verdict) {
            case Verdict::Accept:
                EXPECT_EQ(out.offset, c.offset);
                EXPECT_EQ(out.length, c.length - c.offset);
                EXPECT_TRUE(log.Lines().empty());
                break;
            case Verdict::BadHeader:
                EXPECT_EQ(log.Texts(), std::vector<std::string>{"RTP Header is not valid!!!  "});
                EXPECT_EQ(Link().counters.rejectedHeader.load(), 1u);
                EXPECT_EQ(Link().counters.rejectedPayloadType.load(), 0u);
                break;
            case Verdict::BadPayloadType:
                EXPECT_EQ(log.Texts(),
                          std::vector<std::string>{"RTP Header payload type is not valid!!!  "});
                EXPECT_EQ(Link().counters.rejectedPayloadType.load(), 1u);
                EXPECT_EQ(Link().counters.rejectedHeader.load(), 0u);
                break;
        }
        for (const auto& line : log.Lines()) EXPECT_TRUE(std::regex_match(line, located)) << line;
    }
}

}  // namespace
}  // namespace qv
