// Internal to the sound-server wave devices (platform/linux/pipewire_wave.cpp,
// pulse_wave.cpp): what both share and what carries no server header, so it can be tested on
// its own.
//   - CByteRing: the audio between the server's real-time thread and the device thread, one
//     writer and one reader, no lock, no allocation after construction;
//   - CWaitWord: the device thread sleeps on it until the server's thread has moved audio;
//     ringing it never locks, and costs a system call only while someone sleeps;
//   - CStreamVolume: the call's own stream volume for one direction, kept while no stream is
//     open and applied to the stream that opens; changes made outside (pactl, wpctl,
//     pavucontrol) come back to the volume lines as mixer notifications.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mixer_table.h"

namespace qv::serverdev {

class CByteRing {
public:
    explicit CByteRing(std::size_t capacity) : m_data(capacity) {}
    std::size_t Capacity() const { return m_data.size(); }
    // Either side: what is in it now.
    std::size_t Fill() const {
        return static_cast<std::size_t>(m_write.load(std::memory_order_acquire) -
                                        m_read.load(std::memory_order_acquire));
    }
    // The writer: copies what fits; returns the bytes taken.
    std::size_t Write(const void* src, std::size_t bytes);
    // The writer: `bytes` of zeros (what fits).
    std::size_t WriteZeros(std::size_t bytes);
    // The reader: copies out up to `bytes`; returns the bytes given.
    std::size_t Read(void* dst, std::size_t bytes);
    // The reader: forgets everything in it.
    void Discard() {
        m_read.store(m_write.load(std::memory_order_acquire), std::memory_order_release);
    }

private:
    template <typename Copy>
    std::size_t Put(std::size_t bytes, Copy copy);
    std::vector<char> m_data;
    std::atomic<std::uint64_t> m_write{0};
    std::atomic<std::uint64_t> m_read{0};
};

class CWaitWord {
public:
    void Ring();
    std::uint32_t Seen() const { return m_count.load(std::memory_order_seq_cst); }
    // Sleeps until rung since `seen` was read, or `timeout` passes; false on the timeout.
    bool Wait(std::uint32_t seen, std::chrono::nanoseconds timeout);

private:
    std::atomic<std::uint32_t> m_count{0};
    std::atomic<int> m_sleepers{0};
};

// Volumes are the mixer's 0..kMax; a server sees them as a level 0..1 on its user's scale
// (what pactl and wpctl show as a percentage).
class CStreamVolume {
public:
    static constexpr std::uint32_t kMax = 65535;
    // The open stream's side: sets the server's stream volume (from the user-interface
    // thread; may lock the server's loop).
    class ITarget {
    public:
        virtual ~ITarget() = default;
        virtual void ApplyLevel(double level) = 0;
    };

    CStreamVolume() = default;
    ~CStreamVolume() { StopWatching(); }
    CStreamVolume(const CStreamVolume&) = delete;
    CStreamVolume& operator=(const CStreamVolume&) = delete;

    std::uint32_t Value() const { return m_value.load(std::memory_order_relaxed); }
    double Level() const { return Value() / static_cast<double>(kMax); }
    // The volume lines' write: kept, and applied to the open stream.
    void Set(std::uint32_t value);
    // A stream opens (it applies Level() itself as it is made) or closes.
    void Attach(ITarget* target);
    void Detach(ITarget* target);
    // The server's thread: the stream's volume as the server now has it. Our own writes come
    // back too and change nothing; another value is taken and reported to the watcher.
    void Reported(double level);
    // Reports outside changes through `changed` (on a thread of its own) until StopWatching.
    void StartWatching(std::function<void()> changed);
    void StopWatching();

    static std::uint32_t ValueOfLevel(double level);

private:
    void WatchLoop();

    std::atomic<std::uint32_t> m_value{kMax};
    std::mutex m_mutex;  // m_target; held while it is applied
    ITarget* m_target = nullptr;

    std::mutex m_watchMutex;  // taken by the server's thread only to hand a change over
    std::condition_variable m_watchWake;
    bool m_pending = false;
    bool m_stop = false;
    std::function<void()> m_changed;
    std::thread m_watcher;
};

// The process's two stream volumes, which the server backends' streams and their mixer share.
CStreamVolume& CaptureStreamVolume();
CStreamVolume& PlaybackStreamVolume();

// The mixer device of the stream volumes (laid out as the software mixer: "Speakers" with a
// "Wave Out" source, "Recording" with a "Microphone" source) for the directions asked.
CMixerTable::Device MakeStreamVolumeDevice(bool capture, bool playback, const std::string& name);

}  // namespace qv::serverdev
