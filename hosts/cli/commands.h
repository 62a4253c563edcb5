// The quorvel command-line host's sub-commands. Each returns the process exit status:
// 0 success, 1 failure at run time, 2 bad usage.
#pragma once
#include <string>

namespace qv::cli {

int RunCall(int argc, char** argv);     // quorvel call --local IP:PORT --remote IP:PORT ...
int RunScript(int argc, char** argv);   // quorvel script FILE|-
int RunRegsvr(int argc, char** argv);   // quorvel regsvr [-u] MODULE
int RunDevices(int argc, char** argv);  // quorvel devices
int RunVersion();                       // quorvel --version

// The usages, from the one option table (hosts/common/option_table.h).
std::string CallUsageText();
std::string ScriptUsageText();
// The keys of a running call, in one line.
std::string CallKeysText();

// One line of a script as RunScript reads it, for checks from outside (the fuzzing harness):
// false with `error` for a bad line; otherwise `canonical` is the statement in one fixed form
// (empty for a blank or comment line), which reads back as the same statement.
bool ParseScriptLine(const std::string& text, std::string* canonical, std::string* error);

}  // namespace qv::cli
