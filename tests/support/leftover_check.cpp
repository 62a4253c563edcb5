#include "support/leftover_check.h"

#include <gtest/gtest.h>

#include "link/link_state.h"
#include "platform/fake/fake_wave.h"
#include "platform/windows.h"

namespace qv::test {
namespace {

struct Held {
    int windows = 0;
    int fakeDevices = 0;
};

Held Now() {
    return Held{LiveWindowCount(), fake::CFakeWave::OpenInProcess()};
}

class CLeftoverCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { m_before = Now(); }

    // Runs before the result is printed, so a leftover shows with the test that left it.
    void OnTestEnd(const ::testing::TestInfo&) override {
        const Held after = Now();
        EXPECT_EQ(m_before.windows, after.windows) << "windows left alive";
        EXPECT_EQ(m_before.fakeDevices, after.fakeDevices) << "fake wave devices left open";
        const LinkState& link = Link();
        EXPECT_EQ(nullptr, link.waveInHandle.load()) << "the link's wave-in device left open";
        EXPECT_EQ(nullptr, link.waveOutHandle.load()) << "the link's wave-out device left open";
        EXPECT_FALSE(IsSocket(link.udpSocket.load())) << "the link's socket left open";
    }

    Held m_before;
};

}  // namespace

void InstallLeftoverCheck() {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    // Ahead of the printer, which reports the test's result at its end.
    ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new CLeftoverCheck);
    if (printer) listeners.Append(printer);
}

}  // namespace qv::test
