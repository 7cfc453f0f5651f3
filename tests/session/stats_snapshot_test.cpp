/*
 * Checks how the sender's figures are turned into text lines and JSON. Some snapshots are taken
 * from a coordinator in a known state, others start empty and have their fields set by hand. Both
 * outputs are made from the fields when asked for, so a test can change a field and render again.
 * The lines carry rounded, readable values, while the JSON keeps plain numbers under the field
 * names.
 */
#include "coordinator_fixture.hpp"
#include "session/sender_stats_snapshot.hpp"

#include <nlohmann/json.hpp>

namespace pravex::testing {
namespace {

// Compares whole lines, so a different unit, rounding or ending counts as missing.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(CoordinatorTest, SnapshotBeforeAnySessionShowsIdleFigures) {
    const auto lines = SenderStatsSnapshot(coordinator.get()).lines();
    for (const char* expected :
         {"State: idle", "Connection: not_connected", "Sent Frames: 0", "Send Rate: -", "Heartbeat RTT: -",
          "Video Transport: TCP", "Negotiated Display: 2560x1440", "Wired Path: unknown",
          "Streaming Pipeline: Automatic -> Adaptive Upscale", "Cursor Mode: Native Cursor Capture",
          "Display Resolution: Match Receiver", "Local Interfaces: none detected"}) {
        // The line is added to the message because one loop checks them all.
        EXPECT_TRUE(hasLine(lines, expected)) << expected;
    }
    // No monitor has looked at the route yet: no warning that it is missing.
    EXPECT_FALSE(hasLine(lines, "No wired route currently available. Verify Thunderbolt Bridge and cable link."));
}

TEST_F(CoordinatorTest, SnapshotOfARunningAndAFailedSession) {
    runSession();
    auto snapshot = SenderStatsSnapshot(coordinator.get());
    EXPECT_EQ(snapshot.stateText, "streaming");
    EXPECT_EQ(snapshot.connectionText, "success");
    EXPECT_EQ(snapshot.configuredEndpointSummary, "10.0.0.2:50999 [TCP]");

    coordinator->stopSession();
    // The session was stopped first, so the error leaves the state failed and its reason is shown
    // after the colon.
    transportError("no room"); // a failure outside a maintained session
    // Taken anew, since the earlier snapshot holds the figures of the running session.
    snapshot = SenderStatsSnapshot(coordinator.get());
    EXPECT_TRUE(hasLine(snapshot.lines(), "State: failed: no room"));
    EXPECT_TRUE(hasLine(snapshot.lines(), "Connection: failed"));
}

TEST(SenderStatsSnapshot, TheEmptySnapshotIsIdleAndItsJsonUsesFieldNames) {
    // Made without a coordinator, so these are the defaults of the fields themselves.
    SenderStatsSnapshot empty;
    EXPECT_EQ(empty.wiredPathText, "unknown");
    auto json = nlohmann::json::parse(empty.json());
    EXPECT_EQ(json["stateText"], "idle");
    EXPECT_EQ(json["sentFrameCount"], 0);
    EXPECT_EQ(json["videoTransportText"], "TCP");
    EXPECT_TRUE(json["localInterfaceDescriptions"].is_array());
}

TEST_F(CoordinatorTest, RatesAreShownWithTwoDecimals) {
    runSession();
    // 1'234'567 ns are 1.234567 ms, which two decimals cut to 1.23.
    receive(NetworkProtocol::MessageType::heartbeat, heartbeatAnswer(queue.nowNanoseconds() - 1'234'567, 1'234'567));
    EXPECT_EQ(SenderStatsSnapshot(coordinator.get()).heartbeatRoundTripText, "1.23 ms");
}

TEST(SenderStatsSnapshot, TheKernelsSendQueueIsALineAndTwoJsonFields) {
    SenderStatsSnapshot snapshot;
    EXPECT_TRUE(hasLine(snapshot.lines(), "Kernel Send Queue: 0 B unsent, 0 B queued"));
    snapshot.kernelUnsentBytes = 40'960;
    snapshot.kernelQueuedBytes = 106'496;
    // Byte counts are printed as they are, not scaled: 40'960 stays 40960 B.
    EXPECT_TRUE(hasLine(snapshot.lines(), "Kernel Send Queue: 40960 B unsent, 106496 B queued"));
    auto json = nlohmann::json::parse(snapshot.json());
    EXPECT_EQ(json["kernelUnsentBytes"], 40'960);
    EXPECT_EQ(json["kernelQueuedBytes"], 106'496);
}

TEST(SenderStatsSnapshot, TheStreamsAdaptationIsALineAndJsonFields) {
    SenderStatsSnapshot snapshot;
    // Whether the stream adapts is not set here, so the line's "on" and the JSON's true come from
    // the default. Rates are divided by a million for the line, 1'600'000 becoming 1.60 Mbps, but
    // stay in bits per second in the JSON.
    snapshot.streamScale = 0.75;
    snapshot.targetBitrateBps = 1'600'000;
    snapshot.linkDeliveryRateBps = 2'000'000;
    snapshot.adaptationChanges = 3;
    EXPECT_TRUE(hasLine(snapshot.lines(),
                        "Stream Adaptation: on, scale 0.75, target 1.60 Mbps, link delivers 2.00 Mbps, 3 changes"));
    auto json = nlohmann::json::parse(snapshot.json());
    EXPECT_EQ(json["adaptsStream"], true);
    EXPECT_EQ(json["streamScale"], 0.75);
    EXPECT_EQ(json["targetBitrateBps"], 1'600'000);
    EXPECT_EQ(json["linkDeliveryRateBps"], 2'000'000);
    EXPECT_EQ(json["adaptationChanges"], 3);
}

} // namespace
} // namespace pravex::testing
