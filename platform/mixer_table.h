// A mixer described as a table: devices, each with destination lines and their source lines,
// each line with its controls. The mixer operations are answered from the table, so the
// fake, the software mixer and the ALSA mixer share one reading of the records and flags and
// differ only in where a control's values live (CValueStore).
//
// Line ids: destination d is 0xFFFF0000 | d, source s of destination d is (s << 16) | d.
// Control ids are unique within a device; 0 in a description asks for the next free one.
//
// Values: a non-uniform control keeps one value per channel of its line. A details record
// with cChannels 1 reads the first channel and writes every channel; cChannels equal to the
// line's channel count reads and writes each channel. Written values must lie within the
// control's bounds (MIXERR_INVALVALUE otherwise).
//
// Notifications: each successful write posts MM_MIXM_CONTROL_CHANGE to every window that has
// the device open with CALLBACK_WINDOW (as the system does, the writer's own window too),
// unless the device's store reports its own changes. A store that watches its device is asked
// to watch while at least one window has the device open.
//
// Threads: any thread may call (one lock). The lock is never held while a store stops
// watching, so a store's watcher thread may report a change at any moment.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mixer.h"

namespace qv {

class CMixerTable : public IMixer {
public:
    struct Control {
        DWORD id = 0;
        DWORD type = MIXERCONTROL_CONTROLTYPE_VOLUME;
        DWORD flags = 0;
        DWORD minimum = 0;
        DWORD maximum = 65535;
        DWORD steps = 65536;
        std::string shortName;
        std::string name;
        std::vector<DWORD> values;  // filled to one per channel (the first value repeated)
    };
    struct Line {
        DWORD componentType = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
        DWORD channels = 1;
        std::string shortName;
        std::string name;
        std::vector<Control> controls;
        DWORD lineId = 0;  // assigned by AddDevice
    };
    struct Destination {
        Line line;
        std::vector<Line> sources;
    };

    // Where a device's values live when they are not kept in the table.
    class CValueStore {
    public:
        virtual ~CValueStore() = default;
        virtual bool Read(const Control& control, DWORD* values, DWORD count) = 0;
        virtual bool Write(const Control& control, const DWORD* values, DWORD count) = 0;
        // True when the device itself reports each change, writes through Write included.
        virtual bool ReportsChanges() const { return false; }
        // Reports changes through `changed` (from any thread) until StopWatching returns.
        virtual void StartWatching(std::function<void(DWORD controlId)> changed) { (void)changed; }
        virtual void StopWatching() {}
    };

    struct Device {
        std::string name;
        std::vector<Destination> destinations;
        std::shared_ptr<CValueStore> store;  // null: the values in the table are the values
    };

    CMixerTable() = default;
    ~CMixerTable() override;
    CMixerTable(const CMixerTable&) = delete;
    CMixerTable& operator=(const CMixerTable&) = delete;

    // Adds a device; returns its mixer id.
    UINT AddDevice(Device device);
    // The mixers of the wave-in and wave-out devices (-1: none), for mixerGetID.
    void SetWaveMixers(int captureMixer, int playbackMixer);

    UINT mixerGetNumDevs() override;
    MMRESULT mixerGetID(HMIXEROBJ object, UINT* id, DWORD flags) override;
    MMRESULT mixerOpen(HMIXER* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                       DWORD flags) override;
    MMRESULT mixerGetLineInfoA(HMIXEROBJ object, MIXERLINEA* line, DWORD flags) override;
    MMRESULT mixerGetLineControlsA(HMIXEROBJ object, MIXERLINECONTROLSA* controls,
                                   DWORD flags) override;
    MMRESULT mixerGetControlDetailsA(HMIXEROBJ object, MIXERCONTROLDETAILS* details,
                                     DWORD flags) override;
    MMRESULT mixerSetControlDetails(HMIXEROBJ object, MIXERCONTROLDETAILS* details,
                                    DWORD flags) override;
    MMRESULT mixerClose(HMIXER handle) override;

    // Posts MM_MIXM_CONTROL_CHANGE for `controlId` to every window that has `device` open.
    void NotifyControlChange(UINT device, DWORD controlId);
    // Sets every channel of a table-kept control (no store) to `value`, without notifying.
    bool StoreValue(DWORD controlId, DWORD value, UINT* device = nullptr);
    // The values of a control as the table or its store holds them (empty when unknown).
    std::vector<DWORD> ControlValues(DWORD controlId);
    int OpenHandleCount();

private:
    struct Open {
        std::uintptr_t handle;
        UINT device;
        HWND window;
    };
    struct Where {
        Device* device = nullptr;
        Line* line = nullptr;
        Control* control = nullptr;
        bool destination = false;
        DWORD destIndex = 0;
        DWORD sourceIndex = 0;
    };

    // Lock held for all of these.
    MMRESULT Resolve(HMIXEROBJ object, DWORD flags, UINT* device) const;
    bool FindLine(Device& d, DWORD lineId, Where* w);
    bool FindControlById(Device& d, DWORD controlId, Where* w);
    void FillLine(const Device& d, const Where& w, MIXERLINEA* out) const;
    static void FillControl(const Control& c, MIXERCONTROLA* out);
    MMRESULT CheckDetails(UINT device, MIXERCONTROLDETAILS* details, Where* w);
    int WatchersOf(UINT device) const;

    std::mutex m_mutex;
    std::vector<Device> m_devices;
    std::vector<Open> m_open;
    std::uintptr_t m_nextHandle = 0x4D00;
    int m_captureMixer = 0;
    int m_playbackMixer = 0;
};

}  // namespace qv
