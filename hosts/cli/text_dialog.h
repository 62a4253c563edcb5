// The control's level and volume dialog drawn as text for `quorvel call`, and the keys that
// move its sliders as a user would.
//
// Threads: the user-interface thread that owns the dialog (the one that pumps its messages).
// Rendering only reads the window model; the meters' positions may change meanwhile.
#pragma once
#include <string>

#include "platform/windows.h"

namespace qv::cli {

// Four lines, each ending in "\n": the two meters with their labels (UTF-8) and positions,
// then the speaker and microphone sliders with their keys. With `color`, ANSI colours.
// A dialog that does not exist renders as one line saying so.
std::string RenderDialogText(HWND dialog, bool color);

// The same in one line, for redrawing in place with "\r": both meters with their labels
// (bars of `cells` cells) and the two sliders' positions, e.g.
// "Rmt Voice [###       ] Lcl Voice [#         ] Spk 75 Mic 75". Without `labels` the bars
// stand alone, without `sliders` the positions go; with `localSilent` the local meter shows
// nothing (the capture path stops moving it while transmission is off).
std::string RenderDialogLine(HWND dialog, bool color, int cells = 10, bool labels = true,
                             bool sliders = true, bool localSilent = false);

// What follows the meters on the status line.
struct StatusTail {
    bool transmitting = true;
    std::string peer;       // "no audio from 127.0.0.1:5006 for 4 s", or ""
    std::string peerShort;  // the same for a narrow line: "no audio 4 s"
};

// The status line for a terminal `columns` wide, never reaching the last column (where a
// terminal would wrap it): the bars as wide as fit (3 to 20 cells) and the transmit state
// always; what does not fit goes in this order: the long peer text for the short one, the
// sliders' positions, the labels, the peer text. From 20 columns up nothing is cut; below,
// the line is cut at the edge.
std::string FitStatusLine(HWND dialog, bool color, int columns, const StatusTail& tail);

// Columns a text takes on a terminal: colour sequences none, CJK characters two.
int TerminalColumns(const std::string& text);

// '[' and ']' move the speaker slider down and up by 5, '-' and '+' (also '{', '}', '_', '=')
// the microphone slider. Each press is a whole move: the new position while "dragging", then
// the end of the move, so the volumes are applied at once. False for any other key.
bool HandleDialogKey(HWND dialog, int key);

// One line naming the keys.
const char* DialogKeyHelp();

}  // namespace qv::cli
