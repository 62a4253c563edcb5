// rtp_send: the far end of the playout bench. It says a WAV file (8 kHz 16-bit mono) as A-law
// RTP, in packets of a given length, on a clock of its own that may run fast or slow.
//
//   rtp_send --to [IP:]PORT --from [IP:]PORT --packtime MS [--clock F] [--seed N]
//            [--origin-file FILE] IN.wav
//
// Packet k leaves once its last sample has been said, at t0 + (k + 1) * MS / F ms: a clock
// running F times real time says F * 8000 samples a second, and its timestamps count them.
// Sample i of IN is said at t0 + i / (8000 F) s; --origin-file gets t0 (monotonic ns) before
// the first packet. Sequence number, timestamp and SSRC start from the seed (default 1). Prints
// what it sent and the latest any packet left.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "codecs/g711.h"
#include "tool_io.h"

namespace {

bool LoadSamples(const char* path, std::vector<std::int16_t>* out) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)),
                                       std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return false;
    const auto le32 = [&b](std::size_t at) {
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
               static_cast<std::uint32_t>(b[at + 3]) << 24;
    };
    bool format = false;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = le32(at + 4);
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && at + 24 <= b.size())
            format = (b[at + 8] | b[at + 9] << 8) == 1 && (b[at + 10] | b[at + 11] << 8) == 1 &&
                     le32(at + 12) == 8000 && (b[at + 22] | b[at + 23] << 8) == 16;
        if (std::memcmp(&b[at], "data", 4) == 0 && format) {
            const std::size_t n = std::min<std::size_t>(size, b.size() - at - 8) / 2;
            for (std::size_t i = 0; i < n; ++i)
                out->push_back(
                    static_cast<std::int16_t>(b[at + 8 + 2 * i] | b[at + 9 + 2 * i] << 8));
            return true;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: rtp_send --to [IP:]PORT --from [IP:]PORT --packtime MS [--clock F] "
                 "[--seed N] [--origin-file FILE] IN.wav\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in to{}, from{};
    bool haveTo = false, haveFrom = false;
    double clock = 1;
    long packMs = 0;
    std::uint64_t seed = 1;
    const char* originPath = nullptr;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--to")
            haveTo = tool::ParseAddress(v, &to);
        else if (a == "--from")
            haveFrom = tool::ParseAddress(v, &from);
        else if (a == "--packtime")
            packMs = std::atol(v.c_str());
        else if (a == "--clock")
            clock = std::atof(v.c_str());
        else if (a == "--seed")
            seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--origin-file")
            originPath = argv[i + 1];
        else
            return Usage();
    }
    if (!haveTo || !haveFrom || packMs < 10 || packMs > 120 || clock < 0.5 || clock > 2 ||
        argc - i != 1)
        return Usage();
    std::vector<std::int16_t> samples;
    if (!LoadSamples(argv[i], &samples)) {
        std::fprintf(stderr, "rtp_send: %s is no 8 kHz 16-bit mono WAV file\n", argv[i]);
        return 2;
    }
    const int fd = tool::UdpSocket(from);
    if (fd < 0) {
        std::perror("rtp_send: bind");
        return 1;
    }
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    std::uint16_t seq = static_cast<std::uint16_t>(rng());
    std::uint32_t ts = static_cast<std::uint32_t>(rng());
    const std::uint32_t ssrc = static_cast<std::uint32_t>(rng());
    const std::size_t per = static_cast<std::size_t>(packMs) * 8;

    const std::uint64_t t0 = tool::NowNs();
    if (originPath && !tool::WriteTime(originPath, t0)) {
        std::perror("rtp_send: origin file");
        return 1;
    }
    std::size_t sent = 0;
    std::uint64_t latest = 0;
    unsigned char packet[12 + 960];
    for (std::size_t at = 0; at + per <= samples.size(); at += per) {
        const std::uint64_t due =
            t0 + static_cast<std::uint64_t>(static_cast<double>(at + per) * 1e9 / (8000 * clock));
        tool::SleepUntil(due);
        latest = std::max(latest, tool::NowNs() - due);
        packet[0] = 0x80;
        packet[1] = 8;  // PCMA
        packet[2] = static_cast<unsigned char>(seq >> 8);
        packet[3] = static_cast<unsigned char>(seq);
        for (int k = 0; k < 4; ++k) {
            packet[4 + k] = static_cast<unsigned char>(ts >> (24 - 8 * k));
            packet[8 + k] = static_cast<unsigned char>(ssrc >> (24 - 8 * k));
        }
        for (std::size_t k = 0; k < per; ++k)
            packet[12 + k] = qv::ALawEncodeSample(samples[at + k]);
        if (sendto(fd, packet, 12 + per, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
            ++sent;
        ++seq;
        ts += static_cast<std::uint32_t>(per);
    }
    std::printf("sent %zu packets of %ld ms, clock %.4f, latest %.1f ms behind\n", sent, packMs,
                clock, static_cast<double>(latest) / 1e6);
    return 0;
}
