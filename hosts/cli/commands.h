// The quorvel command-line host's sub-commands. Each returns the process exit status:
// 0 success, 1 failure at run time, 2 bad usage.
#pragma once

namespace qv::cli {

int RunCall(int argc, char** argv);     // quorvel call --local IP:PORT --remote IP:PORT ...
int RunScript(int argc, char** argv);   // quorvel script FILE|-
int RunRegsvr(int argc, char** argv);   // quorvel regsvr [-u] MODULE
int RunVersion();                       // quorvel --version

}  // namespace qv::cli
