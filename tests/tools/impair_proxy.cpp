// impair_proxy: a seeded, repeatable impaired network between one RTP sender and its
// receivers, for the playout bench (bench/call_impaired.sh) and the integration tests. It reads
// RTP on one port and forwards each datagram, impaired, to every receiver: all of them get the
// same stream at the same moments, sent from the listening port, so an endpoint whose peer is
// that port accepts it.
//
//   impair_proxy --listen [IP:]PORT --to [IP:]PORT [--to ...] [--from [IP:]PORT]
//                [--impair SPEC] [--seed N] [--seconds S] [--log FILE.csv] [--epoch-file FILE]
//
// The sender is the one named by --from, else the first heard. What others send (receivers
// talking back to their peer) is not forwarded, nor is RTCP.
//
// SPEC is "clean" or a comma-separated list of:
//   delay=MS,jitter=SD   one-way delay, normal around MS with deviation SD, drawn for each
//                        packet on its own so that a later one may overtake (netem's delay with
//                        jitter); clipped at 0
//   delay=LO-HI          one-way delay uniform in [LO, HI] ms
//   stall=EVERY:LO-HI    every EVERY ms (+-20 %) the path stalls for LO..HI ms: what falls due
//                        meanwhile is held and then goes in one burst
//   loss=P               each packet lost with probability P
//   ge=P:R[:H]           Gilbert-Elliott loss: good to bad with P, back with R, a packet lost
//                        with H in the bad state (default 1), never in the good one
//   reorder=P            a packet held back and sent right after the next one
//   dup=P                a packet sent twice
// Each kind draws from its own random stream of the seed, packet by packet in arrival order, so
// the same input meets the same fates and adding a kind leaves the others' fates as they were.
// A sender whose clock runs fast or slow is rtp_send's (--clock), not a re-pacing here: a fast
// clock's packets would have to be sent before they arrived.
//
// Times are on the monotonic clock from the proxy's start, its epoch (--epoch-file writes it in
// ns, for timeline_rec). --log writes a CSV row a packet: arrival_ms,seq,ts,bytes,fate,send_ms
// (fate sent, lost, reordered or duplicated; send_ms of its first copy, empty if never sent).
// The summary line at the end gives, for every source of G.711 RTP, the moment its first sample
// was spoken (origin), estimated from the packet that arrived earliest for its timestamp: an
// endpoint's microphone and speaker start their timelines together, so this places a Quorvel
// receiver's WAV recording on the proxy's clock.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <queue>
#include <random>

#include "tool_io.h"

namespace {

using tool::NowNs;

constexpr double kRate = 8000;
constexpr std::uint64_t kMs = 1000000;

struct Impairment {
    double delayMs = 0, jitterMs = 0, delayLo = -1, delayHi = -1;
    double stallEvery = 0, stallLo = 0, stallHi = 0;
    double loss = 0, geP = 0, geR = 0, geH = 1;
    double reorder = 0, dup = 0;
};

bool ParseRange(const std::string& v, double* lo, double* hi) {
    return std::sscanf(v.c_str(), "%lf-%lf", lo, hi) == 2 && *lo >= 0 && *hi >= *lo;
}

bool ParseImpairment(const std::string& spec, Impairment* m) {
    if (spec == "clean") return true;
    std::size_t at = 0;
    while (at <= spec.size()) {
        const std::size_t comma = std::min(spec.find(',', at), spec.size());
        const std::string item = spec.substr(at, comma - at);
        at = comma + 1;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        const std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        const double x = std::atof(v.c_str());
        bool ok = x >= 0;
        if (k == "delay" && v.find('-') != std::string::npos)
            ok = ParseRange(v, &m->delayLo, &m->delayHi);
        else if (k == "delay")
            m->delayMs = x;
        else if (k == "jitter")
            m->jitterMs = x;
        else if (k == "stall")
            ok = std::sscanf(v.c_str(), "%lf:%lf-%lf", &m->stallEvery, &m->stallLo, &m->stallHi) ==
                     3 &&
                 m->stallEvery > 0 && m->stallHi >= m->stallLo;
        else if (k == "loss")
            m->loss = x, ok = x <= 1;
        else if (k == "ge")
            ok =
                std::sscanf(v.c_str(), "%lf:%lf:%lf", &m->geP, &m->geR, &m->geH) >= 2 && m->geR > 0;
        else if (k == "reorder")
            m->reorder = x, ok = x <= 1;
        else if (k == "dup")
            m->dup = x, ok = x <= 1;
        else
            ok = false;
        if (!ok) return false;
    }
    return true;
}

// What happened to one datagram, for the log and the summary.
struct Record {
    std::uint64_t arrival = 0, sent = 0;
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    std::size_t bytes = 0;
    const char* fate = "sent";
};

struct Pending {
    std::uint64_t due = 0, serial = 0;
    std::size_t record = 0;
    std::vector<unsigned char> data;
    bool operator>(const Pending& o) const {
        return due != o.due ? due > o.due : serial > o.serial;
    }
};

std::uint32_t Timestamp(const unsigned char* d) {
    return static_cast<std::uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
}

// When a G.711 source spoke its first sample: the earliest of its packets' arrivals less the
// audio up to each one's end (a packet leaves once its last sample is said).
class COrigin {
public:
    void Add(const unsigned char* d, std::size_t n, std::uint64_t now) {
        const int pt = d[1] & 0x7F;
        if (pt != 0 && pt != 8) return;
        std::size_t at = 12 + 4 * static_cast<std::size_t>(d[0] & 0x0F);
        if ((d[0] & 0x10) && at + 4 <= n)
            at += 4 + 4 * static_cast<std::size_t>(d[at + 2] << 8 | d[at + 3]);
        std::size_t end = n;
        if ((d[0] & 0x20) && n > 12) end -= std::min<std::size_t>(d[n - 1], n);
        if (at >= end) return;
        const std::uint32_t ts = Timestamp(d);
        if (!m_seen) m_last = ts;
        m_seen = true;
        m_ext += static_cast<std::int32_t>(ts - m_last);
        m_last = ts;
        const std::int64_t samples = m_ext + static_cast<std::int64_t>(end - at);
        if (samples < 0) return;
        const auto spoken = static_cast<std::uint64_t>(static_cast<double>(samples) * 1e9 / kRate);
        if (now > spoken) m_origin = std::min(m_origin, now - spoken);
    }
    bool Known() const { return m_origin != UINT64_MAX; }
    std::uint64_t At() const { return m_origin; }

private:
    bool m_seen = false;
    std::uint32_t m_last = 0;
    std::int64_t m_ext = 0;
    std::uint64_t m_origin = UINT64_MAX;
};

class CProxy {
public:
    CProxy(const Impairment& m, std::uint64_t seed) : m_imp(m) {
        // One stream a kind: 0 delay, 1 stalls, 2 loss, 3 reorder, 4 duplicates.
        for (std::uint64_t k = 0; k < 5; ++k) {
            std::seed_seq s{seed, k};
            m_rng[k].seed(s);
        }
    }

    void Arrive(const unsigned char* d, std::size_t n, std::uint64_t now) {
        Record r;
        r.arrival = now;
        r.bytes = n;
        r.seq = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
        r.ts = Timestamp(d);
        if (m_records.empty()) m_nextStall = now + StallGap();
        const std::size_t index = m_records.size();
        m_records.push_back(r);
        if (Lost()) {
            m_records[index].fate = "lost";
            return;
        }
        const std::uint64_t due = now + static_cast<std::uint64_t>(Delay() * kMs);
        Pending p{due, 0, index, std::vector<unsigned char>(d, d + n)};
        if (m_held) {
            Schedule(std::move(p));
            m_held->due = std::max(m_held->due, due);
            Schedule(std::move(*m_held));
            m_held.reset();
        } else if (Draw(3) < m_imp.reorder) {
            m_records[index].fate = "reordered";
            m_held = std::move(p);
        } else {
            Schedule(std::move(p));
        }
    }

    // Sends what is due by `now` to every receiver; returns when the next packet is due.
    std::uint64_t SendDue(int fd, const std::vector<sockaddr_in>& to, std::uint64_t now) {
        // A packet held back for one that never comes (the sender paused) goes on its own.
        if (m_held && now > m_held->due + 200 * kMs) {
            Schedule(std::move(*m_held));
            m_held.reset();
        }
        while (!m_queue.empty() && m_queue.top().due <= now) {
            const Pending& p = m_queue.top();
            for (const sockaddr_in& a : to)
                sendto(fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                       sizeof a);
            if (!m_records[p.record].sent) m_records[p.record].sent = now;
            m_queue.pop();
        }
        std::uint64_t next = m_queue.empty() ? UINT64_MAX : m_queue.top().due;
        if (m_held) next = std::min(next, m_held->due + 200 * kMs + 1);
        return next;
    }

    bool WriteLog(const char* path, std::uint64_t epoch) const {
        std::FILE* f = std::fopen(path, "w");
        if (!f) return false;
        std::fprintf(f, "arrival_ms,seq,ts,bytes,fate,send_ms\n");
        for (const Record& r : m_records) {
            std::fprintf(f, "%.3f,%u,%u,%zu,%s,", Ms(r.arrival, epoch), r.seq, r.ts, r.bytes,
                         r.fate);
            if (r.sent) std::fprintf(f, "%.3f", Ms(r.sent, epoch));
            std::fprintf(f, "\n");
        }
        return std::fclose(f) == 0;
    }

    void Summary() const {
        std::size_t lost = 0, reordered = 0;
        for (const Record& r : m_records) {
            lost += std::strcmp(r.fate, "lost") == 0;
            reordered += std::strcmp(r.fate, "reordered") == 0;
        }
        std::printf("received %zu, lost %zu, reordered %zu, duplicated %zu, stalls %zu (%.0f ms)",
                    m_records.size(), lost, reordered, m_duplicated, m_stallCount, m_stallMs);
    }

    static double Ms(std::uint64_t t, std::uint64_t epoch) {
        return static_cast<double>(static_cast<std::int64_t>(t - epoch)) / 1e6;
    }

private:
    double Draw(int kind) { return std::uniform_real_distribution<double>(0, 1)(m_rng[kind]); }

    double Delay() {
        if (m_imp.delayLo >= 0)
            return std::uniform_real_distribution<double>(m_imp.delayLo, m_imp.delayHi)(m_rng[0]);
        if (m_imp.jitterMs <= 0) return m_imp.delayMs;
        const double d = std::normal_distribution<double>(m_imp.delayMs, m_imp.jitterMs)(m_rng[0]);
        return std::max(d, 0.0);
    }

    bool Lost() {
        if (m_imp.geP > 0) {
            m_bad = m_bad ? Draw(2) >= m_imp.geR : Draw(2) < m_imp.geP;
            return m_bad && Draw(2) < m_imp.geH;
        }
        return m_imp.loss > 0 && Draw(2) < m_imp.loss;
    }

    std::uint64_t StallGap() {
        const double spread = std::uniform_real_distribution<double>(0.8, 1.2)(m_rng[1]);
        return static_cast<std::uint64_t>(m_imp.stallEvery * spread * kMs);
    }

    // What falls due in a stall leaves at its end. Stalls are laid out from the first arrival
    // on, so where they fall does not depend on the packets.
    std::uint64_t AfterStalls(std::uint64_t due) {
        if (m_imp.stallEvery <= 0) return due;
        while (m_nextStall <= due) {
            const double ms =
                std::uniform_real_distribution<double>(m_imp.stallLo, m_imp.stallHi)(m_rng[1]);
            m_stalls.push_back({m_nextStall, m_nextStall + static_cast<std::uint64_t>(ms * kMs)});
            ++m_stallCount;
            m_stallMs += ms;
            m_nextStall = m_stalls.back().second + StallGap();
        }
        for (const auto& [from, until] : m_stalls)
            if (due >= from && due < until) return until;
        return due;
    }

    void Schedule(Pending p) {
        p.due = AfterStalls(p.due);
        p.serial = m_serial++;
        if (Draw(4) < m_imp.dup) {
            ++m_duplicated;
            m_records[p.record].fate = "duplicated";
            Pending copy = p;
            copy.serial = m_serial++;
            m_queue.push(std::move(copy));
        }
        m_queue.push(std::move(p));
    }

    Impairment m_imp;
    std::mt19937_64 m_rng[5];
    std::vector<Record> m_records;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> m_queue;
    std::optional<Pending> m_held;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_stalls;
    std::uint64_t m_nextStall = 0, m_serial = 0;
    bool m_bad = false;
    std::size_t m_duplicated = 0, m_stallCount = 0;
    double m_stallMs = 0;
};

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: impair_proxy --listen [IP:]PORT --to [IP:]PORT [--to ...] "
                 "[--from [IP:]PORT] [--impair SPEC] [--seed N] [--seconds S] [--log FILE.csv] "
                 "[--epoch-file FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in listen{};
    bool haveListen = false;
    std::vector<sockaddr_in> to;
    std::optional<sockaddr_in> sender;
    Impairment imp;
    std::uint64_t seed = 1;
    double seconds = 0;
    const char *logPath = nullptr, *epochPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string v = argv[++i];
        sockaddr_in addr{};
        if (a == "--listen" && tool::ParseAddress(v, &listen))
            haveListen = true;
        else if (a == "--to" && tool::ParseAddress(v, &addr))
            to.push_back(addr);
        else if (a == "--from" && tool::ParseAddress(v, &addr))
            sender = addr;
        else if (a == "--impair" && ParseImpairment(v, &imp))
            continue;
        else if (a == "--seed")
            seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--seconds")
            seconds = std::atof(v.c_str());
        else if (a == "--log")
            logPath = argv[i];
        else if (a == "--epoch-file")
            epochPath = argv[i];
        else {
            std::fprintf(stderr, "impair_proxy: bad option %s %s\n", a.c_str(), v.c_str());
            return Usage();
        }
    }
    if (!haveListen || to.empty()) return Usage();
    const int fd = tool::UdpSocket(listen);
    if (fd < 0) {
        std::perror("impair_proxy: bind");
        return 1;
    }
    const std::uint64_t epoch = NowNs();
    if (epochPath && !tool::WriteTime(epochPath, epoch)) {
        std::perror("impair_proxy: epoch file");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    CProxy proxy(imp, seed);
    const std::uint64_t end =
        seconds > 0 ? epoch + static_cast<std::uint64_t>(seconds * 1e9) : UINT64_MAX;
    std::size_t foreign = 0, notRtp = 0;
    std::map<std::pair<std::uint32_t, std::uint16_t>, COrigin> origins;
    unsigned char buf[2048];
    while (!g_stop) {
        std::uint64_t now = NowNs();
        const std::uint64_t next = std::min(proxy.SendDue(fd, to, now), end);
        if (now >= end) break;
        const std::uint64_t wait = next > now ? next - now : 0;
        timespec t{static_cast<time_t>(wait / 1000000000ull),
                   static_cast<long>(wait % 1000000000ull)};
        pollfd p{fd, POLLIN, 0};
        if (ppoll(&p, 1, &t, nullptr) <= 0) continue;
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            now = NowNs();
            const bool rtp = n >= 12 && (buf[0] >> 6) == 2 && !(buf[1] >= 200 && buf[1] <= 204);
            if (!rtp) {
                ++notRtp;
                continue;
            }
            origins[{from.sin_addr.s_addr, from.sin_port}].Add(buf, static_cast<std::size_t>(n),
                                                               now);
            if (!sender) sender = from;
            if (from.sin_addr.s_addr != sender->sin_addr.s_addr ||
                from.sin_port != sender->sin_port) {
                ++foreign;
                continue;
            }
            proxy.Arrive(buf, static_cast<std::size_t>(n), now);
        }
    }
    const bool ok = !logPath || proxy.WriteLog(logPath, epoch);
    if (!ok) std::fprintf(stderr, "impair_proxy: cannot write %s\n", logPath);
    proxy.Summary();
    std::printf("; not forwarded: other senders %zu, not RTP %zu; origin_ms", foreign, notRtp);
    for (const auto& [source, origin] : origins) {
        if (!origin.Known()) continue;
        char ip[INET_ADDRSTRLEN] = "";
        const in_addr a{source.first};
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        std::printf(" %s:%u=%.3f", ip, ntohs(source.second), CProxy::Ms(origin.At(), epoch));
    }
    std::printf("\n");
    return ok ? 0 : 1;
}
