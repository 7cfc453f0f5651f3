// The X11 capture backend against a private X server (scripts/xserver) that
// shows pravex-pattern. Skipped where no such server can start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include "support/private_x_server.hpp"
#include "support/test_processes.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "media/capture_service.hpp"
#include "media/x11/nv12_converter.hpp"
#include "media/x11/x11_capture_platform.hpp"
#include "pattern_image.hpp"
#include "support/fake_capture_platform.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

// Runs the X11 capture backend end to end and compares the pictures it delivers with what the
// screen is known to show. The fixture provides a server, a monitor defined on it and, on request,
// a still pattern over that monitor. A RunningStream delivers samples on its own queue into a
// locked SampleLog, on which the test thread waits. Several tests first wait until a complete
// picture is followed by an idle sample, because only then can the next picture be credited to the
// change they make. Expected luma is computed from the pattern function, so there are no reference
// images.
extern char** environ;

namespace pravex::x11 {
namespace {

using namespace std::chrono_literals;

using testing::Child;
using testing::runCommand;

// Closes the connection on every way out of a helper. xcb_connect returns an object even when it
// fails, and that one has to go through xcb_disconnect as well.
struct XcbDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Looks a name up over a short connection of its own. Gives 0, the value of XCB_ATOM_NONE, when
// the server cannot be reached, sends no reply or does not know the name.
std::uint32_t internAtom(const std::string& display, const std::string& name) {
    std::unique_ptr<xcb_connection_t, XcbDeleter> c(xcb_connect(display.c_str(), nullptr));
    if (xcb_connection_has_error(c.get())) return 0;
    // The 1 is only_if_exists: the atom is looked up and never created, so a monitor name that was
    // not set gives 0 and not a fresh atom.
    auto* reply = xcb_intern_atom_reply(
        c.get(), xcb_intern_atom(c.get(), 1, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    std::uint32_t atom = reply ? reply->atom : 0;
    // xcb replies are allocated with malloc and belong to the caller; free accepts the null of a
    // failed request.
    std::free(reply);
    return atom;
}

// x and y are root window coordinates, so callers add the monitor's origin to a place inside the
// monitor.
void warpPointer(const std::string& display, int x, int y) {
    std::unique_ptr<xcb_connection_t, XcbDeleter> c(xcb_connect(display.c_str(), nullptr));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    xcb_warp_pointer(c.get(), XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    // Asks for something that has a reply, only to make a round trip: when it arrives, the server
    // has handled the warp sent before it, and the connection can be closed.
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

// XTest motion, as a mouse makes it (a warp makes no input events).
void movePointerByInput(const std::string& display, int x, int y) {
    std::unique_ptr<xcb_connection_t, XcbDeleter> c(xcb_connect(display.c_str(), nullptr));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    // Detail 0 makes the motion absolute, so x and y are root coordinates here too.
    xcb_test_fake_input(c.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

// Moves a client-set monitor. The server refuses to set a monitor over one
// of the same name, so it is deleted and set again with the server grabbed:
// capture never sees it missing.
void moveMonitor(const std::string& display, const std::string& name, const Rect& to) {
    // The ASSERT macros return from this function only, so the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    auto connection = Connection::open(display);
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(requireRandr15(*connection).ok());
    auto atom = internAtom(*connection, name);
    ASSERT_TRUE(atom.ok());
    Monitor monitor;
    monitor.name = *atom;
    monitor.rect = to;
    xcb_grab_server(connection->get());
    // Both results are kept and checked after the ungrab, so that a failure does not return while
    // the server is still grabbed.
    Status deleted = deleteMonitor(*connection, *atom);
    Status set = setMonitor(*connection, monitor);
    xcb_ungrab_server(connection->get());
    // Until the server receives the ungrab, the requests of other clients, the capture among them,
    // stay blocked.
    connection->flush();
    ASSERT_TRUE(deleted.ok()) << deleted.error().description();
    ASSERT_TRUE(set.ok()) << set.error().description();
    // Reads the list back, so the test goes on only if the server really holds the new rectangle.
    auto monitors = listMonitors(*connection);
    ASSERT_TRUE(monitors.ok());
    const Monitor* moved = findMonitor(*monitors, *atom);
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(moved->rect, to);
}

// The test monitor: a part of the dummy screen, away from its origin so
// that an offset mistake shows.
constexpr int kMonitorX = 100;
constexpr int kMonitorY = 60;
// At 100, 60 this covers x 100 to 739 and y 60 to 419 of the 1920 by 1080 screen. Both sizes are
// even, so halving them for chroma or for a smaller stream leaves no remainder.
constexpr int kMonitorWidth = 640;
constexpr int kMonitorHeight = 360;

// Gives each test a display name, a monitor called PRAVEX-CAPTURE and that monitor's id. When
// SetUp skips or fails, GoogleTest leaves out the test body but still calls TearDown, which
// therefore has to cope with a half-made fixture.
class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        int status = 0;
        std::string noServer;
        // An empty name means that no server came up; noServer then holds the reason to show.
        display_ = testing::startPrivateXServer(PRAVEX_XSERVER_SCRIPT, &noServer);
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(noServer);
        // The form xrandr takes is pixels/millimetres for each side and then the offset:
        // 640/169x360/95+100+60. 169 and 95 mm are what these sizes measure at 96 dpi.
        const std::string geometry = std::to_string(kMonitorWidth) + "/169x" + std::to_string(kMonitorHeight) + "/95+" +
                                     std::to_string(kMonitorX) + "+" + std::to_string(kMonitorY);
        // The final none ties the monitor to no output, so it is just a named part of the screen.
        runCommand("xrandr -display " + display_ + " --setmonitor PRAVEX-CAPTURE " + geometry + " none", &status);
        ASSERT_EQ(status, 0) << "xrandr --setmonitor failed";
        // The capture platform identifies a monitor by the atom of its name. This has to follow
        // the xrandr call, as the lookup does not create the atom.
        monitorID_ = internAtom(display_, "PRAVEX-CAPTURE");
        ASSERT_NE(monitorID_, 0u);
    }
    void TearDown() override {
        // The pattern program is a client of the server, so it is let go before the server is
        // stopped.
        pattern_.reset();
        // display_ is empty when no server started, and serverStopped_ is set when the test has
        // stopped the server itself.
        if (!display_.empty() && !serverStopped_) {
            runCommand(std::string("bash ") + PRAVEX_XSERVER_SCRIPT + " stop " + display_ + " 2>/dev/null");
        }
    }

    void showStaticPattern() {
        pattern_ = std::make_unique<Child>();
        // The window lies exactly over the monitor, so pixel x, y of a full-size picture is pixel
        // x, y of the pattern.
        const std::string geometry = std::to_string(kMonitorWidth) + "x" + std::to_string(kMonitorHeight) + "+" +
                                     std::to_string(kMonitorX) + "+" + std::to_string(kMonitorY);
        ASSERT_TRUE(
            pattern_->start({PRAVEX_PATTERN_PROGRAM, "--display", display_, "--static", "--geometry", geometry}));
        ASSERT_TRUE(pattern_->waitForLine("ready", 15s)) << "pravex-pattern did not come up";
    }
    void stopServer() {
        runCommand(std::string("bash ") + PRAVEX_XSERVER_SCRIPT + " stop " + display_ + " 2>/dev/null");
        // Keeps TearDown from stopping the same display again.
        serverStopped_ = true;
    }

    CaptureStreamConfiguration configuration(int width, int height, bool showsCursor = false) {
        CaptureStreamConfiguration c;
        c.width = width;
        c.height = height;
        c.minimumFrameInterval = CaptureTime{1, 60};
        c.showsCursor = showsCursor;
        return c;
    }

    std::string display_;
    std::uint32_t monitorID_ = 0;
    bool serverStopped_ = false;
    std::unique_ptr<Child> pattern_;
};

// Samples from a stream, for the test to wait on.
class SampleLog {
public:
    // Takes every picture, as the encoder would.
    void add(const CaptureSample& sample) {
        // Without this report, letting the sample go would count as a lost picture, and the same
        // unchanged screen would be captured again. Samples without a receipt need no answer.
        if (sample.receipt) sample.receipt->report(true);
        std::lock_guard lock(mutex_);
        // The copy shares the pixel buffer, so a logged picture stays alive until clear() or the
        // end of the log.
        samples_.push_back(sample);
        changed_.notify_all();
    }
    // The predicate sees every sample since the last clear() and is tried before any waiting, so
    // samples that came earlier count. It runs with the mutex held and must not call the log's own
    // methods. Returns false on timeout.
    template <class Predicate> bool waitFor(Predicate predicate, std::chrono::seconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return predicate(samples_); });
    }
    // Returns a copy, so the caller can walk through it while the stream goes on adding.
    std::vector<CaptureSample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // Call this after the stream has settled and before making the change under test; called
    // later, it could throw away the very picture the test waits for.
    void clear() {
        std::lock_guard lock(mutex_);
        samples_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CaptureSample> samples_;
};

bool hasCompleteFrame(const std::vector<CaptureSample>& samples) {
    for (const auto& s : samples)
        if (s.frameStatus == CaptureFrameStatus::complete && s.pixelBuffer) return true;
    return false;
}

// Returns the oldest picture since the last clear(), or null if there is none, so callers wait for
// hasCompleteFrame first.
std::shared_ptr<const PixelBuffer> firstImage(const std::vector<CaptureSample>& samples) {
    for (const auto& s : samples)
        if (s.pixelBuffer) return s.pixelBuffer;
    return nullptr;
}

// The luma a correct capture gives for pixel x, y of the static pattern drawn at width by height.
// The pattern's 0xRRGGBB value is split by shifts: 0xff0000 gives 255, 0 and 0. Most callers allow
// a difference of 1 for rounding.
std::uint8_t expectedLuma(int x, int y, int width, int height) {
    const std::uint32_t rgb = pravex::pattern::pixel(x, y, width, height, 0);
    return bt709LimitedLuma(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                            static_cast<std::uint8_t>(rgb));
}

// A running stream of the test monitor, delivering into a SampleLog.
struct RunningStream {
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("capture.test");
    SampleLog log;
    // Guards stoppedWith, which the stream's error callback writes while the test thread may be
    // reading it.
    std::mutex errorMutex;
    std::optional<Error> stoppedWith;
    std::shared_ptr<CaptureStream> stream;
    // Instead of the log, when set.
    std::function<void(const CaptureSample&)> onSample;

    // Returns the first failure of adding the output or starting. onSample has to be set before
    // this call, since samples may arrive on the queue as soon as capture runs.
    Status start(CapturePlatform& platform, std::uint32_t displayID, const CaptureStreamConfiguration& config) {
        CaptureContentFilter filter =
            platform.makeContentFilter(CaptureDisplay{displayID, kMonitorWidth, kMonitorHeight});
        // This callback and the one for samples keep a pointer to this object, so it has to stay
        // in place and outlive the stream's deliveries. The mutex members already rule out copying
        // and moving it.
        stream = platform.makeStream(filter, config, [this](const Error& e) {
            std::lock_guard lock(errorMutex);
            stoppedWith = e;
        });
        if (Status s = stream->addStreamOutput(CaptureOutputType::screen, queue,
                                               [this](const CaptureSample& s) {
                                                   if (onSample) {
                                                       onSample(s);
                                                   } else {
                                                       log.add(s);
                                                   }
                                               });
            !s)
            return s;
        std::optional<Error> startError;
        // The callback writes a local that is read on the next line, so start counts on the answer
        // coming before startCapture returns.
        stream->startCapture([&](std::optional<Error> e) { startError = std::move(e); });
        if (startError) return *startError;
        return Ok{};
    }
    // The order matters: the stream is stopped first, then an empty block is run through the
    // serial queue, which returns only after the samples queued before it. Otherwise a late
    // delivery could use log or onSample after they are destroyed. stream is null if start was
    // never called.
    ~RunningStream() {
        if (stream) stream->stopCapture({});
        queue->sync([] {});
    }
};

TEST_F(X11CaptureTest, ListsTheRandrMonitorsByNameAtom) {
    X11CapturePlatform platform(display_);
    std::optional<Result<ShareableContent>> content;
    // The optional tells no answer at all from an answer that is an error. The callback has to run
    // before the call returns, as the next line already reads it.
    platform.getShareableContent([&](Result<ShareableContent> r) { content.emplace(std::move(r)); });
    ASSERT_TRUE(content && content->ok()) << (content ? content->error().description() : "no answer");
    const auto& displays = (*content)->displays;
    // The server's own monitor and the one that SetUp added.
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0], (CaptureDisplay{internAtom(display_, "DUMMY0"), 1920, 1080})) << "primary first";
    EXPECT_EQ(displays[1], (CaptureDisplay{monitorID_, kMonitorWidth, kMonitorHeight}));

    CaptureContentFilter filter = platform.makeContentFilter(displays[1]);
    EXPECT_EQ(filter.pointPixelScale, 1.0);
    EXPECT_EQ(filter.contentRect.width, kMonitorWidth);
    EXPECT_EQ(filter.contentRect.height, kMonitorHeight);
}

TEST_F(X11CaptureTest, ServiceCapturesTheMonitorAsBt709Nv12) {
    log::Capture logs;
    showStaticPattern();
    auto platform = std::make_shared<X11CapturePlatform>(display_);
    auto service = std::make_shared<CaptureService>(platform);
    std::mutex mutex;
    std::vector<CapturedFrame> captured;
    std::condition_variable changed;
    // Runs on the service's side while the test thread waits, hence the mutex. Returning true says
    // that the frame was taken.
    service->onCapturedFrame = [&](const CapturedFrame& frame) {
        std::lock_guard lock(mutex);
        captured.push_back(frame);
        changed.notify_all();
        return true;
    };
    service->setTargetDisplayID(monitorID_);
    service->startCapture(kMonitorWidth, kMonitorHeight, 60, NetworkProtocol::StreamingPipelineMode::nativeDirect,
                          false);
    CapturedFrame frame;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 15s, [&] { return !captured.empty(); }));
        // The first frame is the one examined, because it is the one that has to be a key frame.
        frame = captured.front();
    }
    // Stops and then drains before the checks: a callback still queued would otherwise touch the
    // mutex and the vector after the test has returned.
    service->stopCapture();
    service->drainQueues();

    ASSERT_NE(frame.pixelBuffer, nullptr) << "a synthetic frame: the stream did not start";
    EXPECT_TRUE(
        logs.contains("[CaptureService] Found target virtual display " + std::to_string(monitorID_) + ": 640x360"));
    EXPECT_TRUE(frame.metadata.isKeyFrame);
    const PixelBuffer& buffer = *frame.pixelBuffer;
    ASSERT_EQ(buffer.width(), kMonitorWidth);
    ASSERT_EQ(buffer.height(), kMonitorHeight);
    EXPECT_EQ(buffer.format(), PixelFormat::yuv420);
    EXPECT_EQ(frame.bytesPerRow, buffer.bytesPerRow());

    int mismatches = 0;
    for (int y = 0; y < kMonitorHeight; ++y) {
        // Rows are found through bytesPerRow, which may be larger than the width when rows are
        // padded.
        const std::uint8_t* row = buffer.plane(0).data + y * buffer.plane(0).bytesPerRow;
        for (int x = 0; x < kMonitorWidth; ++x) {
            if (std::abs(row[x] - expectedLuma(x, y, kMonitorWidth, kMonitorHeight)) > 1) {
                // Reports the first five wrong pixels only; the total is checked after the loop.
                if (++mismatches <= 5) ADD_FAILURE() << "luma at " << x << "," << y << " is " << int(row[x]);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);

    // The middle of the red bar (the sixth of eight) in the chroma plane.
    const int cx = (kMonitorWidth / 8 * 5 + kMonitorWidth / 16) / 2;
    // Plane 1 holds one U, V pair for each 2x2 block. The red bar spans columns 400 to 479 with
    // its middle at 440, so cx is 220 and its pair starts at byte 440. cy is 360 / 4 / 2 = 45,
    // which is luma row 90.
    const int cy = kMonitorHeight / 4 / 2;
    const std::uint8_t* uv = buffer.plane(1).data + cy * buffer.plane(1).bytesPerRow + 2 * cx;
    // Full red in limited range BT.709: U is 128 - 0.2126 / 1.8556 * 224, about 102, and V is 128
    // + 112 = 240, the top of its range.
    EXPECT_NEAR(uv[0], 102, 1);
    EXPECT_NEAR(uv[1], 240, 1);
}

TEST_F(X11CaptureTest, UnchangedScreenGivesIdleSamplesUntilSomethingIsDrawn) {
    showStaticPattern();
    X11CapturePlatform platform(display_);
    RunningStream running;
    ASSERT_TRUE(running.start(platform, monitorID_, configuration(kMonitorWidth, kMonitorHeight)).ok());
    // One when the screen settles, the next a second later.
    auto idleAfterComplete = [](const std::vector<CaptureSample>& samples) {
        // Idle samples count only after the first complete one, since an earlier one says nothing
        // about a screen that has settled.
        int idle = 0;
        bool complete = false;
        for (const auto& s : samples) {
            if (s.frameStatus == CaptureFrameStatus::complete) complete = true;
            if (complete && s.frameStatus == CaptureFrameStatus::idle) ++idle;
        }
        return idle >= 2;
    };
    ASSERT_TRUE(running.log.waitFor(idleAfterComplete));
    for (const auto& s : running.log.samples()) {
        if (s.frameStatus == CaptureFrameStatus::idle) {
            EXPECT_EQ(s.pixelBuffer, nullptr);
        }
    }

    // Another window drawn over the monitor is a change.
    running.log.clear();
    Child other;
    // At 20, 20 inside the monitor, so the window lies wholly within the captured part.
    ASSERT_TRUE(other.start({PRAVEX_PATTERN_PROGRAM, "--display", display_, "--static", "--geometry", "64x64+120+80"}));
    ASSERT_TRUE(other.waitForLine("ready", 15s));
    EXPECT_TRUE(running.log.waitFor(hasCompleteFrame));
}

// A key frame on a still screen needs a picture although nothing changed:
// the encoder asks for one through the frame slots.
TEST_F(X11CaptureTest, APictureAskedForOnAnUnchangedScreenIsTakenAtOnce) {
    showStaticPattern();
    X11CapturePlatform platform(display_);
    RunningStream running;
    auto config = configuration(kMonitorWidth, kMonitorHeight);
    // The test keeps a handle to the same slots it gives the stream, which is how its request
    // reaches the capture thread.
    config.frameSlots = FrameSlots::create();
    ASSERT_TRUE(running.start(platform, monitorID_, config).ok());
    // A picture has arrived and the newest sample is idle, so the first change is dealt with and
    // no picture of it is still to come.
    auto settled = [](const std::vector<CaptureSample>& samples) {
        return hasCompleteFrame(samples) && samples.back().frameStatus == CaptureFrameStatus::idle;
    };
    ASSERT_TRUE(running.log.waitFor(settled));
    running.log.clear();
    // Nothing is drawn after the clear, so a complete sample can only be the answer to this
    // request.
    config.frameSlots->requestPicture();
    EXPECT_TRUE(running.log.waitFor(hasCompleteFrame));
}

// The screen does not change after the first picture: only the refusal can
// bring a second one.
TEST_F(X11CaptureTest, PictureTheEncoderRefusedIsCapturedAgain) {
    showStaticPattern();
    auto service = std::make_shared<CaptureService>(std::make_shared<X11CapturePlatform>(display_));
    std::mutex mutex;
    std::condition_variable changed;
    int offered = 0;
    service->onCapturedFrame = [&](const CapturedFrame& frame) {
        std::lock_guard lock(mutex);
        // Synthetic frames carry no pixel buffer and are not counted, so the fallback cannot make
        // this test pass. The first two pictures make offered 1 and 2 and are refused; the third
        // is taken.
        if (frame.pixelBuffer) ++offered;
        changed.notify_all();
        // As the encoder does with a third frame while two are inside it.
        return offered > 2;
    };
    service->setTargetDisplayID(monitorID_);
    service->startCapture(kMonitorWidth, kMonitorHeight, 60, NetworkProtocol::StreamingPipelineMode::nativeDirect,
                          false);
    // The result is kept until the service is stopped and drained, because the callback uses these
    // locals and the message below reads offered without the lock.
    bool retried = false;
    {
        std::unique_lock lock(mutex);
        retried = changed.wait_for(lock, 15s, [&] { return offered >= 3; });
    }
    service->stopCapture();
    service->drainQueues();
    EXPECT_TRUE(retried) << "offered " << offered << " pictures; the refused change was lost";
}

// A monitor that moves shows another part of the screen, with no damage
// there to announce it: the move itself is the change.
TEST_F(X11CaptureTest, MonitorThatMovesIsCapturedAtItsNewPlace) {
    showStaticPattern();
    X11CapturePlatform platform(display_);
    RunningStream running;
    ASSERT_TRUE(running.start(platform, monitorID_, configuration(kMonitorWidth, kMonitorHeight)).ok());
    auto settled = [](const std::vector<CaptureSample>& samples) {
        return hasCompleteFrame(samples) && samples.back().frameStatus == CaptureFrameStatus::idle;
    };
    ASSERT_TRUE(running.log.waitFor(settled));
    // Cleared before the move, so that a complete sample can only come from the move. The new
    // place starts at row 60 + 360 + 40 = 460, while the pattern's window ends before row 420.
    running.log.clear();

    // Below the pattern's window, where the screen shows only its background.
    ASSERT_NO_FATAL_FAILURE(moveMonitor(
        display_, "PRAVEX-CAPTURE", Rect{kMonitorX, kMonitorY + kMonitorHeight + 40, kMonitorWidth, kMonitorHeight}));
    ASSERT_TRUE(running.log.waitFor(hasCompleteFrame)) << "the moved monitor was never captured again";
    auto buffer = firstImage(running.log.samples());
    // Counts the pixels that still agree with the pattern. Some background pixels can match by
    // chance, so the limit is half of the picture, 115200 pixels, and not zero.
    int patternPixels = 0;
    for (int y = 0; y < kMonitorHeight; ++y) {
        for (int x = 0; x < kMonitorWidth; ++x) {
            const int luma = buffer->plane(0).data[y * buffer->plane(0).bytesPerRow + x];
            if (std::abs(luma - expectedLuma(x, y, kMonitorWidth, kMonitorHeight)) <= 1) ++patternPixels;
        }
    }
    EXPECT_LT(patternPixels, kMonitorWidth * kMonitorHeight / 2) << "the frame still shows the old place";
}

TEST_F(X11CaptureTest, ShrinksToASmallerConfiguredSize) {
    showStaticPattern();
    X11CapturePlatform platform(display_);
    RunningStream running;
    // Asks for 320 by 180 from a 640 by 360 monitor, so each pixel delivered stands for a 2x2
    // block of the screen.
    ASSERT_TRUE(running.start(platform, monitorID_, configuration(kMonitorWidth / 2, kMonitorHeight / 2)).ok());
    ASSERT_TRUE(running.log.waitFor(hasCompleteFrame));
    auto buffer = firstImage(running.log.samples());
    ASSERT_EQ(buffer->width(), kMonitorWidth / 2);
    ASSERT_EQ(buffer->height(), kMonitorHeight / 2);

    // Compared with the 2x2 average of the full-size picture.
    double totalDifference = 0;
    for (int y = 0; y < kMonitorHeight / 2; ++y) {
        for (int x = 0; x < kMonitorWidth / 2; ++x) {
            int sum = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    sum += expectedLuma(2 * x + dx, 2 * y + dy, kMonitorWidth, kMonitorHeight);
            // Dividing by 4.0 keeps the quarters; an integer division would round the expected
            // value of each block down.
            totalDifference += std::abs(buffer->plane(0).data[y * buffer->plane(0).bytesPerRow + x] - sum / 4.0);
        }
    }
    // The mean over 57600 pixels has to stay under 4 levels. A mean leaves room for larger
    // differences at the pattern's hard edges, where a scaling filter need not equal a plain 2x2
    // average.
    EXPECT_LT(totalDifference / (kMonitorWidth / 2 * kMonitorHeight / 2), 4.0);
}

TEST_F(X11CaptureTest, DrawsThePointerOnlyWhenAsked) {
    showStaticPattern();
    // Over the lower checkerboard band, inside the monitor.
    const int px = 20, py = kMonitorHeight - 20;
    // Moved before any stream starts, so the first picture already has the pointer at its place:
    // 120, 400 on the root window.
    warpPointer(display_, kMonitorX + px, kMonitorY + py);
    X11CapturePlatform platform(display_);

    // Each call runs a stream of its own, because showing the pointer is part of the stream's
    // configuration. The stream is stopped when running goes out of scope, before the next call
    // starts another.
    auto differingNearPointer = [&](bool showsCursor) {
        RunningStream running;
        EXPECT_TRUE(
            running.start(platform, monitorID_, configuration(kMonitorWidth, kMonitorHeight, showsCursor)).ok());
        EXPECT_TRUE(running.log.waitFor(hasCompleteFrame));
        auto buffer = firstImage(running.log.samples());
        int differing = 0;
        for (int y = 0; y < kMonitorHeight; ++y) {
            for (int x = 0; x < kMonitorWidth; ++x) {
                const int luma = buffer->plane(0).data[y * buffer->plane(0).bytesPerRow + x];
                if (std::abs(luma - expectedLuma(x, y, kMonitorWidth, kMonitorHeight)) > 1) {
                    ++differing;
                    // Nothing changes away from the pointer.
                    EXPECT_LT(std::abs(x - px), 64);
                    EXPECT_LT(std::abs(y - py), 64);
                }
            }
        }
        return differing;
    };
    // This run is also the baseline: with no pixel off by more than 1 here, those that differ in
    // the next run come from the pointer.
    EXPECT_EQ(differingNearPointer(false), 0);
    EXPECT_GT(differingNearPointer(true), 0);
}

// The thread sleeps while the screen is unchanged: a pointer drawn into the
// frames must still wake it, whether it moved by input or by a warp.
TEST_F(X11CaptureTest, PointerThatMovesIsDrawnAtItsNewPlace) {
    showStaticPattern();
    // Both over the lower checkerboard band, inside the monitor.
    const int fromX = 20, toX = 400, py = kMonitorHeight - 20;
    X11CapturePlatform platform(display_);
    for (const bool byInput : {true, false}) {
        SCOPED_TRACE(byInput ? "moved by input" : "warped");
        // Puts the pointer back for each round, and before the stream exists, so that this warp is
        // not taken for the move under test.
        warpPointer(display_, kMonitorX + fromX, kMonitorY + py);
        RunningStream running;
        ASSERT_TRUE(running.start(platform, monitorID_, configuration(kMonitorWidth, kMonitorHeight, true)).ok());
        auto settled = [](const std::vector<CaptureSample>& samples) {
            return hasCompleteFrame(samples) && samples.back().frameStatus == CaptureFrameStatus::idle;
        };
        ASSERT_TRUE(running.log.waitFor(settled));
        running.log.clear();

        if (byInput) {
            movePointerByInput(display_, kMonitorX + toX, kMonitorY + py);
        } else {
            warpPointer(display_, kMonitorX + toX, kMonitorY + py);
        }
        ASSERT_TRUE(running.log.waitFor(hasCompleteFrame)) << "the moved pointer was never captured";
        auto buffer = firstImage(running.log.samples());
        // Each count covers a box reaching 63 pixels to either side of its place. The boxes end at
        // x 83 and start at x 337, so no pixel is counted for both.
        int nearOld = 0, nearNew = 0;
        for (int y = 0; y < kMonitorHeight; ++y) {
            for (int x = 0; x < kMonitorWidth; ++x) {
                const int luma = buffer->plane(0).data[y * buffer->plane(0).bytesPerRow + x];
                if (std::abs(luma - expectedLuma(x, y, kMonitorWidth, kMonitorHeight)) <= 1) continue;
                if (std::abs(x - fromX) < 64 && std::abs(y - py) < 64) ++nearOld;
                if (std::abs(x - toX) < 64 && std::abs(y - py) < 64) ++nearNew;
            }
        }
        // The move has to redraw the rows the pointer left as well as those it reached; otherwise
        // its old image would stay in the picture.
        EXPECT_EQ(nearOld, 0) << "the pointer is still drawn where it was";
        EXPECT_GT(nearNew, 0) << "the pointer is not drawn where it went";
    }
}

// Solid windows mapped over the monitor one after another: the server paints
// their background, which capture sees as damage to those rows only.
class SolidWindows {
public:
    // The connection stays open as long as this object, because the server destroys a client's
    // windows when its connection closes.
    explicit SolidWindows(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}

    // rect in the monitor's coordinates; rgb as 0xRRGGBB.
    void add(const Rect& rect, std::uint32_t rgb) {
        xcb_connection_t* c = c_.get();
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        // The values follow the mask bits from low to high: the background pixel, then
        // override-redirect, which keeps a window manager from placing or delaying the window. rgb
        // is used as the pixel value unchanged, so the root visual has to store colours as
        // 0xRRGGBB.
        const std::uint32_t values[] = {rgb, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(kMonitorX + rect.x),
                          static_cast<std::int16_t>(kMonitorY + rect.y), static_cast<std::uint16_t>(rect.width),
                          static_cast<std::uint16_t>(rect.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        // The round trip makes sure that the server has handled the map request when add returns.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        // Kept in mapping order, with the newest and topmost window last.
        windows_.push_back({rect, rgb});
    }

    // The luma the monitor shows at x, y: the topmost window's, else the
    // static pattern's.
    std::uint8_t luma(int x, int y) const {
        // Searches from the newest window down, so the first one that covers the pixel is the one
        // seen. right() and bottom() are the first column and row outside.
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            const Rect& r = it->first;
            if (x >= r.x && x < r.right() && y >= r.y && y < r.bottom()) {
                return bt709LimitedLuma(static_cast<std::uint8_t>(it->second >> 16),
                                        static_cast<std::uint8_t>(it->second >> 8),
                                        static_cast<std::uint8_t>(it->second));
            }
        }
        return expectedLuma(x, y, kMonitorWidth, kMonitorHeight);
    }

private:
    std::unique_ptr<xcb_connection_t, XcbDeleter> c_;
    std::vector<std::pair<Rect, std::uint32_t>> windows_;
};

// Only the rows that changed are read and converted again, into buffers
// that hold older pictures: every picture must still show the whole screen
// as it is, whichever buffer it landed in.
TEST_F(X11CaptureTest, EveryPictureShowsTheWholeScreenWhenOnlyPartsChange) {
    showStaticPattern();
    X11CapturePlatform platform(display_);
    // As the encoder does: the newest picture is held, the one before it
    // let go. The pool's buffers then come back holding pictures from two
    // changes ago. (Declared before the stream, which delivers into them
    // until it is gone.)
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const PixelBuffer> latest;
    bool settled = false;
    RunningStream running;
    running.onSample = [&](const CaptureSample& sample) {
        if (sample.receipt) sample.receipt->report(true);
        std::lock_guard lock(mutex);
        if (sample.frameStatus == CaptureFrameStatus::complete && sample.pixelBuffer) {
            latest = sample.pixelBuffer;
            // settled holds only once an idle sample has followed a picture; another picture takes
            // it back.
            settled = false;
        } else if (sample.frameStatus == CaptureFrameStatus::idle) {
            settled = latest != nullptr;
        }
        changed.notify_all();
    };
    ASSERT_TRUE(running.start(platform, monitorID_, configuration(kMonitorWidth, kMonitorHeight)).ok());
    auto settledPicture = [&] {
        std::unique_lock lock(mutex);
        // An EXPECT, since ASSERT cannot be used in a lambda that returns a value. After a timeout
        // latest may still be null, which the caller checks.
        EXPECT_TRUE(changed.wait_for(lock, 15s, [&] { return settled; })) << "the screen never settled";
        settled = false;
        return latest;
    };
    // Uses up the picture from the start of the stream, so that the steps begin with the flag
    // cleared.
    settledPicture();

    SolidWindows windows(display_);
    struct Step {
        Rect rect;
        std::uint32_t rgb;
    };
    // Rows and chroma rows do not always line up here: the second window covers {151, 192}, which
    // widens to {150, 192}, and row 359 alone widens to {358, 360}. The fourth window covers rows
    // 25 to 164 and so overlaps parts of the first two.
    for (const Step& step : {
             Step{{40, 20, 200, 30}, 0xff0000},    // near the top
             Step{{300, 151, 100, 41}, 0x00ff00},  // odd first and last rows
             Step{{10, 301, 600, 20}, 0x0000ff},   // far below the others
             Step{{200, 25, 60, 140}, 0xffff00},   // across the first two
             Step{{0, 359, 640, 1}, 0xffffff},     // the last row alone
             Step{{100, 100, 300, 100}, 0x808080}, // over the second again
         }) {
        windows.add(step.rect, step.rgb);
        const auto picture = settledPicture();
        ASSERT_NE(picture, nullptr);
        // Every pixel is compared, not just those of the new window: a row left over from an older
        // picture in the buffer would show up elsewhere.
        int mismatches = 0;
        for (int y = 0; y < kMonitorHeight; ++y) {
            const std::uint8_t* row = picture->plane(0).data + y * picture->plane(0).bytesPerRow;
            for (int x = 0; x < kMonitorWidth; ++x) {
                // The count goes up only for a wrong pixel, as && stops at the first false part;
                // the first three are reported.
                if (std::abs(row[x] - windows.luma(x, y)) > 1 && ++mismatches <= 3) {
                    ADD_FAILURE() << "after the window at row " << step.rect.y << ": luma at " << x << "," << y
                                  << " is " << int(row[x]) << ", the screen shows " << int(windows.luma(x, y));
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << "after the window at row " << step.rect.y;
    }
}

TEST_F(X11CaptureTest, ServerThatGoesAwayStopsTheStreamWithAnError) {
    X11CapturePlatform platform(display_);
    RunningStream running;
    ASSERT_TRUE(running.start(platform, monitorID_, configuration(kMonitorWidth, kMonitorHeight)).ok());
    // No pattern is shown here: the bare screen is enough for a first picture, which proves that
    // the stream ran before the server stops.
    ASSERT_TRUE(running.log.waitFor(hasCompleteFrame));
    stopServer();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::optional<Error> error;
    while (!error && std::chrono::steady_clock::now() < deadline) {
        {
            // The lock ends with this block, so the error callback can take the mutex while the
            // loop waits below.
            std::lock_guard lock(running.errorMutex);
            error = running.stoppedWith;
        }
        // A predicate that is never true turns the wait into a one-second pause between looks at
        // the error.
        if (!error) running.log.waitFor([](const auto&) { return false; }, std::chrono::seconds(1));
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), kX11CaptureErrorDomain);
    EXPECT_EQ(error->code(), static_cast<std::int64_t>(X11CaptureErrorCode::connectionLost));
}

TEST_F(X11CaptureTest, MissingMonitorFailsTheStart) {
    X11CapturePlatform platform(display_);
    RunningStream running;
    // An id that none of the server's monitors has. The failure comes back from start itself, so
    // there is nothing to wait for.
    Status status = running.start(platform, 0x7fffffff, configuration(64, 64));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code(), static_cast<std::int64_t>(X11CaptureErrorCode::displayNotFound));
}

// Needs no server: a display nobody serves.
TEST(X11CaptureWithoutServer, ServiceFallsBackToSyntheticFrames) {
    log::Capture logs;
    ManualMainQueue ticks;
    auto platform = std::make_shared<X11CapturePlatform>(":4999");
    // The clock and the queue are driven by hand, so the timed frames come only from drain and
    // advance and can be counted exactly.
    auto service = std::make_shared<CaptureService>(platform, ticks.clock(), &ticks);
    std::vector<Error> errors;
    service->onError = [&](const Error& e) { errors.push_back(e); };
    int frames = 0;
    service->onCapturedFrame = [&](const CapturedFrame&) {
        ++frames;
        return true;
    };
    service->startCapture(320, 200, 60, NetworkProtocol::StreamingPipelineMode::nativeDirect, true);
    // Lets the service finish its queued work, so that the log line and the error are there before
    // they are counted.
    service->drainQueues();

    // What is missing, said once: no other platform's permission advice.
    EXPECT_EQ(logs.count("[CaptureService] Screen capture could not start"), 1u);
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("Screen Recording"), std::string::npos) << line;
        EXPECT_EQ(line.find("SCStream"), std::string::npos) << line;
    }
    // Error 1 is XCB_CONN_ERROR, what xcb reports when it cannot open a connection to the display.
    EXPECT_TRUE(logs.contains("[CaptureService] Screen capture could not start: Cannot connect to the X server on "
                              "display :4999 (xcb error 1). The receiver gets grey test frames instead."));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].description(), "Screen capture could not start: Cannot connect to the X server on display "
                                       ":4999 (xcb error 1). The receiver gets grey test frames instead.");
    // Synthetic frames at once and every 16 ms.
    ticks.drain();
    EXPECT_EQ(frames, 1);
    // At 60 a second the interval is 16.67 ms, taken as whole milliseconds: nothing new is due
    // after 15 ms, and the second frame comes at 15 + 1 = 16 ms.
    ticks.advance(15ms);
    EXPECT_EQ(frames, 1);
    ticks.advance(1ms);
    EXPECT_EQ(frames, 2);
    service->stopCapture();
}

} // namespace
} // namespace pravex::x11
