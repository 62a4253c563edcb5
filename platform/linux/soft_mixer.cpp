/*
 * Describes a mixer device with a volume line for playback, capture or both, backed by
 * process-wide atomics. MakeSoftDevice builds the tree of destinations and sources, and the
 * control id set there later tells the store which atomic to use. The stream volume device borrows
 * this layout with another store, so a change to lines or ids here reaches it too.
 */
#include "platform/linux/mixer_devices.h"
#include "platform/soft_volume.h"

namespace qv::mixerdev {
namespace {

// Ids must not be zero, which SoftLine takes to mean a line without a control.
constexpr DWORD kPlaybackVolumeId = 1;
constexpr DWORD kCaptureVolumeId = 2;

// The values live in SoftVolumes(), where the device threads read them.
class CSoftStore : public CMixerTable::CValueStore {
public:
    bool Read(const CMixerTable::Control& c, DWORD* values, DWORD count) override {
        const std::uint32_t v = Volume(c.id)->load(std::memory_order_relaxed);
        for (DWORD i = 0; i < count; ++i) values[i] = v;
        return true;
    }
    bool Write(const CMixerTable::Control& c, const DWORD* values, DWORD count) override {
        if (count == 0) return false;
        // The first channel's value stands for all of them.
        Volume(c.id)->store(values[0], std::memory_order_relaxed);
        return true;
    }

private:
    static std::atomic<std::uint32_t>* Volume(DWORD id) {
        return id == kCaptureVolumeId ? &SoftVolumes().capture : &SoftVolumes().playback;
    }
};

CMixerTable::Line SoftLine(DWORD type, const char* name, DWORD controlId) {
    CMixerTable::Line line;
    line.componentType = type;
    line.channels = 1;
    line.name = name;
    line.shortName = name;
    // Destinations pass zero and get no control; their sources carry the volume.
    if (controlId) {
        CMixerTable::Control c;
        c.id = controlId;
        c.type = MIXERCONTROL_CONTROLTYPE_VOLUME;
        c.minimum = 0;
        c.maximum = SoftwareVolumes::kMax;
        c.steps = SoftwareVolumes::kMax;
        c.name = std::string(name) + " Volume";
        c.shortName = "Volume";
        line.controls.push_back(c);
    }
    return line;
}

}  // namespace

// Playback, when asked for, comes first, so capture is the second destination beside it but the
// first when alone. With neither, the device has a store and no destinations.
CMixerTable::Device MakeSoftDevice(bool capture, bool playback) {
    CMixerTable::Device d;
    d.name = "Software Mixer";
    if (playback) {
        CMixerTable::Destination speakers;
        speakers.line = SoftLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, "Speakers", 0);
        speakers.sources.push_back(
            SoftLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "Wave Out", kPlaybackVolumeId));
        d.destinations.push_back(speakers);
    }
    if (capture) {
        CMixerTable::Destination recording;
        recording.line = SoftLine(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, "Recording", 0);
        recording.sources.push_back(
            SoftLine(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone", kCaptureVolumeId));
        d.destinations.push_back(recording);
    }
    d.store = std::make_shared<CSoftStore>();
    return d;
}

}  // namespace qv::mixerdev
