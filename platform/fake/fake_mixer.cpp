/*
 * Wraps the mixer table in a fake that logs each mixer API call and can make it fail on demand.
 * Every override follows the same order: describe the arguments, add the log entry, ask for an
 * injected failure, and only then pass the call to CMixerTable. An injected failure therefore
 * appears in the log but never reaches the table. Control writes that the table accepts are also
 * kept as numbers in m_writes, under a mutex of their own, so tests need not parse log text.
 */
#include "platform/fake/fake_mixer.h"

#include <cstdio>
#include <cstring>

namespace qv::fake {
namespace {

// The digits argument is a minimum width filled with zeros: 0x2A with 8 gives "0x0000002A", and
// with 0 it gives "0x2A". Longer values are not cut.
std::string Hex(DWORD v, int digits = 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
    return buf;
}

std::string ObjectText(HMIXEROBJ object, DWORD flags) {
    // For the WAVEIN, WAVEOUT and MIXER types the object parameter carries a device number in
    // place of a handle, so it is read as an integer. Real handles are logged by kind only, which
    // keeps log texts the same from run to run.
    const auto v = reinterpret_cast<std::uintptr_t>(object);
    switch (flags & MIXER_OBJECTF_TYPEMASK) {
        case MIXER_OBJECTF_HWAVEIN:
            return "HWAVEIN";
        case MIXER_OBJECTF_HWAVEOUT:
            return "HWAVEOUT";
        case MIXER_OBJECTF_WAVEIN:
            return "WAVEIN " + std::to_string(v);
        case MIXER_OBJECTF_WAVEOUT:
            return "WAVEOUT " + std::to_string(v);
        case MIXER_OBJECTF_HMIXER:
            return "HMIXER";
        case MIXER_OBJECTF_MIXER:
            // MIXER_OBJECTF_MIXER is zero, so a caller that passes a handle without a type flag
            // lands here too. Values below 0x100 are shown as device numbers and larger ones are
            // taken for handles.
            return v < 0x100 ? "MIXER " + std::to_string(v) : "HMIXER";
        default:
            return "object type " + Hex(flags & MIXER_OBJECTF_TYPEMASK);
    }
}

std::string ControlTypeText(DWORD type) {
    switch (type) {
        case MIXERCONTROL_CONTROLTYPE_VOLUME:
            return "VOLUME";
        case MIXERCONTROL_CONTROLTYPE_MUTE:
            return "MUTE";
        case MIXERCONTROL_CONTROLTYPE_MUX:
            return "MUX";
        case MIXERCONTROL_CONTROLTYPE_MIXER:
            return "MIXER";
        default:
            // Types without a name here still show up distinctly, as their hex value.
            return Hex(type);
    }
}

}  // namespace

CMixerTable::Control CFakeMixer::Volume(DWORD id, DWORD minimum, DWORD maximum, DWORD value,
                                        DWORD flags) {
    Control c;
    c.id = id;
    c.type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    c.flags = flags;
    c.minimum = minimum;
    c.maximum = maximum;
    // One step per unit of the range: 0 to 65535 gives 65535 steps. The minimum must not exceed
    // the maximum, or this unsigned subtraction wraps.
    c.steps = maximum - minimum;
    c.shortName = "Volume";
    c.name = "Volume";
    // A single stored value, whatever the channel count of the line that gets the control.
    c.values = {value};
    return c;
}

CMixerTable::Line CFakeMixer::MakeLine(DWORD componentType, DWORD channels,
                                       std::vector<Control> controls, const std::string& name) {
    Line l;
    l.componentType = componentType;
    l.channels = channels;
    // An unnamed line takes its component type in hex as its name, so it can still be told apart.
    l.name = name.empty() ? Hex(componentType) : name;
    // Cut one short of the field size to leave room for the terminator.
    l.shortName = l.name.substr(0, MIXER_SHORT_NAME_CHARS - 1);
    l.controls = std::move(controls);
    return l;
}

UINT CFakeMixer::AddCaptureAndPlayback(std::vector<Line> sources, std::vector<Line> playbackSources,
                                       DWORD inputChannels) {
    Device d;
    d.name = "Fake Mixer";
    Destination speakers;
    // The speakers line is fixed at two channels; inputChannels applies to the recording line
    // only. Neither destination line has controls of its own, as those come with the source lines
    // passed in.
    speakers.line = MakeLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 2, {}, "Speakers");
    speakers.sources = std::move(playbackSources);
    Destination wavein;
    wavein.line = MakeLine(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, inputChannels, {}, "Recording");
    wavein.sources = std::move(sources);
    // The order of these two pushes puts the speakers first and the recording destination second
    // in the device's list.
    d.destinations.push_back(std::move(speakers));
    d.destinations.push_back(std::move(wavein));
    return AddDevice(std::move(d));
}

bool CFakeMixer::ChangeControl(DWORD controlId, DWORD value) {
    UINT device = 0;
    // StoreValue also finds the device that the notification needs. When it refuses the change, no
    // notification goes out. This path does not pass through mixerSetControlDetails, so it adds no
    // record to m_writes.
    if (!StoreValue(controlId, value, &device)) return false;
    NotifyControlChange(device, controlId);
    return true;
}

std::vector<CFakeMixer::Write> CFakeMixer::Writes() const {
    std::lock_guard<std::mutex> lock(m_writesMutex);
    return m_writes;
}

void CFakeMixer::ClearWrites() {
    std::lock_guard<std::mutex> lock(m_writesMutex);
    m_writes.clear();
}

// Asking counts as a call of op, so each override must ask exactly once for the nth numbering to
// hold. The code is written only when true is returned.
bool CFakeMixer::Injected(const char* op, MMRESULT* code) {
    int c = 0;
    if (!m_failures.ShouldFail(op, &c)) return false;
    *code = static_cast<MMRESULT>(c);
    return true;
}

UINT CFakeMixer::mixerGetNumDevs() {
    m_log.Add("mixerGetNumDevs()");
    MMRESULT code = 0;
    // This function returns a count, not an error, so an injected failure looks like a system with
    // no mixers and its code is dropped.
    if (Injected("mixerGetNumDevs", &code)) return 0;
    return CMixerTable::mixerGetNumDevs();
}

MMRESULT CFakeMixer::mixerGetID(HMIXEROBJ object, UINT* id, DWORD flags) {
    m_log.Add("mixerGetID(" + ObjectText(object, flags) + ")");
    MMRESULT code = 0;
    if (Injected("mixerGetID", &code)) return code;
    return CMixerTable::mixerGetID(object, id, flags);
}

MMRESULT CFakeMixer::mixerOpen(HMIXER* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                               DWORD flags) {
    // Only the callback type bits are compared; any type other than a window is logged as "null".
    const bool window = (flags & 0x00070000) == CALLBACK_WINDOW;
    m_log.Add("mixerOpen(" + std::to_string(id) + ", " + (window ? "window" : "null") + ")");
    // Cleared before the failure check, so an injected failure also leaves the caller with a null
    // handle.
    if (handle) *handle = nullptr;
    MMRESULT code = 0;
    if (Injected("mixerOpen", &code)) return code;
    return CMixerTable::mixerOpen(handle, id, callback, instance, flags);
}

MMRESULT CFakeMixer::mixerGetLineInfoA(HMIXEROBJ object, MIXERLINEA* line, DWORD flags) {
    std::string what;
    if (!line) {
        what = "null";
    } else {
        // Logs just the fields that serve as input to the chosen query, since the caller need not
        // have filled in the others. Source 0 of destination 1 reads "SOURCE 1:0".
        switch (flags & MIXER_GETLINEINFOF_QUERYMASK) {
            case MIXER_GETLINEINFOF_DESTINATION:
                what = "DESTINATION " + std::to_string(line->dwDestination);
                break;
            case MIXER_GETLINEINFOF_SOURCE:
                what = "SOURCE " + std::to_string(line->dwDestination) + ":" +
                       std::to_string(line->dwSource);
                break;
            case MIXER_GETLINEINFOF_LINEID:
                what = "LINEID " + Hex(line->dwLineID, 8);
                break;
            case MIXER_GETLINEINFOF_COMPONENTTYPE:
                what = "COMPONENTTYPE " + Hex(line->dwComponentType);
                break;
            case MIXER_GETLINEINFOF_TARGETTYPE:
                what = "TARGETTYPE " + std::to_string(line->Target.dwType);
                break;
            default:
                what = "query " + Hex(flags & MIXER_GETLINEINFOF_QUERYMASK);
        }
    }
    m_log.Add("mixerGetLineInfoA(" + what + ")");
    MMRESULT code = 0;
    if (Injected("mixerGetLineInfoA", &code)) return code;
    return CMixerTable::mixerGetLineInfoA(object, line, flags);
}

MMRESULT CFakeMixer::mixerGetLineControlsA(HMIXEROBJ object, MIXERLINECONTROLSA* controls,
                                           DWORD flags) {
    std::string what;
    if (!controls) {
        what = "null";
    } else {
        switch (flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
            case MIXER_GETLINECONTROLSF_ONEBYTYPE:
                what = "ONEBYTYPE " + Hex(controls->dwLineID, 8) + " " +
                       ControlTypeText(controls->dwControlType);
                break;
            case MIXER_GETLINECONTROLSF_ONEBYID:
                what = "ONEBYID " + std::to_string(controls->dwControlID);
                break;
            case MIXER_GETLINECONTROLSF_ALL:
                what = "ALL " + Hex(controls->dwLineID, 8);
                break;
            default:
                what = "query " + Hex(flags & MIXER_GETLINECONTROLSF_QUERYMASK);
        }
    }
    m_log.Add("mixerGetLineControlsA(" + what + ")");
    MMRESULT code = 0;
    if (Injected("mixerGetLineControlsA", &code)) return code;
    return CMixerTable::mixerGetLineControlsA(object, controls, flags);
}

MMRESULT CFakeMixer::mixerGetControlDetailsA(HMIXEROBJ object, MIXERCONTROLDETAILS* details,
                                             DWORD flags) {
    m_log.Add("mixerGetControlDetailsA(" +
              (details ? std::to_string(details->dwControlID) + ", " +
                             std::to_string(details->cChannels) + "ch"
                       : std::string("null")) +
              ")");
    MMRESULT code = 0;
    if (Injected("mixerGetControlDetailsA", &code)) return code;
    return CMixerTable::mixerGetControlDetailsA(object, details, flags);
}

MMRESULT CFakeMixer::mixerSetControlDetails(HMIXEROBJ object, MIXERCONTROLDETAILS* details,
                                            DWORD flags) {
    // Filled while the log text is built, but stored only if the table accepts the write.
    Write w{0, {}};
    std::string what = "null";
    if (details) {
        w.controlId = details->dwControlID;
        what = std::to_string(details->dwControlID) + ",";
        const auto* bytes = static_cast<const unsigned char*>(details->paDetails);
        // Reads one value per channel, cbDetails bytes apart. A null buffer or elements under four
        // bytes yield no values, so only the control id is logged. Control 7 with 100 and 200 on
        // two channels gives "7, 100 200".
        for (DWORD i = 0; bytes && i < details->cChannels && details->cbDetails >= 4; ++i) {
            MIXERCONTROLDETAILS_UNSIGNED v;
            // Copied out because the buffer is untyped and its stride is the caller's, so an
            // element may not be aligned for a direct read.
            std::memcpy(&v, bytes + i * details->cbDetails, sizeof v);
            w.values.push_back(v.dwValue);
            what += " " + std::to_string(v.dwValue);
        }
    }
    m_log.Add("mixerSetControlDetails(" + what + ")");
    MMRESULT code = 0;
    if (Injected("mixerSetControlDetails", &code)) return code;
    const MMRESULT r = CMixerTable::mixerSetControlDetails(object, details, flags);
    // Refused and injected-failure writes show up in the call log alone.
    if (r == MMSYSERR_NOERROR) {
        std::lock_guard<std::mutex> lock(m_writesMutex);
        m_writes.push_back(std::move(w));
    }
    return r;
}

MMRESULT CFakeMixer::mixerClose(HMIXER handle) {
    m_log.Add("mixerClose()");
    MMRESULT code = 0;
    // An injected failure returns before the table is told, so the table does not process the
    // close.
    if (Injected("mixerClose", &code)) return code;
    return CMixerTable::mixerClose(handle);
}

}  // namespace qv::fake
