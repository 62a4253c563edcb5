// Wave devices: the scriptable fake that the logic tests stand on, and the WAV-file and null
// backends run for real (paced by the clock; waits are bounded by condition variables).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_wave.h"
#include "platform/linux/wave_backend.h"
#include "platform/select.h"
#include "platform/soft_volume.h"
#include "platform/wave.h"

namespace qv {
namespace {

// Drives wave-in and wave-out devices through their waveIn and waveOut calls and checks the
// callbacks, header flags and result codes that come back. The fake's tests step a CFakeWave by
// hand, so a delivery or completion has happened when the stepping call returns; its callbacks
// reach the fixture through globals. The backend tests build devices with MakeWaveDevices, whose
// callbacks may come from device threads, so those go through a Recorder with a mutex and a
// condition variable. The usual order is open, prepare, queue, start, wait, reset, unprepare,
// close. Two table tests feed the playback depth and delay calculations directly, with no device.
WAVEFORMATEX Mono8k() {
    return PcmFormat(8000, 1, 16);
}

// ---------------------------------------------------------------------------------------
// The fake.

struct FakeEvents {
    // Grows together with headers, one entry per callback, so the same index names the same event
    // in both.
    std::vector<UINT> messages;
    std::vector<WAVEHDR*> headers;
    // Filled by FakeInProc but not by FakeOutProc, so its index matches the other two while
    // capture callbacks alone have run.
    std::vector<DWORD> recorded;
};
// FakeInProc and FakeOutProc ignore their instance argument and find the running test's log here.
// It must be set before a device is opened and stay set until the device is closed, because
// opening and closing call back as well.
FakeEvents* g_events = nullptr;
// When set, FakeInProc queues a captured buffer again on this fake. It stays null in tests that
// reset with buffers queued, since the buffers handed back would be queued again from inside the
// reset.
fake::CFakeWave* g_requeueTo = nullptr;

// Logs the event first and requeues last: the byte count has to be read while the buffer still
// belongs to the callback, and after waveInAddBuffer the device may change the header.
void FakeInProc(HWAVEIN h, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    auto* hdr = reinterpret_cast<WAVEHDR*>(p1);
    g_events->messages.push_back(msg);
    g_events->headers.push_back(hdr);
    // An event that carries no header is logged with 0 bytes, which keeps the three lists the same
    // length.
    g_events->recorded.push_back(hdr ? hdr->dwBytesRecorded : 0);
    if (msg == WIM_DATA && g_requeueTo) g_requeueTo->waveInAddBuffer(h, hdr, sizeof(WAVEHDR));
}

// Logs playout events without a byte count, as dwBytesRecorded has a meaning for capture alone. It
// does not write the buffer again.
void FakeOutProc(HWAVEOUT, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    g_events->messages.push_back(msg);
    g_events->headers.push_back(reinterpret_cast<WAVEHDR*>(p1));
}

class FakeWaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The call log is reached without an instance and outlives a test. Entries left by an
        // earlier test would shift the fixed indices checked below, such as log[11].
        fake::Calls().Clear();
        g_events = &m_events;
        g_requeueTo = nullptr;
        for (std::size_t i = 0; i < m_hdr.size(); ++i) {
            m_hdr[i] = WAVEHDR{};
            m_hdr[i].lpData = m_buf[i].data();
            // 960 bytes is 480 samples of 16 bits, 60 ms at 8000 Hz, and half of the 1920 bytes
            // that each m_buf element holds.
            m_hdr[i].dwBufferLength = 960;
        }
    }
    void TearDown() override {
        // Cleared before the resets below; otherwise FakeInProc would queue each returned buffer
        // again and the close would be refused as still playing.
        g_requeueTo = nullptr;
        // The tests of the fake itself may leave its devices open; close them here.
        while (HWAVEIN h = m_wave.CaptureHandle()) {
            // The reset empties the queue, without which the close answers WAVERR_STILLPLAYING.
            m_wave.waveInReset(h);
            // A refused close leaves the device open, so CaptureHandle would keep returning a
            // handle and the loop would not end without this break.
            if (m_wave.waveInClose(h) != MMSYSERR_NOERROR) break;
        }
        while (HWAVEOUT h = m_wave.PlayoutHandle()) {
            m_wave.waveOutReset(h);
            if (m_wave.waveOutClose(h) != MMSYSERR_NOERROR) break;
        }
        // Cleared last, as the resets and closes above still call the procs that write through it.
        g_events = nullptr;
    }
    // Opens capture with FakeInProc as the callback and queues nothing. A failed open marks the
    // test as failed but does not stop it, so the caller may go on with a null handle.
    HWAVEIN OpenIn() {
        HWAVEIN h = nullptr;
        const WAVEFORMATEX f = Mono8k();
        EXPECT_EQ(m_wave.waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&FakeInProc),
                                    0, CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return h;
    }
    fake::CFakeWave m_wave;
    FakeEvents m_events;
    std::array<WAVEHDR, 5> m_hdr{};
    std::array<std::array<char, 1920>, 5> m_buf{};
};

TEST_F(FakeWaveTest, CaptureRoundTripLogsAndDelivers) {
    HWAVEIN h = OpenIn();
    for (auto& hdr : m_hdr) {
        ASSERT_EQ(m_wave.waveInPrepareHeader(h, &hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(m_wave.waveInAddBuffer(h, &hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // Refused because waveInStart has not run, although five buffers are queued. The refusal adds
    // no log entry and no callback, which the indices and the message count below depend on.
    EXPECT_FALSE(m_wave.DeliverCaptureConstant(7)) << "not started";
    ASSERT_EQ(m_wave.waveInStart(h), MMSYSERR_NOERROR);
    g_requeueTo = &m_wave;
    EXPECT_TRUE(m_wave.DeliverCaptureConstant(1000, 960));
    // One buffer was taken and the callback put it back before DeliverCaptureConstant returned, so
    // the count is 5 again and not 4.
    EXPECT_EQ(m_wave.QueuedCaptureCount(), 5u);  // given straight back
    // The open is entry 0, the five prepare and add pairs are entries 1 to 10, the start is 11,
    // and the add made from inside the callback is 12, which makes at least 13.
    const auto log = fake::Calls().Entries();
    ASSERT_GE(log.size(), 13u);
    EXPECT_EQ(log[0], "waveInOpen(WAVE_MAPPER, 8000Hz 1ch 16bit, function)");
    EXPECT_EQ(log[1], "waveInPrepareHeader(#0, 960)");
    EXPECT_EQ(log[2], "waveInAddBuffer(#0)");
    EXPECT_EQ(log[11], "waveInStart()");
    EXPECT_EQ(log[12], "waveInAddBuffer(#0)");
    ASSERT_EQ(m_events.messages.size(), 2u);
    EXPECT_EQ(m_events.messages[0], WIM_OPEN);
    EXPECT_EQ(m_events.messages[1], WIM_DATA);
    EXPECT_EQ(m_events.headers[1], &m_hdr[0]);
    EXPECT_EQ(m_events.recorded[1], 960u);
    std::int16_t first;
    // The buffer is an array of char, so the sample is copied out; reading it through an int16_t
    // pointer would break the aliasing rules.
    std::memcpy(&first, m_hdr[0].lpData, 2);
    EXPECT_EQ(first, 1000);
}

TEST_F(FakeWaveTest, ResetReturnsQueuedEmptyAndCloseRefusesQueued) {
    HWAVEIN h = OpenIn();
    for (int i = 0; i < 3; ++i) {
        m_wave.waveInPrepareHeader(h, &m_hdr[i], sizeof(WAVEHDR));
        m_wave.waveInAddBuffer(h, &m_hdr[i], sizeof(WAVEHDR));
    }
    // Three buffers are queued, and the refused close must leave the device open, since the calls
    // below go on using the same handle.
    EXPECT_EQ(m_wave.waveInClose(h), WAVERR_STILLPLAYING);
    EXPECT_EQ(m_wave.waveInUnprepareHeader(h, &m_hdr[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    // Drops the WIM_OPEN event, so the three buffers returned by the reset land at indices 0 to 2.
    m_events = {};
    EXPECT_EQ(m_wave.waveInReset(h), MMSYSERR_NOERROR);
    ASSERT_EQ(m_events.messages.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_events.messages[i], WIM_DATA);
        EXPECT_EQ(m_events.headers[i], &m_hdr[i]);
        // Capture was not started, so the buffers come back with no sound in them. The count of 0
        // is how a callback can tell a reset from a delivery.
        EXPECT_EQ(m_events.recorded[i], 0u);
        EXPECT_TRUE(m_hdr[i].dwFlags & WHDR_DONE);
    }
    EXPECT_EQ(m_wave.waveInUnprepareHeader(h, &m_hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // Buffers 1 and 2 are still prepared here, and the close succeeds: what blocks it is a queued
    // buffer, not a prepared one.
    EXPECT_EQ(m_wave.waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(m_events.messages.back(), WIM_CLOSE);
    EXPECT_FALSE(m_wave.CaptureOpen());
    // The variable h still holds the old value after the close. The fake must compare it with what
    // is open, and it logs the refused call too.
    EXPECT_EQ(m_wave.waveInStart(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(fake::Calls().Entries().back(), "waveInStart(invalid handle)");
}

TEST_F(FakeWaveTest, InjectedFailureAndChecks) {
    // The 2 picks the second waveInAddBuffer call. The first is refused as unprepared and still
    // counts, the second gets MMSYSERR_NOMEM, and the third goes through, as the results below
    // show.
    m_wave.Failures().Fail("waveInAddBuffer", MMSYSERR_NOMEM, 2);
    HWAVEIN h = OpenIn();
    EXPECT_EQ(m_wave.waveInAddBuffer(h, &m_hdr[0], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    m_wave.waveInPrepareHeader(h, &m_hdr[0], sizeof(WAVEHDR));
    m_wave.waveInPrepareHeader(h, &m_hdr[1], sizeof(WAVEHDR));
    EXPECT_EQ(m_wave.waveInAddBuffer(h, &m_hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOMEM);
    // An injected failure must have no side effect. Had the buffer been queued anyway, the next
    // add would answer WAVERR_STILLPLAYING instead of succeeding.
    EXPECT_EQ(m_wave.QueuedCaptureCount(), 0u);
    EXPECT_EQ(m_wave.waveInAddBuffer(h, &m_hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // The same header again while it is queued: a duplicate is refused, so one buffer cannot stand
    // in the queue twice.
    EXPECT_EQ(m_wave.waveInAddBuffer(h, &m_hdr[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    // 31 bytes is one less than a WAVEHDR takes with 4-byte pointers, so it is too small for
    // either pointer size.
    EXPECT_EQ(m_wave.waveInPrepareHeader(h, &m_hdr[1], 32 - 1), MMSYSERR_INVALPARAM);

    WAVEFORMATEX bad = Mono8k();
    // One channel of 16 bits at 8000 Hz makes 16000 bytes per second. 8000 contradicts the other
    // fields, and the open must notice and leave h2 null.
    bad.nAvgBytesPerSec = 8000;
    HWAVEIN h2 = nullptr;
    EXPECT_EQ(m_wave.waveInOpen(&h2, WAVE_MAPPER, &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    EXPECT_EQ(h2, nullptr);
    // With no call number given, the next waveOutOpen is the one that fails, though its format is
    // valid.
    m_wave.Failures().Fail("waveOutOpen", MMSYSERR_ALLOCATED);
    HWAVEOUT ho = nullptr;
    const WAVEFORMATEX f = Mono8k();
    EXPECT_EQ(m_wave.waveOutOpen(&ho, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_FALSE(m_wave.PlayoutOpen());
}

TEST_F(FakeWaveTest, PlayoutCompletesInOrderAndResetReturnsRest) {
    HWAVEOUT h = nullptr;
    const WAVEFORMATEX f = Mono8k();
    ASSERT_EQ(m_wave.waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&FakeOutProc), 0,
                                 CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    EXPECT_EQ(m_wave.PlayoutHandle(), h);
    for (int i = 0; i < 3; ++i) {
        m_wave.waveOutPrepareHeader(h, &m_hdr[i], sizeof(WAVEHDR));
        // Marks the buffers with 1, 2 and 3 in their first byte, so the played bytes tell which
        // buffer they came from.
        m_buf[i][0] = static_cast<char>(i + 1);
    }
    // Shortened after it was prepared: the length is taken when the buffer is written, so 480
    // bytes are logged and played, not 960.
    m_hdr[2].dwBufferLength = 480;
    // Written as 2, 1, 0, so that completion in the order of writing cannot be mistaken for
    // completion in the order of preparing.
    for (int i = 2; i >= 0; --i) m_wave.waveOutWrite(h, &m_hdr[i], sizeof(WAVEHDR));
    // Entry 0 is the open and entries 1 to 3 are the prepares, so the first write is entry 4. The
    // number after # follows the order of preparing, not of writing.
    EXPECT_EQ(fake::Calls().Entries()[4], "waveOutWrite(#2, 480)");
    EXPECT_TRUE(m_wave.CompletePlayout());
    ASSERT_EQ(m_wave.Played().size(), 1u);
    EXPECT_EQ(m_wave.Played()[0].index, 2);
    EXPECT_EQ(m_wave.Played()[0].bytes.size(), 480u);
    EXPECT_EQ(m_wave.Played()[0].bytes[0], 3);
    // Drops the open and the first completion, which leaves the two buffers returned by the reset
    // at indices 0 and 1.
    m_events = {};
    EXPECT_EQ(m_wave.waveOutReset(h), MMSYSERR_NOERROR);
    ASSERT_EQ(m_events.messages.size(), 2u);
    EXPECT_EQ(m_events.headers[0], &m_hdr[1]);
    EXPECT_EQ(m_events.headers[1], &m_hdr[0]);
    // The reset has emptied the queue, so there is nothing to complete. Buffers handed back by a
    // reset do not count as played, and Played stays at one entry.
    EXPECT_FALSE(m_wave.CompletePlayout());
    EXPECT_EQ(m_wave.Played().size(), 1u);
    EXPECT_EQ(m_wave.waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(m_events.messages.back(), WOM_CLOSE);
}

// ---------------------------------------------------------------------------------------
// The real WAV-file, null and ALSA devices behind MakeWaveDevices.

// A private directory per test, so tests can run in parallel.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qv-wave-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    // Removes the directory with whatever the test left in it. Devices are locals of a test body,
    // so they are gone before the fixture that holds this object is destroyed.
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Writes a 16-bit PCM file by hand, so the reader under test is not checked against its own
// writer. The samples are taken as already interleaved: with two channels, 100 values make 50
// frames.
void WriteWav(const std::string& path, const std::vector<std::int16_t>& samples,
              std::uint32_t rate = 8000, std::uint16_t channels = 1) {
    std::ofstream f(path, std::ios::binary);
    // Writes the bytes as they lie in memory, which is the order WAV needs on a little-endian
    // machine.
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    // Counts what follows these first 8 bytes: 36 for the usual headers, the data, and 12 for the
    // LIST chunk. For 100 samples that is 36 + 200 + 12 = 248, in a file of 256 bytes.
    u32(36 + data + 12);
    f.write("WAVE", 4);
    f.write("LIST", 4);  // a chunk the reader must step over
    u32(4);
    f.write("INFO", 4);
    f.write("fmt ", 4);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Bytes per second, with 2 bytes per sample: 44100 Hz in stereo gives 176400, and the block
    // size written next is 4.
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    f.write("data", 4);
    u32(data);
    f.write(reinterpret_cast<const char*>(samples.data()), data);
}

struct WavFile {
    // Stays false, with the numbers at 0, until the header has been recognised. Tests assert it
    // before they use the other fields.
    bool ok = false;
    std::uint32_t riffSize = 0, rate = 0, dataSize = 0;
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::vector<std::int16_t> samples;
};

// Reads the plain layout with fmt at byte 12 and data at byte 36, and returns ok as false for
// anything else. It does not step over other chunks, so it suits what the speaker writes and not
// the files made by WriteWav.
WavFile ReadWav(const std::string& path) {
    WavFile w;
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The length is tested first, so the comparisons and the copies below stay inside the 44
    // header bytes.
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) ||
        std::memcmp(b.data() + 8, "WAVEfmt ", 8) || std::memcmp(b.data() + 36, "data", 4))
        return w;
    std::memcpy(&w.riffSize, b.data() + 4, 4);
    std::memcpy(&w.tag, b.data() + 20, 2);
    std::memcpy(&w.channels, b.data() + 22, 2);
    std::memcpy(&w.rate, b.data() + 24, 4);
    std::memcpy(&w.bits, b.data() + 34, 2);
    std::memcpy(&w.dataSize, b.data() + 40, 4);
    // Counted from the real length of the file, not from the header's dataSize, so a test can
    // compare the two. An odd last byte is dropped.
    w.samples.resize((b.size() - 44) / 2);
    std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 2);
    w.ok = true;
    return w;
}

DeviceSpec Spec(DeviceSpec::Kind kind, const std::string& name = "") {
    DeviceSpec s;
    s.kind = kind;
    s.name = name;
    return s;
}

// Records what the device's callback receives; the test waits on it with a generous
// timeout instead of sleeping.
struct Recorder {
    IWaveDevices* dev = nullptr;
    // Atomic because CloseIn clears it without the mutex while InProc may be running on another
    // thread.
    std::atomic<bool> requeue{true};
    std::atomic<bool> closed{false};
    // Counts callbacks that arrive once the test has set closed, after a close has returned. Tests
    // expect 0.
    std::atomic<int> afterClose{0};
    // Raised as InProc begins and lowered as it ends, so a 0 right after waveInReset shows that
    // the reset did not return while a callback was running.
    std::atomic<int> inCallback{0};
    std::mutex mutex;
    std::condition_variable cv;
    // Runs in step with headers. Capture and playout on the same Recorder share both lists, and
    // the first entry is normally the open, so buffer i of a lone device is found at 1 + i.
    std::vector<UINT> messages;
    std::vector<WAVEHDR*> headers;
    // Copies and not pointers, since a requeued buffer is filled again while the test is still
    // looking.
    std::vector<std::vector<std::int16_t>> captured;  // each WIM_DATA's recorded samples
    std::vector<DWORD> recorded;
    // The results of the stop and the close that InProc tries from inside the callback, in that
    // order.
    std::vector<MMRESULT> fromCallback;
    std::vector<std::thread::id> outThreads;  // where each WOM_DONE came
    // A plain bool is enough: the test sets it before the device is started, and InProc reads and
    // clears it under the mutex.
    bool stopFromCallback = false;

    // Runs the condition with the mutex held and gives up with false after 20 seconds. The
    // condition may read the lists directly but must not lock the mutex again.
    template <class Pred>
    bool WaitUntil(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return pred(); });
    }
    // Takes no lock, because the conditions given to WaitUntil call it with the mutex already held
    // and a second lock would deadlock. Elsewhere it must be called when no callback can be adding
    // messages.
    std::size_t Count(UINT msg) {
        std::size_t n = 0;
        for (UINT m : messages) n += m == msg;
        return n;
    }
};

// Copies the sound out under the mutex, then gives the buffer back and wakes the test. The copy
// must come first, because the device may overwrite the samples as soon as it has the buffer
// again.
void InProc(HWAVEIN h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    auto* r = reinterpret_cast<Recorder*>(instance);
    ++r->inCallback;
    if (r->closed) ++r->afterClose;
    auto* hdr = reinterpret_cast<WAVEHDR*>(p1);
    bool requeue = false;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->messages.push_back(msg);
        r->headers.push_back(hdr);
        if (msg == WIM_DATA) {
            r->recorded.push_back(hdr->dwBytesRecorded);
            const auto* s = reinterpret_cast<const std::int16_t*>(hdr->lpData);
            // Bytes to samples: 960 bytes make 480 values. An empty buffer adds an empty entry, so
            // captured and recorded keep the same length.
            r->captured.emplace_back(s, s + hdr->dwBytesRecorded / 2);
            // An empty buffer comes from a reset. Queuing it again would leave it with the device
            // and make the following close fail.
            requeue = r->requeue && hdr->dwBytesRecorded > 0;
            if (r->stopFromCallback) {
                // Cleared before the calls, so the attempt is made once. The mutex is held during
                // both, so they must be refused without another callback, which would block on it.
                r->stopFromCallback = false;
                r->fromCallback.push_back(r->dev->waveInStop(h));
                r->fromCallback.push_back(r->dev->waveInClose(h));
            }
        }
    }
    // The mutex is free again here, so it is not held while the device takes the buffer back and
    // does its own locking.
    if (requeue) r->dev->waveInAddBuffer(h, hdr, sizeof(WAVEHDR));
    r->cv.notify_all();
    --r->inCallback;
}

// The playout counterpart of InProc: it logs and wakes the test but does not write the buffer
// again, so a test gets one WOM_DONE for a buffer it wrote once.
void OutProc(HWAVEOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    auto* r = reinterpret_cast<Recorder*>(instance);
    if (r->closed) ++r->afterClose;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->messages.push_back(msg);
        r->headers.push_back(reinterpret_cast<WAVEHDR*>(p1));
        // Completions alone are stored, so index 0 is the first finished buffer, without the shift
        // by one that the open causes in messages.
        if (msg == WOM_DONE) r->outThreads.push_back(std::this_thread::get_id());
    }
    r->cv.notify_all();
}

struct Buffers {
    std::array<WAVEHDR, 20> hdr{};
    // Each buffer has room for 960 samples, 1920 bytes, twice the length set below, so a test may
    // double dwBufferLength without running past the end.
    std::array<std::array<std::int16_t, 960>, 20> data{};
    Buffers() {
        for (std::size_t i = 0; i < hdr.size(); ++i) {
            // The headers point into this same object. A copy would point at the samples of the
            // original, so it is built in place in the fixture and passed on by pointer.
            hdr[i].lpData = reinterpret_cast<char*>(data[i].data());
            hdr[i].dwBufferLength = 960;
        }
    }
};

class WaveBackendTest : public ::testing::Test {
protected:
    // The software volumes do not belong to a device. Put back to full here, a test that lowers
    // them does not scale the sound of the next one.
    void TearDown() override {
        SoftVolumes().capture = SoftwareVolumes::kMax;
        SoftVolumes().playback = SoftwareVolumes::kMax;
    }
    std::unique_ptr<IWaveDevices> Make(const DeviceSpec& mic, const DeviceSpec& speaker) {
        std::string error;
        auto d = MakeWaveDevices(mic, speaker, &error);
        EXPECT_TRUE(d) << error;
        // A borrowed pointer that InProc uses to requeue. It is valid while the caller keeps the
        // returned device, so capture must be closed before that goes.
        m_rec.dev = d.get();
        return d;
    }
    // Queues buffers 0 to buffers - 1 without starting the device. With 0 it opens alone, and
    // after a failed open the loop is skipped, so a null handle is not used.
    HWAVEIN OpenIn(IWaveDevices& d, int buffers) {
        HWAVEIN h = nullptr;
        const WAVEFORMATEX f = Mono8k();
        EXPECT_EQ(d.waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&InProc),
                               reinterpret_cast<DWORD_PTR>(&m_rec), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        for (int i = 0; i < buffers && h; ++i) {
            EXPECT_EQ(d.waveInPrepareHeader(h, &m_buf.hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            EXPECT_EQ(d.waveInAddBuffer(h, &m_buf.hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        return h;
    }
    HWAVEOUT OpenOut(IWaveDevices& d) {
        HWAVEOUT h = nullptr;
        const WAVEFORMATEX f = Mono8k();
        EXPECT_EQ(d.waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&OutProc),
                                reinterpret_cast<DWORD_PTR>(&m_rec), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return h;
    }
    // Stops, resets and closes as the link does; every queued buffer must come back.
    void CloseIn(IWaveDevices& d, HWAVEIN h, int buffers) {
        // Turned off before the stop, so a delivery already on its way does not put its buffer
        // back behind the test's back.
        m_rec.requeue = false;
        EXPECT_EQ(d.waveInStop(h), MMSYSERR_NOERROR);
        EXPECT_EQ(d.waveInReset(h), MMSYSERR_NOERROR);
        // The reset has to wait for a running callback. If one were still active here, the headers
        // could change during the checks below.
        EXPECT_EQ(m_rec.inCallback.load(), 0);
        for (int i = 0; i < buffers; ++i) {
            EXPECT_FALSE(m_buf.hdr[i].dwFlags & WHDR_INQUEUE) << "buffer " << i << " kept";
            EXPECT_EQ(d.waveInUnprepareHeader(h, &m_buf.hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        EXPECT_EQ(d.waveInClose(h), MMSYSERR_NOERROR);
        // Set after the close has returned, so its own WIM_CLOSE is not counted as late but a
        // later message would be.
        m_rec.closed = true;
        // Needs WIM_CLOSE to be the last message of all, so a playout device on the same Recorder
        // has to be closed before this is called.
        EXPECT_EQ(m_rec.messages.back(), WIM_CLOSE);
    }

    // Declared before the other members, so it is destroyed after them.
    TempDir m_dir;
    Recorder m_rec;
    Buffers m_buf;
};

std::vector<std::int16_t> Ramp(std::size_t n) {
    std::vector<std::int16_t> s(n);
    // Values run from 1 to 20000 and are never 0, so silence cannot pass for sound. Sample 0 is 1,
    // sample 1 is 38, and sample 541 wraps to 18. The pattern repeats after 20000 samples, more
    // than any test here uses.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(1 + (i * 37) % 20000);
    return s;
}

TEST_F(WaveBackendTest, WavCaptureDeliversTheFileInOrderThenSilence) {
    // Longer than what the device reads ahead at a time, and not a whole number of buffers.
    const auto file = Ramp(480 * 9 + 100);
    WriteWav(m_dir.File("in.wav"), file);
    auto dev =
        Make(Spec(DeviceSpec::Kind::Wav, m_dir.File("in.wav")), Spec(DeviceSpec::Kind::Null));
    HWAVEIN h = OpenIn(*dev, 5);
    ASSERT_TRUE(h);
    EXPECT_EQ(m_rec.Count(WIM_OPEN), 1u);
    EXPECT_EQ(dev->waveInStart(h), MMSYSERR_NOERROR);
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.captured.size() >= 11; }));
    std::vector<std::int16_t> got;
    {
        // The device is still running and adding to these lists, so they are read under the mutex.
        std::lock_guard<std::mutex> lock(m_rec.mutex);
        for (std::size_t i = 0; i < 11; ++i) {
            EXPECT_EQ(m_rec.recorded[i], 960u);
            // Index 0 is the WIM_OPEN, hence the 1. The five buffers go round because InProc
            // requeues them, so delivery 7 uses buffer 2.
            EXPECT_EQ(m_rec.headers[1 + i], &m_buf.hdr[i % 5]) << "buffers come back in order";
            got.insert(got.end(), m_rec.captured[i].begin(), m_rec.captured[i].end());
        }
    }
    ASSERT_EQ(got.size(), 480u * 11);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), got.begin()));
    // The file has 4420 samples and eleven buffers hold 5280, so the last 860 must be zeros: 380
    // to fill the tenth buffer and 480 for the eleventh.
    EXPECT_TRUE(
        std::all_of(got.begin() + file.size(), got.end(), [](std::int16_t v) { return v == 0; }));
    CloseIn(*dev, h, 5);
    EXPECT_EQ(m_rec.afterClose.load(), 0);
}

TEST_F(WaveBackendTest, WavCaptureAppliesTheSoftwareVolume) {
    WriteWav(m_dir.File("in.wav"), std::vector<std::int16_t>(960, 20000));
    SoftVolumes().capture = SoftwareVolumes::kMax / 4;
    auto dev =
        Make(Spec(DeviceSpec::Kind::Wav, m_dir.File("in.wav")), Spec(DeviceSpec::Kind::Null));
    HWAVEIN h = OpenIn(*dev, 2);
    dev->waveInStart(h);
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.captured.size() >= 1; }));
    // A quarter of the full volume comes to 16383, so 20000 * 16383 / 65535 is 4999 once the
    // fraction is cut off.
    EXPECT_EQ(m_rec.captured[0][0], 20000 * 16383 / 65535);
    CloseIn(*dev, h, 2);
}

TEST_F(WaveBackendTest, WavCaptureRefusesOtherFilesWithAClearMessage) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        const char* expect;
    };
    for (const Case& c : {Case{"cd.wav", 44100, 2, "44100 Hz, 2 channels, 16-bit PCM"},
                          Case{"wide.wav", 16000, 1, "16000 Hz, 1 channel"}}) {
        WriteWav(m_dir.File(c.name), std::vector<std::int16_t>(100), c.rate, c.channels);
        std::string error;
        EXPECT_FALSE(MakeWaveDevices(Spec(DeviceSpec::Kind::Wav, m_dir.File(c.name)),
                                     Spec(DeviceSpec::Kind::Null), &error));
        // The message must name what the file holds as well as the format that is wanted, which
        // the next check looks for.
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
        EXPECT_NE(error.find("8000 Hz, 1 channel, 16-bit"), std::string::npos) << error;
    }
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the device reads it.
    std::ofstream(m_dir.File("text.wav")) << "hello, this is not audio";
    std::string error;
    EXPECT_FALSE(MakeWaveDevices(Spec(DeviceSpec::Kind::Wav, m_dir.File("text.wav")),
                                 Spec(DeviceSpec::Kind::Null), &error));
    EXPECT_NE(error.find("not a RIFF WAVE file"), std::string::npos) << error;
    EXPECT_FALSE(MakeWaveDevices(Spec(DeviceSpec::Kind::Wav, m_dir.File("missing.wav")),
                                 Spec(DeviceSpec::Kind::Null), &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(MakeWaveDevices(Spec(DeviceSpec::Kind::Null),
                                 Spec(DeviceSpec::Kind::Wav, "/nonexistent-dir/out.wav"), &error));
    // Both ends report through the same string, so the text has to say which of them failed.
    EXPECT_NE(error.find("speaker"), std::string::npos) << error;

    // A file replaced after the check is refused by the open itself.
    WriteWav(m_dir.File("later.wav"), std::vector<std::int16_t>(100));
    auto dev =
        Make(Spec(DeviceSpec::Kind::Wav, m_dir.File("later.wav")), Spec(DeviceSpec::Kind::Null));
    // The file was valid when the devices were made. Only an open that reads the header again can
    // notice the change to 44100 Hz stereo.
    WriteWav(m_dir.File("later.wav"), std::vector<std::int16_t>(100), 44100, 2);
    // Starts as a non-null value, so the check at the end shows that a failed open writes null
    // itself.
    HWAVEIN h = reinterpret_cast<HWAVEIN>(1);
    const WAVEFORMATEX f = Mono8k();
    EXPECT_EQ(dev->waveInOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    EXPECT_EQ(h, nullptr);
}

// A named pipe is no WAV file: opening one waits for its other end, so the host would hang at
// start-up (microphone) or when the call opens the speaker. Both are refused at once.
TEST_F(WaveBackendTest, WavDevicesRefuseANamedPipeInsteadOfWaitingForIt) {
    const std::string fifo = m_dir.File("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool capture : {true, false}) {
        // Runs on a second thread, because an open that waits for the pipe's other end would hang
        // the test itself. The wait of 10 seconds turns that hang into a failure.
        auto answer = std::async(std::launch::async, [&] {
            std::string error;
            const bool made =
                MakeWaveDevices(
                    Spec(capture ? DeviceSpec::Kind::Wav : DeviceSpec::Kind::Null, fifo),
                    Spec(capture ? DeviceSpec::Kind::Null : DeviceSpec::Kind::Wav, fifo),
                    &error) != nullptr;
            return std::make_pair(made, error);
        });
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the stuck open finish so the test can end, and fail.
            const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            // The descriptor, open for reading and writing, serves as the other end whichever side
            // is stuck. It is closed after the thread has finished, so that end is still there
            // when the blocked open wakes.
            answer.wait();
            if (fd >= 0) close(fd);
            FAIL() << (capture ? "microphone" : "speaker") << " check waited for the pipe";
        }
        const auto [made, error] = answer.get();
        EXPECT_FALSE(made) << (capture ? "microphone" : "speaker");
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    }
    // The speaker's open refuses a pipe that appeared after the check, without waiting either.
    std::filesystem::remove(fifo);
    auto dev = Make(Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Wav, fifo));
    // mkfifo fails if the path exists, so a 0 here also shows that making the devices did not
    // create the speaker's file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&] {
        HWAVEOUT h = nullptr;
        const WAVEFORMATEX f = Mono8k();
        const MMRESULT r =
            dev->waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&OutProc),
                             reinterpret_cast<DWORD_PTR>(&m_rec), CALLBACK_FUNCTION);
        // Reached if the pipe was accepted after all: the device is closed again, so that it does
        // not go on using the Recorder.
        if (r == MMSYSERR_NOERROR) dev->waveOutClose(h);
        return r;
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        opened.wait();
        if (fd >= 0) close(fd);
        FAIL() << "waveOutOpen waited for the pipe";
    }
    EXPECT_NE(opened.get(), MMSYSERR_NOERROR);
}

TEST_F(WaveBackendTest, WavPlaybackWritesWhatItIsGivenWithAReadableHeader) {
    const std::string path = m_dir.File("out.wav");
    auto dev = Make(Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Wav, path));
    HWAVEOUT h = OpenOut(*dev);
    ASSERT_TRUE(h);
    const auto ramp = Ramp(480 * 20);
    for (int i = 0; i < 20; ++i) {
        // 480 samples, or 960 bytes, per buffer: buffer 3 gets samples 1440 to 1919 of the ramp.
        // The 20 buffers together last 1.2 seconds.
        std::memcpy(m_buf.data[i].data(), ramp.data() + 480 * i, 960);
        ASSERT_EQ(dev->waveOutPrepareHeader(h, &m_buf.hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(dev->waveOutWrite(h, &m_buf.hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // After more than a second of sound the header already counts it: a killed process
    // would leave a readable file.
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.Count(WOM_DONE) >= 18; }));
    // Read while the device is open and two buffers may still be on their way. 18 buffers make
    // 17280 bytes, above the 16000 of one second that the header must show by now.
    const WavFile partial = ReadWav(path);
    ASSERT_TRUE(partial.ok);
    EXPECT_GE(partial.dataSize, 16000u);
    // The header may lag behind the samples in the file but must not promise more than there are.
    EXPECT_LE(partial.dataSize, partial.samples.size() * 2);
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.Count(WOM_DONE) == 20; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(m_rec.headers[1 + i], &m_buf.hdr[i]);
        EXPECT_TRUE(m_buf.hdr[i].dwFlags & WHDR_DONE);
        EXPECT_EQ(dev->waveOutUnprepareHeader(h, &m_buf.hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(dev->waveOutClose(h), MMSYSERR_NOERROR);
    m_rec.closed = true;
    EXPECT_EQ(m_rec.messages.back(), WOM_CLOSE);
    // The first ramp value is 1. A device that scaled or cleared the sound in place would have
    // changed it.
    EXPECT_EQ(m_buf.data[0][0], ramp[0]) << "the caller's buffer is left as it was";

    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.tag, 1);
    EXPECT_EQ(w.rate, 8000u);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.bits, 16);
    // After the close the header must match the file exactly, while before it a lag was allowed.
    EXPECT_EQ(w.dataSize, w.samples.size() * 2);
    EXPECT_EQ(w.riffSize, 36 + w.dataSize);
    // The first buffer follows the open at once; a slow start shows as leading silence.
    ASSERT_GE(w.samples.size(), ramp.size());
    // Whatever the file has beyond the 9600 samples written counts as silence at the start.
    // Comparing the ramp from there to the end also shows that nothing follows the last buffer.
    const std::size_t lead = w.samples.size() - ramp.size();
    EXPECT_TRUE(std::all_of(w.samples.begin(), w.samples.begin() + lead,
                            [](std::int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), w.samples.begin() + lead));
    EXPECT_EQ(m_rec.afterClose.load(), 0);
}

TEST_F(WaveBackendTest, WavPlaybackKeepsTheTimelineAndAppliesTheVolume) {
    const std::string path = m_dir.File("out.wav");
    auto dev = Make(Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Wav, path));
    SoftVolumes().playback = SoftwareVolumes::kMax / 2;
    HWAVEOUT h = OpenOut(*dev);
    // Fills all 960 samples, though the header's 960 bytes cover 480 of them, so 480 must appear
    // in the file.
    m_buf.data[0].fill(10000);
    m_buf.data[1].fill(-10000);
    dev->waveOutPrepareHeader(h, &m_buf.hdr[0], sizeof(WAVEHDR));
    dev->waveOutPrepareHeader(h, &m_buf.hdr[1], sizeof(WAVEHDR));
    dev->waveOutWrite(h, &m_buf.hdr[0], sizeof(WAVEHDR));
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.Count(WOM_DONE) == 1; }));
    // The device idles: that time is silence in the file, at least this long once the first
    // buffer (done when written) has played.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    dev->waveOutWrite(h, &m_buf.hdr[1], sizeof(WAVEHDR));
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.Count(WOM_DONE) == 2; }));
    // And so is the time from the last buffer to the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    dev->waveOutClose(h);
    const WavFile w = ReadWav(path);
    ASSERT_TRUE(w.ok);
    // Half volume is 32767, so 10000 becomes 4999 and -10000 becomes -4999, as integer division
    // drops the fraction toward zero.
    const auto first = std::find(w.samples.begin(), w.samples.end(), 10000 * 32767 / 65535);
    ASSERT_NE(first, w.samples.end());
    const auto firstEnd = first + 480;
    const auto second = std::find(firstEnd, w.samples.end(), -10000 * 32767 / 65535);
    ASSERT_NE(second, w.samples.end());
    EXPECT_TRUE(std::all_of(first, firstEnd, [](std::int16_t v) { return v == 4999; }));
    // The first buffer plays for 60 of the 260 ms slept, which leaves 200 ms, or 1600 samples at 8
    // kHz. A sleep may last longer, so this is a lower bound.
    EXPECT_GE(second - firstEnd, 1600) << "gap of 200 ms written as silence";
    EXPECT_TRUE(std::all_of(firstEnd, second, [](std::int16_t v) { return v == 0; }));
    const auto secondEnd = second + 480;
    EXPECT_TRUE(
        std::all_of(second, secondEnd, [](std::int16_t v) { return v == -10000 * 32767 / 65535; }));
    // Counted the same way: 260 ms less the 60 ms of the second buffer. It shows that the close
    // fills the file up to the moment it is called.
    EXPECT_GE(w.samples.end() - secondEnd, 1600) << "200 ms before the close written as silence";
    EXPECT_TRUE(std::all_of(secondEnd, w.samples.end(), [](std::int16_t v) { return v == 0; }));
}

TEST_F(WaveBackendTest, NullDevicesDeliverSilenceAndCompletePlayout) {
    auto dev = Make(Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Null));
    // A value other than 0 in every buffer, so the silence checked below has to be written by the
    // device and cannot be left over.
    for (auto& d : m_buf.data) d.fill(123);
    HWAVEIN in = OpenIn(*dev, 3);
    HWAVEOUT out = OpenOut(*dev);
    // Playout uses buffers 5 to 7 while capture holds 0 to 2, so no header belongs to both devices
    // at once.
    for (int i = 5; i < 8; ++i) {
        dev->waveOutPrepareHeader(out, &m_buf.hdr[i], sizeof(WAVEHDR));
        dev->waveOutWrite(out, &m_buf.hdr[i], sizeof(WAVEHDR));
    }
    dev->waveInStart(in);
    // Capture has three buffers, so a fourth delivery shows that a requeued one was filled again.
    ASSERT_TRUE(
        m_rec.WaitUntil([&] { return m_rec.captured.size() >= 4 && m_rec.Count(WOM_DONE) == 3; }));
    {
        std::lock_guard<std::mutex> lock(m_rec.mutex);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(m_rec.recorded[i], 960u);
            EXPECT_TRUE(std::all_of(m_rec.captured[i].begin(), m_rec.captured[i].end(),
                                    [](std::int16_t v) { return v == 0; }));
        }
    }
    for (int i = 5; i < 8; ++i) EXPECT_TRUE(m_buf.hdr[i].dwFlags & WHDR_DONE);
    // Playout is closed before capture, because CloseIn expects WIM_CLOSE to be the last message.
    EXPECT_EQ(dev->waveOutClose(out), MMSYSERR_NOERROR);
    CloseIn(*dev, in, 3);
}

TEST_F(WaveBackendTest, ResetReturnsEveryQueuedBufferAndCloseRefusesWhileQueued) {
    auto dev = Make(Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Null));
    HWAVEIN in = OpenIn(*dev, 5);
    EXPECT_EQ(dev->waveInClose(in), WAVERR_STILLPLAYING);
    EXPECT_EQ(dev->waveInUnprepareHeader(in, &m_buf.hdr[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    // Never started: reset hands all five back, empty, before it returns.
    EXPECT_EQ(dev->waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(m_rec.Count(WIM_DATA), 5u);
    for (DWORD r : m_rec.recorded) EXPECT_EQ(r, 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(m_buf.hdr[i].dwFlags & WHDR_DONE);
        // The headers are still prepared after the reset, so they can be queued again as they are.
        // InProc did not do it, since they came back empty.
        dev->waveInAddBuffer(in, &m_buf.hdr[i], sizeof(WAVEHDR));
    }
    // Running, then stopped and reset while the device waits for the next buffer.
    dev->waveInStart(in);
    // The five empty buffers from the reset are counted in captured too, so 7 means that two
    // filled ones have arrived.
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.captured.size() >= 7; }));
    CloseIn(*dev, in, 5);
    EXPECT_EQ(m_rec.afterClose.load(), 0);

    // CloseIn left it true. Without this the messages of the playout device would count as
    // arriving after the close.
    m_rec.closed = false;
    HWAVEOUT out = OpenOut(*dev);
    // The first buffers, within what the device takes at once, are done as they are written;
    // the reset hands back the rest before it returns: every buffer once.
    const std::size_t before = m_rec.Count(WOM_DONE);
    for (int i = 0; i < 5; ++i) {
        dev->waveOutPrepareHeader(out, &m_buf.hdr[i], sizeof(WAVEHDR));
        dev->waveOutWrite(out, &m_buf.hdr[i], sizeof(WAVEHDR));
    }
    // Five buffers of 60 ms make 300 ms, more than the device takes at once, so some are still
    // queued and the close is refused.
    EXPECT_EQ(dev->waveOutClose(out), WAVERR_STILLPLAYING);
    EXPECT_EQ(dev->waveOutReset(out), MMSYSERR_NOERROR);
    // A difference, so a buffer completed at once, or handed back by the reset, is counted once,
    // and one reported twice would make it more than 5.
    EXPECT_EQ(m_rec.Count(WOM_DONE) - before, 5u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(m_buf.hdr[i].dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(dev->waveOutClose(out), MMSYSERR_NOERROR);
    m_rec.closed = true;
    EXPECT_EQ(dev->waveOutReset(out), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(m_rec.afterClose.load(), 0);
}

// A speaker on its own clock (a file, the null device) takes a buffer at once while it is not
// far ahead of that clock: the writer's thread moves it, done before waveOutWrite returns, and
// the device thread is not woken for it. A buffer that would put it far ahead is left to the
// device thread, after those before it.
TEST_F(WaveBackendTest, APacedSpeakerTakesABufferOnTheWritersThreadUntilItIsAhead) {
    for (const DeviceSpec& speaker :
         {Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Wav, m_dir.File("out.wav"))}) {
        SCOPED_TRACE(speaker.name);
        auto dev = Make(Spec(DeviceSpec::Kind::Null), speaker);
        // One Recorder serves both rounds, so the thread ids of the first speaker have to go
        // before the second is opened.
        m_rec.outThreads.clear();
        HWAVEOUT out = OpenOut(*dev);
        // 60 ms, then 250 ms: that one would end 310 ms ahead, over the 120 ms taken at once.
        m_buf.hdr[1].dwBufferLength = 2 * 960;
        // 1920 bytes is 960 samples, or 120 ms. The three writes would therefore end about 60, 180
        // and 300 ms ahead; the thread that finishes the middle one is not checked.
        m_buf.hdr[2].dwBufferLength = 2 * 960;
        for (int i = 0; i < 3; ++i) dev->waveOutPrepareHeader(out, &m_buf.hdr[i], sizeof(WAVEHDR));
        ASSERT_EQ(dev->waveOutWrite(out, &m_buf.hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        // Looked at without waiting: the flag must be set by the time waveOutWrite returns.
        EXPECT_TRUE(m_buf.hdr[0].dwFlags & WHDR_DONE) << "taken at once";
        ASSERT_EQ(dev->waveOutWrite(out, &m_buf.hdr[1], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(dev->waveOutWrite(out, &m_buf.hdr[2], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.outThreads.size() == 3; }));
        EXPECT_EQ(std::this_thread::get_id(), m_rec.outThreads[0]);
        EXPECT_NE(std::this_thread::get_id(), m_rec.outThreads[2]);
        std::vector<WAVEHDR*> done;
        // Goes through messages and headers in step to leave out the WOM_OPEN. The buffers must be
        // in the order written, although two threads may have finished them.
        for (std::size_t i = 0; i < m_rec.messages.size(); ++i)
            if (m_rec.messages[i] == WOM_DONE) done.push_back(m_rec.headers[i]);
        EXPECT_EQ((std::vector<WAVEHDR*>{&m_buf.hdr[0], &m_buf.hdr[1], &m_buf.hdr[2]}), done);
        for (int i = 0; i < 3; ++i) {
            dev->waveOutUnprepareHeader(out, &m_buf.hdr[i], sizeof(WAVEHDR));
            // Back to the usual 60 ms for the second round, which doubles two of them again.
            m_buf.hdr[i].dwBufferLength = 960;
        }
        EXPECT_EQ(dev->waveOutClose(out), MMSYSERR_NOERROR);
        // Cleared at the end of the round, so the next search for WOM_DONE does not find these
        // buffers.
        m_rec.messages.clear();
        m_rec.headers.clear();
    }
}

// The playback depth rule, buffer by buffer: frames at 8 kHz, target 320 (40 ms), surplus
// 160, low 80; each buffer is 480 frames.
TEST(PlaybackDepthTest, HoldsTheTargetCutsALiveSurplusAndWaitsForAWriterAhead) {
    using Step = wavedev::CPlaybackDepth::Step;
    struct Case {
        const char* what;
        bool playing;
        // held is the delay reported for the whole path, ring the part in the device's own ring.
        // In the rows the larger seems to decide whether it runs dry: 20 held with 200 in the ring
        // is not topped up.
        std::int64_t held, ring;
        bool behind;
        Step step;
        // How much to add, cut or wait for. A top-up goes back to the target of 320: with 50 held
        // it is 270, and a negative delay counts as 0 and gives the full 320.
        std::int64_t frames;
    };
    // Target 320, cut over 480 held for a window of two 480-frame buffers, top-up under 80.
    const Case cases[] = {
        {"a new stream starts with the prebuffer", false, 0, 0, false, Step::Prebuffer, 320},
        {"at the target: just write", true, 330, 200, false, Step::Write, 0},
        {"within the surplus: just write", true, 480, 300, false, Step::Write, 0},
        {"about to run dry: topped up", true, 50, 20, false, Step::TopUp, 270},
        {"an unknown (negative) delay counts as empty", true, -40, 0, false, Step::TopUp, 320},
        {"a delay that reads under what the ring holds", true, 20, 200, false, Step::Write, 0},
        {"is not topped up, nor is an empty ring when the server holds the rest", true, 300, 0,
         false, Step::Write, 0},
        {"a server's chunk: one high look is not a surplus", true, 700, 400, false, Step::Write, 0},
        {"the low point of the same window is on target", true, 400, 100, false, Step::Write, 0},
        {"after a stall it stays high", true, 900, 600, false, Step::Write, 0},
        {"all the window long: its least over the target is cut", true, 800, 500, false, Step::Cut,
         480},
        {"a smaller surplus, held a window long", true, 600, 300, false, Step::Write, 0},
        {"is cut in part", true, 650, 300, false, Step::Cut, 280},
        {"an underrun restarts with the prebuffer", false, 0, 0, false, Step::Prebuffer, 320},
        {"a writer with buffers queued is waited for", true, 800, 500, true, Step::Wait, 320},
        {"at the target again it writes", true, 400, 100, true, Step::Write, 0},
        {"its last buffer (none behind) is waited for, not cut", true, 900, 600, false, Step::Wait,
         420},
        {"then it writes", true, 470, 200, false, Step::Write, 0},
        {"live again: a surplus", true, 700, 400, false, Step::Write, 0},
        {"held a window long is cut", true, 750, 400, false, Step::Cut, 380},
        {"a top-up starts the window again", true, 700, 400, false, Step::Write, 0},
        {"(running dry)", true, 40, 10, false, Step::TopUp, 280},
        {"so a high look after it is not cut yet", true, 700, 400, false, Step::Write, 0},
    };
    // The window is 960 frames, two buffers. A cut takes the window's least level down to the
    // target: 900 then 800 gives 800 - 320 = 480. A wait goes down to 480 instead: 800 waits for
    // 320, and 900 for 420. Levels of 700 then 400 give no cut, as the least is within the
    // surplus.
    wavedev::CPlaybackDepth depth(320, 160, 80, 960);
    // The rows pass through one object in order, and a result depends on those before it, so a row
    // cannot be moved or added alone. The first 700 is not cut, for example, because its window
    // has just begun.
    for (const Case& c : cases) {
        const auto d = depth.Next(c.playing, c.held, c.ring, c.behind, 480);
        EXPECT_EQ(d.step, c.step) << c.what;
        EXPECT_EQ(d.frames, c.frames) << c.what;
    }
}

// The playback device's end, buffer by buffer (60 ms buffers, 60 ms apart): carried on by
// what is written, a wandering report followed an eighth of the way, a jump taken whole.
TEST(DelayFollowerTest, CarriesTheEndOnFollowsTheReportSlowlyAndTakesAJumpWhole) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        int written, ahead;  // ms
        bool steady;
        // Relative to the moment of this row, so the end carried over from the row before is 60
        // less before the written part is added.
        int end;  // ms after this buffer's moment
    };
    // The carried end is the last end - 60 + written. Row three has 50 - 60 + 60 = 50, and a
    // report of 66 is 16 over, so it moves by 2 to 52. Row four carries 52, and 44 is 8 under,
    // which gives 51. With nothing written, 51 - 60 is -9. Differences of 200 and 40 are jumps and
    // are taken whole.
    const Case cases[] = {
        {"the first buffer is the report", 60, 50, true, 50},
        {"a report that agrees", 60, 50, true, 50},
        {"one 16 ms over is followed by 2 ms", 60, 66, true, 52},
        {"and 8 under by 1 ms", 60, 44, true, 51},
        {"nothing written: it eats into its own part", 0, -9, true, -9},
        {"silence put in is carried too", 100, 31, true, 31},
        {"a stall's 200 ms is taken whole", 60, 231, true, 231},
        {"so is a fall of 40 ms", 60, 191, true, 191},
        {"a restart (an underrun) is the report", 60, 10, false, 10},
        {"and from there on carried again", 60, 18, true, 11},
    };
    wavedev::CDelayFollower follower;
    // A made-up moment: the results are differences from it, so no real time passes and the test
    // does not depend on the clock.
    auto now = wavedev::Clock::time_point{} + std::chrono::seconds(100);
    for (const Case& c : cases) {
        const auto end =
            follower.Next(now, milliseconds(c.written), milliseconds(c.ahead), c.steady);
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(end - now).count(), c.end) << c.what;
        now += milliseconds(60);
    }
    // Without the restart the carried end would be 11 ms and the report of 5 would be followed an
    // eighth of the way. A result of exactly 5 shows that the history is gone.
    follower.Restart();
    EXPECT_EQ(follower.Next(now, milliseconds(60), milliseconds(5), true) - now, milliseconds(5))
        << "after a reset the report is taken whole";
}

// Several threads writing at once (the queue takes no lock): every buffer is played exactly
// once, and each thread's buffers in the order it wrote them.
struct OrderLog {
    std::mutex mutex;
    std::condition_variable cv;
    // The headers in the order they were finished. Writers and the device thread may both add to
    // it, hence the mutex.
    std::vector<WAVEHDR*> done;
};

// Ignores the open and close messages, so the size of done is the number of finished buffers.
void OrderProc(HWAVEOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    if (msg != WOM_DONE) return;
    auto* log = reinterpret_cast<OrderLog*>(instance);
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->done.push_back(reinterpret_cast<WAVEHDR*>(p1));
    }
    log->cv.notify_all();
}

TEST_F(WaveBackendTest, WritesFromManyThreadsAreAllPlayedInEachThreadsOrder) {
    constexpr int kThreads = 4, kEach = 64;
    auto dev = Make(Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Null));
    OrderLog log;
    HWAVEOUT out = nullptr;
    const WAVEFORMATEX f = Mono8k();
    ASSERT_EQ(dev->waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&OrderProc),
                               reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Sized once and not changed afterwards: the device keeps pointers to the headers, and a
    // vector that grew would move them.
    std::vector<WAVEHDR> hdr(kThreads * kEach);
    std::vector<char> data(hdr.size() * 16);
    for (std::size_t i = 0; i < hdr.size(); ++i) {
        hdr[i] = WAVEHDR{};
        hdr[i].lpData = &data[i * 16];
        hdr[i].dwBufferLength = 16;  // a millisecond: the test is about order, not time
        ASSERT_EQ(dev->waveOutPrepareHeader(out, &hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            // t is captured by value because the loop changes it while the threads start. Thread t
            // owns headers t * 64 to t * 64 + 63, so the threads share the device but no header.
            for (int k = 0; k < kEach; ++k)
                EXPECT_EQ(dev->waveOutWrite(out, &hdr[t * kEach + k], sizeof(WAVEHDR)),
                          MMSYSERR_NOERROR);
        });
    for (auto& w : writers) w.join();
    {
        std::unique_lock<std::mutex> lock(log.mutex);
        ASSERT_TRUE(log.cv.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return log.done.size() >= hdr.size(); }));
        // The next buffer expected from each thread. How the threads mix is left open.
        std::vector<int> next(kThreads, 0);
        for (WAVEHDR* h : log.done) {
            // The position in hdr gives back both numbers: 130 is thread 2, buffer 2. The range is
            // checked first, since the value is used as an index into next.
            const auto i = static_cast<int>(h - hdr.data());
            ASSERT_TRUE(i >= 0 && i < kThreads * kEach);
            // The counter moves on by one per buffer, so one that is skipped, repeated or out of
            // order fails here.
            EXPECT_EQ(i % kEach, next[i / kEach]++) << "thread " << i / kEach << " out of order";
        }
    }
    EXPECT_EQ(dev->waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(WaveBackendTest, ChecksHandlesHeadersAndFormats) {
    auto dev = Make(Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Null));
    WAVEFORMATEX bad = Mono8k();
    // One channel of 16 bits needs a block of 2 bytes, so 4 contradicts the other fields.
    bad.nBlockAlign = 4;
    HWAVEIN in = nullptr;
    EXPECT_EQ(dev->waveInOpen(&in, WAVE_MAPPER, &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    const WAVEFORMATEX f = Mono8k();
    EXPECT_EQ(dev->waveInOpen(&in, 3, &f, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    // A function callback with a null address is refused at the open, before there is anything to
    // call.
    EXPECT_EQ(dev->waveInOpen(&in, WAVE_MAPPER, &f, 0, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
    in = OpenIn(*dev, 0);
    EXPECT_EQ(dev->waveInAddBuffer(in, &m_buf.hdr[0], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    EXPECT_EQ(dev->waveInPrepareHeader(in, &m_buf.hdr[0], 8), MMSYSERR_INVALPARAM);
    EXPECT_EQ(dev->waveInStart(reinterpret_cast<HWAVEIN>(0x1234)), MMSYSERR_INVALHANDLE);
    // The handle is open and valid, but for capture. The device has to check the kind as well as
    // the value.
    HWAVEOUT asOut = reinterpret_cast<HWAVEOUT>(in);
    EXPECT_EQ(dev->waveOutReset(asOut), MMSYSERR_INVALHANDLE) << "a wave-in handle is no wave-out";
    EXPECT_EQ(dev->waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(dev->waveInClose(in), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveBackendTest, StopOrCloseFromTheCallbackIsRefusedNotDeadlocked) {
    auto dev = Make(Spec(DeviceSpec::Kind::Null), Spec(DeviceSpec::Kind::Null));
    HWAVEIN in = OpenIn(*dev, 2);
    // Set before the start, so the first delivery already sees it.
    m_rec.stopFromCallback = true;
    dev->waveInStart(in);
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.fromCallback.size() == 2; }));
    // Both calls would have to wait for the callback they are made from. The refusals leave the
    // device open and running, which is why CloseIn can still stop it.
    EXPECT_EQ(m_rec.fromCallback[0], MMSYSERR_ERROR);
    EXPECT_EQ(m_rec.fromCallback[1], MMSYSERR_ERROR);
    CloseIn(*dev, in, 2);
}

// A PCM that is not there is refused when the devices are made, in one sentence that names
// it and the way out, and ALSA's own report of it is not printed on the side.
TEST_F(WaveBackendTest, AMissingAlsaPcmIsRefusedWithOneSentence) {
#ifndef QUORVEL_WITH_ALSA
    // Returns from the test at once, so the code below is still compiled but does not run.
    GTEST_SKIP() << "built without ALSA";
#endif
    for (const bool capture : {true, false}) {
        const DeviceSpec missing = Spec(DeviceSpec::Kind::Alsa, "quorvel_no_such_pcm");
        const DeviceSpec null = Spec(DeviceSpec::Kind::Null, "");
        std::string error;
        // Output to stderr is held back for this one call and read right after it, so messages
        // from the checks below are not mixed in.
        testing::internal::CaptureStderr();
        auto dev = MakeWaveDevices(capture ? missing : null, capture ? null : missing, &error);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(dev);
        EXPECT_EQ("", printed);
        EXPECT_NE(std::string::npos, error.find("device 'quorvel_no_such_pcm' cannot be opened"))
            << error;
        // The advice has to fit the end that failed: the option for the microphone or the one for
        // the speaker.
        EXPECT_NE(std::string::npos, error.find(capture ? "--mic null" : "--speaker null"))
            << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << error;
    }
}

// ALSA's own null PCM is not paced (it returns at once), so this is bounded by buffer
// counts: it runs the ALSA device thread, the queue and reset with no sound server.
TEST_F(WaveBackendTest, AlsaNullPcmCapturesAndPlaysThroughTheQueue) {
#ifndef QUORVEL_WITH_ALSA
    GTEST_SKIP() << "built without ALSA";
#endif
    auto dev = Make(Spec(DeviceSpec::Kind::Alsa, "null"), Spec(DeviceSpec::Kind::Alsa, "null"));
    HWAVEIN in = OpenIn(*dev, 5);
    ASSERT_TRUE(in);
    dev->waveInStart(in);
    // With five buffers, twenty deliveries mean that they went round through the queue about four
    // times.
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.captured.size() >= 20; }));
    CloseIn(*dev, in, 5);
    // Read after the close, when no callback can add to the list. The empty buffers from the reset
    // come after the first twenty.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(m_rec.recorded[i], 960u);

    HWAVEOUT out = OpenOut(*dev);
    ASSERT_TRUE(out);
    for (int i = 5; i < 10; ++i) {
        dev->waveOutPrepareHeader(out, &m_buf.hdr[i], sizeof(WAVEHDR));
        dev->waveOutWrite(out, &m_buf.hdr[i], sizeof(WAVEHDR));
    }
    ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.Count(WOM_DONE) == 5; }));
    // The null PCM plays what it is given at once, so its position is all that was written,
    // in the unit asked for; a reset starts it again from 0.
    MMTIME t{};
    t.wType = TIME_SAMPLES;
    ASSERT_EQ(dev->waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, static_cast<UINT>(TIME_SAMPLES));
    // Five buffers of 480 samples make 2400, which is 4800 in bytes below.
    EXPECT_EQ(t.u.sample, 5u * 480);
    t.wType = TIME_MS;  // not offered: bytes instead, as WinMM does
    ASSERT_EQ(dev->waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, static_cast<UINT>(TIME_BYTES));
    EXPECT_EQ(t.u.cb, 5u * 960);
    EXPECT_EQ(dev->waveOutReset(out), MMSYSERR_NOERROR);
    // wType still holds TIME_BYTES from the last answer, so this asks for bytes again.
    ASSERT_EQ(dev->waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.cb, 0u);
    EXPECT_EQ(dev->waveOutClose(out), MMSYSERR_NOERROR);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(WaveBackendTest, AnOpenWithoutCallbackOnlyNamesTheDevice) {
    // The mixer identifies the default devices with such an open, at 22050 Hz: a WAV
    // microphone must accept it and a WAV speaker must not lose its file to it.
    const std::string in = m_dir.File("in.wav"), out = m_dir.File("out.wav");
    WriteWav(in, Ramp(4800));
    WriteWav(out, Ramp(4800));
    // Noted before the probe opens, to show at the end that the speaker's existing file was
    // neither cut short nor added to.
    const auto outSize = std::filesystem::file_size(out);
    auto dev = Make(Spec(DeviceSpec::Kind::Wav, in), Spec(DeviceSpec::Kind::Wav, out));
    // In field order: PCM, one channel, 22050 Hz, 44100 bytes per second, 2 bytes per block, 16
    // bits, no extra size. It is consistent in itself but not the 8000 Hz that a WAV microphone
    // needs to record.
    const WAVEFORMATEX probe{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    HWAVEIN hin = nullptr;
    HWAVEOUT hout = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR, dev->waveInOpen(&hin, WAVE_MAPPER, &probe, 0, 0, CALLBACK_NULL));
    ASSERT_EQ(MMSYSERR_NOERROR, dev->waveOutOpen(&hout, WAVE_MAPPER, &probe, 0, 0, CALLBACK_NULL));
    EXPECT_NE(nullptr, hin);
    EXPECT_NE(nullptr, hout);
    // The handle can be closed but not started, so such an open gives no way to record.
    EXPECT_EQ(MMSYSERR_INVALHANDLE, dev->waveInStart(hin));
    EXPECT_EQ(MMSYSERR_NOERROR, dev->waveInClose(hin));
    EXPECT_EQ(MMSYSERR_NOERROR, dev->waveOutClose(hout));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, dev->waveInClose(hin));
    EXPECT_EQ(outSize, std::filesystem::file_size(out));
    // The real open that follows works as before.
    HWAVEIN h = OpenIn(*dev, 2);
    ASSERT_TRUE(h);
    // Capture was not started, so the reset inside returns both buffers empty.
    CloseIn(*dev, h, 2);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The fake refuses from a device's callback what the real devices refuse there (a call that
// would wait for the callback to end), and takes the queue calls a callback makes.
struct FromCallback {
    fake::CFakeWave* wave;
    // Besides the results they serve as a mark that the attempt was made: once filled, later
    // callbacks return early.
    std::vector<MMRESULT> in, out;
    static void In(HWAVEIN h, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR) {
        auto* self = reinterpret_cast<FromCallback*>(user);
        if (msg != WIM_DATA || !self->in.empty()) return;
        // The calls in a braced list run from left to right, so the results stand as stop, reset,
        // close, add. The list is stored after the last call has returned.
        self->in = {
            self->wave->waveInStop(h), self->wave->waveInReset(h), self->wave->waveInClose(h),
            self->wave->waveInAddBuffer(h, reinterpret_cast<WAVEHDR*>(p1), sizeof(WAVEHDR))};
    }
    static void Out(HWAVEOUT h, UINT msg, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        auto* self = reinterpret_cast<FromCallback*>(user);
        if (msg != WOM_DONE || !self->out.empty()) return;
        // The same for playout. No write is tried here, so there are two results.
        self->out = {self->wave->waveOutReset(h), self->wave->waveOutClose(h)};
    }
};

TEST_F(FakeWaveTest, StopResetOrCloseFromTheCallbackIsRefusedAsOnRealDevices) {
    fake::CFakeWave& wave = m_wave;
    // The devices keep its address as the callback's instance, so it has to live until both are
    // closed.
    FromCallback seen{&wave, {}, {}};
    const WAVEFORMATEX f = Mono8k();
    std::array<WAVEHDR, 5>& hdr = m_hdr;
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR,
              wave.waveInOpen(&in, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&FromCallback::In),
                              reinterpret_cast<DWORD_PTR>(&seen), CALLBACK_FUNCTION));
    ASSERT_EQ(
        MMSYSERR_NOERROR,
        wave.waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&FromCallback::Out),
                         reinterpret_cast<DWORD_PTR>(&seen), CALLBACK_FUNCTION));
    ASSERT_EQ(MMSYSERR_NOERROR, wave.waveInPrepareHeader(in, &hdr[0], sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, wave.waveInAddBuffer(in, &hdr[0], sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, wave.waveInStart(in));
    ASSERT_EQ(MMSYSERR_NOERROR, wave.waveOutPrepareHeader(out, &hdr[1], sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, wave.waveOutWrite(out, &hdr[1], sizeof(WAVEHDR)));

    // The callback runs inside this call and the next one, so both result lists are complete when
    // they return.
    ASSERT_TRUE(wave.DeliverCaptureConstant(100));
    ASSERT_TRUE(wave.CompletePlayout());
    EXPECT_EQ(
        (std::vector<MMRESULT>{MMSYSERR_ERROR, MMSYSERR_ERROR, MMSYSERR_ERROR, MMSYSERR_NOERROR}),
        seen.in);
    EXPECT_EQ((std::vector<MMRESULT>{MMSYSERR_ERROR, MMSYSERR_ERROR}), seen.out);
    // The refused stop must change nothing: capture is still running, and the buffer added from
    // the callback is queued.
    EXPECT_TRUE(wave.CaptureStarted());
    EXPECT_EQ(1u, wave.QueuedCaptureCount());

    // Outside the callback the same calls work.
    EXPECT_EQ(MMSYSERR_NOERROR, wave.waveInStop(in));
    // Returns buffer 0 through the callback again, which does nothing this time because its
    // results are already filled. After that the buffer can be unprepared.
    EXPECT_EQ(MMSYSERR_NOERROR, wave.waveInReset(in));
    EXPECT_EQ(MMSYSERR_NOERROR, wave.waveInUnprepareHeader(in, &hdr[0], sizeof(WAVEHDR)));
    EXPECT_EQ(MMSYSERR_NOERROR, wave.waveInClose(in));
    EXPECT_EQ(MMSYSERR_NOERROR, wave.waveOutReset(out));
    EXPECT_EQ(MMSYSERR_NOERROR, wave.waveOutUnprepareHeader(out, &hdr[1], sizeof(WAVEHDR)));
    EXPECT_EQ(MMSYSERR_NOERROR, wave.waveOutClose(out));
}

}  // namespace
}  // namespace qv
