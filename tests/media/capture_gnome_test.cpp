// Screen capture on GNOME: a virtual monitor made through the display
// backend on a private headless mutter (with PipeWire and WirePlumber),
// captured from its screen-cast stream; skipped where none can start,
// unless PRAVEX_REQUIRE_GNOME=1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/serial_queue.hpp"
#include "display/gnome/gnome_virtual_monitor_platform.hpp"
#include "gnome/screen_cast_streams.hpp"
#include "media/gnome/gnome_capture_platform.hpp"
#include "support/gnome_monitor_platform.hpp"
#include "support/private_gnome_session.hpp"

using namespace std::chrono_literals;

namespace pravex::gnome {
namespace {

// One sample as the output handler saw it, copied into plain fields so a test can look at it after
// the sample and its buffer are gone. A status of -1 means the sample carried none, and the sizes
// and planes stay 0 when it had no picture.
struct Received {
    std::int64_t status = -1;
    std::int64_t width = 0;
    std::int64_t height = 0;
    PixelFormat format = PixelFormat::bgra8;
    int planes = 0;
    FrameStageTimes stages;
    std::uint64_t arrivedAt = 0;
};

// The monitor platform and the capture platform are given the same ScreenCastStreams, which is how
// a capture finds the stream of a monitor by its display id. Samples and errors come in through
// callbacks, and tests wait for them on one condition variable.
class GnomeCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!session.start(&why)) PRAVEX_SKIP_WITHOUT_GNOME(why);
        streams = std::make_shared<ScreenCastStreams>();
        monitors = testing::makeGnomeMonitorPlatform(session, streams);
    }

    void TearDown() override {
        // The capture is stopped before the monitors go, since a monitor removed under a running
        // capture is reported as an error. The session is a member, so it ends later still, with
        // the fixture.
        if (stream) stream->stopCapture(nullptr);
        stream.reset();
        monitors.reset();
    }

    // A monitor whose stream has carried a picture: mutter sometimes
    // records only the pointer when the stream starts after it drew the new
    // monitor, and then nothing until the screen changes, which a resize
    // there and back makes it do.
    std::uint32_t makeMonitor(std::uint32_t width, std::uint32_t height) {
        auto id = monitors->createMonitor({}, {width, height, 60.0, 1.0}, false, {});
        EXPECT_TRUE(id) << (id ? "" : id.error().description());
        // A helper that returns a value cannot use ASSERT, so failure comes back as 0 and the
        // tests stop on that themselves.
        if (!id) return 0;
        auto consumer = streams->find(*id);
        auto drawn = [&] {
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (consumer->pictures() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            return consumer->pictures() > 0;
        };
        if (!drawn()) {
            // From 1280x720 this goes to 1280x722 and back: both calls are real changes, and the
            // monitor ends at the size the caller asked for.
            EXPECT_TRUE(monitors->resizeMonitor(*id, {width, height + 2, 60.0, 1.0}));
            EXPECT_TRUE(monitors->resizeMonitor(*id, {width, height, 60.0, 1.0}));
            EXPECT_TRUE(drawn()) << "mutter sent no picture of the monitor, even resized";
        }
        return *id;
    }

    // Starts capturing the display at the given output size.
    std::optional<Error> startCapture(std::uint32_t displayID, std::int64_t width, std::int64_t height) {
        GnomeCapturePlatform platform(streams);
        CaptureStreamConfiguration configuration;
        configuration.width = width;
        configuration.height = height;
        configuration.minimumFrameInterval = {1, 60};
        configuration.frameSlots = slots;
        // The filter names the monitor's own 1280x720, which is what the tests create. The
        // configuration above holds the output size, so 640x360 there asks for a scaled picture.
        stream = platform.makeStream(platform.makeContentFilter({displayID, 1280, 720}), configuration,
                                     [this](const Error& error) {
                                         std::lock_guard lock(mutex);
                                         errors.push_back(error.description());
                                         changed.notify_all();
                                     });
        EXPECT_TRUE(stream->addStreamOutput(CaptureOutputType::screen, queue, [this](const CaptureSample& sample) {
            // Taken, as the encoder would: the picture need not come again.
            if (sample.receipt) sample.receipt->report(true);
            if (sample.inFlightToken && holdSlots) {
                // Keeping a copy of the token keeps its slot taken after the handler returns. The
                // lock ends with this block because the same mutex is taken again below, and a
                // std::mutex must not be locked twice by one thread.
                std::lock_guard lock(mutex);
                heldSlots.push_back(sample.inFlightToken);
            }
            Received r;
            r.arrivedAt = uptimeNanoseconds();
            r.status = sample.frameStatus.value_or(-1);
            r.stages = sample.stages;
            if (sample.pixelBuffer) {
                r.width = sample.pixelBuffer->width();
                r.height = sample.pixelBuffer->height();
                r.format = sample.pixelBuffer->format();
                r.planes = sample.pixelBuffer->planeCount();
            }
            std::lock_guard lock(mutex);
            received.push_back(r);
            changed.notify_all();
        }));
        std::optional<Error> result;
        // The completion writes to a local that is returned on the next line, so the helper
        // depends on the callback coming before startCapture returns. An empty result means the
        // capture runs.
        stream->startCapture([&](std::optional<Error> error) { result = std::move(error); });
        return result;
    }

    std::size_t completeCount() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), [](const Received& r) {
            return r.status == CaptureFrameStatus::complete;
        }));
    }
    // Gives the newest complete sample, since the scan goes on overwriting what it found, and
    // nothing after a timeout. The condition is tested before waiting, so a sample that came
    // earlier is returned at once and a timeout of 0 just reads the latest.
    std::optional<Received> waitForComplete(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        std::optional<Received> found;
        changed.wait_for(lock, timeout, [&] {
            for (const auto& r : received)
                if (r.status == CaptureFrameStatus::complete) found = r;
            return found.has_value();
        });
        return found;
    }
    // Returns at the first error, or with an empty list after the timeout. A second error can
    // follow, which is why the ending test looks again later.
    std::vector<std::string> waitForErrors(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [&] { return !errors.empty(); });
        return errors;
    }

    // Declared first so that it is destroyed last, after the members that talk to it.
    testing::PrivateGnomeSession session;
    std::shared_ptr<ScreenCastStreams> streams;
    std::unique_ptr<GnomeVirtualMonitorPlatform> monitors;
    // The output handler runs here, so an empty sync() on it waits for a handler already queued.
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("capture.gnome.test");
    std::shared_ptr<CaptureStream> stream;
    // With a single slot, one kept token is enough to use up the room.
    std::shared_ptr<FrameSlots> slots = FrameSlots::create(1);
    // Whether samples keep their frame slot, as an encoder still busy would.
    std::atomic<bool> holdSlots{false};

    // Guards the three lists below, which the handlers fill while the test thread reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> received;
    std::vector<std::string> errors;
    std::vector<std::shared_ptr<const void>> heldSlots;
};

TEST_F(GnomeCaptureTest, TheMonitorIsListedWithItsSize) {
    const auto id = makeMonitor(1280, 720);
    ASSERT_NE(id, 0u);
    GnomeCapturePlatform platform(streams);
    // The outer optional tells whether the callback came at all, the Result inside whether the
    // listing worked.
    std::optional<Result<ShareableContent>> content;
    platform.getShareableContent([&](Result<ShareableContent> c) { content = std::move(c); });
    ASSERT_TRUE(content && *content);
    ASSERT_EQ((*content)->displays.size(), 1u);
    EXPECT_EQ((*content)->displays[0], (CaptureDisplay{id, 1280, 720}));

    // Another display has no stream to read.
    const auto error = startCapture(id + 1, 1280, 720);
    // With one monitor made, id + 1 belongs to none. The stream object is still created and
    // accepts its output; the failure shows in the completion of the start.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kGnomeCaptureErrorDomain);
    EXPECT_EQ(error->code(), static_cast<std::int64_t>(GnomeCaptureErrorCode::displayNotFound));
}

// makeMonitor waits until a picture has reached the consumer, so on a still screen what this
// capture gets must be one kept from before.
TEST_F(GnomeCaptureTest, APictureSentBeforeTheCaptureStartedComesAtOnce) {
    const auto id = makeMonitor(1280, 720);
    ASSERT_NE(id, 0u);
    // mutter has drawn the monitor and sends nothing more while it is still.
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(startCapture(id, 1280, 720));
    const auto first = waitForComplete(5s);
    ASSERT_TRUE(first) << "the picture mutter sent before the capture started was lost";
    EXPECT_EQ(first->width, 1280);
}

TEST_F(GnomeCaptureTest, NoPictureIsMadeWhileTheEncoderHoldsEverySlot) {
    const auto id = makeMonitor(1280, 720);
    ASSERT_NE(id, 0u);
    holdSlots = true;
    ASSERT_FALSE(startCapture(id, 1280, 720));
    ASSERT_TRUE(waitForComplete(5s));
    EXPECT_EQ(slots->inUse(), 1);

    // The encoder asks for a key frame but has no room: nothing is made.
    const auto before = completeCount();
    slots->requestPicture();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(completeCount(), before);

    // Once its slot comes free, the picture asked for comes.
    holdSlots = false;
    {
        // holdSlots is off by now, so the picture let through by the freed slot gives its own slot
        // back when its sample goes. The handler may touch the list too, hence the lock.
        std::lock_guard lock(mutex);
        heldSlots.clear();
    }
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // waitForComplete would return at once with the earlier sample, so the count is polled
    // instead.
    while (completeCount() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(completeCount(), before + 1);
}

TEST_F(GnomeCaptureTest, AResizedMonitorIsScaledToTheStreamsSize) {
    const auto id = makeMonitor(1280, 720);
    ASSERT_NE(id, 0u);
    ASSERT_FALSE(startCapture(id, 1280, 720));
    ASSERT_TRUE(waitForComplete(5s));
    const auto before = completeCount();

    ASSERT_TRUE(monitors->resizeMonitor(id, {1024, 768, 60.0, 1.0}));
    // The new picture, at the size the stream was configured with.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (completeCount() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(completeCount(), before) << "no picture after the resize";
    const auto last = waitForComplete(0ms);
    EXPECT_EQ(std::make_pair(last->width, last->height), std::make_pair(std::int64_t{1280}, std::int64_t{720}));
    // The listing follows the monitor.
    GnomeCapturePlatform platform(streams);
    platform.getShareableContent([&](Result<ShareableContent> content) {
        ASSERT_TRUE(content);
        ASSERT_EQ(content->displays.size(), 1u);
        EXPECT_EQ(content->displays[0], (CaptureDisplay{id, 1024, 768}));
    });
    std::lock_guard lock(mutex);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

// The size asked of the capture, not of the monitor, which is 1280x720 in both cases. The name
// ends up in the test's name.
struct OutputSize {
    const char* name;
    std::int64_t width;
    std::int64_t height;
};

class GnomeCaptureSizeTest : public GnomeCaptureTest, public ::testing::WithParamInterface<OutputSize> {};

TEST_P(GnomeCaptureSizeTest, DeliversNv12PicturesThenNothingWhileTheScreenIsStill) {
    const std::uint64_t before = uptimeNanoseconds();
    const auto id = makeMonitor(1280, 720);
    ASSERT_NE(id, 0u);
    ASSERT_FALSE(startCapture(id, GetParam().width, GetParam().height));

    // The picture mutter sent when the monitor appeared, at once.
    const auto first = waitForComplete(5s);
    ASSERT_TRUE(first) << "no picture within 5 s";
    EXPECT_EQ(first->width, GetParam().width);
    EXPECT_EQ(first->height, GetParam().height);
    EXPECT_EQ(first->format, PixelFormat::yuv420);
    EXPECT_EQ(first->planes, 2);
    // When mutter recorded it, on the monotonic clock: after the monitor
    // was asked for, before it arrived.
    EXPECT_GE(first->stages.grabStartNanoseconds, before);
    EXPECT_LE(first->stages.grabStartNanoseconds, first->stages.grabEndNanoseconds);
    EXPECT_LE(first->stages.grabEndNanoseconds, first->stages.convertEndNanoseconds);
    EXPECT_LE(first->stages.convertEndNanoseconds, first->arrivedAt);

    // The pointer's metadata is kept for whoever shows it.
    const auto cursor = streams->cursor(id);
    ASSERT_TRUE(cursor);
    EXPECT_GT(cursor->updates, 0u);

    // Nothing changes on the screen: no further picture.
    std::this_thread::sleep_for(300ms);
    // Counted after a pause, so pictures still on their way from the start are not taken for new
    // ones.
    const auto settled = completeCount();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(completeCount(), settled);

    // Stopped, then the monitor goes: no sample, no error.
    stream->stopCapture(nullptr);
    // A sample already on the queue is let through before the count is taken.
    queue->sync([] {});
    std::size_t stoppedAt;
    {
        std::lock_guard lock(mutex);
        stoppedAt = received.size();
    }
    monitors->releaseMonitor(id, true);
    std::this_thread::sleep_for(300ms);
    // The mutex is taken after this, not before: the handler needs it too, and waiting for the
    // queue while holding it would deadlock.
    queue->sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), stoppedAt);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GnomeCaptureSizeTest,
                         ::testing::Values(OutputSize{"MonitorSize", 1280, 720}, OutputSize{"Scaled", 640, 360}),
                         [](const auto& info) { return std::string(info.param.name); });

// One way for a capture to end: the function brings it about, and why is a piece of text that the
// error must contain. A plain function pointer is enough, as the lambdas below capture nothing.
struct Ending {
    const char* name;
    void (*end)(GnomeVirtualMonitorPlatform&, std::uint32_t id, testing::PrivateGnomeSession&);
    const char* why;
};

class GnomeCaptureEndingTest : public GnomeCaptureTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(GnomeCaptureEndingTest, EndsTheStreamWithOneLine) {
    const auto id = makeMonitor(1280, 720);
    ASSERT_NE(id, 0u);
    ASSERT_FALSE(startCapture(id, 1280, 720));
    ASSERT_TRUE(waitForComplete(5s));

    GetParam().end(*monitors, id, session);
    const auto errorsSeen = waitForErrors(5s);
    ASSERT_EQ(errorsSeen.size(), 1u);
    const std::string& line = errorsSeen[0];
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("The screen capture of display " + std::to_string(id) + " ended"), std::string::npos) << line;
    EXPECT_NE(line.find(GetParam().why), std::string::npos) << line;

    // Once only, and the stream stops quietly afterwards.
    std::this_thread::sleep_for(300ms);
    // TearDown stops the stream once more, so a stop has to be harmless both after the stream
    // ended by itself and when repeated.
    stream->stopCapture(nullptr);
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
}

// A released monitor has a reason of its own, while the end of either process is expected to name
// PipeWire, over which the pictures come.
INSTANTIATE_TEST_SUITE_P(Endings, GnomeCaptureEndingTest,
                         ::testing::Values(Ending{"MonitorReleased",
                                                  [](GnomeVirtualMonitorPlatform& p, std::uint32_t id,
                                                     testing::PrivateGnomeSession&) { p.releaseMonitor(id, true); },
                                                  "the virtual monitor was removed"},
                                           Ending{"PipeWireEnds",
                                                  [](GnomeVirtualMonitorPlatform&, std::uint32_t,
                                                     testing::PrivateGnomeSession& s) { s.killNow("pipewire"); },
                                                  "PipeWire"},
                                           Ending{"MutterEnds",
                                                  [](GnomeVirtualMonitorPlatform&, std::uint32_t,
                                                     testing::PrivateGnomeSession& s) { s.killNow("mutter"); },
                                                  "PipeWire"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace pravex::gnome
