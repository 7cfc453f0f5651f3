// The wired-path monitor over a fake path monitor: started once, on its own
// queue, and every update reported.

#include <gtest/gtest.h>

#include <mutex>

#include "net/wired_path_status_monitor.hpp"
#include "support/fake_network_interfaces.hpp"

namespace pravex::testing {
namespace {

// What the callback saw. The flag starts true and each call only ANDs into it, so a single update
// off the monitor's queue leaves it false for the rest of the test.
struct Reports {
    std::mutex mutex;
    std::vector<bool> values;
    bool onMonitorQueue = true;
};

TEST(WiredPathStatusMonitor, ReportsEveryUpdateOnItsQueue) {
    auto state = std::make_shared<FakeNetworkPathMonitor::State>();
    auto monitor = WiredPathStatusMonitor::create(std::make_unique<FakeNetworkPathMonitor>(state),
                                                  std::make_shared<FakeNetworkInterfacePlatform>());
    Reports reports;
    auto* raw = monitor.get();
    monitor->onUpdate = [&reports, raw](bool wired) {
        std::lock_guard lock(reports.mutex);
        reports.values.push_back(wired);
        reports.onMonitorQueue = reports.onMonitorQueue && raw->queue().isCurrent();
    };
    EXPECT_FALSE(monitor->isStarted());
    monitor->start();
    // The second start must have no further effect, which the startCount of 1 below confirms.
    monitor->start();
    // Running an empty block synchronously waits for the queue, so work that start left there is
    // done before the state is read.
    monitor->queue().sync([] {});
    EXPECT_TRUE(monitor->isStarted());
    EXPECT_EQ(state->startCount, 1);
    EXPECT_EQ(monitor->queue().label(), "tessaly.network.wiredpath");

    const NetworkPath wired{true, {{"eth0", NetworkInterfaceType::wiredEthernet}}};
    state->deliver(wired);
    state->deliver(wired); // unchanged, reported all the same
    state->deliver(NetworkPath{});
    // The lock is needed for reading too, because the callback changes both fields under this
    // mutex.
    std::lock_guard lock(reports.mutex);
    EXPECT_EQ(reports.values, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(reports.onMonitorQueue);
}

TEST(WiredPathStatusMonitor, NeedsItsPlatform) {
    EXPECT_THROW(WiredPathStatusMonitor::create(nullptr, std::make_shared<FakeNetworkInterfacePlatform>()),
                 std::invalid_argument);
}

} // namespace
} // namespace pravex::testing
