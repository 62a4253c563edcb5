// Table-driven mixer for logic tests. The test describes the devices (destinations with their
// sources, component types, channel counts, controls with bounds, flags and values) and
// reads back what was written. Every call goes to the call log, for example:
//   "mixerGetNumDevs()", "mixerGetID(HWAVEIN)", "mixerOpen(0, window)", "mixerOpen(0, null)",
//   "mixerGetLineInfoA(COMPONENTTYPE 7)", "mixerGetLineInfoA(SOURCE 0:1)",
//   "mixerGetLineControlsA(ONEBYTYPE 0x00010000 VOLUME)", "mixerGetControlDetailsA(5, 2ch)",
//   "mixerSetControlDetails(5, 49151 49151)", "mixerClose()"
// and Failures().Fail("mixerOpen", MMSYSERR_ALLOCATED, 2) makes the second mixerOpen fail
// with that code and change nothing.
//
// Notifications: ChangeControl(id, value) changes a control as another program would and
// posts MM_MIXM_CONTROL_CHANGE (lParam = id) to every window that has the control's mixer
// open with CALLBACK_WINDOW; the windows' owner thread receives it from PumpMessages. A write
// through mixerSetControlDetails posts the same notice, as the system does.
//
// Threads: any thread may call in (one lock, never held while a window is messaged).
#pragma once
#include <string>
#include <vector>

#include "platform/fake/call_log.h"
#include "platform/mixer_table.h"

namespace qv::fake {

class CFakeMixer : public CMixerTable {
public:
    struct Write {
        DWORD controlId;
        std::vector<DWORD> values;
    };

    explicit CFakeMixer(CCallLog& log = Calls()) : m_log(log) {}

    // Describing the mixer. Line and control helpers build the records a test needs most.
    static Control Volume(DWORD id, DWORD minimum, DWORD maximum, DWORD value = 0, DWORD flags = 0);
    static Line MakeLine(DWORD componentType, DWORD channels, std::vector<Control> controls = {},
                         const std::string& name = "");
    // A device with a wave-in destination carrying `sources` and a speaker destination
    // carrying `playbackSources`; returns its id.
    UINT AddCaptureAndPlayback(std::vector<Line> sources, std::vector<Line> playbackSources,
                               DWORD inputChannels = 1);

    // Another program changes the control: every channel becomes `value`, and the windows
    // that have its mixer open are told. False when no such control exists.
    bool ChangeControl(DWORD controlId, DWORD value);

    // Successful writes, in order.
    std::vector<Write> Writes() const;
    void ClearWrites();
    CFailures& Failures() { return m_failures; }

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

private:
    bool Injected(const char* op, MMRESULT* code);

    CCallLog& m_log;
    CFailures m_failures;
    mutable std::mutex m_writesMutex;
    std::vector<Write> m_writes;
};

}  // namespace qv::fake
