// The main of every test program: runs the tests with the after-test check installed.
#include <gtest/gtest.h>

#include "support/leftover_check.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qv::test::InstallLeftoverCheck();
    return RUN_ALL_TESTS();
}
