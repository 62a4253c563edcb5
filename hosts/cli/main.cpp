// quorvel: the command-line host of the control.
#include <cstdio>
#include <cstring>

#include "hosts/cli/commands.h"
#include "hosts/common/printable.h"

namespace {
void Usage(FILE* to) {
    std::fputs(
        "usage: quorvel call --local IP:PORT --remote IP:PORT [--codec N] [--packtime MS]\n"
        "                    [--user NAME] [--mic DEV] [--speaker DEV] [--duration S]\n"
        "                    [--lang 1|2]        DEV: default, alsa:NAME, wav:PATH or null\n"
        "       quorvel script [--mic DEV] [--speaker DEV] FILE|-\n"
        "       quorvel devices\n"
        "       quorvel regsvr [-u] MODULE\n"
        "       quorvel --version\n",
        to);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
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
    std::fprintf(stderr, "quorvel: unknown command '%s'\n", qv::host::Printable(cmd).c_str());
    Usage(stderr);
    return 2;
}
