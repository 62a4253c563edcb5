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
// "Rmt Voice [###       ] Lcl Voice [#         ] Spk 75 Mic 75".
std::string RenderDialogLine(HWND dialog, bool color, int cells = 10);

// The one line for a terminal `columns` wide with `tail` after it: the meters' bars as wide
// as fit (1 to 20 cells), and what still does not fit cut off, so the line never reaches the
// last column (where a terminal would wrap it onto a new line).
std::string FitDialogLine(HWND dialog, bool color, int columns, const std::string& tail);

// Columns a text takes on a terminal: colour sequences none, CJK characters two.
int TerminalColumns(const std::string& text);

// '[' and ']' move the speaker slider down and up by 5, '-' and '+' (also '{', '}', '_', '=')
// the microphone slider. Each press is a whole move: the new position while "dragging", then
// the end of the move, so the volumes are applied at once. False for any other key.
bool HandleDialogKey(HWND dialog, int key);

// One line naming the keys.
const char* DialogKeyHelp();

}  // namespace qv::cli
