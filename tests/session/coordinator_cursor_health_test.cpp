// The pointer pipeline's self-repair and per-second figures in the
// coordinator, and switching the side overlay while a session runs: the real
// sampler and refresh driver on the manual main queue, in virtual time.

#include <gtest/gtest.h>

#include "coordinator_fixture.hpp"
#include "session/sender_stats_snapshot.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

class CoordinatorCursorHealthTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        // A poll at uptime 0 would read as "never polled".
        queue.advance(1s);
        pointer->bounds = {1920, 0, 1000, 500};
        pointer->moveTo(2420, 250);
        datagram->connected = true;
    }
    void runOverlaySession() {
        coordinator->setUseReceiverSideCursorOverlay(true);
        runSession();
    }
    // Lets time pass with the receiver's heartbeats arriving, so that the
    // session stays up however long the test waits.
    void advanceAlive(std::chrono::milliseconds duration) {
        const auto step = 500ms;
        for (auto left = duration; left > 0ms; left -= step) {
            queue.advance(std::min(left, step));
            receive(NetworkProtocol::MessageType::heartbeat, HeartbeatPayload{queue.nowNanoseconds()});
        }
    }
    std::size_t refreshLines(std::string_view reason) const {
        std::size_t n = 0;
        for (const auto& line : logs.lines())
            if (line.starts_with("[Sender] Cursor pipeline refresh #") && line.find(reason) != std::string::npos) ++n;
        return n;
    }
};

TEST_F(CoordinatorCursorHealthTest, AStalledPointerPipelineRestarts) {
    // The display link is bound but never ticks, and nothing moves: after
    // the first poll the sampler stays silent.
    refresh->state->shownDisplays = {7};
    runOverlaySession();
    const std::size_t connects = datagram->connects.size();
    const int monitorStarts = pointer->startCount;
    EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 0u);

    // Noticed on the first telemetry tick a second after the last poll, and
    // tracking is restarted 150 ms later: the link, the monitor, the sampler.
    advanceAlive(1500ms);
    EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 1u);
    EXPECT_TRUE(logs.contains("[Sender] Scheduling cursor pipeline refresh for poll stall 1000.0 ms"));
    EXPECT_TRUE(logs.contains("[Sender] Cursor pipeline refresh #1 reason=poll-stall display=7"));
    EXPECT_EQ(datagram->connects.size(), connects + 1);
    EXPECT_EQ(pointer->startCount, monitorStarts + 1);
    EXPECT_EQ(coordinator->cursorRefreshDisplayID(), std::optional<std::uint32_t>(7));
    EXPECT_FALSE(coordinator->cursorPipelineRefreshScheduled());

    // Still silent: the next stall restart waits 30 s after the last one.
    advanceAlive(28s);
    EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 1u);
    advanceAlive(2s);
    EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 2u);
    EXPECT_EQ(refreshLines("reason=poll-stall"), 2u);
}

TEST_F(CoordinatorCursorHealthTest, AHealthyOrUntrackedPointerIsLeftAlone) {
    struct Case {
        const char* name;
        bool overlay;
        bool displayLinkShown; // false: the fallback timer ticks at 60 per second
    };
    for (const Case c : {Case{"timer keeps polling", true, false}, Case{"overlay off", false, true}}) {
        SCOPED_TRACE(c.name);
        makeCoordinator();
        queue.advance(1s);
        logs.clear();
        refresh->state->shownDisplays.clear();
        if (c.displayLinkShown) refresh->state->shownDisplays = {7};
        coordinator->setUseReceiverSideCursorOverlay(c.overlay);
        runSession();
        EXPECT_EQ(coordinator->hasCursorPipelineRefreshTimer(), c.overlay);
        advanceAlive(5s);
        EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 0u);
        EXPECT_EQ(logs.count("[Sender] Scheduling cursor pipeline refresh"), 0u);
        coordinator->stopSession();
        queue.drain();
    }
}

TEST_F(CoordinatorCursorHealthTest, PeriodicRefreshCountsOnAcrossReconnectsAndStartsAgainAfterStop) {
    refresh->state->shownDisplays.clear(); // the fallback timer keeps the sampler polling
    runOverlaySession();
    ASSERT_TRUE(coordinator->hasCursorPipelineRefreshTimer());
    advanceAlive(119s);
    EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 0u);
    advanceAlive(1s);
    EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 1u);
    EXPECT_TRUE(logs.contains("[Sender] Cursor pipeline refresh #1 reason=periodic display=7"));

    // A reconnect ends the timer with the session; the next session makes a
    // new one and the count goes on.
    transportReady(false);
    EXPECT_FALSE(coordinator->hasCursorPipelineRefreshTimer());
    queue.advance(2s);
    transportReady(true);
    ack(true);
    queue.advance(600ms);
    ASSERT_TRUE(coordinator->hasCursorPipelineRefreshTimer());
    advanceAlive(120s);
    EXPECT_TRUE(logs.contains("[Sender] Cursor pipeline refresh #2 reason=periodic display=7"));

    coordinator->stopSession();
    queue.drain();
    EXPECT_FALSE(coordinator->hasCursorPipelineRefreshTimer());
    EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 0u);
    runSession();
    advanceAlive(120s);
    EXPECT_EQ(coordinator->cursorPipelineRefreshCount(), 1u);
    EXPECT_EQ(logs.count("[Sender] Cursor pipeline refresh #1 reason=periodic"), 2u);
}

TEST_F(CoordinatorCursorHealthTest, PointerRatesCoverCompletedWindowsAndResetWithTracking) {
    refresh->state->shownDisplays = {7};
    runOverlaySession();
    // Ten display-link ticks a second, off the telemetry ticks' instants;
    // the pointer moves on each, so every poll sends a state.
    int step = 0;
    auto tickFor = [&](std::chrono::milliseconds duration) {
        for (auto t = 0ms; t < duration; t += 100ms) {
            queue.advance(50ms);
            pointer->moveTo(2000 + 10 * (++step % 50), 250);
            refresh->tick();
            queue.advance(50ms);
            receive(NetworkProtocol::MessageType::heartbeat, HeartbeatPayload{queue.nowNanoseconds()});
        }
    };
    // The first tick only opens the windows: nothing is published yet.
    queue.advance(250ms);
    EXPECT_EQ(coordinator->cursorRefreshTicksPerSecond(), std::nullopt);
    EXPECT_EQ(SenderStatsSnapshot(coordinator.get()).cursorRefreshTicksPerSecondText, "-");

    tickFor(3s);
    const struct {
        const char* name;
        std::optional<double> rate;
        double expected;
    } rates[] = {
        {"display-link callbacks", coordinator->cursorDisplayLinkCallbacksPerSecond(), 10},
        {"refresh-source callbacks", coordinator->cursorRefreshSourceCallbacksPerSecond(), 10},
        {"refresh ticks", coordinator->cursorRefreshTicksPerSecond(), 10},
        {"poll requests", coordinator->cursorPollRequestsPerSecond(), 10},
        {"poll executions", coordinator->cursorPollExecutionsPerSecond(), 10},
        {"poll coalesced", coordinator->cursorPollCoalescedPerSecond(), 0},
        {"packets sent", coordinator->cursorPacketsSentPerSecond(), 10},
    };
    for (const auto& r : rates) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(r.rate.has_value());
        EXPECT_NEAR(*r.rate, r.expected, 0.01);
    }
    ASSERT_TRUE(coordinator->cursorPacketsSuppressedPerSecond().has_value());

    const SenderStatsSnapshot stats(coordinator.get());
    EXPECT_EQ(stats.cursorRefreshTicksPerSecondText, "10.00 fps");
    EXPECT_EQ(stats.cursorPollCoalescedPerSecondText, "0.00 fps");
    EXPECT_EQ(stats.cursorRefreshDriverMode, "display-link");
    const std::string json = stats.json();
    EXPECT_TRUE(json.find("\"cursorDisplayLinkCallbacksPerSecondText\": \"10.00 fps\"") != std::string::npos) << json;
    EXPECT_TRUE(json.find("\"cursorPacketsSentPerSecondText\": \"10.00 fps\"") != std::string::npos) << json;

    // Stopping tracking withdraws every figure until a new window completes.
    coordinator->setUseReceiverSideCursorOverlay(false);
    queue.drain();
    for (const auto& rate :
         {coordinator->cursorDisplayLinkCallbacksPerSecond(), coordinator->cursorRefreshTicksPerSecond(),
          coordinator->cursorPollExecutionsPerSecond(), coordinator->cursorPacketsSentPerSecond()}) {
        EXPECT_EQ(rate, std::nullopt);
    }
    EXPECT_EQ(coordinator->cursorRefreshDriverMode(), "inactive");
    advanceAlive(1500ms);
    ASSERT_TRUE(coordinator->cursorRefreshTicksPerSecond().has_value());
    EXPECT_EQ(*coordinator->cursorRefreshTicksPerSecond(), 0);
}

TEST_F(CoordinatorCursorHealthTest, SwitchingTheOverlayWhileRunningMovesThePointerInOrOutOfTheVideo) {
    // Capture starts are counted here: the stream's climb would add restarts.
    coordinator->setAdaptsStream(false);
    refresh->state->shownDisplays = {7};
    runSession();
    ASSERT_EQ(capture->starts.size(), 1u);
    EXPECT_TRUE(capture->starts[0].showsCursor);
    EXPECT_FALSE(coordinator->hasCursorPipelineRefreshTimer());

    // On: tracking starts, and capture restarts 0.15 s later without the pointer.
    const int stopsBefore = capture->stopCount;
    coordinator->setUseReceiverSideCursorOverlay(true);
    EXPECT_EQ(coordinator->cursorRefreshDisplayID(), std::optional<std::uint32_t>(7));
    EXPECT_TRUE(coordinator->hasCursorPipelineRefreshTimer());
    EXPECT_EQ(capture->stopCount, stopsBefore + 1);
    EXPECT_TRUE(logs.contains("[Sender] Restarting capture for cursor mode change: side-overlay"));
    queue.advance(149ms);
    EXPECT_EQ(capture->starts.size(), 1u);
    queue.advance(1ms);
    ASSERT_EQ(capture->starts.size(), 2u);
    EXPECT_FALSE(capture->starts[1].showsCursor);
    EXPECT_EQ(capture->starts[1].width, capture->starts[0].width);
    EXPECT_EQ(capture->starts[1].height, capture->starts[0].height);

    // Off: one hidden state on both links before the datagram link closes,
    // and the pointer is drawn into the video again.
    const std::size_t viaStream = transport->cursorStates.size();
    const std::size_t viaDatagram = datagram->cursorStates.size();
    const int disconnects = datagram->disconnectCount;
    coordinator->setUseReceiverSideCursorOverlay(false);
    ASSERT_EQ(transport->cursorStates.size(), viaStream + 1);
    ASSERT_EQ(datagram->cursorStates.size(), viaDatagram + 1);
    EXPECT_EQ(transport->cursorStates.back().ownershipIntent, CursorOwnershipIntent::hidden);
    EXPECT_EQ(datagram->cursorStates.back().ownershipIntent, CursorOwnershipIntent::hidden);
    EXPECT_GT(datagram->disconnectCount, disconnects);
    EXPECT_EQ(coordinator->cursorRefreshDisplayID(), std::nullopt);
    EXPECT_FALSE(coordinator->hasCursorPipelineRefreshTimer());
    queue.advance(150ms);
    ASSERT_EQ(capture->starts.size(), 3u);
    EXPECT_TRUE(capture->starts[2].showsCursor);
    EXPECT_TRUE(logs.contains("[Sender] Restarting capture for cursor mode change: native-captured"));

    // The same value again changes nothing.
    coordinator->setUseReceiverSideCursorOverlay(false);
    queue.advance(1s);
    EXPECT_EQ(capture->starts.size(), 3u);
}

TEST_F(CoordinatorCursorHealthTest, TheOverlayChoiceIsOnlyStoredOutsideASessionAndARestartDiesWithItsSession) {
    coordinator->setUseReceiverSideCursorOverlay(true);
    EXPECT_TRUE(coordinator->useReceiverSideCursorOverlay());
    EXPECT_EQ(coordinator->cursorRefreshDisplayID(), std::nullopt);
    EXPECT_EQ(capture->stopCount, 0);
    EXPECT_TRUE(capture->starts.empty());

    // A restart pending when the session stops does not start capture.
    runSession();
    const std::size_t starts = capture->starts.size();
    coordinator->setUseReceiverSideCursorOverlay(false);
    coordinator->stopSession();
    queue.advance(1s);
    EXPECT_EQ(capture->starts.size(), starts);
}

} // namespace
} // namespace pravex::testing
