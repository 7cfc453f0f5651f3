// The display-and-capture part on its own, in virtual time, over the fake
// display and capture services.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.hpp"
#include "session/session_display_and_capture.hpp"
#include "support/fake_session_services.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

// Runs display creation and the start of capture against fakes, with hooks that give fixed answers
// or record what the part reports. A created display is announced and made the capture target at
// once, while capture itself starts only after a delay in virtual time. If no display can be made,
// the session fails and creation is tried again later. The delayed steps belong to the session
// that scheduled them and must do nothing once another has begun.
class SessionDisplayAndCaptureTest : public ::testing::Test {
protected:
    SessionDisplayAndCaptureTest() {
        services.captureService = capture;
        services.encoderService = encoder;
        services.virtualDisplayService = display;
        // Built in the constructor's body, when all members exist and the three services it is
        // given have been filled in.
        part = std::make_unique<SessionDisplayAndCapture>(
            queue, services, sessions,
            SessionDisplayAndCapture::Hooks{
                .sessionState = [this]() -> const SessionState& { return state; },
                .setSessionState = [this](SessionState s) { state = std::move(s); },
                .showError = [this](std::optional<std::string> e) { error = std::move(e); },
                .maintainsConnection = [] { return true; },
                .requestedSize =
                    [] {
                        // The size the capture is later expected to start with.
                        return std::pair<std::int64_t, std::int64_t>{1920, 1080};
                    },
                .fixedPreset = [] { return false; },
                .usesHiDPI = [] { return false; },
                .preferredStartupMode =
                    [](const std::vector<VirtualDisplayMode>&) { return std::optional<VirtualDisplayMode>(); },
                .pipelineMode = [] { return NetworkProtocol::StreamingPipelineMode::nativeDirect; },
                .capturesPointer = [] { return true; },
                .displayReady = [this](std::uint32_t id) { readyDisplays.push_back(id); },
                .activeModeChanged = [] {},
                .displayLost = [this](const std::string& reason) { lost.push_back(reason); },
                .captureStarted = [](std::int64_t, std::int64_t) {},
                .captureScale = [] { return 1.0; },
                .changed = [] {},
            });
    }

    ManualMainQueue queue;
    std::shared_ptr<FakeCaptureService> capture = std::make_shared<FakeCaptureService>();
    std::shared_ptr<FakeEncoderService> encoder = std::make_shared<FakeEncoderService>();
    std::shared_ptr<FakeVirtualDisplayService> display = std::make_shared<FakeVirtualDisplayService>();
    SenderSessionServices services;
    SessionSequence sessions;
    SessionState state = SessionState::running();
    std::optional<std::string> error;
    std::vector<std::uint32_t> readyDisplays;
    std::vector<std::string> lost;
    // Declared last so that it is destroyed first, while the queue, sessions and recorded lists
    // its hooks use are still alive.
    std::unique_ptr<SessionDisplayAndCapture> part;
};

TEST_F(SessionDisplayAndCaptureTest, CaptureStartsOnTheNewDisplayAfterItsModesWereRead) {
    part->createDisplay();
    // No time has passed yet: the display is announced and targeted within the call that creates
    // it. 7 is the fake's first ID.
    EXPECT_EQ(readyDisplays, std::vector<std::uint32_t>{7});
    EXPECT_EQ(capture->target, 7u);
    // Capture is due 600 ms after creation, so it must still be missing at 599 ms.
    queue.advance(599ms);
    EXPECT_TRUE(capture->starts.empty());
    queue.advance(1ms);
    ASSERT_EQ(capture->starts.size(), 1u);
    EXPECT_EQ(capture->starts[0].width, 1920);
    EXPECT_EQ(encoder->scheduledKeyFrames, 1) << "every session starts with a key frame";
}

TEST_F(SessionDisplayAndCaptureTest, TheStepsOfAnEndedSessionDoNothing) {
    struct Case {
        const char* name;
        std::uint32_t nextID;
        std::chrono::milliseconds endAfter;
    };
    // The end falls before each delayed step in turn: 100 ms and 400 ms both lie ahead of the
    // capture start at 600 ms, and 1 s lies ahead of the retry at 2 s. An ID of 0 makes the fake
    // fail to create a display.
    for (const auto& c : std::vector<Case>{{"before the modes are read", 7, 100ms},
                                           {"before capture starts", 7, 400ms},
                                           {"before the display is tried again", 0, 1s}}) {
        capture->starts.clear();
        display->creates.clear();
        display->nextID = c.nextID;
        state = SessionState::running();
        part->createDisplay();
        queue.advance(c.endAfter);
        sessions.beginNext();
        // With the state running again, only the session's identity can hold the old steps back.
        state = SessionState::running(); // the next session runs, without a display yet
        // Long enough for the capture start and for more than one retry, had they survived.
        queue.advance(5s);
        EXPECT_TRUE(capture->starts.empty()) << c.name;
        // The single creation is the one this case asked for itself.
        EXPECT_EQ(display->creates.size(), 1u) << c.name;
        part->stopWaitingForDisplay();
    }
}

TEST_F(SessionDisplayAndCaptureTest, WithoutADisplayTheSessionFailsAndTriesAgainEveryTwoSeconds) {
    display->nextID = 0;
    part->createDisplay();
    EXPECT_TRUE(part->waitingForDisplay());
    EXPECT_EQ(state.kind, SessionState::Kind::failed);
    EXPECT_EQ(error, "No virtual display: no X server could be reached");
    // The next attempt will succeed, which must bring the state back to running and clear the
    // error.
    display->nextID = 9;
    queue.advance(2s);
    EXPECT_FALSE(part->waitingForDisplay());
    EXPECT_EQ(state, SessionState::running());
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(display->creates.size(), 2u);
    // Only the current display's ID counts. The display is now 9, so the end of 7 is ignored.
    part->handleTermination(7, "an older display");
    EXPECT_TRUE(lost.empty());
    part->handleTermination(9, "monitor removed");
    EXPECT_EQ(lost, std::vector<std::string>{"The virtual display went away: monitor removed"});
}

} // namespace
} // namespace pravex::testing
