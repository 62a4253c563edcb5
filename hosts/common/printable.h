// Text from outside (arguments, file names, names read from files) as it may be shown on a
// terminal: control bytes would otherwise move the cursor, retitle the window or worse.
//
// Who calls it: the hosts, on any thread, before they print such text in a message.
#pragma once
#include <string>
#include <string_view>

namespace qv::host {

// `text` with every control character (C0, DEL, C1) and every byte that is not part of a
// well-formed UTF-8 character written as \xNN (a backslash as \\), so the message shows
// what was given and the terminal only prints it.
std::string Printable(std::string_view text);

}  // namespace qv::host
