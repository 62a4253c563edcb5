/*
 * Checks that RTP packets are built from the link's state as expected and that datagrams parse
 * back to a payload position or a rejection. BuildRtpPacket takes the codec type, user name,
 * sequence number, timestamp and SSRC from Link() and moves the sequence number and timestamp on,
 * so the fixture resets them before each test. Build tests send a known byte pattern through the
 * fixture's Build and read the result through Packet. Parse tests feed ParseRtpPacket either a
 * packet just built or a datagram assembled from a table row.
 */
#include "link/rtp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link/link_state.h"

namespace qv {
namespace {

// Four different bytes, so a swapped byte order cannot pass for the right one.
constexpr std::uint32_t kSsrc = 0x11223344;

class RtpTest : public ::testing::Test {
protected:
    // Link() is shared between tests, so a name or codec type set by one would otherwise leak into
    // the next. The sequence number and timestamp are those from before the first packet: the
    // build advances them first, so the first packet carries 1001, not 1000.
    void SetUp() override {
        LinkState& link = Link();
        link.codecType = 1;
        link.packTime = 60;
        // Without a name the header is the bare 12 bytes, which the lengths expected in the other
        // tests rely on.
        link.userName.Set("");
        link.sequenceNumber = 1000;
        link.timestamp = 0x01020304;
        link.ssrc = kSsrc;
        link.counters.Reset();
    }

    // Builds into an area followed by a guard, and checks the guard is untouched.
    int Build(const std::vector<std::uint8_t>& payload) {
        // The fill also tells an untouched area from a built one: a successful build clears what
        // follows the datagram to 0, a refused one leaves 0xAA.
        std::memset(m_area, 0xAA, sizeof m_area);
        const int n = BuildRtpPacket(payload.data(), static_cast<std::uint32_t>(payload.size()),
                                     Link(), m_area);
        // EXPECT rather than ASSERT, which needs a function returning void.
        for (int i = kSendAreaBytes; i < static_cast<int>(sizeof m_area); ++i)
            EXPECT_EQ(m_area[i], 0xAA) << "written past the send area at " << i;
        return n;
    }

    // Points into m_area, so the next Build overwrites what it shows.
    const std::uint8_t* Packet() const { return m_area; }

    std::uint8_t m_area[kSendAreaBytes + 64];
};

// Values run from 48 to 247 and then repeat: index 199 gives 247, index 200 gives 48 again. None
// is 0, so payload bytes differ from the cleared tail.
std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(0x30 + i % 200);
    return v;
}

std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// The bytes are widened before the shift, because a first byte of 0x80 or more, promoted to int
// and shifted by 24, would reach the sign bit.
std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// byte0 holds version 2 in its top two bits and the CSRC count in its low four. A name takes four
// CSRC words, so 0x80 becomes 0x84 and the payload moves from 12 to 12 + 4 * 4 = 28.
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
        // ASSERT, because n bounds the tail loop below.
        ASSERT_EQ(n, c.payloadOffset + 480);
        const std::uint8_t* p = Packet();
        EXPECT_EQ(p[0], c.byte0);
        EXPECT_EQ(p[1], 0);  // marker 0, PCMU
        if (c.csrc) {
            // Starts as zeros, so "alice" is compared as 5 letters and 11 zeros, and fill bytes
            // left in the padding would show.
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
    EXPECT_EQ(Be32(p + 4), 0x01020304u + 10u);  // ten mu-law samples
    // The SSRC keeps the host's memory order.
    std::uint32_t ssrc;
    // Copied rather than read with Be32, which on a little-endian host would give 0x44332211.
    std::memcpy(&ssrc, p + 8, 4);
    EXPECT_EQ(ssrc, kSsrc);
    // The link keeps the values last sent, not the next ones to send.
    EXPECT_EQ(Link().sequenceNumber.load(), 1001);
    EXPECT_EQ(Link().timestamp.load(), 0x01020304u + 10u);
}

// Codec types 4 and 5 share payload type 4, so a payload type alone does not tell the codec type.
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

// 0 and 7 are the neighbours of the supported range 1 to 6. The answer 0xFF cannot be a real
// payload type, since that field has 7 bits.
TEST_F(RtpTest, UnsupportedCodecTypeBuildsNothingAndAdvancesNothing) {
    for (std::uint16_t codec : {0, 7, 0xFFFF}) {
        SCOPED_TRACE(codec);
        EXPECT_EQ(RtpPayloadType(codec), 0xFF);
        Link().codecType = codec;
        EXPECT_EQ(Build(Pattern(20)), 0);
        EXPECT_EQ(Packet()[0], 0xAA);
        // A number used up without a packet would look like a loss to the receiver.
        EXPECT_EQ(Link().sequenceNumber.load(), 1000);
        EXPECT_EQ(Link().timestamp.load(), 0x01020304u);
    }
}

TEST_F(RtpTest, SequenceNumberWrapsAfter65535) {
    // The build adds one before writing, so the three packets carry 65535, 0 and 1; 0 is not
    // skipped.
    Link().sequenceNumber = 65534;
    Build(Pattern(4));
    EXPECT_EQ(Be16(Packet() + 2), 65535);
    Build(Pattern(4));
    EXPECT_EQ(Be16(Packet() + 2), 0);
    Build(Pattern(4));
    EXPECT_EQ(Be16(Packet() + 2), 1);
}

// The timestamp counts the samples a packet carries, whatever PackTime says.
TEST_F(RtpTest, TimestampAdvancesByTheSamplesCarriedAndWraps) {
    // For G.729, 65 bytes hold 6 whole frames, so 6 * 80 = 480 samples. In the last row the start
    // is 256 short of the wrap, so 960 samples end at 960 - 256 = 704, which is 0x2C0.
    const struct {
        std::uint16_t codec;
        std::uint16_t packTime;
        std::uint32_t payloadBytes;
        std::uint32_t start;
        std::uint32_t expected;
    } cases[] = {
        {1, 20, 480, 1000, 1480},  // PackTime 20 still sends a whole 60 ms buffer
        {1, 0, 480, 1000, 1480},
        {2, 60, 480, 1000, 1480},
        {2, 100, 960, 1000, 1960},
        {3, 120, 480, 1000, 1960},  // ADPCM: two samples a byte
        {6, 60, 60, 1000, 1480},    // G.729: 80 samples a 10-byte frame
        {6, 60, 65, 1000, 1480},    // a partial frame carries nothing
        {4, 0, 0, 1000, 1000},      // no audio, no advance
        {1, 120, 960, 0xFFFFFF00u, 0x2C0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << " packTime " << c.packTime);
        Link().codecType = c.codec;
        Link().packTime = c.packTime;
        // Put back for each case, since the build before it moved the timestamp on.
        Link().timestamp = c.start;
        Build(Pattern(c.payloadBytes));
        EXPECT_EQ(Be32(Packet() + 4), c.expected);
    }
}

TEST_F(RtpTest, PayloadOverTheLimitIsCutToFitTheArea) {
    // A name gives the longer header, so the cut payload fills the area to its last byte and one
    // byte more would hit the guard.
    Link().userName.Set("alice");
    const auto payload = Pattern(2500);
    EXPECT_EQ(Build(payload), kSendAreaBytes);
    EXPECT_EQ(0, std::memcmp(Packet() + 28, payload.data(), kMaxPayloadBytes));
}

TEST_F(RtpTest, BuiltPacketParsesBackToItsPayload) {
    // Both header sizes are tried, so the parser has to work out the offset from the CSRC count.
    for (const char* name : {"", "bob"}) {
        Link().userName.Set(name);
        const auto payload = Pattern(480);
        const int n = Build(payload);
        RtpPayload out{};
        ASSERT_EQ(RtpVerdict::Accepted, ParseRtpPacket(Packet(), n, &out));
        EXPECT_EQ(out.length, 480);
        EXPECT_EQ(0, std::memcmp(Packet() + out.offset, payload.data(), 480));
    }
}

struct ParseCase {
    const char* what;
    std::vector<std::uint8_t> head;  // first bytes; the rest up to `length` is zero
    int length;
    RtpVerdict verdict;
    int offset;                           // when accepted
    int payload;                          // bytes, when accepted
    std::vector<std::uint8_t> tail = {};  // the last bytes (a pad count)
};

// The tail is written last, over the end of the datagram. For "padding of 4" that is bytes 172 to
// 175 of 176, with the count 4 in the final byte.
std::vector<std::uint8_t> Datagram(const ParseCase& c) {
    std::vector<std::uint8_t> d(static_cast<std::size_t>(c.length), 0);
    std::memcpy(d.data(), c.head.data(), std::min<std::size_t>(c.head.size(), d.size()));
    // A longer tail is left out whole, as its start would fall before the buffer.
    if (c.tail.size() <= d.size())
        std::memcpy(d.data() + d.size() - c.tail.size(), c.tail.data(), c.tail.size());
    return d;
}

// The payload starts at 12 + 4 * CC, plus 4 + 4 * words with an extension: CC 1 and one word give
// 12 + 4 + 4 + 4 = 24. Padding comes off the end, so "padding and extension" leaves 182 - 20 - 2 =
// 160 bytes.
TEST_F(RtpTest, ParseFindsThePayloadOrRejects) {
    constexpr auto Ok = RtpVerdict::Accepted;
    // A pad count must be at least 1 and stay clear of the header: with 4 bytes after it, 4 leaves
    // an empty payload and 5 is refused. An extension must end inside the datagram: 3 words need
    // 12 + 4 + 12 = 28 bytes, and that row has 24.
    constexpr auto Bad = RtpVerdict::BadHeader;
    // A bad header outranks a bad type, as the row with version 1 and type 99 shows. The tables'
    // second byte is a payload type, not a codec type: 3 is refused here, while codec type 3 is
    // sent as payload type 2.
    constexpr auto BadType = RtpVerdict::BadPayloadType;
    // Extension header: profile 0xBEDE, length in words at bytes 2-3 of it.
    const ParseCase cases[] = {
        {"PCMU", {0x80, 0}, 12 + 160, Ok, 12, 160},
        {"PCMA with marker", {0x80, 0x88}, 12 + 160, Ok, 12, 160},
        {"ADPCM", {0x80, 2}, 100, Ok, 12, 88},
        {"no codec", {0x80, 4}, 100, Ok, 12, 88},
        {"G.729", {0x80, 18}, 72, Ok, 12, 60},
        {"header only", {0x80, 0}, 12, Ok, 12, 0},
        {"peer's name in CC 4", {0x84, 8}, 28 + 480, Ok, 28, 480},
        {"CC 4 header only", {0x84, 8}, 28, Ok, 28, 0},
        {"CC 15", {0x8F, 0}, 72 + 1, Ok, 72, 1},
        {"extension of 2 words",
         {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2},
         12 + 12 + 160,
         Ok,
         24,
         160},
        {"empty extension",
         {0x90, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 0},
         16 + 160,
         Ok,
         16,
         160},
        {"extension after CC 1",
         {0x91, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0x10, 0, 0, 1},
         24 + 10,
         Ok,
         24,
         10},
        {"padding of 4", {0xA0, 0}, 12 + 164, Ok, 12, 160, {0, 0, 0, 4}},
        {"padding is the whole payload", {0xA0, 0}, 12 + 4, Ok, 12, 0, {0, 0, 0, 4}},
        {"padding and extension",
         {0xB0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1},
         20 + 162,
         Ok,
         20,
         160,
         {0, 2}},
        {"version 0", {0x00, 0}, 100, Bad, 0, 0},
        {"version 1", {0x40, 0}, 100, Bad, 0, 0},
        {"version 3", {0xC0, 0}, 100, Bad, 0, 0},
        {"pad count 0", {0xA0, 0}, 100, Bad, 0, 0, {0}},
        {"pad count past the header", {0xA0, 0}, 12 + 4, Bad, 0, 0, {0, 0, 0, 5}},
        {"pad count on a bare header", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 12, Bad, 0, 0},
        {"extension header cut", {0x90, 0}, 14, Bad, 0, 0},
        {"extension running past the end",
         {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 3},
         12 + 4 + 8,
         Bad,
         0,
         0},
        {"extension length 65535",
         {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0xFF, 0xFF},
         1932,
         Bad,
         0,
         0},
        {"bad header and bad type", {0x40, 99}, 100, Bad, 0, 0},
        {"one byte", {0x80}, 1, Bad, 0, 0},
        {"11 bytes", {0x80, 0}, 11, Bad, 0, 0},
        {"20 bytes with CC 4", {0x84, 0}, 20, Bad, 0, 0},
        {"27 bytes with CC 4", {0x84, 0}, 27, Bad, 0, 0},
        {"G.721 type 3", {0x80, 3}, 100, BadType, 0, 0},
        {"dynamic type 96", {0x80, 96}, 100, BadType, 0, 0},
        {"type 127 with marker", {0x80, 0xFF}, 100, BadType, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto d = Datagram(c);
        // Offset and length start at -1 so that an accepted parse which left them unset fails even
        // where 0 is right, as for the length of "header only".
        RtpPayload out{-1, -1, 0, 0, 0, 0};
        EXPECT_EQ(c.verdict, ParseRtpPacket(d.data(), c.length, &out));
        if (c.verdict == Ok) {
            EXPECT_EQ(out.offset, c.offset);
            EXPECT_EQ(out.length, c.payload);
            // The mask drops the marker bit: 0x88 gives type 8.
            EXPECT_EQ(out.payloadType, c.head[1] & 0x7F);
        }
    }
}

TEST_F(RtpTest, ParseReadsSequenceTimestampAndSsrc) {
    Link().userName.Set("carol");
    const int n = Build(Pattern(20));
    RtpPayload out{};
    ASSERT_EQ(RtpVerdict::Accepted, ParseRtpPacket(Packet(), n, &out));
    EXPECT_EQ(1001, out.sequenceNumber);
    EXPECT_EQ(0x01020304u + 20u, out.timestamp);
    // Holds only while the parser reads the SSRC in the same byte order the builder wrote it.
    EXPECT_EQ(kSsrc, out.ssrc);
    EXPECT_EQ(0, out.payloadType);
}

}  // namespace
}  // namespace qv
