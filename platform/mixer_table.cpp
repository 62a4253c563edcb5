/*
 * Answers the mixer operations from an in-memory list of devices, each a tree of destinations,
 * sources and controls. An operation takes the lock, has Resolve turn the object and flags into a
 * device index, searches that device for the line or control, then copies between the table and
 * the caller's record. Control values are read from and written to the device's store when it has
 * one, and the table otherwise. Changes reach windows through NotifyControlChange, called after a
 * write here or by a store's watcher. The mutex is not recursive: the private helpers expect it
 * held, while NotifyControlChange takes it and must be called without it.
 */
#include "platform/mixer_table.h"

#include <algorithm>
#include <cstring>

#include "platform/windows.h"

namespace qv {
namespace {

// Cuts the callback type out of the open flags. It shares no bit with MIXER_OBJECTF_TYPEMASK, so
// both can be read from one flags word.
constexpr DWORD kCallbackTypeMask = 0x00070000;

// Clears the whole field first, so the result is zero-terminated and padded with zeros. A name
// that is too long is cut: 20 characters into a 16-byte field keep the first 15. The size must be
// at least 1, because size - 1 would wrap at zero.
void CopyName(char* out, std::size_t size, const std::string& text) {
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

// Gives the number of values a control keeps: 1 for a uniform control, else one per channel of its
// line. A line described with 0 channels counts as 1, so a control never ends up with an empty
// value list.
DWORD ChannelsOf(const CMixerTable::Line& line, const CMixerTable::Control& c) {
    if (c.flags & MIXERCONTROL_CONTROLF_UNIFORM) return 1;
    return line.channels ? line.channels : 1;
}

DWORD TargetTypeOf(DWORD componentType) {
    if (componentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN) return MIXERLINE_TARGETTYPE_WAVEIN;
    if (componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) return MIXERLINE_TARGETTYPE_WAVEOUT;
    return MIXERLINE_TARGETTYPE_UNDEFINED;
}

}  // namespace

// Stops every store that still has a window watching, because the callback given to StartWatching
// holds a bare pointer to this table. The stores are collected under the lock but stopped outside
// it: a watcher thread may be waiting for the lock in NotifyControlChange, and a StopWatching that
// waits for that thread would then never return.
CMixerTable::~CMixerTable() {
    std::vector<std::shared_ptr<CValueStore>> watching;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (UINT d = 0; d < m_devices.size(); ++d)
            if (m_devices[d].store && WatchersOf(d) > 0) watching.push_back(m_devices[d].store);
        // Cleared only after the loop, since WatchersOf counts these entries. A report that
        // arrives between here and StopWatching finds no window to post to.
        m_open.clear();
    }
    for (auto& s : watching) s->StopWatching();
}

// Completes the description before storing it: line ids are assigned, control ids of 0 are
// replaced and value lists get their final length. The returned id is the index in m_devices;
// nothing removes a device, so it stays valid.
UINT CMixerTable::AddDevice(Device device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DWORD nextId = 1;
    auto each = [&](auto&& fn) {
        for (auto& dest : device.destinations) {
            fn(dest.line);
            for (auto& src : dest.sources) fn(src);
        }
    };
    // Finds the highest id already given before handing out new ones, so that a new id cannot
    // repeat a given one. With ids 3, 0 and 7 in the description, numbering starts at 8 and the
    // control with 0 becomes 8.
    each([&](Line& l) {
        for (auto& c : l.controls) nextId = std::max(nextId, c.id + 1);
    });
    // Overwrites whatever line ids the description held. Destination 1 becomes 0xFFFF0001 and its
    // third source, index 2, becomes 0x00020001.
    for (DWORD d = 0; d < device.destinations.size(); ++d) {
        Destination& dest = device.destinations[d];
        dest.line.lineId = 0xFFFF0000u | d;
        for (DWORD s = 0; s < dest.sources.size(); ++s) dest.sources[s].lineId = (s << 16) | d;
    }
    each([&](Line& l) {
        for (auto& c : l.controls) {
            if (c.id == 0) c.id = nextId++;
            const DWORD n = ChannelsOf(l, c);
            // An empty list starts at the control's minimum. On a two-channel line {500} becomes
            // {500, 500}, while a list longer than the channel count is cut. Later code relies on
            // this length being equal to ChannelsOf.
            const DWORD first = c.values.empty() ? c.minimum : c.values.front();
            c.values.resize(n, first);
        }
    });
    m_devices.push_back(std::move(device));
    return static_cast<UINT>(m_devices.size() - 1);
}

// The ids are stored as given; Resolve compares them with the device list at each use, so the
// devices may be added afterwards. Until this is called both directions belong to mixer 0.
void CMixerTable::SetWaveMixers(int captureMixer, int playbackMixer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_captureMixer = captureMixer;
    m_playbackMixer = playbackMixer;
}

UINT CMixerTable::mixerGetNumDevs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<UINT>(m_devices.size());
}

// Reads the object as the type bits of the flags say and ignores the other bits, so callers may
// pass their query flags along. The device is written only on success.
MMRESULT CMixerTable::Resolve(HMIXEROBJ object, DWORD flags, UINT* device) const {
    const auto value = reinterpret_cast<std::uintptr_t>(object);
    auto byId = [&](int id) -> MMRESULT {
        // Also catches the -1 that stands for a direction without a mixer, and a wave mixer id
        // whose device has not been added.
        if (id < 0 || static_cast<std::size_t>(id) >= m_devices.size()) return MMSYSERR_NODRIVER;
        *device = static_cast<UINT>(id);
        return MMSYSERR_NOERROR;
    };
    auto byHandle = [&]() -> MMRESULT {
        for (const auto& o : m_open)
            if (o.handle == value) {
                *device = o.device;
                return MMSYSERR_NOERROR;
            }
        return MMSYSERR_INVALHANDLE;
    };
    switch (flags & MIXER_OBJECTF_TYPEMASK) {
        case MIXER_OBJECTF_MIXER:
            // An id or, as the system also accepts here, an open handle.
            if (value < m_devices.size()) return byId(static_cast<int>(value));
            // A value that is not a device index is looked up as a handle. Handles count up from
            // 0x4D00 (19712), so the two ranges stay apart while there are fewer devices than
            // that. With one device, 0 is an id and 5 is neither, which gives
            // MMSYSERR_INVALHANDLE.
            return byHandle();
        case MIXER_OBJECTF_HMIXER:
            return byHandle();
        // One wave-in and one wave-out device per process: any open handle of a direction
        // belongs to that direction's mixer.
        case MIXER_OBJECTF_HWAVEIN:
            return value ? byId(m_captureMixer) : MMSYSERR_INVALHANDLE;
        case MIXER_OBJECTF_HWAVEOUT:
            return value ? byId(m_playbackMixer) : MMSYSERR_INVALHANDLE;
        case MIXER_OBJECTF_WAVEIN:
            return (value == 0 || value == WAVE_MAPPER) ? byId(m_captureMixer)
                                                        : MMSYSERR_BADDEVICEID;
        case MIXER_OBJECTF_WAVEOUT:
            return (value == 0 || value == WAVE_MAPPER) ? byId(m_playbackMixer)
                                                        : MMSYSERR_BADDEVICEID;
        default:
            return MMSYSERR_INVALFLAG;
    }
}

MMRESULT CMixerTable::mixerGetID(HMIXEROBJ object, UINT* id, DWORD flags) {
    if (!id) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(m_mutex);
    UINT device = 0;
    const MMRESULT r = Resolve(object, flags, &device);
    if (r != MMSYSERR_NOERROR) return r;
    *id = device;
    return MMSYSERR_NOERROR;
}

// Counts the handles opened with a window; those opened with CALLBACK_NULL hold a null window and
// do not count. The number is taken from m_open each time, so callers must mind whether they ask
// before or after changing that list.
int CMixerTable::WatchersOf(UINT device) const {
    int n = 0;
    for (const auto& o : m_open)
        if (o.device == device && o.window) ++n;
    return n;
}

// Registers a handle and, for the first window on a device, starts the store's watching. The
// caller's handle is set to null before the other checks, so a failed open leaves null there.
MMRESULT CMixerTable::mixerOpen(HMIXER* handle, UINT id, DWORD_PTR callback, DWORD_PTR,
                                DWORD flags) {
    if (!handle) return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    const DWORD type = flags & kCallbackTypeMask;
    if (type != CALLBACK_NULL && type != CALLBACK_WINDOW) return MMSYSERR_INVALFLAG;
    HWND window = nullptr;
    if (type == CALLBACK_WINDOW) {
        window = reinterpret_cast<HWND>(callback);
        if (!IsWindow(window)) return MMSYSERR_INVALPARAM;
    }
    std::shared_ptr<CValueStore> startWatching;
    UINT device = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The id is resolved with the object type from the flags, so an open mixer handle can be
        // used to open the same device again.
        const MMRESULT r = Resolve(reinterpret_cast<HMIXEROBJ>(static_cast<std::uintptr_t>(id)),
                                   flags & MIXER_OBJECTF_TYPEMASK, &device);
        // The caller passed an id, so a failed handle lookup is reported as a bad device id: id 5
        // with one device gives MMSYSERR_BADDEVICEID.
        if (r != MMSYSERR_NOERROR) return r == MMSYSERR_INVALHANDLE ? MMSYSERR_BADDEVICEID : r;
        // Asked before the new entry is added, so 0 means that this is the first window. Counting
        // after push_back would give at least 1 and watching would never start.
        if (window && WatchersOf(device) == 0) startWatching = m_devices[device].store;
        // Handle values are not reused, so a handle that has been closed is not mistaken for a
        // newer one.
        const std::uintptr_t h = m_nextHandle++;
        m_open.push_back(Open{h, device, window});
        *handle = reinterpret_cast<HMIXER>(h);
    }
    // Done after the lock is released, because a store that reports a change from inside
    // StartWatching would otherwise block on the lock in NotifyControlChange. The callback keeps
    // the device index rather than a pointer, since AddDevice may move the elements of m_devices.
    if (startWatching) {
        const UINT d = device;
        startWatching->StartWatching(
            [this, d](DWORD controlId) { NotifyControlChange(d, controlId); });
    }
    return MMSYSERR_NOERROR;
}

// Removes the handle under the same lock that NotifyControlChange holds while posting, so no
// message is posted for it once the entry is gone.
MMRESULT CMixerTable::mixerClose(HMIXER handle) {
    std::shared_ptr<CValueStore> stopWatching;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto h = reinterpret_cast<std::uintptr_t>(handle);
        auto it = std::find_if(m_open.begin(), m_open.end(),
                               [h](const Open& o) { return o.handle == h; });
        if (it == m_open.end()) return MMSYSERR_INVALHANDLE;
        // Read before the erase, which invalidates the iterator.
        const UINT device = it->device;
        const bool watcher = it->window != nullptr;
        m_open.erase(it);
        // Counted after the erase, so only the remaining windows matter. With two windows open the
        // first close leaves 1 and watching goes on; the second leaves 0 and stops it. Closing a
        // handle without a window does not stop anything.
        if (watcher && WatchersOf(device) == 0) stopWatching = m_devices[device].store;
    }
    // Outside the lock: the watcher thread may be reporting a change right now.
    if (stopWatching) stopWatching->StopWatching();
    return MMSYSERR_NOERROR;
}

// Fills w with pointers into m_devices, which may be used only while the lock is held. The control
// pointer stays null, and w is left unchanged when no line matches.
bool CMixerTable::FindLine(Device& d, DWORD lineId, Where* w) {
    for (DWORD di = 0; di < d.destinations.size(); ++di) {
        Destination& dest = d.destinations[di];
        if (dest.line.lineId == lineId) {
            *w = Where{&d, &dest.line, nullptr, true, di, 0};
            return true;
        }
        for (DWORD si = 0; si < dest.sources.size(); ++si)
            if (dest.sources[si].lineId == lineId) {
                *w = Where{&d, &dest.sources[si], nullptr, false, di, si};
                return true;
            }
    }
    return false;
}

// Searches each destination's own controls and then those of its sources. The owning line is
// recorded too, because the channel count that governs the control's values belongs to the line.
bool CMixerTable::FindControlById(Device& d, DWORD controlId, Where* w) {
    for (DWORD di = 0; di < d.destinations.size(); ++di) {
        Destination& dest = d.destinations[di];
        for (auto& c : dest.line.controls)
            if (c.id == controlId) {
                *w = Where{&d, &dest.line, &c, true, di, 0};
                return true;
            }
        for (DWORD si = 0; si < dest.sources.size(); ++si)
            for (auto& c : dest.sources[si].controls)
                if (c.id == controlId) {
                    *w = Where{&d, &dest.sources[si], &c, false, di, si};
                    return true;
                }
    }
    return false;
}

// Fills every field but cbStruct, which stays as the caller set it. Every line is reported active,
// so a source has the flags 0x80000001. Only a destination has connections, namely the number of
// its sources.
void CMixerTable::FillLine(const Device& d, const Where& w, MIXERLINEA* out) const {
    const Line& l = *w.line;
    out->dwDestination = w.destIndex;
    out->dwSource = w.destination ? 0 : w.sourceIndex;
    out->dwLineID = l.lineId;
    out->fdwLine = MIXERLINE_LINEF_ACTIVE | (w.destination ? 0 : MIXERLINE_LINEF_SOURCE);
    out->dwUser = 0;
    out->dwComponentType = l.componentType;
    out->cChannels = l.channels;
    out->cConnections =
        w.destination ? static_cast<DWORD>(d.destinations[w.destIndex].sources.size()) : 0;
    out->cControls = static_cast<DWORD>(l.controls.size());
    CopyName(out->szShortName, sizeof out->szShortName, l.shortName);
    CopyName(out->szName, sizeof out->szName, l.name);
    // Cleared first so that the target's device id, manufacturer, product and version fields read
    // 0; only the type and the device's name are then set.
    out->Target = MIXERLINE_TARGET{};
    out->Target.dwType = TargetTypeOf(l.componentType);
    CopyName(out->Target.szPname, sizeof out->Target.szPname, d.name);
}

// Writes exactly one record, so the caller must have checked that there is room for it.
// cMultipleItems is 0 for every control, in step with CheckDetails, which refuses any other count.
void CMixerTable::FillControl(const Control& c, MIXERCONTROLA* out) {
    std::memset(out, 0, sizeof *out);
    out->cbStruct = sizeof *out;
    out->dwControlID = c.id;
    out->dwControlType = c.type;
    out->fdwControl = c.flags;
    out->cMultipleItems = 0;
    CopyName(out->szShortName, sizeof out->szShortName, c.shortName);
    CopyName(out->szName, sizeof out->szName, c.name);
    out->Bounds.dwMinimum = c.minimum;
    out->Bounds.dwMaximum = c.maximum;
    out->Metrics.cSteps = c.steps;
}

// Uses the record as both question and answer: the query decides which of its fields are read, and
// FillLine then overwrites them. Any failure returns before FillLine and leaves the record as it
// was.
MMRESULT CMixerTable::mixerGetLineInfoA(HMIXEROBJ object, MIXERLINEA* line, DWORD flags) {
    if (!line || line->cbStruct < sizeof(MIXERLINEA)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(m_mutex);
    UINT device = 0;
    const MMRESULT r = Resolve(object, flags, &device);
    if (r != MMSYSERR_NOERROR) return r;
    Device& d = m_devices[device];
    Where w;
    bool found = false;
    switch (flags & MIXER_GETLINEINFOF_QUERYMASK) {
        case MIXER_GETLINEINFOF_DESTINATION:
            // An index out of range is a bad parameter, whereas a search that finds no line ends
            // in MIXERR_INVALLINE below.
            if (line->dwDestination >= d.destinations.size()) return MMSYSERR_INVALPARAM;
            w = Where{
                &d, &d.destinations[line->dwDestination].line, nullptr, true, line->dwDestination,
                0};
            found = true;
            break;
        case MIXER_GETLINEINFOF_SOURCE: {
            if (line->dwDestination >= d.destinations.size()) return MMSYSERR_INVALPARAM;
            Destination& dest = d.destinations[line->dwDestination];
            // dwSource counts within the chosen destination, so the same source index can name
            // different lines under different destinations.
            if (line->dwSource >= dest.sources.size()) return MMSYSERR_INVALPARAM;
            w = Where{&d,    &dest.sources[line->dwSource], nullptr,
                      false, line->dwDestination,           line->dwSource};
            found = true;
            break;
        }
        case MIXER_GETLINEINFOF_LINEID:
            found = FindLine(d, line->dwLineID, &w);
            break;
        case MIXER_GETLINEINFOF_COMPONENTTYPE:
        case MIXER_GETLINEINFOF_TARGETTYPE: {
            const bool byTarget =
                (flags & MIXER_GETLINEINFOF_QUERYMASK) == MIXER_GETLINEINFOF_TARGETTYPE;
            // By target type only Target.dwType is compared, and the other target fields are
            // ignored. The type is derived from the component type, so a wave-out target finds the
            // first SRC_WAVEOUT line.
            auto matches = [&](const Line& l) {
                return byTarget ? TargetTypeOf(l.componentType) == line->Target.dwType
                                : l.componentType == line->dwComponentType;
            };
            // Destinations first, then the sources in order: the first match answers.
            for (DWORD di = 0; di < d.destinations.size() && !found; ++di)
                if (matches(d.destinations[di].line)) {
                    w = Where{&d, &d.destinations[di].line, nullptr, true, di, 0};
                    found = true;
                }
            for (DWORD di = 0; di < d.destinations.size() && !found; ++di)
                for (DWORD si = 0; si < d.destinations[di].sources.size() && !found; ++si)
                    if (matches(d.destinations[di].sources[si])) {
                        w = Where{&d, &d.destinations[di].sources[si], nullptr, false, di, si};
                        found = true;
                    }
            break;
        }
        default:
            return MMSYSERR_INVALFLAG;
    }
    if (!found) return MIXERR_INVALLINE;
    FillLine(d, w, line);
    return MMSYSERR_NOERROR;
}

// Copies control descriptions, not their values, into the caller's array. The three queries differ
// in what they read: all controls of a line, one control by id, or the first of a type on a line.
MMRESULT CMixerTable::mixerGetLineControlsA(HMIXEROBJ object, MIXERLINECONTROLSA* controls,
                                            DWORD flags) {
    if (!controls || controls->cbStruct < sizeof(MIXERLINECONTROLSA)) return MMSYSERR_INVALPARAM;
    if (!controls->pamxctrl || controls->cbmxctrl < sizeof(MIXERCONTROLA))
        return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(m_mutex);
    UINT device = 0;
    const MMRESULT r = Resolve(object, flags, &device);
    if (r != MMSYSERR_NOERROR) return r;
    Device& d = m_devices[device];
    Where w;
    switch (flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
        case MIXER_GETLINECONTROLSF_ALL: {
            if (!FindLine(d, controls->dwLineID, &w)) return MIXERR_INVALLINE;
            // The count must match exactly, so the caller takes cControls from mixerGetLineInfoA
            // first. A line without controls is refused as well.
            if (controls->cControls != w.line->controls.size() || controls->cControls == 0)
                return MMSYSERR_INVALPARAM;
            // Steps by the caller's cbmxctrl instead of the record size. With a cbmxctrl of 160
            // the second record starts at byte 160, although a record is 148 bytes long.
            auto* bytes = reinterpret_cast<unsigned char*>(controls->pamxctrl);
            for (std::size_t i = 0; i < w.line->controls.size(); ++i)
                FillControl(w.line->controls[i],
                            reinterpret_cast<MIXERCONTROLA*>(bytes + i * controls->cbmxctrl));
            return MMSYSERR_NOERROR;
        }
        case MIXER_GETLINECONTROLSF_ONEBYID:
            if (controls->cControls != 1) return MMSYSERR_INVALPARAM;
            if (!FindControlById(d, controls->dwControlID, &w)) return MIXERR_INVALCONTROL;
            // The search covers the whole device and does not read dwLineID; the line that owns
            // the control is written back there instead.
            controls->dwLineID = w.line->lineId;
            FillControl(*w.control, controls->pamxctrl);
            return MMSYSERR_NOERROR;
        case MIXER_GETLINECONTROLSF_ONEBYTYPE:
            if (controls->cControls != 1) return MMSYSERR_INVALPARAM;
            if (!FindLine(d, controls->dwLineID, &w)) return MIXERR_INVALLINE;
            // dwControlType shares its storage with dwControlID, so the query flag alone decides
            // how that field is read.
            for (const auto& c : w.line->controls)
                if (c.type == controls->dwControlType) {
                    FillControl(c, controls->pamxctrl);
                    return MMSYSERR_NOERROR;
                }
            return MIXERR_INVALCONTROL;
        default:
            return MMSYSERR_INVALFLAG;
    }
}

// Shared checks for reading and writing values; on success w holds the control and its line. The
// control is looked up first, so an unknown id gives MIXERR_INVALCONTROL even when the buffer is
// also bad.
MMRESULT CMixerTable::CheckDetails(UINT device, MIXERCONTROLDETAILS* details, Where* w) {
    if (!FindControlById(m_devices[device], details->dwControlID, w)) return MIXERR_INVALCONTROL;
    if (details->cbDetails < sizeof(MIXERCONTROLDETAILS_UNSIGNED) || !details->paDetails)
        return MMSYSERR_INVALPARAM;
    if (details->cMultipleItems != 0) return MMSYSERR_INVALPARAM;
    const DWORD n = ChannelsOf(*w->line, *w->control);
    // A two-channel control accepts 1 or 2 channels and refuses 0 or 3; a uniform control accepts
    // only 1, whatever its line has.
    if (details->cChannels != 1 && details->cChannels != n) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

MMRESULT CMixerTable::mixerGetControlDetailsA(HMIXEROBJ object, MIXERCONTROLDETAILS* details,
                                              DWORD flags) {
    if (!details || details->cbStruct < sizeof(MIXERCONTROLDETAILS)) return MMSYSERR_INVALPARAM;
    if ((flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) != MIXER_GETCONTROLDETAILSF_VALUE)
        return MMSYSERR_NOTSUPPORTED;
    std::lock_guard<std::mutex> lock(m_mutex);
    UINT device = 0;
    MMRESULT r = Resolve(object, flags & MIXER_OBJECTF_TYPEMASK, &device);
    if (r != MMSYSERR_NOERROR) return r;
    Where w;
    if ((r = CheckDetails(device, details, &w)) != MMSYSERR_NOERROR) return r;
    // Works on a copy, so reading from a store does not alter the table. The copy also gives the
    // store a buffer of the right length.
    std::vector<DWORD> values = w.control->values;
    if (auto& store = m_devices[device].store) {
        // Runs with the lock held, so a store must not call back into a locking method of this
        // table from Read. The same holds for Write.
        if (!store->Read(*w.control, values.data(), static_cast<DWORD>(values.size())))
            return MMSYSERR_ERROR;
    }
    auto* bytes = static_cast<unsigned char*>(details->paDetails);
    // Entries lie cbDetails bytes apart: with 8, the second channel goes to byte 8. Copying bytes
    // avoids any demand on the alignment of the caller's buffer.
    for (DWORD i = 0; i < details->cChannels; ++i) {
        MIXERCONTROLDETAILS_UNSIGNED v{values[i < values.size() ? i : 0]};
        std::memcpy(bytes + i * details->cbDetails, &v, sizeof v);
    }
    return MMSYSERR_NOERROR;
}

// Changes all channels or none: every value is read and checked before the store or the table is
// touched. With a maximum of 65535, the pair {100, 70000} gives MIXERR_INVALVALUE and the first
// channel keeps its old value.
MMRESULT CMixerTable::mixerSetControlDetails(HMIXEROBJ object, MIXERCONTROLDETAILS* details,
                                             DWORD flags) {
    if (!details || details->cbStruct < sizeof(MIXERCONTROLDETAILS)) return MMSYSERR_INVALPARAM;
    if ((flags & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE)
        return MMSYSERR_NOTSUPPORTED;
    UINT device = 0;
    DWORD controlId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        MMRESULT r = Resolve(object, flags & MIXER_OBJECTF_TYPEMASK, &device);
        if (r != MMSYSERR_NOERROR) return r;
        Where w;
        if ((r = CheckDetails(device, details, &w)) != MMSYSERR_NOERROR) return r;
        Control& c = *w.control;
        std::vector<DWORD> values(c.values.size());
        const auto* bytes = static_cast<const unsigned char*>(details->paDetails);
        for (std::size_t i = 0; i < values.size(); ++i) {
            MIXERCONTROLDETAILS_UNSIGNED v;
            // A single entry serves every channel, so {300} on a two-channel control stores {300,
            // 300}.
            const DWORD from = details->cChannels == 1 ? 0 : static_cast<DWORD>(i);
            std::memcpy(&v, bytes + from * details->cbDetails, sizeof v);
            if (v.dwValue < c.minimum || v.dwValue > c.maximum) return MIXERR_INVALVALUE;
            values[i] = v.dwValue;
        }
        auto& store = m_devices[device].store;
        // The store is written first, so when it refuses, the table keeps its previous values too.
        if (store && !store->Write(c, values.data(), static_cast<DWORD>(values.size())))
            return MMSYSERR_ERROR;
        c.values = values;
        // Copied out because c refers into m_devices and must not be used after the lock is
        // released.
        controlId = c.id;
        // Such a store reports this write through its watcher, so notifying here as well would
        // post the change twice.
        if (store && store->ReportsChanges()) return MMSYSERR_NOERROR;
    }
    // Called after the block has released the lock, which NotifyControlChange takes again.
    NotifyControlChange(device, controlId);
    return MMSYSERR_NOERROR;
}

// Posts once per handle, so a window that opened the device twice gets two messages, told apart by
// wParam. Posting does not wait for the window to handle the message, so the lock is held only
// briefly.
void CMixerTable::NotifyControlChange(UINT device, DWORD controlId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& o : m_open)
        if (o.device == device && o.window)
            PostMessageA(o.window, MM_MIXM_CONTROL_CHANGE, static_cast<WPARAM>(o.handle),
                         static_cast<LPARAM>(controlId));
}

// Control ids are unique only within a device, so with the same id on two devices the first one is
// changed. The device index is handed back so that the caller can pass it to NotifyControlChange;
// it is written only when the control is found.
bool CMixerTable::StoreValue(DWORD controlId, DWORD value, UINT* device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (UINT d = 0; d < m_devices.size(); ++d) {
        Where w;
        if (!FindControlById(m_devices[d], controlId, &w)) continue;
        std::fill(w.control->values.begin(), w.control->values.end(), value);
        if (device) *device = d;
        return true;
    }
    return false;
}

// Searches the devices in the same order as StoreValue. A store that cannot be read gives an empty
// list, just like an unknown id; otherwise there is one value per channel, or one for a uniform
// control.
std::vector<DWORD> CMixerTable::ControlValues(DWORD controlId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& d : m_devices) {
        Where w;
        if (!FindControlById(d, controlId, &w)) continue;
        std::vector<DWORD> values = w.control->values;
        if (d.store && !d.store->Read(*w.control, values.data(), static_cast<DWORD>(values.size())))
            return {};
        return values;
    }
    return {};
}

// Counts handles with and without a window, unlike WatchersOf.
int CMixerTable::OpenHandleCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_open.size());
}

}  // namespace qv
