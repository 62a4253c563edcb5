// Mixer line objects: the microphone source line of the default capture device's wave-in
// destination (CInputVolume) and the wave-out source line of the default playback device's
// mixer (CWaveOutVolume), each with its VOLUME control, and the walk over the wave-in sources
// that finds the microphone.
//
// Threads: everything here runs on the user-interface thread that calls the control's
// methods. The hidden notification windows belong to that thread, so the mixer's change
// notices reach them only through that thread's message pump (PumpMessages). The capture and
// timer threads never touch the mixer. No lock; the notification targets are plain pointers.
//
// Failures inside these objects are silent: they show in the flags, a false result or a -1.
#pragma once
#include <cstdint>

#include "platform/mixer.h"
#include "platform/windows.h"

namespace qv {

// Called with (new value, user value) when a line's VOLUME control changes.
using VolumeChangeSink = void (*)(std::uint32_t value, std::uint32_t user);

// The interface the control sees; no data.
class CVolumeLine {
public:
    virtual ~CVolumeLine() = default;
    virtual bool HasVolumeControl() const = 0;
    virtual void Activate() = 0;    // nothing in the system calls it
    virtual void Deactivate() = 0;  // nothing in the system calls it
    virtual std::int32_t GetSteps() const = 0;
    virtual std::int32_t GetMinValue() const = 0;
    virtual std::int32_t GetMaxValue() const = 0;
    // The current value on the first channel, or -1.
    virtual std::int32_t GetValue() const = 0;
    // Writes `value` (mixer units) to every channel; nothing when out of bounds.
    virtual void SetValue(std::uint32_t value) = 0;
    virtual void SetChangeSink(VolumeChangeSink sink, std::uint32_t user) = 0;
};

// What the two kinds share: the open mixer, the hidden window, the control found on the line.
class CMixerVolumeLine : public CVolumeLine {
public:
    ~CMixerVolumeLine() override = default;
    bool HasVolumeControl() const override { return m_volume; }
    void Activate() override {}
    void Deactivate() override {}
    std::int32_t GetSteps() const override;
    std::int32_t GetMinValue() const override;
    std::int32_t GetMaxValue() const override;
    std::int32_t GetValue() const override;
    void SetValue(std::uint32_t value) override;
    void SetChangeSink(VolumeChangeSink sink, std::uint32_t user) override;

    // From the window procedure: the mixer says control `controlId` changed.
    void OnControlChange(DWORD controlId);

    bool IsOpen() const { return m_open; }
    bool IsLineReady() const { return m_lineReady; }
    DWORD LineId() const { return m_lineId; }
    DWORD ControlId() const { return m_controlId; }
    DWORD Channels() const { return m_channels; }
    HWND Window() const { return m_hWnd; }

    // What tells the two kinds apart.
    struct Kind {
        bool capture;  // which default device identifies the mixer
        const char* className;
        const char* title;
        WNDPROC proc;
    };

protected:
    // Opens the mixer of the default device with notices to a new hidden window.
    bool Open(const Kind& kind);
    // mixerClose, DestroyWindow; clears the open and line-ready flags.
    void Close();
    // Asks the line's VOLUME control and stores what the search keeps.
    void TakeVolumeControl(const MIXERLINEA& line);

    bool m_open = false;
    bool m_lineReady = false;
    bool m_volume = false;
    std::uint32_t m_mixerId = 0;
    HMIXER m_hMixer = nullptr;
    std::uint32_t m_lineId = 0;
    std::uint32_t m_controlId = 0;
    std::uint32_t m_channels = 0;
    HWND m_hWnd = nullptr;
    std::uint32_t m_minimum = 0xFFFFFFFF;
    std::uint32_t m_maximum = 0xFFFFFFFF;
    std::uint32_t m_steps = 0;
    VolumeChangeSink m_sink = nullptr;
    std::uint32_t m_sinkUser = 0;
};

class CInputVolume : public CMixerVolumeLine {
public:
    explicit CInputVolume(std::uint32_t sourceIndex);
    ~CInputVolume() override;
    std::uint32_t SourceIndex() const { return m_sourceIndex; }

private:
    bool SearchLine(std::uint32_t sourceIndex);
    std::uint32_t m_sourceIndex = 0;
};

class CWaveOutVolume : public CMixerVolumeLine {
public:
    CWaveOutVolume();
    ~CWaveOutVolume() override;

private:
    bool SearchLine();
};

// The objects that receive each kind's notifications (null when none).
CInputVolume* InputVolumeTarget();
CWaveOutVolume* WaveOutVolumeTarget();

constexpr const char* kInputVolumeClass = "Input Volume Msg Wnd Class";
constexpr const char* kInputVolumeTitle = "Input Volume Msg Wnd";
constexpr const char* kWaveOutVolumeClass = "Wave Output Volume Msg Wnd Class";
constexpr const char* kWaveOutVolumeTitle = "Wave Output Volume Msg Wnd";

// Called for each source of the wave-in destination with (index, its line, user value);
// returns true to go on, false to stop.
using WaveInSourceCallback = bool (*)(std::uint32_t index, const MIXERLINEA& line, DWORD_PTR user);
// Walks the sources of the default capture device's wave-in destination. True when the walk
// ran to its end or the callback stopped it; false on any failure.
bool ForEachWaveInSource(WaveInSourceCallback callback, DWORD_PTR user);
// A WaveInSourceCallback: at the first microphone source it writes the index to the
// std::uint32_t whose address is `user` and stops.
bool FindMicrophoneSource(std::uint32_t index, const MIXERLINEA& line, DWORD_PTR user);

// Sets the line to minimum + floor((maximum - minimum) * numerator / denominator).
void SetVolumeFraction(CVolumeLine& line, std::int64_t numerator, std::int64_t denominator);
// Sets `percent` of the line's range; nothing for a null line, one without a volume control
// or a negative percentage.
void SetVolumePercent(CVolumeLine* line, SHORT percent);
// A value of the line as a percentage of its range, to the nearest (0 for an empty range).
std::int32_t VolumePercentOf(const CVolumeLine& line, std::uint32_t value);

}  // namespace qv
