// The control's diagnostic lines as a person reads them in a terminal or the GUI's panel:
// the logged text stays word for word, but the call site's source path and line (which
// name the build tree, not anything a user can act on) go, the blank padding of error names
// goes, and the time of day comes first. With `verbose` the line is left as logged. The
// log file is not touched: it keeps the logged form.
//
// Pure functions: any thread (the hosts' log sinks call them).
#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace qv::host {

// `line` as logged (with or without its CR LF), `at` the local time to show; no line end in
// the result. "bind failed(WSAEADDRINUSE       )!   /src/link/udp.cpp(55)\r\n" becomes
// "03:12:45 bind failed(WSAEADDRINUSE)!".
std::string ReadableLogLine(std::string_view line, bool verbose, const std::tm& at);

// The same at the current local time.
std::string ReadableLogLine(std::string_view line, bool verbose);

}  // namespace qv::host
