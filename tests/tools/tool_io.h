// Small pieces that the network and timeline tools beside the tests share: the monotonic
// clock in nanoseconds, loopback UDP sockets, and writing a moment or a 16-bit mono WAV file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tool {

inline std::uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(t.tv_nsec);
}

inline void SleepUntil(std::uint64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

inline sockaddr_in Loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// "PORT" (on 127.0.0.1) or "IP:PORT"; false when it is neither.
inline bool ParseAddress(const std::string& text, sockaddr_in* out) {
    const std::size_t colon = text.rfind(':');
    const std::string ip = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || p <= 0 || p > 65535) return false;
    *out = Loopback(static_cast<std::uint16_t>(p));
    return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

inline int UdpSocket(const sockaddr_in& at) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(s);
        return -1;
    }
    return s;
}
inline int UdpSocket(std::uint16_t port) {
    return UdpSocket(Loopback(port));
}

// A moment on the monotonic clock (ns) into a file for the scripts: whole or not at all, as they
// read it as soon as it is there.
inline bool WriteTime(const char* path, std::uint64_t ns) {
    const std::string part = std::string(path) + ".part";
    std::FILE* f = std::fopen(part.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fprintf(f, "%llu\n", static_cast<unsigned long long>(ns)) > 0;
    return std::fclose(f) == 0 && ok && std::rename(part.c_str(), path) == 0;
}

inline bool WriteWav(const char* path, const std::vector<std::int16_t>& samples,
                     std::uint32_t rate) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
    unsigned char h[44];
    const auto put = [&h](int at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    std::memcpy(h, "RIFF", 4);
    put(4, 36 + bytes, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);  // PCM
    put(22, 1, 2);  // mono
    put(24, rate, 4);
    put(28, rate * 2, 4);
    put(32, 2, 2);
    put(34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    put(40, bytes, 4);
    // The samples are little-endian on every machine this builds for (x86, ARM).
    const bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h &&
                    std::fwrite(samples.data(), 2, samples.size(), f) == samples.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace tool
