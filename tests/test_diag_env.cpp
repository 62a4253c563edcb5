// The file logging switch is read from the environment once, when the module loads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diag/log.h"

namespace qv {
namespace {

// Also run on its own by the test below, in a child started with a chosen environment.
TEST(LogToFileSwitch, OnExactlyWhenTheEnvironmentSaysOne) {
    const char* value = std::getenv("QUORVEL_LOG_TO_FILE");
    EXPECT_EQ(LogToFile(), value != nullptr && std::strcmp(value, "1") == 0);
}

std::string SelfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

TEST(LogToFileSwitch, OnlyTheValueOneTurnsItOn) {
    const std::string self = SelfPath();
    ASSERT_FALSE(self.empty());
    // Settings of QUORVEL_LOG_TO_FILE given to the child through env(1).
    const char* settings[] = {"QUORVEL_LOG_TO_FILE=1",    "QUORVEL_LOG_TO_FILE=0",
                              "QUORVEL_LOG_TO_FILE=",     "QUORVEL_LOG_TO_FILE=true",
                              "QUORVEL_LOG_TO_FILE=' 1'", "QUORVEL_LOG_TO_FILE=11",
                              "-u QUORVEL_LOG_TO_FILE"};
    for (const char* setting : settings) {
        SCOPED_TRACE(setting);
        const std::string command =
            std::string("env ") + setting + " '" + self +
            "' --gtest_filter=LogToFileSwitch.OnExactlyWhenTheEnvironmentSaysOne"
            " 2>&1";
        FILE* child = ::popen(command.c_str(), "r");
        ASSERT_NE(child, nullptr);
        std::string output;
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, child)) > 0) output.append(chunk, n);
        const int status = ::pclose(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace qv
