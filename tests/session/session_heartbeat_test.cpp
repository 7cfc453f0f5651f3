// The heartbeat part on its own, in virtual time: heartbeats each second,
// the receiver's silence noticed after more than 5 s, and nothing after a
// stop or once the part is gone.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/main_queue.hpp"
#include "session/session_heartbeat.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

// Runs the heartbeat on a manual queue, with hooks that count what it does and flags that the
// tests flip to allow sending or watching. Starting it begins the one-second beat and the measure
// of silence, and each answer restarts that measure. The telemetry tick is started separately and
// keeps its own pace.
class SessionHeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        heartbeat = std::make_unique<SessionHeartbeat>(
            queue, SessionHeartbeat::Hooks{
                       .maySendHeartbeat = [this] { return maySend; },
                       .sendHeartbeat = [this] { ++sent; },
                       .watchesReceiver = [this] { return watching; },
                       .receiverSilent = [this](const std::string& reason) { silences.push_back(reason); },
                       .telemetryTick = [this] { ++ticks; },
                       .changed = [this] { ++changes; },
                   });
    }

    ManualMainQueue queue;
    // Held by pointer so a test can destroy it while the queue lives on with its timers.
    std::unique_ptr<SessionHeartbeat> heartbeat;
    bool maySend = true;
    bool watching = true;
    int sent = 0;
    int ticks = 0;
    int changes = 0;
    std::vector<std::string> silences;
};

TEST_F(SessionHeartbeatTest, ASilentReceiverIsNoticedOnTheFirstCheckAfterFiveSeconds) {
    heartbeat->start();
    // At the fifth beat the silence is exactly 5 s, which is not yet too long. The sixth finds 6 s
    // and reports it.
    queue.advance(5s);
    EXPECT_TRUE(silences.empty()) << "five seconds of silence are still allowed";
    EXPECT_EQ(sent, 5);
    queue.advance(1s);
    ASSERT_EQ(silences.size(), 1u);
    EXPECT_EQ(silences[0], "heartbeat timeout");
}

TEST_F(SessionHeartbeatTest, EachAnswerStartsTheSilenceAgain) {
    heartbeat->start();
    for (int i = 0; i < 4; ++i) {
        queue.advance(4s);
        heartbeat->received(HeartbeatPayload{});
    }
    // The last answer came at 16 s, so 21 s is still allowed and 22 s is not.
    queue.advance(5s);
    EXPECT_TRUE(silences.empty());
    queue.advance(1s);
    EXPECT_EQ(silences.size(), 1u);
}

TEST_F(SessionHeartbeatTest, SilenceThatDoesNotMatterNowIsNotReported) {
    watching = false;
    heartbeat->start();
    queue.advance(10s);
    EXPECT_TRUE(silences.empty());
    // Whether a heartbeat may go out is asked on every tick.
    maySend = false;
    const int before = sent;
    queue.advance(3s);
    EXPECT_EQ(sent, before);
}

TEST_F(SessionHeartbeatTest, NothingRunsAfterStopOrOnceThePartIsGone) {
    heartbeat->start();
    heartbeat->startTelemetryTick();
    queue.advance(1s);
    // Four ticks a second, which makes 44 after the 11 s that have passed below.
    EXPECT_EQ(ticks, 4);
    heartbeat->stop();
    EXPECT_FALSE(heartbeat->isBeating());
    const int sentBefore = sent;
    queue.advance(10s);
    EXPECT_EQ(sent, sentBefore);
    EXPECT_TRUE(silences.empty());
    EXPECT_EQ(ticks, 44) << "the telemetry tick is not the heartbeat's";

    heartbeat->start();
    // Destroyed with both timers running, so this must end the telemetry tick too, which stop left
    // alone.
    heartbeat.reset();
    queue.advance(10s);
    EXPECT_EQ(sent, sentBefore);
    EXPECT_EQ(ticks, 44);
}

} // namespace
} // namespace pravex::testing
