/*
 * Checks CaptureService against a fake platform, with a clock that the tests move by hand except
 * in the one on real timers. Usually start() begins a capture and drains the service's queues,
 * deliver() pushes a sample through the fake stream, and the frame, error, log line or receipt
 * that results is compared. After a failed start, grey synthetic frames come from the manual queue
 * instead, when a test drains or advances it. Callbacks may run on other threads, so their records
 * are kept under a mutex, and a Gate holds a callback still where work has to pile up behind it.
 */
#include "media/capture_service.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "support/fake_capture_platform.hpp"

namespace pravex {
namespace {

using namespace std::chrono_literals;
using NetworkProtocol::StreamingPipelineMode;
using testing::FakeCapturePlatform;
using testing::FakeCaptureStream;
using testing::makeTestPixelBuffer;

// Lets a test hold a capture thread inside onCapturedFrame.
class Gate {
public:
    // The entry is counted before the wait, so a test can see that the thread is held. After
    // open(), later passes go straight through.
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitEntered(int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
    }
    // A gate does not close again; a test that has to hold a second time makes another. It has to
    // be opened before drainQueues(), which would otherwise wait for the held thread.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

class CaptureServiceTest : public ::testing::Test {
protected:
    // Display 11 comes first and so serves as the main display; 22 is the one tests pick as a
    // target. The callbacks are set before the first start, because the service calls them from
    // other threads.
    CaptureServiceTest() {
        platform->content.displays = {CaptureDisplay{11, 1920, 1080}, CaptureDisplay{22, 1280, 720}};
        service = std::make_shared<CaptureService>(platform, queue.clock(), &queue);
        service->onCapturedFrame = [this](const CapturedFrame& frame) {
            {
                // The frame is recorded and the lock let go before duringFrame runs, so a test can
                // hold the thread there and still read what has arrived.
                std::lock_guard lock(mutex);
                frames.push_back(frame);
            }
            if (duringFrame) duringFrame(frame);
            return takesFrames.load();
        };
        service->onError = [this](const Error& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
        };
    }
    ~CaptureServiceTest() override {
        // The callbacks refer to this fixture, so frames under way must be finished before its
        // members go. A test that destroys the service has to put one back, since it is used here
        // without a check.
        service->stopCapture();
        service->drainQueues();
    }

    void start(StreamingPipelineMode mode = StreamingPipelineMode::nativeDirect, std::int64_t fps = 60,
               std::int64_t width = 1920, std::int64_t height = 1080, bool showsCursor = true) {
        service->startCapture(width, height, fps, mode, showsCursor);
        // After the drain the stream exists or the failure has been reported, so callers can check
        // at once.
        service->drainQueues();
    }
    // The newest stream the platform made. After a restart that is the new one, so a test that
    // needs the old one keeps it beforehand.
    std::shared_ptr<FakeCaptureStream> stream() { return platform->lastStream(); }
    // For starts whose completion the test holds: the stream appears on the
    // control queue.
    std::shared_ptr<FakeCaptureStream> waitForStream() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!stream() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return stream();
    }

    static CaptureSample sampleWithImage(std::optional<std::int64_t> status = std::nullopt) {
        return CaptureSample{true, CaptureOutputType::screen, status, makeTestPixelBuffer(64, 32)};
    }
    static CaptureSample statusOnly(std::int64_t status) {
        return CaptureSample{true, CaptureOutputType::screen, status, nullptr};
    }
    // Delivers a sample and waits until it is handed out or dropped.
    void deliver(const CaptureSample& sample) {
        // The fake stream hands the sample on within this call; the drain then waits for the work
        // the service queued. Tests that hold a Gate call the stream directly instead.
        stream()->deliver(sample);
        service->drainQueues();
    }
    std::vector<CapturedFrame> takenFrames() {
        std::lock_guard lock(mutex);
        return frames;
    }
    std::vector<Error> reportedErrors() {
        std::lock_guard lock(mutex);
        return errors;
    }

    // Declared before the service, so it is there for the service's first lines and outlives it.
    log::Capture logs;
    // The service's clock, and the queue the synthetic source ticks on.
    ManualMainQueue queue;
    std::shared_ptr<FakeCapturePlatform> platform = std::make_shared<FakeCapturePlatform>();
    std::shared_ptr<CaptureService> service;
    // Read without a lock by the thread that hands out the frame, so tests change it just when no
    // frame is on its way.
    std::function<void(const CapturedFrame&)> duringFrame;
    // What onCapturedFrame answers: whether the encoder took the frame.
    std::atomic<bool> takesFrames{true};
    std::mutex mutex;
    std::vector<CapturedFrame> frames;
    std::vector<Error> errors;
};

// ---------------------------------------------------------------------------
// Sizing and configuration

struct SizingCase {
    const char* name;
    // The display's size in points, which the scale turns into pixels: 1512x982 at 2.0 is
    // 3024x1964.
    std::int64_t pointWidth;
    std::int64_t pointHeight;
    double scale;
    StreamingPipelineMode mode;
    std::int64_t expectedWidth;
    std::int64_t expectedHeight;
    // The whole log line, so the points and scale after their lower limits, the budget and the
    // output scale are checked along with the result.
    const char* expectedLine;
    // Set before the start, as the session's adaptation does.
    double outputScale = 1.0;
};

class CaptureSizingTest : public CaptureServiceTest, public ::testing::WithParamInterface<SizingCase> {};

// The size requested at the start is 1920x1080 in all cases and shows up in the log alone: the
// stream's size comes from the display.
TEST_P(CaptureSizingTest, ConfiguresTheStreamFromTheDisplay) {
    const SizingCase& c = GetParam();
    platform->content.displays = {CaptureDisplay{5, c.pointWidth, c.pointHeight}};
    platform->pointPixelScale = c.scale;
    service->setOutputScale(c.outputScale);
    start(c.mode);

    ASSERT_NE(stream(), nullptr);
    const CaptureStreamConfiguration& configuration = stream()->configuration;
    EXPECT_EQ(configuration.width, c.expectedWidth);
    EXPECT_EQ(configuration.height, c.expectedHeight);
    EXPECT_TRUE(logs.contains(c.expectedLine)) << "missing: " << c.expectedLine;
}

// 5120x2880 is 14745600 pixels, over the budget of 8847360, so both sides shrink by the square
// root of the ratio 0.6, about 0.7746: 3965.9 and 2230.8, taken down to the even 3964 and 2230.
// 3840x2160 fits and stays. An output scale of 0.75 turns 1920x1080 into 1440x810. A quarter of
// 1366 is 341.5 and is expected as 342, while 1365 without an output scale goes down to 1364. A
// side of 1 would round down to 0, so 2 is the least, and an empty side counts as 1.
INSTANTIATE_TEST_SUITE_P(
    Examples, CaptureSizingTest,
    ::testing::Values(
        SizingCase{"RetinaNative", 1512, 982, 2.0, StreamingPipelineMode::nativeDirect, 3024, 1964,
                   "[CaptureService] Stream source points=1512x982 scale=2.00 -> pixels=3024x1964 (requested "
                   "1920x1080, pipeline nativeDirect)"},
        SizingCase{"AdaptiveOverBudget", 2560, 1440, 2.0, StreamingPipelineMode::adaptiveUpscale, 3964, 2230,
                   "[CaptureService] Stream source points=2560x1440 scale=2.00 -> pixels=3964x2230 (requested "
                   "1920x1080, pipeline adaptiveUpscale, budget 8847360 px)"},
        SizingCase{"AdaptiveWithinBudgetKeepsLabel", 3840, 2160, 1.0, StreamingPipelineMode::adaptiveUpscale, 3840,
                   2160,
                   "[CaptureService] Stream source points=3840x2160 scale=1.00 -> pixels=3840x2160 (requested "
                   "1920x1080, pipeline adaptiveUpscale, budget 8847360 px)"},
        SizingCase{"NativeIgnoresBudget", 2560, 1440, 2.0, StreamingPipelineMode::nativeDirect, 5120, 2880,
                   "[CaptureService] Stream source points=2560x1440 scale=2.00 -> pixels=5120x2880 (requested "
                   "1920x1080, pipeline nativeDirect)"},
        SizingCase{"AnOutputScaleShrinksTheSizeFurther", 1920, 1080, 1.0, StreamingPipelineMode::nativeDirect, 1440,
                   810,
                   "[CaptureService] Stream source points=1920x1080 scale=1.00 -> pixels=1440x810 (requested "
                   "1920x1080, pipeline nativeDirect, scaled to 0.75)",
                   0.75},
        SizingCase{"AQuarterOfAnOddSizeStaysEven", 1366, 768, 1.0, StreamingPipelineMode::adaptiveUpscale, 342, 192,
                   "[CaptureService] Stream source points=1366x768 scale=1.00 -> pixels=342x192 (requested "
                   "1920x1080, pipeline adaptiveUpscale, budget 8847360 px, scaled to 0.25)",
                   0.25},
        SizingCase{"OddWidthRoundsDownToEven", 1365, 767, 1.0, StreamingPipelineMode::nativeDirect, 1364, 766,
                   "[CaptureService] Stream source points=1365x767 scale=1.00 -> pixels=1364x766 (requested "
                   "1920x1080, pipeline nativeDirect)"},
        SizingCase{"OnePixelBecomesTwo", 1, 1, 1.0, StreamingPipelineMode::nativeDirect, 2, 2,
                   "[CaptureService] Stream source points=1x1 scale=1.00 -> pixels=2x2 (requested 1920x1080, "
                   "pipeline nativeDirect)"},
        SizingCase{"EmptyDisplayCountsAsOnePoint", 0, 0, 1.0, StreamingPipelineMode::adaptiveUpscale, 2, 2,
                   "[CaptureService] Stream source points=1x1 scale=1.00 -> pixels=2x2 (requested 1920x1080, "
                   "pipeline adaptiveUpscale, budget 8847360 px)"},
        SizingCase{"ScaleBelowOneCountsAsOne", 800, 600, 0.5, StreamingPipelineMode::nativeDirect, 800, 600,
                   "[CaptureService] Stream source points=800x600 scale=1.00 -> pixels=800x600 (requested "
                   "1920x1080, pipeline nativeDirect)"}),
    [](const ::testing::TestParamInfo<SizingCase>& info) { return info.param.name; });

TEST_F(CaptureServiceTest, ConfigurationCarriesRateFormatDepthAndCursor) {
    start(StreamingPipelineMode::nativeDirect, 30, 1920, 1080, false);
    const CaptureStreamConfiguration& configuration = stream()->configuration;
    EXPECT_EQ(configuration.minimumFrameInterval, (CaptureTime{1, 30}));
    EXPECT_EQ(configuration.pixelFormat, 0x34323076u);
    EXPECT_FALSE(configuration.scalesToFit);
    EXPECT_FALSE(configuration.capturesAudio);
    EXPECT_EQ(configuration.queueDepth, 3);
    EXPECT_FALSE(configuration.showsCursor);
    EXPECT_TRUE(logs.contains("[CaptureService] Audio capture disabled for diagnostics"));

    start(StreamingPipelineMode::nativeDirect, 0, 1920, 1080, true);
    // The rate is raised to at least 1, so 0 gives an interval of one second and not a division by
    // zero. The restart made a new stream, so its configuration is fetched anew.
    EXPECT_EQ(stream()->configuration.minimumFrameInterval, (CaptureTime{1, 1}));
    EXPECT_TRUE(stream()->configuration.showsCursor);
}

// ---------------------------------------------------------------------------
// Display choice

struct DisplayChoiceCase {
    const char* name;
    std::uint32_t target;
    std::uint32_t expectedDisplay;
    std::vector<std::string> expectedLines;
};

class CaptureDisplayChoiceTest : public CaptureServiceTest, public ::testing::WithParamInterface<DisplayChoiceCase> {};

TEST_P(CaptureDisplayChoiceTest, CapturesTheTargetOrTheFirstDisplay) {
    const DisplayChoiceCase& c = GetParam();
    // The choice is made while starting, so the target has to be set first.
    service->setTargetDisplayID(c.target);
    start();
    ASSERT_NE(stream(), nullptr);
    EXPECT_EQ(stream()->filter.display.displayID, c.expectedDisplay);
    EXPECT_TRUE(logs.contains("[CaptureService] Available displays: [\"ID=11 1920x1080\", \"ID=22 1280x720\"]"));
    EXPECT_TRUE(logs.contains("[CaptureService] Target display ID: " + std::to_string(c.target)));
    for (const auto& line : c.expectedLines)
        EXPECT_TRUE(logs.contains(line)) << "missing: " << line;
}

// Neither 11 nor 22 matches 99, so the capture goes ahead on the first display with a warning
// rather than failing. With 0 the first display is the intended choice, and the line says so.
INSTANTIATE_TEST_SUITE_P(
    Targets, CaptureDisplayChoiceTest,
    ::testing::Values(
        DisplayChoiceCase{"ZeroMeansMain", 0, 11, {"[CaptureService] Capturing main display 11"}},
        DisplayChoiceCase{"Found", 22, 22, {"[CaptureService] Found target virtual display 22: 1280x720"}},
        DisplayChoiceCase{
            "MissingFallsBackWithWarning",
            99,
            11,
            {"[CaptureService] WARNING: Target display 99 is not among the displays that can be captured! "
             "Falling back to main display.",
             "[CaptureService] Using main display 11 instead"}}),
    [](const ::testing::TestParamInfo<DisplayChoiceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Start failures and the synthetic source

struct FailureCase {
    const char* name;
    std::function<void(FakeCapturePlatform&)> arrange;
    std::string underlying;
};

class CaptureStartFailureTest : public CaptureServiceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CaptureStartFailureTest, ReportsAndFallsBackToSyntheticFrames) {
    const FailureCase& c = GetParam();
    c.arrange(*platform);
    // A tiny size: with no stream to take one from, the synthetic frames have the size asked for.
    start(StreamingPipelineMode::nativeDirect, 60, 8, 4);

    const std::string said =
        "Screen capture could not start: " + c.underlying + ". The receiver gets grey test frames instead.";
    EXPECT_EQ(logs.count("[CaptureService] Screen capture could not start"), 1u);
    EXPECT_TRUE(logs.contains("[CaptureService] " + said));
    auto reported = reportedErrors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].domain(), "CaptureServiceError");
    // Each cause is wrapped into this one error with code 0, even the missing display, whose own
    // error has code 1.
    EXPECT_EQ(reported[0].code(), 0);
    EXPECT_EQ(reported[0].description(), said);

    // The first synthetic frame comes at once.
    queue.drain();
    // The first tick is due as soon as the source starts, so draining the queue is enough and the
    // clock need not move.
    auto frames = takenFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].metadata.width, 8);
    EXPECT_EQ(frames[0].metadata.height, 4);
    EXPECT_TRUE(frames[0].metadata.isKeyFrame);
    EXPECT_EQ(frames[0].pixelFormat, PixelFormat::bgra8);
    EXPECT_EQ(frames[0].pixelBuffer, nullptr);
}

// The causes cover the steps a start goes through: reading the displays, choosing one, making the
// stream, adding its output and starting it. A failure at each of them ends in the same fallback.
INSTANTIATE_TEST_SUITE_P(
    Causes, CaptureStartFailureTest,
    ::testing::Values(
        FailureCase{"ContentUnreadable",
                    [](FakeCapturePlatform& p) { p.contentError = Error("Fake", 1, "permission missing"); },
                    "permission missing"},
        FailureCase{"NoDisplay", [](FakeCapturePlatform& p) { p.content.displays.clear(); },
                    "No display available for capture"},
        FailureCase{"AddOutputFails",
                    [](FakeCapturePlatform& p) { p.nextAddOutputError = Error("Fake", 2, "output refused"); },
                    "output refused"},
        FailureCase{"StartFails", [](FakeCapturePlatform& p) { p.nextStartError = Error("Fake", 3, "start refused"); },
                    "start refused"},
        FailureCase{"NoStreamMade", [](FakeCapturePlatform& p) { p.refuseNextStream = true; },
                    "The screen capture stream could not be created"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(CaptureServiceTest, NoDisplayErrorIsItsOwnCase) {
    const Error error = CaptureServiceError::noDisplayAvailable();
    EXPECT_EQ(error.domain(), "CaptureServiceError");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.description(), "No display available for capture");
}

TEST_F(CaptureServiceTest, SyntheticFramesAreGreyStepsKeyedEveryRateFrames) {
    platform->contentError = Error("Fake", 1, "denied");
    start(StreamingPipelineMode::nativeDirect, 30, 3, 2);
    // One at once, then one every 33 ms.
    queue.drain();
    // At 30 frames a second the interval is 1000 / 30 cut to 33 ms: nothing new at 32, the second
    // frame a millisecond later.
    queue.advance(32ms);
    ASSERT_EQ(takenFrames().size(), 1u);
    queue.advance(1ms);
    ASSERT_EQ(takenFrames().size(), 2u);

    // Past 255 frames the grey wraps around.
    for (int i = 2; i < 257; ++i)
        queue.advance(33ms);
    auto frames = takenFrames();
    ASSERT_EQ(frames.size(), 257u);
    for (std::uint64_t i = 0; i < frames.size(); ++i) {
        const CapturedFrame& frame = frames[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(frame.metadata.frameIndex, i);
        // One key frame per second's worth of frames: 0, 30, 60 and so on at this rate.
        EXPECT_EQ(frame.metadata.isKeyFrame, i % 30 == 0);
        EXPECT_FALSE(frame.metadata.encodeCompleteTimestampNanoseconds.has_value());
        // The manual clock starts at 1 s and moves with the ticks, so frame 2 is stamped 1066 ms.
        EXPECT_EQ(frame.metadata.timestampNanoseconds, 1'000'000'000u + i * 33'000'000u);
        // Three pixels of four bytes make a row of 12, and two rows make 24.
        EXPECT_EQ(frame.bytesPerRow, 12);
        ASSERT_EQ(frame.rawData.size(), 24u);
        for (std::uint8_t byte : frame.rawData)
            ASSERT_EQ(byte, i % 255);
    }
    // The grey is the index modulo 255, so it runs from 0 to 254: frame 254 has the highest value
    // and 255 starts over at 0.
    EXPECT_EQ(frames[255].rawData[0], 0);
    EXPECT_EQ(frames[256].rawData[0], 1);
}

TEST_F(CaptureServiceTest, SyntheticIntervalIsWholeMillisecondsOfTheRate) {
    struct Case {
        std::int64_t fps;
        std::chrono::milliseconds interval;
    };
    // The division drops the remainder, so 60 gives 16 ms and 120 gives 8. Rates below 1 count as
    // 1.
    for (Case c :
         {Case{60, 16ms}, Case{30, 33ms}, Case{120, 8ms}, Case{1, 1000ms}, Case{0, 1000ms}, Case{-5, 1000ms}}) {
        EXPECT_EQ(CaptureService::syntheticFrameInterval(c.fps), c.interval) << c.fps;
    }
}

TEST_F(CaptureServiceTest, StopEndsTheSyntheticSource) {
    platform->contentError = Error("Fake", 1, "denied");
    start();
    queue.advance(16ms);
    ASSERT_EQ(takenFrames().size(), 2u);
    service->stopCapture();
    queue.advance(1s);
    EXPECT_EQ(takenFrames().size(), 2u);
    // An empty queue shows that the timer itself is gone, not just that its ticks do nothing.
    EXPECT_EQ(queue.pendingCount(), 0u) << "the timer is still scheduled";
}

TEST_F(CaptureServiceTest, TickAlreadyOnItsWayWhenStopCameProducesNothing) {
    platform->contentError = Error("Fake", 1, "denied");
    start();
    // The first tick is queued but has not run.
    ASSERT_GT(queue.pendingCount(), 0u);
    // The queue has not been drained since the start, so the stop falls before the first frame. If
    // the tick still runs, it has to notice the stop by itself.
    service->stopCapture();
    queue.drain();
    EXPECT_TRUE(takenFrames().empty());
}

// Stop comes from the main queue, which must never wait for a frame being
// handed out (the encoder may take a while with it).
TEST_F(CaptureServiceTest, StopReturnsWhileASyntheticFrameIsBeingHandedOut) {
    platform->contentError = Error("Fake", 1, "denied");
    start();
    Gate gate;
    duringFrame = [&](const CapturedFrame&) { gate.pass(); };
    // The tick runs on the thread that drains, so that has to be another one while the gate holds
    // it.
    std::thread tick([&] { queue.drain(); });
    ASSERT_TRUE(gate.waitEntered());

    // On a thread of its own, so that a stop which does wait shows up as a timeout and not as a
    // hung test.
    auto stopped = std::async(std::launch::async, [&] { service->stopCapture(); });
    const bool returned = stopped.wait_for(10s) == std::future_status::ready;
    // The answer is saved before the gate opens, since opening it would let a waiting stop return
    // too. Both threads are finished before the checks.
    gate.open();
    tick.join();
    stopped.wait();
    EXPECT_TRUE(returned) << "stopCapture waited for the frame in progress";

    // Ticks after the stop hand out nothing.
    duringFrame = nullptr;
    queue.advance(1s);
    EXPECT_EQ(takenFrames().size(), 1u);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// Without an injected queue each synthetic run has a serial queue of its own,
// let go of on itself after stopCapture has returned: nothing of it may
// outlive the service badly. stopCapture does not wait for a frame under way,
// so a tick may still report one after the service is gone: what the
// callback touches is shared with it, not kept on this test's stack.
TEST(CaptureServiceSystemTimerTest, StopAndDestroyWhileSyntheticFramesFlow) {
    log::Capture logs;
    auto platform = std::make_shared<FakeCapturePlatform>();
    platform->contentError = Error("Fake", 1, "denied");
    auto service = std::make_shared<CaptureService>(platform);
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        int frames = 0;
        int offQueue = 0;
    };
    auto seen = std::make_shared<Seen>();
    service->onCapturedFrame = [seen](const CapturedFrame&) {
        // The run's own queue, "tessaly.sender.capture.synthetic", names its
        // thread after the label's tail.
        char name[16] = {};
        // Linux keeps 15 characters and a terminating zero for a thread name, hence the 16 bytes.
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(seen->mutex);
        if (std::string(name) != "synthetic") ++seen->offQueue;
        ++seen->frames;
        seen->changed.notify_all();
        return true;
    };
    for (int round = 0; round < 3; ++round) {
        // 1000 frames a second make the interval 1 ms, so three frames come quickly.
        service->startCapture(64, 32, 1000, StreamingPipelineMode::nativeDirect, false);
        std::unique_lock lock(seen->mutex);
        // The count goes on from round to round, so each round waits for three more than it found.
        // Later rounds start right after a stop, when the last run may still be letting go of its
        // queue.
        const int before = seen->frames;
        ASSERT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->frames >= before + 3; }));
        lock.unlock();
        service->stopCapture();
    }
    service->startCapture(64, 32, 1000, StreamingPipelineMode::nativeDirect, false);
    // With the drain the synthetic source is set up, so the stop and the destruction meet one that
    // has just begun.
    service->drainQueues();
    service->stopCapture();
    service.reset();
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->offQueue, 0);
}

TEST_F(CaptureServiceTest, StreamThatFailsAfterStopReportsNothing) {
    start();
    auto s = stream();
    service->stopCapture();
    // The stream's own stop runs in the background; it may fail first.
    s->onStoppedWithError(Error("X11CaptureError", 5, "The X server connection was lost"));
    service->drainQueues();
    EXPECT_TRUE(reportedErrors().empty());
    EXPECT_FALSE(logs.contains("[CaptureService] Stream stopped with error"));
}

TEST_F(CaptureServiceTest, FailureOfAStartOvertakenByStopStartsNoSyntheticSource) {
    platform->holdNextStart = true;
    service->startCapture(64, 32, 60, StreamingPipelineMode::nativeDirect, true);
    auto held = waitForStream();
    ASSERT_NE(held, nullptr);
    // Waits until the start has reached the stream, so that the stop falls between the start and
    // its completion.
    ASSERT_TRUE(held->waitForHeldStart());
    service->stopCapture();
    // A failed start normally brings an error report and grey frames. After the stop neither is
    // wanted, so the late answer must be recognised as outdated.
    held->completeStart(Error("Fake", 4, "late failure"));
    service->drainQueues();

    EXPECT_TRUE(reportedErrors().empty());
    EXPECT_EQ(queue.pendingCount(), 0u) << "a synthetic source was scheduled";
}

TEST_F(CaptureServiceTest, StreamWhoseStartCompletesAfterStopIsStopped) {
    platform->holdNextStart = true;
    service->startCapture(64, 32, 60, StreamingPipelineMode::nativeDirect, true);
    auto held = waitForStream();
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(held->waitForHeldStart());
    service->stopCapture();
    // The start succeeds when nobody wants the stream any more. If the service just ignored the
    // late success, the stream would run on unseen, so exactly one stop must follow.
    held->completeStart();
    service->drainQueues();
    EXPECT_EQ(held->stopCount, 1);
}

// ---------------------------------------------------------------------------
// Samples

TEST_F(CaptureServiceTest, SampleWithoutStatusIsACompleteFrame) {
    service->setTargetDisplayID(22);
    start();
    ASSERT_TRUE(stream()->hasOutput());
    // The stream delivers on this queue while the frames are built on another, so a slow encoder
    // does not hold up deliveries.
    EXPECT_EQ(stream()->outputQueue()->label(), "tessaly.sender.capture");
    std::string frameThread;
    duringFrame = [&](const CapturedFrame&) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        frameThread = name;
    };
    queue.advance(4s); // virtual uptime starts at 1 s
    auto sample = sampleWithImage();
    deliver(sample);
    // Frames are built on "tessaly.sender.capture.screen", whose thread
    // carries the label's tail.
    EXPECT_EQ(frameThread, "screen");

    auto frames = takenFrames();
    ASSERT_EQ(frames.size(), 1u);
    const CapturedFrame& frame = frames[0];
    EXPECT_EQ(frame.metadata.frameIndex, 0u);
    EXPECT_EQ(frame.metadata.timestampNanoseconds, 5'000'000'000u);
    EXPECT_FALSE(frame.metadata.encodeCompleteTimestampNanoseconds.has_value());
    EXPECT_EQ(frame.metadata.width, 64);
    EXPECT_EQ(frame.metadata.height, 32);
    EXPECT_TRUE(frame.metadata.isKeyFrame);
    EXPECT_TRUE(frame.rawData.empty());
    EXPECT_EQ(frame.bytesPerRow, 64);
    EXPECT_EQ(frame.pixelFormat, PixelFormat::yuv420);
    EXPECT_EQ(frame.pixelBuffer, sample.pixelBuffer) << "the captured buffer itself, not a copy";
}

TEST_F(CaptureServiceTest, SamplesThatAreNotUsableScreenFramesAreDropped) {
    start();
    // Each sample fails in one way: its first field is false, it is audio, it has no picture, or
    // the picture has no width.
    deliver(CaptureSample{false, CaptureOutputType::screen, std::nullopt, makeTestPixelBuffer(8, 8)});
    deliver(CaptureSample{true, CaptureOutputType::audio, std::nullopt, makeTestPixelBuffer(8, 8)});
    deliver(CaptureSample{true, CaptureOutputType::screen, CaptureFrameStatus::complete, nullptr});
    deliver(CaptureSample{true, CaptureOutputType::screen, std::nullopt, makeTestPixelBuffer(0, 8)});
    EXPECT_TRUE(takenFrames().empty());

    // None of them used up the first frame's key-frame mark.
    deliver(sampleWithImage());
    auto frames = takenFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].metadata.isKeyFrame);
}

TEST_F(CaptureServiceTest, IdleFramesAreSilentAndOtherStatusesLogOncePerSecond) {
    start();
    logs.clear();
    deliver(statusOnly(CaptureFrameStatus::idle));
    EXPECT_TRUE(logs.lines().empty());

    // One limit is shared by these statuses: blank logs at once, suspended 999 ms later is left
    // out, started at 1000 ms logs again, and the unknown 9 another second on. The 9 is dropped
    // although it carries a picture.
    deliver(statusOnly(CaptureFrameStatus::blank));
    queue.advance(999ms);
    deliver(statusOnly(CaptureFrameStatus::suspended));
    queue.advance(1ms);
    deliver(statusOnly(CaptureFrameStatus::started));
    queue.advance(1s);
    deliver(CaptureSample{true, CaptureOutputType::screen, 9, makeTestPixelBuffer(8, 8)});
    deliver(statusOnly(CaptureFrameStatus::idle));

    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[CaptureService] Ignoring blank screen frame",
                                                      "[CaptureService] Ignoring started screen frame",
                                                      "[CaptureService] Ignoring unknown(9) screen frame"}));
    EXPECT_TRUE(takenFrames().empty());
}

TEST_F(CaptureServiceTest, StatusNames) {
    EXPECT_EQ(captureFrameStatusName(0), "complete");
    EXPECT_EQ(captureFrameStatusName(1), "idle");
    EXPECT_EQ(captureFrameStatusName(2), "blank");
    EXPECT_EQ(captureFrameStatusName(3), "suspended");
    EXPECT_EQ(captureFrameStatusName(4), "started");
    EXPECT_EQ(captureFrameStatusName(5), "stopped");
    EXPECT_EQ(captureFrameStatusName(-1), "unknown(-1)");
}

TEST_F(CaptureServiceTest, KeyFramesAtStartAndEverySixtiethIndex) {
    start();
    // Indexes 0 to 120, with key frames at 0, 60 and 120.
    for (int i = 0; i < 121; ++i)
        deliver(sampleWithImage());
    auto frames = takenFrames();
    ASSERT_EQ(frames.size(), 121u);
    for (std::uint64_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].metadata.frameIndex, i);
        EXPECT_EQ(frames[i].metadata.isKeyFrame, i % 60 == 0) << i;
    }

    // A restart marks its first frame, and indexes run on.
    start();
    // 121 is no multiple of 60, so its mark comes from being the first frame after the start; 122
    // has neither reason.
    deliver(sampleWithImage());
    deliver(sampleWithImage());
    frames = takenFrames();
    ASSERT_EQ(frames.size(), 123u);
    EXPECT_EQ(frames[121].metadata.frameIndex, 121u);
    EXPECT_TRUE(frames[121].metadata.isKeyFrame);
    EXPECT_FALSE(frames[122].metadata.isKeyFrame);
}

TEST_F(CaptureServiceTest, IndexesRunOnFromSyntheticToScreenFrames) {
    platform->contentError = Error("Fake", 1, "denied");
    start();
    queue.advance(16ms);
    platform->contentError.reset();
    start();
    deliver(sampleWithImage());
    auto frames = takenFrames();
    ASSERT_EQ(frames.size(), 3u);
    // The failed start gave frames 0 and 1, and the stream goes on from the same count. Index 2 is
    // a key frame because it is the first of its run.
    EXPECT_EQ(frames[2].metadata.frameIndex, 2u);
    EXPECT_TRUE(frames[2].metadata.isKeyFrame);
}

TEST_F(CaptureServiceTest, AtMostTwoSamplesWaitAndDropsAreLoggedAtFirstAndEverySixtieth) {
    service->setTargetDisplayID(22);
    start();
    Gate gate;
    duringFrame = [&](const CapturedFrame&) { gate.pass(); };

    stream()->deliver(sampleWithImage()); // processing, held in the callback
    ASSERT_TRUE(gate.waitEntered());
    stream()->deliver(sampleWithImage()); // waiting
    logs.clear();
    stream()->deliver(sampleWithImage()); // drop 1
    // No drain comes before this check: the drop is decided and logged within deliver() itself.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[CaptureService] Dropped 1 screen frames before processing "
                                                      "(pending=2, display 22)"}));
    // 58 further drops, the 2nd to the 59th, add no line.
    for (int i = 2; i <= 59; ++i)
        stream()->deliver(sampleWithImage());
    EXPECT_EQ(logs.lines().size(), 1u);
    stream()->deliver(sampleWithImage()); // drop 60
    EXPECT_EQ(logs.lines().back(),
              "[CaptureService] Dropped 60 screen frames before processing (pending=2, display 22)");

    gate.open();
    service->drainQueues();
    EXPECT_EQ(takenFrames().size(), 2u);

    // Both finished: new samples are admitted again.
    deliver(sampleWithImage());
    EXPECT_EQ(takenFrames().size(), 3u);
}

TEST_F(CaptureServiceTest, SamplesQueuedBeforeARestartAreNotHandedOut) {
    start();
    auto oldStream = stream();
    Gate gate;
    duringFrame = [&](const CapturedFrame& frame) {
        if (frame.metadata.frameIndex == 0) gate.pass();
    };
    oldStream->deliver(sampleWithImage());
    ASSERT_TRUE(gate.waitEntered());
    oldStream->deliver(sampleWithImage()); // queued behind the held one

    service->stopCapture();
    service->startCapture(1920, 1080, 60, StreamingPipelineMode::nativeDirect, true);
    // The restart is asked for while the old frame is still held, and the gate opens after it, so
    // the queued sample is reached when its run is already over.
    gate.open();
    service->drainQueues();
    EXPECT_EQ(oldStream->stopCount, 1);
    ASSERT_NE(stream(), oldStream);

    // Nor is anything the old stream still sends before its stop completes.
    oldStream->deliver(sampleWithImage());
    service->drainQueues();
    EXPECT_EQ(takenFrames().size(), 1u);

    deliver(sampleWithImage());
    auto frames = takenFrames();
    ASSERT_EQ(frames.size(), 2u);
    // Samples left out take no index, so the new stream goes on with 1.
    EXPECT_EQ(frames[1].metadata.frameIndex, 1u);
    EXPECT_TRUE(frames[1].metadata.isKeyFrame);

    // The restart also emptied the waiting count: two may wait again.
    Gate second;
    duringFrame = [&](const CapturedFrame&) { second.pass(); };
    stream()->deliver(sampleWithImage());
    ASSERT_TRUE(second.waitEntered());
    logs.clear();
    // One held and one waiting is the limit. If the count still included the old stream's samples,
    // this one would be dropped.
    stream()->deliver(sampleWithImage());
    EXPECT_EQ(logs.count("[CaptureService] Dropped"), 0u);
    second.open();
    service->drainQueues();
}

// What a stream hears about the pictures it delivered, so that it can keep
// a change pending until one was taken.
class ReceiptRecord {
public:
    // The receipt calls back into this object, so the record has to outlive the samples. Answers
    // are listed in the order they are given, which need not be the order of delivery.
    std::shared_ptr<CaptureSampleReceipt> make() {
        return std::make_shared<CaptureSampleReceipt>([this](bool taken) {
            std::lock_guard lock(mutex_);
            reports_.push_back(taken);
        });
    }
    std::vector<bool> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::vector<bool> reports_;
};

TEST_F(CaptureServiceTest, ReceiptSaysWhetherTheFrameWasTaken) {
    start();
    ReceiptRecord record;
    auto withReceipt = [&](std::shared_ptr<const PixelBuffer> image) {
        CaptureSample sample = sampleWithImage();
        sample.pixelBuffer = std::move(image);
        sample.receipt = record.make();
        return sample;
    };

    deliver(withReceipt(makeTestPixelBuffer(64, 32)));
    takesFrames = false; // the encoder refuses
    deliver(withReceipt(makeTestPixelBuffer(64, 32)));
    takesFrames = true;
    deliver(withReceipt(makeTestPixelBuffer(0, 32))); // no frame made of it
    // Taken, refused by the callback, and unusable for its width of 0. The last two sound the same
    // to the stream.
    EXPECT_EQ(record.reports(), (std::vector<bool>{true, false, false}));

    // Dropped while two samples wait: not taken.
    Gate gate;
    duringFrame = [&](const CapturedFrame&) { gate.pass(); };
    stream()->deliver(withReceipt(makeTestPixelBuffer(64, 32)));
    ASSERT_TRUE(gate.waitEntered());
    stream()->deliver(withReceipt(makeTestPixelBuffer(64, 32)));
    stream()->deliver(withReceipt(makeTestPixelBuffer(64, 32)));
    // The third sample is answered while the first two are still undecided, so its false comes
    // before their true.
    EXPECT_EQ(record.reports(), (std::vector<bool>{true, false, false, false}));
    gate.open();
    service->drainQueues();
    EXPECT_EQ(record.reports(), (std::vector<bool>{true, false, false, false, true, true}));
    duringFrame = nullptr;

    // From a stream the service no longer runs: not taken.
    auto old = stream();
    start();
    old->deliver(withReceipt(makeTestPixelBuffer(64, 32)));
    service->drainQueues();
    service->stopCapture();
    // This is the current stream, but stopped. Both it and the replaced one get an answer, since a
    // stream that heard nothing could not tell that its picture was lost.
    stream()->deliver(withReceipt(makeTestPixelBuffer(64, 32)));
    service->drainQueues();
    EXPECT_EQ(record.reports(), (std::vector<bool>{true, false, false, false, true, true, false, false}));
}

TEST_F(CaptureServiceTest, SamplesAfterStopAreIgnored) {
    start();
    auto s = stream();
    service->stopCapture();
    // The drain lets the stream's own stop finish, so the sample comes to a service with nothing
    // left to do.
    service->drainQueues();
    s->deliver(sampleWithImage());
    service->drainQueues();
    EXPECT_TRUE(takenFrames().empty());
    EXPECT_EQ(s->stopCount, 1);
}

// ---------------------------------------------------------------------------
// Warnings

TEST_F(CaptureServiceTest, GapsOfHalfASecondAreReportedAtMostEveryThirtySeconds) {
    service->setTargetDisplayID(22);
    start();
    deliver(sampleWithImage());
    // Just short of the 500 ms from which a gap is reported.
    queue.advance(499ms);
    deliver(sampleWithImage());
    // Idle and blank frames do not count as the previous frame.
    queue.advance(300ms);
    deliver(statusOnly(CaptureFrameStatus::idle));
    queue.advance(300ms);
    deliver(sampleWithImage()); // 600 ms after the last complete one
    // Another long gap, but just 600 ms after the last warning. The next is 30 s long and is
    // reported, as that warning is then 30.6 s old.
    queue.advance(600ms);
    deliver(sampleWithImage()); // within 30 s of the warning
    queue.advance(30s);
    deliver(sampleWithImage());

    std::vector<std::string> gaps;
    for (const auto& line : logs.lines()) {
        if (line.rfind("[CaptureService] Screen frame gap", 0) == 0) gaps.push_back(line);
    }
    EXPECT_EQ(gaps, (std::vector<std::string>{"[CaptureService] Screen frame gap 600.0 ms on display 22",
                                              "[CaptureService] Screen frame gap 30000.0 ms on display 22"}));
}

TEST_F(CaptureServiceTest, SlowProcessingAndLagAreReported) {
    service->setTargetDisplayID(7);
    start();
    Gate gate;
    duringFrame = [&](const CapturedFrame& frame) {
        if (frame.metadata.frameIndex == 0) {
            gate.pass();
            // The second sample has arrived by now and waits. These 25 ms therefore count twice:
            // as processing time of the first, with both pending, and as lag of the second, with
            // itself alone pending.
            queue.advance(25ms);
        }
    };
    stream()->deliver(sampleWithImage());
    ASSERT_TRUE(gate.waitEntered());
    stream()->deliver(sampleWithImage()); // arrives now, processed 25 ms later
    gate.open();
    service->drainQueues();

    EXPECT_TRUE(logs.contains("[CaptureService] Screen sample processing took 25.0 ms (pending=2, display 7)"));
    EXPECT_TRUE(
        logs.contains("[CaptureService] Screen sample processing lag 25.0 ms (pending=1, dropped=0, display 7)"));

    // Within 30 s neither repeats.
    logs.clear();
    // 40 ms is slow enough to be reported, as the frame after the 30 s shows, but here the limit
    // on repeated warnings still holds.
    duringFrame = [&](const CapturedFrame&) { queue.advance(40ms); };
    deliver(sampleWithImage());
    EXPECT_EQ(logs.count("[CaptureService] Screen sample processing"), 0u);
    queue.advance(30s);
    deliver(sampleWithImage());
    EXPECT_EQ(logs.count("[CaptureService] Screen sample processing took 40.0 ms"), 1u);
}

// ---------------------------------------------------------------------------
// A stream that ends by itself

TEST_F(CaptureServiceTest, StreamStoppedByThePlatformReportsItsErrorAndStopsFrames) {
    start();
    auto s = stream();
    const Error gone("X11CaptureError", 5, "The X server connection was lost");
    // The error is handled within this call, so the checks below follow without a drain.
    s->onStoppedWithError(gone);

    EXPECT_TRUE(logs.contains("[CaptureService] Stream stopped with error: The X server connection was lost"));
    auto reported = reportedErrors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], gone);
    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(queue.pendingCount(), 0u) << "no synthetic fallback for a stream that stopped";
    deliver(sampleWithImage());
    EXPECT_TRUE(takenFrames().empty());
}

TEST_F(CaptureServiceTest, EndOfAnEarlierStreamDoesNotStopTheCurrentCapture) {
    start();
    auto old = stream();
    start();
    // An error counts just when it comes from the stream now running.
    old->onStoppedWithError(Error("Fake", 9, "old stream ended"));
    EXPECT_TRUE(service->isCapturing());
    EXPECT_TRUE(reportedErrors().empty());
    deliver(sampleWithImage());
    EXPECT_EQ(takenFrames().size(), 1u);
}

TEST_F(CaptureServiceTest, QueuedWorkDoesNothingOnceTheServiceIsGone) {
    start();
    auto s = stream();
    service->stopCapture();
    // The test keeps the stream, which still has the service's handler; that has to find the
    // service gone and do nothing.
    service.reset();
    // The stream's handler holds the service weakly.
    CaptureSample sample = sampleWithImage();
    EXPECT_NO_FATAL_FAILURE(s->deliver(sample));
    // The fixture's destructor stops the service, so it needs one again.
    service = std::make_shared<CaptureService>(platform, queue.clock(), &queue);
    EXPECT_TRUE(takenFrames().empty());
}

} // namespace
} // namespace pravex
