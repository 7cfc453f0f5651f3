// The coordinator starts the wired-path monitor when it is built and
// publishes each report.

#include "coordinator_fixture.hpp"
#include "session/sender_stats_snapshot.hpp"

namespace pravex::testing {
namespace {

using WiredPathTest = CoordinatorTest;

TEST_F(WiredPathTest, IsUnknownUntilTheMonitorReportsThenFollowsEachReport) {
    ASSERT_TRUE(pathMonitor->started());
    EXPECT_FALSE(coordinator->wiredPathKnown());
    EXPECT_EQ(SenderStatsSnapshot(coordinator.get()).wiredPathText, "unknown");

    pathMonitor->deliver({true, {{"en5", NetworkInterfaceType::other}}});
    // A delivered report reaches the coordinator's state through the queue, so the queue is
    // drained before the getters are read.
    queue.drain();
    EXPECT_TRUE(coordinator->wiredPathKnown());
    EXPECT_TRUE(coordinator->wiredPathAvailable());
    EXPECT_EQ(SenderStatsSnapshot(coordinator.get()).wiredPathText, "available");

    const int before = changes;
    // The flag is true in both reports, so the interface type decides: en5 as "other" counts as
    // wired, while wlan0 as wifi leaves the path known but not available. The change count taken
    // just before ties the notification to this report.
    pathMonitor->deliver({true, {{"wlan0", NetworkInterfaceType::wifi}}});
    queue.drain();
    EXPECT_FALSE(coordinator->wiredPathAvailable());
    EXPECT_EQ(SenderStatsSnapshot(coordinator.get()).wiredPathText, "not available");
    EXPECT_GT(changes, before);
}

} // namespace
} // namespace pravex::testing
