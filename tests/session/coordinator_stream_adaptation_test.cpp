// The session's adaptation wired to the services: the link's figures from
// the stream transport's snapshot, the encoder's times from its frames, and
// the changes reaching the encoder (a bit rate limit, a frame size it waits
// for) and capture (a restart at a share of the display's size).

#include "coordinator_fixture.hpp"
#include "session/sender_stats_snapshot.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

class CoordinatorStreamAdaptationTest : public CoordinatorTest {
protected:
    // Frames that took the encoder `took` each, at 60 a second, for `span`.
    void encodeFor(std::chrono::milliseconds span, std::chrono::milliseconds took) {
        for (auto end = queue.nowNanoseconds() + static_cast<std::uint64_t>(span.count()) * 1'000'000;
             queue.nowNanoseconds() < end;) {
            EncodedFrame frame;
            frame.payload = Bytes(std::vector<std::uint8_t>(1000, 1));
            frame.stages.encodeStartNanoseconds = queue.nowNanoseconds() + 1;
            frame.stages.encodeEndNanoseconds =
                frame.stages.encodeStartNanoseconds + static_cast<std::uint64_t>(took.count()) * 1'000'000;
            encoder->onEncodedFrame(frame);
            queue.advance(16ms);
        }
    }
    double captureScale() const { return capture->starts.back().outputScale; }
};

TEST_F(CoordinatorStreamAdaptationTest, TheStreamStartsLowClimbsAndAQueuedLinkBringsItDownAtOnce) {
    runSession();
    ASSERT_FALSE(capture->starts.empty());
    // Nothing is known of the link yet: a low rate, and the scale it allows.
    EXPECT_EQ(capture->starts.size(), 1u);
    EXPECT_EQ(captureScale(), 0.25);
    ASSERT_FALSE(encoder->bitrateLimits.empty());
    EXPECT_EQ(encoder->bitrateLimits.back(), 1'000'000);
    EXPECT_EQ(coordinator->streamTargetBitrateBps(), 1'000'000);

    // A calm link that carries what the stream sends (1.6 Mbit/s): the
    // first look comes at a telemetry tick soon after capture started, and
    // the rate climbs by half again.
    for (int tick = 0; tick < 2; ++tick) {
        transport->snapshot.acknowledgedBytes += 50'000;
        queue.advance(250ms);
    }
    EXPECT_EQ(encoder->bitrateLimits.back(), 1'500'000);
    EXPECT_EQ(captureScale(), 0.5);
    EXPECT_EQ(encoder->newSizesExpected, 1);

    // Then 100 kB unacknowledged while the receiver acknowledges 2 Mbit/s:
    // 400 ms queued. The kernel's own delivery rate reads far more, as it
    // does on some paths; what was acknowledged counts. The climb overshot:
    // the rate comes down at the next evaluation.
    transport->snapshot.kernelQueuedBytes = 100'000;
    transport->snapshot.linkDeliveryRateBps = 3'000'000'000'000;
    for (int tick = 0; tick < 2; ++tick) {
        transport->snapshot.acknowledgedBytes += 62'500;
        queue.advance(250ms);
    }
    EXPECT_EQ(encoder->bitrateLimits.back(), 1'000'000);
    EXPECT_EQ(coordinator->streamAdaptationChanges(), 2u);
    EXPECT_EQ(coordinator->linkDeliveryRateBps(), 2'000'000u);
    // What waited at the old rate goes.
    EXPECT_EQ(transport->discards, 1);
    const SenderStatsSnapshot snapshot(coordinator.get());
    EXPECT_EQ(snapshot.targetBitrateBps, 1'000'000);
    // 1 Mbit/s is far too little for the full size's pixels: a quarter of it.
    EXPECT_EQ(snapshot.streamScale, 0.25);
    EXPECT_EQ(captureScale(), 0.25);
    EXPECT_EQ(encoder->newSizesExpected, 2);

    // Frames give way to the rate: after 100 kB sent, a second of the
    // target, captured frames are refused until the budget has drained.
    CapturedFrame picture;
    EXPECT_TRUE(capture->onCapturedFrame(picture));
    EncodedFrame large;
    large.payload = Bytes(std::vector<std::uint8_t>(100'000, 1));
    encoder->onEncodedFrame(large);
    EXPECT_FALSE(capture->onCapturedFrame(picture));
    queue.advance(1s);
    EXPECT_TRUE(capture->onCapturedFrame(picture));

    coordinator->stopSession();
    queue.drain();
    EXPECT_EQ(encoder->bitrateLimits.back(), 0);
    EXPECT_EQ(coordinator->streamTargetBitrateBps(), 0);
}

TEST_F(CoordinatorStreamAdaptationTest, AnOverloadedEncoderRestartsCaptureSmallerUntilAdaptationIsSwitchedOff) {
    // Switched on while streaming, adaptation starts from the full rate
    // and scale that capture already has.
    coordinator->setAdaptsStream(false);
    runSession();
    coordinator->setAdaptsStream(true);
    EXPECT_TRUE(encoder->bitrateLimits.empty() || encoder->bitrateLimits.back() == 0);
    EXPECT_EQ(coordinator->streamScale(), 1.0);
    const auto full = capture->starts.back();
    const std::size_t startsBefore = capture->starts.size();
    encodeFor(4s, 30ms); // usage 1.8 at 60 frames a second
    ASSERT_EQ(capture->starts.size(), startsBefore + 1);
    // A quarter of the pixels (half the size) brings that under the limit.
    EXPECT_EQ(captureScale(), 0.5);
    // The display's size is what capture is asked for; the scale shrinks it.
    EXPECT_EQ(capture->starts.back().width, full.width);
    EXPECT_EQ(encoder->newSizesExpected, 1);
    EXPECT_EQ(coordinator->streamScale(), 0.5);
    // A restart at a new scale is not a new capture: the adaptation goes on.
    EXPECT_EQ(coordinator->streamAdaptationChanges(), 1u);

    coordinator->setAdaptsStream(false);
    EXPECT_EQ(captureScale(), 1.0);
    EXPECT_EQ(encoder->newSizesExpected, 2);
    EXPECT_EQ(encoder->bitrateLimits.back(), 0);
    EXPECT_EQ(coordinator->streamScale(), 1.0);
}

TEST_F(CoordinatorStreamAdaptationTest, SwitchedOffNothingChanges) {
    coordinator->setAdaptsStream(false);
    runSession();
    const std::size_t startsBefore = capture->starts.size();
    transport->snapshot.kernelQueuedBytes = 100'000;
    transport->snapshot.linkDeliveryRateBps = 2'000'000;
    encodeFor(4s, 30ms);
    EXPECT_EQ(capture->starts.size(), startsBefore);
    for (auto limit : encoder->bitrateLimits)
        EXPECT_EQ(limit, 0);
    EXPECT_EQ(coordinator->streamAdaptationChanges(), 0u);
    EXPECT_FALSE(SenderStatsSnapshot(coordinator.get()).adaptsStream);
}

} // namespace
} // namespace pravex::testing
