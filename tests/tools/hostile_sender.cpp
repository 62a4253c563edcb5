// hostile_sender: the imperfect and hostile network of the link's integration tests.
//
//   hostile_sender flood TO_IP:PORT RATE SECONDS [SOCKETS]
//       Sends RATE datagrams a second for SECONDS to TO_IP:PORT from SOCKETS sockets of its
//       own (default 8, each on its own port: foreign senders). They take turns at what they
//       send: bytes that are no RTP header, RTP of a payload type the link does not carry,
//       and well-formed A-law packets that would be played if a stranger were heard. Prints
//       how many it sent.
//   hostile_sender relay LISTEN_PORT A_PORT B_PORT SECONDS STALL_EVERY_MS STALL_MS
//       Forwards on loopback between two endpoints that both have 127.0.0.1:LISTEN_PORT as
//       their peer: from A_PORT to B_PORT and back. Every STALL_EVERY_MS it holds what comes
//       from A for STALL_MS, then hands all of it over at once, as a network that stalls and
//       catches up. Prints the stalls' end times in ms from its start.
//   hostile_sender lags SENT.wav HEARD.wav WINDOW_MS
//       For each window of the heard recording that holds sound, the lag at which it matches
//       the sent signal best (searched from 0 to 2 s) and that match's correlation: one line
//       "t_ms lag_ms corr" a window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tool_io.h"

namespace {

using tool::Loopback;
using tool::NowNs;
using tool::SleepUntil;
using tool::UdpSocket;

int Flood(const char* to, long rate, double seconds, int sockets) {
    const char* colon = std::strrchr(to, ':');
    if (!colon) return 2;
    const std::string ip(to, colon);
    const sockaddr_in dest = Loopback(static_cast<std::uint16_t>(std::atoi(colon + 1)), ip.c_str());
    std::vector<int> senders;
    for (int i = 0; i < sockets; ++i) {
        const int s = UdpSocket(0);
        if (s < 0) {
            std::perror("socket");
            return 1;
        }
        senders.push_back(s);
    }
    // Three kinds of datagram, 172 bytes each: an A-law packet at full level, the same with
    // payload type 96, and bytes whose first one says RTP version 1.
    std::uint8_t packets[3][172] = {};
    for (auto& p : packets) std::memset(p + 12, 0xAA, sizeof p - 12);
    packets[0][0] = 0x80, packets[0][1] = 8;
    packets[1][0] = 0x80, packets[1][1] = 96;
    packets[2][0] = 0x40, packets[2][1] = 8;
    const std::uint64_t start = NowNs();
    const std::uint64_t end = start + static_cast<std::uint64_t>(seconds * 1e9);
    const long perMs = rate / 1000 > 0 ? rate / 1000 : 1;
    std::uint64_t sent = 0, refused = 0, next = start;
    std::uint16_t sequence = 0;
    while (next < end) {
        SleepUntil(next);
        for (long i = 0; i < perMs; ++i) {
            auto* p = packets[sent % 3];
            ++sequence;
            p[2] = static_cast<std::uint8_t>(sequence >> 8);
            p[3] = static_cast<std::uint8_t>(sequence);
            const int s = senders[sent % senders.size()];
            if (sendto(s, p, sizeof packets[0], 0, reinterpret_cast<const sockaddr*>(&dest),
                       sizeof dest) < 0)
                ++refused;  // the receiver's port answering unreachable, for one
            ++sent;
        }
        next += 1000000ull;
    }
    const double took = static_cast<double>(NowNs() - start) / 1e9;
    std::printf("flood: sent %llu datagrams in %.2f s (%.0f a second), %llu refused\n",
                static_cast<unsigned long long>(sent), took, static_cast<double>(sent) / took,
                static_cast<unsigned long long>(refused));
    for (int s : senders) close(s);
    return 0;
}

int Relay(std::uint16_t listenPort, std::uint16_t aPort, std::uint16_t bPort, double seconds,
          long stallEveryMs, long stallMs) {
    const int s = UdpSocket(listenPort);
    if (s < 0) {
        std::perror("relay socket");
        return 1;
    }
    const sockaddr_in toA = Loopback(aPort), toB = Loopback(bPort);
    std::vector<std::vector<std::uint8_t>> held;
    const std::uint64_t start = NowNs();
    const std::uint64_t end = start + static_cast<std::uint64_t>(seconds * 1e9);
    std::uint64_t forwarded = 0;
    bool stalled = false;
    std::vector<long> stallEnds;
    std::uint8_t buffer[2048];
    for (std::uint64_t now = NowNs(); now < end; now = NowNs()) {
        const long ms = static_cast<long>((now - start) / 1000000ull);
        const bool stall = ms >= stallEveryMs && ms % stallEveryMs < stallMs;
        if (stalled && !stall) {
            for (const auto& d : held)
                sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&toB),
                       sizeof toB);
            forwarded += held.size();
            held.clear();
            stallEnds.push_back(ms);
        }
        stalled = stall;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        if (from.sin_port == toA.sin_port) {
            if (stalled) {
                held.emplace_back(buffer, buffer + n);
                continue;
            }
            sendto(s, buffer, static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&toB), sizeof toB);
            ++forwarded;
        } else if (from.sin_port == toB.sin_port) {
            sendto(s, buffer, static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&toA), sizeof toA);
        }
    }
    std::printf("relay: forwarded %llu datagrams from A; stalls ended at",
                static_cast<unsigned long long>(forwarded));
    for (long e : stallEnds) std::printf(" %ld", e);
    std::printf(" ms\n");
    close(s);
    return 0;
}

// 16-bit mono PCM samples of a WAV file (its "data" chunk), empty when it cannot be read.
std::vector<float> ReadWav(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                out[i] = v;
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

int Lags(const char* sentPath, const char* heardPath, long windowMs) {
    const std::vector<float> sent = ReadWav(sentPath), heard = ReadWav(heardPath);
    if (sent.empty() || heard.empty()) {
        std::fprintf(stderr, "cannot read the WAV files\n");
        return 2;
    }
    const std::size_t window = static_cast<std::size_t>(windowMs) * 8;
    const std::size_t maxLag = 2 * 8000;
    const std::size_t step = 8;  // 1 ms
    for (std::size_t t = 0; t + window <= heard.size(); t += window) {
        double energy = 0;
        for (std::size_t i = 0; i < window; ++i) energy += heard[t + i] * heard[t + i];
        if (energy / static_cast<double>(window) < 100.0 * 100.0) continue;  // no sound here
        double best = -2;
        std::size_t bestLag = 0;
        // A coarse search in 1 ms steps, then every sample around the best step.
        for (int pass = 0; pass < 2; ++pass) {
            const std::size_t from = pass == 0 ? 0 : (bestLag > step ? bestLag - step : 0);
            const std::size_t to = pass == 0 ? maxLag : std::min(maxLag, bestLag + step);
            for (std::size_t lag = from; lag <= to && lag <= t; lag += pass == 0 ? step : 1) {
                if (t - lag + window > sent.size()) continue;
                double xy = 0, xx = 0;
                for (std::size_t i = 0; i < window; ++i) {
                    const double x = sent[t - lag + i];
                    xy += x * heard[t + i];
                    xx += x * x;
                }
                const double c = xx > 0 ? xy / std::sqrt(xx * energy) : 0;
                if (c > best) {
                    best = c;
                    bestLag = lag;
                }
            }
        }
        std::printf("%zu %.1f %.3f\n", t / 8, static_cast<double>(bestLag) / 8.0, best);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood" && (argc == 5 || argc == 6))
        return Flood(argv[2], std::atol(argv[3]), std::atof(argv[4]),
                     argc == 6 ? std::atoi(argv[5]) : 8);
    if (mode == "relay" && argc == 8)
        return Relay(static_cast<std::uint16_t>(std::atoi(argv[2])),
                     static_cast<std::uint16_t>(std::atoi(argv[3])),
                     static_cast<std::uint16_t>(std::atoi(argv[4])), std::atof(argv[5]),
                     std::atol(argv[6]), std::atol(argv[7]));
    if (mode == "lags" && argc == 5) return Lags(argv[2], argv[3], std::atol(argv[4]));
    std::fprintf(
        stderr,
        "usage: hostile_sender flood TO_IP:PORT RATE SECONDS [SOCKETS]\n"
        "       hostile_sender relay LISTEN_PORT A_PORT B_PORT SECONDS STALL_EVERY_MS STALL_MS\n"
        "       hostile_sender lags SENT.wav HEARD.wav WINDOW_MS\n");
    return 2;
}
