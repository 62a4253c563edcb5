// Meter updates from the audio threads. The link's control window carries the window
// property "@" while the control that owns it lives; the meters are that control's, reached
// through the small interface below, which the control implements. An update never waits and
// returns false when the control is gone (the buffer or datagram goes no further).
#pragma once
#include <atomic>
#include <cstdint>

namespace qv {

enum : int { kRemoteMeterId, kLocalMeterId };

// 1 while the control's dialog window exists: the audio paths update the meters only then.
// Set by the control when its window is made and cleared when the dialog's window goes.
extern std::atomic<std::int32_t> DialogOpen;

// What the link needs of its control: a place to show a level.
class ILinkMeters {
public:
    // Called from the capture and receive threads: must not wait, lock or allocate.
    virtual void ShowLevel(int meterId, int percent) = 0;

protected:
    ~ILinkMeters() = default;
};

// The meters of the control that owns the link (null: none). Set and cleared on the
// user-interface thread together with the window property.
void SetLinkMeters(ILinkMeters* meters);

bool UpdateMeter(int meterId, std::uint32_t level);
// A link's start: the next "dialog closed" line is written at once again.
void ResetMeterLines();

}  // namespace qv
