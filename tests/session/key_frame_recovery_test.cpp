// Key frames after a loss, folded together within the caller's interval.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/main_queue.hpp"
#include "session/key_frame_recovery.hpp"
#include "support/fake_session_services.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

// Counts the key frames that land on a fake encoder while virtual time moves by hand. A request
// that goes through is remembered, and later ones are swallowed until the caller's interval has
// passed or the memory is cleared. Each case gets fresh objects, so no earlier request can fold
// its first one.
TEST(KeyFrameRecovery, RequestsCloserThanTheIntervalAreFoldedIntoTheFirst) {
    struct Case {
        const char* name;
        double interval;
        std::chrono::milliseconds gap;
        int expected; // key frames for two requests gap apart
    };
    for (const auto& c : std::vector<Case>{{"receiver asks, always", 0.0, 0ms, 2},
                                           {"drops within a second", 1.0, 999ms, 1},
                                           {"drops a second apart", 1.0, 1000ms, 2}}) {
        ManualMainQueue queue;
        FakeEncoderService encoder;
        KeyFrameRecovery recovery(queue, encoder);
        recovery.requestIfDue(c.interval);
        // The limit itself counts as due: 999 ms after the first request is folded, 1000 ms is
        // not.
        queue.advance(c.gap);
        recovery.requestIfDue(c.interval);
        EXPECT_EQ(encoder.scheduledKeyFrames, c.expected) << c.name;
    }
}

TEST(KeyFrameRecovery, ForgettingTheLastRequestLetsTheNextOneThrough) {
    ManualMainQueue queue;
    FakeEncoderService encoder;
    KeyFrameRecovery recovery(queue, encoder);
    recovery.framesDropped();
    recovery.framesDropped();
    EXPECT_EQ(encoder.scheduledKeyFrames, 1);
    // Virtual time stands still here, so only forgetting can explain the second key frame.
    recovery.forget();
    recovery.framesDropped();
    EXPECT_EQ(encoder.scheduledKeyFrames, 2);
}

} // namespace
} // namespace pravex::testing
