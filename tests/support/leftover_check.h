// The check after every test: whatever a test made of the process's shared state is gone
// when it ends, so no test leans on (or trips over) what an earlier one left behind.
#pragma once

namespace qv::test {

// Compares, after each test, with what was there before it: live windows, the link's
// devices and socket, and the fake wave devices left open (also by a fake that is gone). A
// difference fails the test that left it. Installed by the tests' main (support/test_main.cpp).
void InstallLeftoverCheck();

}  // namespace qv::test
