/*
 * Checks the figures the coordinator reports about a session: sent rates, heartbeat latencies,
 * drop counts and mirrored transport counters. The input comes from encoded frames, receiver
 * heartbeats and the fakes' snapshots, and virtual time decides when a rate window or a telemetry
 * tick ends. Latencies belong to one connection and are cleared on reconnect, while sent rates
 * last until the session is stopped.
 */
#include "coordinator_fixture.hpp"
#include "session/sender_stats_snapshot.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

using NetworkProtocol::MessageType;

class CoordinatorMetricsTest : public CoordinatorTest {
protected:
    // Hands the frame straight to the encoder's callback, past capture, and drains so that it is
    // sent and counted. The session must be running, or the frame is dropped.
    void sendEncoded(std::size_t payloadBytes) {
        EncodedFrame frame;
        frame.payload = Bytes(std::vector<std::uint8_t>(payloadBytes, 1));
        encoder->onEncodedFrame(frame);
        queue.drain();
    }
};

TEST_F(CoordinatorMetricsTest, RatesCoverOneSecondWindows) {
    runSession();
    for (int i = 0; i < 9; ++i)
        sendEncoded(125'000);
    // One millisecond short of a full window, so no rate may be given yet, even though ten frames
    // have been sent.
    queue.advance(999ms);
    sendEncoded(125'000);
    EXPECT_FALSE(coordinator->sentFramesPerSecond().has_value());

    makeCoordinator();
    runSession();
    for (int i = 0; i < 9; ++i)
        sendEncoded(125'000);
    queue.advance(1s);
    sendEncoded(125'000);
    ASSERT_TRUE(coordinator->sentFramesPerSecond().has_value());
    // Ten frames in one second. Each has 125,000 bytes, or 1,000,000 bits, so the bit rate is 10
    // Mbit/s as well.
    EXPECT_DOUBLE_EQ(*coordinator->sentFramesPerSecond(), 10.0);
    EXPECT_DOUBLE_EQ(*coordinator->sentMegabitsPerSecond(), 10.0);
    EXPECT_EQ(coordinator->sentFrameCount(), 10u);
}

TEST_F(CoordinatorMetricsTest, RoundTripIsSmoothedAfterTheFirstSample) {
    runSession();
    const std::uint64_t t = queue.nowNanoseconds();
    // Time moves by exactly the round trip that the answer claims, so the measured value is 1 ms.
    queue.advance(1ms);
    receive(MessageType::heartbeat, heartbeatAnswer(t, 1'000'000));
    EXPECT_DOUBLE_EQ(*coordinator->heartbeatRoundTripMilliseconds(), 1.0);
    const std::uint64_t t2 = queue.nowNanoseconds();
    queue.advance(2ms);
    receive(MessageType::heartbeat, heartbeatAnswer(t2, 2'000'000));
    // The new sample weighs one fifth: 0.8 * 1.0 + 0.2 * 2.0 = 1.2.
    EXPECT_NEAR(*coordinator->heartbeatRoundTripMilliseconds(), 1.2, 1e-12);
}

TEST_F(CoordinatorMetricsTest, HeartbeatWithoutOriginChangesNoMetric) {
    runSession();
    // Only the first field is set, so there is no origin time to measure a round trip from.
    receive(MessageType::heartbeat, HeartbeatPayload{5});
    EXPECT_FALSE(coordinator->heartbeatRoundTripMilliseconds().has_value());
}

TEST_F(CoordinatorMetricsTest, AbsentOrNegativeLatencyKeepsItsPreviousValue) {
    runSession();
    const std::uint64_t t = queue.nowNanoseconds();
    HeartbeatPayload h = heartbeatAnswer(t - 10'000'000, 0);
    // Arrival at t - 20 ms and rendering at t - 15 ms give 5 ms; capture at t - 40 ms and encoding
    // at t - 30 ms give 10 ms.
    h.renderedFrameSenderTimestampNanoseconds = t - 40'000'000;
    h.renderedFrameSenderEncodeTimestampNanoseconds = t - 30'000'000;
    h.renderedFrameReceiverArrivalTimestampNanoseconds = t - 20'000'000;
    h.renderedFrameReceiverTimestampNanoseconds = t - 15'000'000;
    receive(MessageType::heartbeat, h);
    EXPECT_DOUBLE_EQ(*coordinator->receiveToRenderLatencyMilliseconds(), 5.0);
    EXPECT_DOUBLE_EQ(*coordinator->captureToEncodeLatencyMilliseconds(), 10.0);

    // The difference would now be -5 ms, so the earlier 5 ms stays.
    h.renderedFrameReceiverTimestampNanoseconds = t - 25'000'000; // rendered before arrival
    receive(MessageType::heartbeat, h);
    EXPECT_DOUBLE_EQ(*coordinator->receiveToRenderLatencyMilliseconds(), 5.0);
}

TEST_F(CoordinatorMetricsTest, ReconnectClearsLatenciesButKeepsSentRates) {
    runSession();
    // The second frame comes a full second after the first and so completes a rate window.
    for (int i = 0; i < 2; ++i) {
        sendEncoded(1000);
        queue.advance(1s);
    }
    receive(MessageType::heartbeat, heartbeatAnswer(queue.nowNanoseconds(), 0));
    ASSERT_TRUE(coordinator->heartbeatRoundTripMilliseconds().has_value());
    ASSERT_TRUE(coordinator->sentFramesPerSecond().has_value());
    transportReady(false);
    EXPECT_FALSE(coordinator->heartbeatRoundTripMilliseconds().has_value());
    EXPECT_TRUE(coordinator->sentFramesPerSecond().has_value());
    coordinator->stopSession();
    EXPECT_FALSE(coordinator->sentFramesPerSecond().has_value());
}

TEST_F(CoordinatorMetricsTest, DroppedVideoAsksForAKeyFrameAtMostOncePerSecond) {
    runSession();
    encoder->scheduledKeyFrames = 0; // the one every session starts with
    struct Step {
        std::uint64_t reported;
        std::chrono::milliseconds after;
        int expectedKeyFrames;
    };
    // The delays add up to 0, 500 and then 1500 ms for the last three steps. The rise at 500 ms is
    // stored but not made up for later, and the unchanged count at 1500 ms does not use up the
    // next request.
    const std::vector<Step> steps = {
        {3, 0ms, 1},    // more drops: key frame
        {5, 500ms, 1},  // within the second: none
        {5, 1000ms, 1}, // no increase: none
        {6, 0ms, 2},    // a second later, increase: key frame
        {0, 0ms, 2},    // reset: stored, nothing asked
    };
    for (const auto& s : steps) {
        queue.advance(s.after);
        transport->onDroppedFrameCountChange(s.reported);
        queue.drain();
        EXPECT_EQ(coordinator->droppedOutboundFrameCount(), s.reported);
        EXPECT_EQ(encoder->scheduledKeyFrames, s.expectedKeyFrames) << s.reported;
    }
}

TEST_F(CoordinatorMetricsTest, TelemetryMirrorsTransportCountersOnlyWhenTheyChange) {
    // Uses up one telemetry tick before the snapshots change, so that the next 250 ms hold exactly
    // one tick with news.
    queue.advance(250ms);
    transport->snapshot.sentVideoFrames = 12;
    transport->snapshot.droppedVideoFrames = 2;
    datagram->snapshot.pendingPackets = 3;
    changes = 0;
    queue.advance(250ms);
    EXPECT_EQ(coordinator->tcpVideoFramesSent(), 12u);
    EXPECT_EQ(coordinator->tcpVideoFramesDropped(), 2u);
    EXPECT_EQ(coordinator->cursorDatagramPendingPackets(), 3);
    // One notice for each of the three figures that changed; the next tick finds them equal and
    // gives none.
    EXPECT_EQ(changes, 3);
    queue.advance(250ms);
    EXPECT_EQ(changes, 3);
    // The kernel's figures follow every tick without a notice of their own.
    transport->snapshot.kernelUnsentBytes = 30'000;
    transport->snapshot.kernelQueuedBytes = 200'000;
    queue.advance(250ms);
    EXPECT_EQ(coordinator->kernelUnsentBytes(), 30'000u);
    EXPECT_EQ(coordinator->kernelQueuedBytes(), 200'000u);
    EXPECT_EQ(SenderStatsSnapshot(coordinator.get()).kernelQueuedBytes, 200'000u);
    EXPECT_EQ(changes, 3);
}

} // namespace
} // namespace pravex::testing
