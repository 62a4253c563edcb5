// WAV-file devices. Capture plays a file into the call as if spoken into a microphone;
// playback records what the call plays. Both run in real time on the monotonic clock.
//
// Capture takes 8 kHz 16-bit mono PCM only and says what to do with anything else; at the
// end of the file it goes on with silence (and says so once), so the call does not stop.
// Playback writes the stream's timeline as it was heard: the file starts when the device
// opens (the link's start), the time until the first buffer, every gap between buffers and
// the time after the last one until the close are silence, so a position in the file is the
// time since the start (within 20 ms) and recordings of the two ends of a call line up. A
// buffer is done once written (up to 120 ms ahead of the clock, as a sound card's buffer).
// Playback gathers half a second before it writes (a write to the file costs about as
// much as the rest of a buffer's work: each one dirties the inode), and brings the header up
// to date with each write and on close, so a killed process leaves a readable file that holds
// all but the last half second. Capture reads half a second ahead for the same reason.
// Both apply the software volumes (platform/soft_volume.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/wave_backend.h"
#include "platform/paths.h"
#include "platform/soft_volume.h"

namespace qv::wavedev {
namespace {

static_assert(std::endian::native == std::endian::little,
              "WAV files hold little-endian samples; this build writes them as they are");

std::uint32_t Le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void Put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

bool ReadAll(int fd, void* buf, std::size_t n, off_t at) {
    auto* p = static_cast<char*>(buf);
    while (n) {
        const ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        at += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n) {
        const ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

struct WavData {
    WAVEFORMATEX format{};
    off_t offset = 0;         // first sample byte
    std::uint64_t bytes = 0;  // sample bytes
};

// Finds the format and the samples of a RIFF WAVE file. WAVE_FORMAT_EXTENSIBLE with a PCM
// sub-format counts as PCM.
bool ParseWav(int fd, WavData* out, std::string* why) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        return false;
    }
    unsigned char riff[12];
    if (!ReadAll(fd, riff, 12, 0) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        *why = "not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false;
    off_t at = 12;
    while (at + 8 <= st.st_size) {
        unsigned char chunk[8];
        if (!ReadAll(fd, chunk, 8, at)) break;
        const std::uint32_t size = Le32(chunk + 4);
        const off_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char f[40] = {};
            if (size < 16 || !ReadAll(fd, f, std::min<std::uint32_t>(size, 40), body)) {
                *why = "its format chunk is damaged";
                return false;
            }
            WAVEFORMATEX& w = out->format;
            w.wFormatTag = Le16(f);
            w.nChannels = Le16(f + 2);
            w.nSamplesPerSec = Le32(f + 4);
            w.nAvgBytesPerSec = Le32(f + 8);
            w.nBlockAlign = Le16(f + 12);
            w.wBitsPerSample = Le16(f + 14);
            if (w.wFormatTag == 0xFFFE && size >= 40 && Le16(f + 24) == WAVE_FORMAT_PCM)
                w.wFormatTag = WAVE_FORMAT_PCM;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                *why = "its samples come before their format";
                return false;
            }
            out->offset = body;
            // Streamed files leave the size open (0 or all ones): take what is there.
            const std::uint64_t there = static_cast<std::uint64_t>(st.st_size - body);
            out->bytes =
                (size == 0 || size == 0xFFFFFFFFu) ? there : std::min<std::uint64_t>(size, there);
            return true;
        }
        at = body + size + (size & 1);
    }
    *why = haveFormat ? "it has no data chunk" : "it has no format chunk";
    return false;
}

std::string Refusal(const std::string& path, const std::string& what) {
    return "cannot capture from '" + path + "': " + what;
}

// Opens and checks a capture file; -1 with `why` filled when it will not do.
int OpenCaptureFile(const std::string& path, WavData* data, std::string* why) {
    // Non-blocking, so a named pipe is refused below instead of waiting for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = Refusal(path, std::strerror(errno));
        return -1;
    }
    std::string what;
    if (!ParseWav(fd, data, &what)) {
        *why = Refusal(path, what);
        close(fd);
        return -1;
    }
    if (!IsMono8k16(data->format)) {
        *why = Refusal(path, "it is " + FormatText(data->format) +
                                 "; the microphone needs 8000 Hz, 1 channel, 16-bit PCM "
                                 "(convert it: sox IN.wav -r 8000 -c 1 -b 16 -e signed OUT.wav)");
        close(fd);
        return -1;
    }
    return fd;
}

class CWavCapture : public CPacedIo {
public:
    explicit CWavCapture(std::string path) : m_path(std::move(path)) {}
    ~CWavCapture() override { Close(); }

    MMRESULT Open(const WAVEFORMATEX& format) override {
        std::string why;
        m_fd = OpenCaptureFile(m_path, &m_data, &why);
        if (m_fd < 0) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return WAVERR_BADFORMAT;
        }
        if (!IsMono8k16(format)) {
            std::fprintf(stderr, "%s\n",
                         Refusal(m_path, "the device was asked for " + FormatText(format) +
                                             "; the file is 8000 Hz, 1 channel, 16-bit PCM")
                             .c_str());
            Close();
            return WAVERR_BADFORMAT;
        }
        m_position = 0;
        m_endSaid = false;
        m_ahead.assign(kReadAheadBytes, 0);
        m_aheadAt = m_aheadEnd = 0;
        return MMSYSERR_NOERROR;
    }

    MMRESULT Probe(const WAVEFORMATEX&) override {
        const std::string why = CheckWavCaptureFile(m_path);
        if (why.empty()) return MMSYSERR_NOERROR;
        std::fprintf(stderr, "%s\n", why.c_str());
        return WAVERR_BADFORMAT;
    }

    void Begin() override { m_clock.Restart(); }

    DWORD Transfer(char* data, DWORD bytes) override {
        bytes &= ~1u;  // whole samples
        if (!SleepUntil(m_clock.Next(bytes, 16000))) return 0;
        DWORD got = 0;
        while (got < bytes && m_position < m_data.bytes) {
            if (m_aheadAt == m_aheadEnd && !ReadAhead()) break;
            const auto n =
                static_cast<DWORD>(std::min<std::size_t>(bytes - got, m_aheadEnd - m_aheadAt));
            std::memcpy(data + got, m_ahead.data() + m_aheadAt, n);
            m_aheadAt += n;
            m_position += n;
            got += n;
        }
        if (got < bytes) {
            std::memset(data + got, 0, bytes - got);
            if (!m_endSaid) {
                m_endSaid = true;
                std::fprintf(stderr,
                             "'%s' has ended after %.2f s; the microphone goes on with silence\n",
                             m_path.c_str(), static_cast<double>(m_position) / 16000.0);
            }
        }
        ApplySoftwareVolume(reinterpret_cast<std::int16_t*>(data), bytes / 2,
                            SoftVolumes().capture.load(std::memory_order_relaxed));
        return bytes;
    }

    void Halt() override { m_clock.Restart(); }

    void Close() override {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    static constexpr std::size_t kReadAheadBytes = 8000;  // 0.5 s

    // The next piece of the samples into m_ahead; false at the end or on a read error.
    bool ReadAhead() {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(m_ahead.size(), m_data.bytes - m_position));
        const ssize_t r =
            pread(m_fd, m_ahead.data(), want, m_data.offset + static_cast<off_t>(m_position));
        m_aheadAt = 0;
        m_aheadEnd = r > 0 ? static_cast<std::size_t>(r) & ~std::size_t{1} : 0;
        return m_aheadEnd > 0;
    }

    std::string m_path;
    int m_fd = -1;
    WavData m_data;
    std::vector<char> m_ahead;  // read from the file, not yet delivered
    std::size_t m_aheadAt = 0, m_aheadEnd = 0;
    std::uint64_t m_position = 0;
    bool m_endSaid = false;
    CCaptureClock m_clock;
};

class CWavPlayback : public CPacedIo {
public:
    CWavPlayback(std::string path, std::shared_ptr<std::atomic<bool>> busy)
        : m_path(std::move(path)), m_busy(std::move(busy)) {}
    ~CWavPlayback() override { Close(); }

    // The file the speaker writes is not touched by a mere probe.
    MMRESULT Probe(const WAVEFORMATEX&) override {
        const std::string why = CheckWavPlaybackPath(m_path);
        if (why.empty()) return MMSYSERR_NOERROR;
        std::fprintf(stderr, "%s\n", why.c_str());
        return MMSYSERR_NODRIVER;
    }

    MMRESULT Open(const WAVEFORMATEX& format) override {
        if (format.wBitsPerSample != 16) {
            std::fprintf(stderr, "cannot play into '%s': %s; it takes 16-bit PCM\n", m_path.c_str(),
                         FormatText(format).c_str());
            return WAVERR_BADFORMAT;
        }
        if (m_busy->exchange(true)) {
            std::fprintf(stderr, "cannot play into '%s': another device is writing it\n",
                         m_path.c_str());
            return MMSYSERR_ALLOCATED;
        }
        // Non-blocking: a named pipe would otherwise hold the open until a reader came.
        m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
        struct stat st {};
        const char* why = m_fd < 0                                       ? std::strerror(errno)
                          : fstat(m_fd, &st) != 0                        ? std::strerror(errno)
                          : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? "not a regular file"
                                                                         : nullptr;
        if (why) {
            std::fprintf(stderr, "cannot play into '%s': %s\n", m_path.c_str(), why);
            if (m_fd >= 0) close(m_fd);
            m_fd = -1;
            m_busy->store(false);
            return MMSYSERR_NODRIVER;
        }
        // Back to blocking writes (a character device such as /dev/null takes them as well).
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        m_format = format;
        m_frames = 0;
        m_fileBytes = 0;
        m_failed = false;
        m_pending.clear();
        m_pending.reserve(std::max<std::size_t>(format.nAvgBytesPerSec / 2, sizeof m_scratch));
        WriteHeader();
        if (!WriteAll(m_fd, m_header, sizeof m_header)) Failed();
        m_origin = Clock::now();
        m_position.Restart();
        return MMSYSERR_NOERROR;
    }

    // Taken at once unless the file would be more than kAhead in front of the clock.
    bool TakesNow(DWORD bytes) const override {
        const auto now = Clock::now();
        const std::uint64_t at = FramesAt(now);
        const std::uint64_t start = at > m_frames + m_format.nSamplesPerSec / 50 ? at : m_frames;
        return TimeOf(start + bytes / m_format.nBlockAlign) - kAhead <= now;
    }

    // What the file's timeline has reached of the buffers written: its clock is the device's.
    std::int64_t PlayedBytes() const override {
        return m_position.Played(m_format.nAvgBytesPerSec, std::max<WORD>(m_format.nBlockAlign, 1));
    }
    void Halt() override { m_position.Restart(); }

    DWORD Transfer(char* data, DWORD bytes) override {
        const DWORD frameBytes = m_format.nBlockAlign;
        const std::uint64_t frames = bytes / frameBytes;
        // Where the device's clock stands; a buffer that comes after a gap starts there,
        // and the gap is written as silence. Slight lateness counts as back to back.
        const std::uint64_t now = FramesAt(Clock::now());
        if (now > m_frames + m_format.nSamplesPerSec / 50) WriteSilence(now - m_frames);
        std::uint64_t left = frames * frameBytes;
        const char* p = data;
        const std::uint32_t volume = SoftVolumes().playback.load(std::memory_order_relaxed);
        while (left) {
            const std::size_t n = std::min<std::uint64_t>(left, sizeof m_scratch);
            std::memcpy(m_scratch, p, n);
            ApplySoftwareVolume(m_scratch, n / 2, volume);
            Write(m_scratch, n);
            p += n;
            left -= n;
        }
        m_frames += frames;
        m_position.Wrote(frames * frameBytes, TimeOf(m_frames));
        // Done once written, as a sound card's buffer takes it: a live stream costs one
        // wake-up a buffer. Only a writer that runs ahead of the clock is held back.
        SleepUntil(TimeOf(m_frames) - kAhead);
        return bytes;
    }

    void Close() override {
        if (m_fd < 0) return;
        // The time since the last buffer is part of the call too.
        const std::uint64_t now = FramesAt(Clock::now());
        if (now > m_frames) WriteSilence(now - m_frames);
        Flush();
        close(m_fd);
        m_fd = -1;
        m_busy->store(false);
    }

private:
    static constexpr auto kAhead = std::chrono::milliseconds(120);

    std::uint64_t FramesAt(Clock::time_point t) const {
        if (t <= m_origin) return 0;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - m_origin).count();
        return static_cast<std::uint64_t>(ns) * m_format.nSamplesPerSec / 1000000000ull;
    }
    Clock::time_point TimeOf(std::uint64_t frames) const {
        return m_origin + std::chrono::nanoseconds(static_cast<std::int64_t>(
                              frames * 1000000000ull / m_format.nSamplesPerSec));
    }

    void WriteSilence(std::uint64_t frames) {
        std::memset(m_scratch, 0, sizeof m_scratch);
        std::uint64_t left = frames * m_format.nBlockAlign;
        while (left) {
            const std::size_t n = std::min<std::uint64_t>(left, sizeof m_scratch);
            Write(m_scratch, n);
            left -= n;
        }
        m_frames += frames;
    }

    // Gathered in m_pending (its room was reserved at the open: no allocation here) and
    // written with the header when half a second is there.
    void Write(const void* p, std::size_t n) {
        const auto* bytes = static_cast<const char*>(p);
        while (n) {
            const std::size_t room = m_pending.capacity() - m_pending.size();
            const std::size_t take = std::min(n, room);
            m_pending.insert(m_pending.end(), bytes, bytes + take);
            bytes += take;
            n -= take;
            if (m_pending.size() == m_pending.capacity()) Flush();
        }
    }

    void Flush() {
        if (!m_failed && !m_pending.empty()) {
            if (WriteAll(m_fd, m_pending.data(), m_pending.size()))
                m_fileBytes += m_pending.size();
            else
                Failed();
        }
        m_pending.clear();
        FixHeader();
    }

    void Failed() {
        m_failed = true;  // keep time, stop writing
        std::fprintf(stderr, "writing '%s' failed: %s; the rest of the call is not recorded\n",
                     m_path.c_str(), std::strerror(errno));
    }

    // The header counts what is in the file, not what is still gathered.
    void WriteHeader() {
        const std::uint64_t data64 = m_fileBytes;
        const auto data =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(data64, 0xFFFFFFFFu - 36));
        unsigned char* h = m_header;
        std::memcpy(h, "RIFF", 4);
        Put32(h + 4, 36 + data);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        Put32(h + 16, 16);
        Put16(h + 20, WAVE_FORMAT_PCM);
        Put16(h + 22, m_format.nChannels);
        Put32(h + 24, m_format.nSamplesPerSec);
        Put32(h + 28, m_format.nAvgBytesPerSec);
        Put16(h + 32, m_format.nBlockAlign);
        Put16(h + 34, m_format.wBitsPerSample);
        std::memcpy(h + 36, "data", 4);
        Put32(h + 40, data);
    }

    void FixHeader() {
        if (m_failed) return;
        WriteHeader();
        if (pwrite(m_fd, m_header, sizeof m_header, 0) != static_cast<ssize_t>(sizeof m_header))
            Failed();
    }

    std::string m_path;
    std::shared_ptr<std::atomic<bool>> m_busy;
    int m_fd = -1;
    WAVEFORMATEX m_format{};
    Clock::time_point m_origin{};
    std::uint64_t m_frames = 0;     // frames taken: the device's timeline
    std::uint64_t m_fileBytes = 0;  // sample bytes written to the file
    CPacedPosition m_position;
    bool m_failed = false;
    unsigned char m_header[44] = {};
    std::int16_t m_scratch[2048] = {};
    std::vector<char> m_pending;
};

}  // namespace

std::string CheckWavCaptureFile(const std::string& path) {
    WavData data;
    std::string why;
    const int fd = OpenCaptureFile(path, &data, &why);
    if (fd >= 0) close(fd);
    return why;
}

std::string CheckWavPlaybackPath(const std::string& path) {
    const std::string dir = DirOf(path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return "cannot write '" + path + "': not a regular file";
    if (access(path.c_str(), F_OK) == 0 ? access(path.c_str(), W_OK) != 0
                                        : access(dir.c_str(), W_OK) != 0)
        return "cannot write '" + path + "': " + std::strerror(errno);
    return "";
}

std::unique_ptr<CStreamIo> MakeWavCaptureIo(const std::string& path) {
    return std::make_unique<CWavCapture>(path);
}

std::unique_ptr<CStreamIo> MakeWavPlaybackIo(const std::string& path,
                                             std::shared_ptr<std::atomic<bool>> busy) {
    return std::make_unique<CWavPlayback>(path, std::move(busy));
}

}  // namespace qv::wavedev
