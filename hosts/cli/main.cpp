// quorvel: the command-line host of the control.
#include <cstdio>
#include <cstring>
#include <string>

#include "hosts/cli/commands.h"
#include "hosts/common/printable.h"

namespace {
// Routes the first argument to a sub-command and returns its result as the exit status. Handlers
// that take arguments get the array moved on by one, so for "quorvel devices --all" RunDevices
// sees argc 2 with "--all" at index 1.
void Usage(FILE* to) {
    // Each usage is its synopsis, then its option lines.
    std::string text = qv::cli::CallUsageText();
    // The + 1 steps over the newline, so the cut falls at the start of the first option line. Both
    // usages must have such a line: without one, npos + 1 wraps to 0.
    const std::size_t options = text.find("\n  --") + 1;
    const std::string script = qv::cli::ScriptUsageText();
    const std::size_t scriptOptions = script.find("\n  --") + 1;
    // Skips the 7 characters of "usage: "; seven spaces take their place.
    text = text.substr(0, options) + "       " + script.substr(7, scriptOptions - 7) +
           "       quorvel devices [--all]\n"
           "       quorvel regsvr [-u] MODULE\n"
           "       quorvel --version | --help\n"
           "options of call:\n" +
           text.substr(options) + "options of script:\n" + script.substr(scriptOptions);
    std::fputs(text.c_str(), to);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("quorvel: which command? call, script, devices or regsvr (quorvel --help)\n",
                   stderr);
        return 2;
    }
    const char* cmd = argv[1];
    if (std::strcmp(cmd, "call") == 0) return qv::cli::RunCall(argc - 1, argv + 1);
    if (std::strcmp(cmd, "script") == 0) return qv::cli::RunScript(argc - 1, argv + 1);
    if (std::strcmp(cmd, "devices") == 0) return qv::cli::RunDevices(argc - 1, argv + 1);
    if (std::strcmp(cmd, "regsvr") == 0) return qv::cli::RunRegsvr(argc - 1, argv + 1);
    if (std::strcmp(cmd, "--version") == 0) return qv::cli::RunVersion();
    if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0) {
        Usage(stdout);
        return 0;
    }
    std::fprintf(stderr,
                 "quorvel: unknown command '%s' (call, script, devices, regsvr; quorvel --help "
                 "lists them)\n",
                 qv::host::Printable(cmd).c_str());
    return 2;
}
