// The receiver's window on a private X server (scripts/xserver): the
// stream's picture is what the window shows, and heartbeat answers report
// the frame that reached the screen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>

#include "cursor/cursor_appearance.hpp"
#include "receiver_test_client.hpp"
#include "receiver_test_frames.hpp"
#include "receiver_test_server.hpp"
#include "support/private_x_server.hpp"
#include "support/test_processes.hpp"
#include "support/x_window_image.hpp"
#include "window/video_window.hpp"

// Libraries that keep process-wide state until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libGLX\nleak:libLLVM\nleak:libdbus-1.so\n";
}

namespace pravex::receiver {
namespace {

using NetworkProtocol::MessageType;

struct XcbDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

using pravex::testing::grabWindow;
using pravex::testing::WindowImage;

class ReceiverWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto frames = testing::encodeFrames(4);
        if (!frames && testing::isNoHevcEncoder(frames.error()))
            PRAVEX_SKIP_WITHOUT_HEVC("no HEVC encoder on this machine");
        ASSERT_TRUE(frames) << testing::describe(frames.error());
        frames_ = std::move(*frames);
        if (!testing::hasHevcDecoder()) PRAVEX_SKIP_WITHOUT_HEVC("no HEVC decoder on this machine");
        ASSERT_TRUE(makeFrameDecoder()) << "libavcodec has an HEVC decoder, but the receiver could not open it";
        display_ = pravex::testing::startPrivateXServer(PRAVEX_XSERVER_SCRIPT, &why_);
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(why_);
        ::setenv("DISPLAY", display_.c_str(), 1);
    }
    void TearDown() override { pravex::testing::stopPrivateXServer(PRAVEX_XSERVER_SCRIPT, display_); }
    void streamUntilShown(testing::TestClient& client, testing::RunningServer& server, std::uint64_t windowId);

    std::vector<EncodedFrame> frames_;
    std::string display_;
    std::string why_;
};

// Sends heartbeats until an answer reports the given frame as rendered
// (decoding and presenting happen on the window's thread, in their own time).
std::optional<HeartbeatPayload> answerRendering(testing::TestClient& client, std::uint64_t frameIndex) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client.sendHeartbeat();
        for (;;) {
            auto envelope = client.readEnvelopeOfType(MessageType::heartbeat);
            if (!envelope) return std::nullopt;
            auto payload = decodeHeartbeatPayload(envelope->payload.span());
            if (!payload.ok()) return std::nullopt;
            if (!payload->originTimestampNanoseconds) continue; // the receiver's own heartbeat
            if (payload->renderedFrameIndex == frameIndex) return *payload;
            break;
        }
    }
    return std::nullopt;
}

TEST_F(ReceiverWindowTest, TheWindowShowsTheStreamedPictureAndAnswersCarryItsTimeOnScreen) {
    VideoWindow::Settings settings;
    settings.decoders = [] { return makeFrameDecoder(); };
    settings.scale = 1;
    auto window = VideoWindow::open(settings);
    ASSERT_TRUE(window) << window.error().description();
    auto metrics = (*window)->displayMetrics();
    EXPECT_GT(metrics.pixelWidth, 0);
    EXPECT_EQ(metrics.logicalWidth, metrics.pixelWidth);

    testing::RunningServer server(ReceiverOptions{}, nullptr, window->get());
    ASSERT_TRUE(server.started());
    testing::TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(client.readEnvelopeOfType(MessageType::helloAck));
    for (const auto& frame : frames_)
        client.sendRaw(BinaryFrameWire::serialize(frame, true)->span());

    const auto& last = frames_.back().metadata;
    auto reply = answerRendering(client, last.frameIndex);
    ASSERT_TRUE(reply) << "no heartbeat answer reported the last frame as rendered";
    EXPECT_EQ(reply->renderedFrameSenderTimestampNanoseconds, last.timestampNanoseconds);
    EXPECT_EQ(reply->renderedFrameSenderEncodeTimestampNanoseconds, last.encodeCompleteTimestampNanoseconds);
    ASSERT_TRUE(reply->renderedFrameReceiverArrivalTimestampNanoseconds);
    ASSERT_TRUE(reply->renderedFrameReceiverTimestampNanoseconds);
    // Decoded and presented after it arrived, before the answer was written.
    EXPECT_GT(*reply->renderedFrameReceiverTimestampNanoseconds,
              *reply->renderedFrameReceiverArrivalTimestampNanoseconds);
    EXPECT_LE(*reply->renderedFrameReceiverTimestampNanoseconds, reply->transmitTimestampNanoseconds);

    // The picture at native size in the middle of the window: the dark
    // left half and the light right half of the pattern.
    // The window takes the picture's size as the X server gets to it, and
    // redraws then: look until the pattern is there, or give up.
    auto shows = [](const WindowImage& image, int x, int y, int value) {
        return std::abs(int(image.green(x, y)) - value) <= 14;
    };
    std::optional<WindowImage> image;
    for (int attempt = 0; attempt < 150; ++attempt) {
        image = grabWindow(display_, static_cast<std::uint32_t>((*window)->x11WindowId()));
        ASSERT_TRUE(image);
        const int cx = image->width / 2, cy = image->height / 2;
        if (image->width >= testing::kWidth && image->height >= testing::kHeight &&
            shows(*image, cx - testing::kWidth / 4, cy, 51) && shows(*image, cx + testing::kWidth / 4, cy, 214)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(image->width, testing::kWidth);
    ASSERT_GE(image->height, testing::kHeight);
    const int cx = image->width / 2, cy = image->height / 2;
    // Limited-range luma 60 and 200 are about 51 and 214 in full-range RGB.
    EXPECT_NEAR(image->green(cx - testing::kWidth / 4, cy), 51, 14);
    EXPECT_NEAR(image->green(cx + testing::kWidth / 4, cy), 214, 14);
    // At native size: the window took the picture's size, nothing stretched.
    EXPECT_EQ(image->width, testing::kWidth);
    EXPECT_EQ(image->height, testing::kHeight);

    client.close();
    server.stop();
    auto stats = server.stats();
    EXPECT_EQ(stats.decodedFrames, frames_.size());
    EXPECT_EQ(stats.decodeFailures, 0u);
}

TEST_F(ReceiverWindowTest, AStreamThatStartsWithoutAKeyFrameAsksForOne) {
    VideoWindow::Settings settings;
    settings.decoders = [] { return makeFrameDecoder(); };
    auto window = VideoWindow::open(settings);
    ASSERT_TRUE(window) << window.error().description();
    testing::RunningServer server(ReceiverOptions{}, nullptr, window->get());
    ASSERT_TRUE(server.started());
    testing::TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(client.readEnvelopeOfType(MessageType::helloAck));
    ASSERT_FALSE(frames_[1].isKeyFrame);
    client.sendRaw(BinaryFrameWire::serialize(frames_[1], true)->span());
    auto request = client.readEnvelopeOfType(MessageType::requestKeyFrame);
    ASSERT_TRUE(request);
    auto payload = decodeKeyFrameRequestPayload(request->payload.span());
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload->failedFrameIndex, frames_[1].metadata.frameIndex);
    client.close();
    server.stop();
    EXPECT_EQ(server.stats().framesSkippedAwaitingKeyFrame, 1u);
}

// The real decoder, except that it holds frames back: the first until the
// test has queued the rest behind it (saying when it started on it), and
// another one until released.
class HoldingDecoder final : public FrameDecoder {
public:
    HoldingDecoder(std::uint64_t first, std::promise<void>* started, std::shared_future<void> queued,
                   std::uint64_t held, std::shared_future<void> released)
        : inner_(makeFrameDecoder()), first_(first), held_(held), started_(started), queued_(std::move(queued)),
          released_(std::move(released)) {}
    Result<std::shared_ptr<const DecodedPicture>> decode(const BinaryFrameWire::Parsed& frame) override {
        if (frame.header.frameIndex == first_) {
            started_->set_value();
            queued_.wait();
        }
        if (frame.header.frameIndex == held_) released_.wait();
        return inner_->decode(frame);
    }

private:
    std::unique_ptr<FrameDecoder> inner_;
    std::uint64_t first_, held_;
    std::promise<void>* started_;
    std::shared_future<void> queued_, released_;
};

// Waits until the window reports the given frame of the stream as presented.
bool presentedSoon(const VideoWindow& window, std::uint64_t stream, std::uint64_t frameIndex) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto presented = window.latestPresented(stream);
        if (presented && presented->frameIndex == frameIndex) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ReceiverWindowTest, ADecodedPictureGoesToTheScreenWithoutWaitingForTheFramesQueuedBehindIt) {
    ASSERT_GE(frames_.size(), 4u);
    std::promise<void> started, queued, released;
    auto startedFuture = started.get_future();
    auto queuedFuture = queued.get_future().share();
    auto releasedFuture = released.get_future().share();
    VideoWindow::Settings settings;
    settings.decoders = [&] {
        return std::make_unique<HoldingDecoder>(frames_[0].metadata.frameIndex, &started, queuedFuture,
                                                frames_[2].metadata.frameIndex, releasedFuture);
    };
    auto window = VideoWindow::open(settings);
    ASSERT_TRUE(window) << window.error().description();
    // Whatever happens below, the decoding thread is let go before the
    // window closes.
    struct Release {
        std::promise<void>& queued;
        std::promise<void>& released;
        bool queuedSet = false, releasedSet = false;
        ~Release() {
            if (!queuedSet) queued.set_value();
            if (!releasedSet) released.set_value();
        }
    } release{queued, released};

    constexpr std::uint64_t kStream = 7;
    (*window)->startStream(kStream);
    auto submit = [&](const EncodedFrame& encoded) {
        PresentableFrame frame;
        frame.stream = kStream;
        frame.body = *BinaryFrameWire::serialize(encoded, false);
        frame.frameIndex = encoded.metadata.frameIndex;
        frame.isKeyFrame = encoded.isKeyFrame;
        (*window)->submit(std::move(frame));
    };
    // The rest are queued together while the first is being decoded.
    submit(frames_[0]);
    ASSERT_EQ(startedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (std::size_t i = 1; i < frames_.size(); ++i)
        submit(frames_[i]);
    queued.set_value();
    release.queuedSet = true;
    // Frame 1 is decoded while frame 2, queued with it, is held in the
    // decoder: frame 1 is on screen all the same.
    EXPECT_TRUE(presentedSoon(**window, kStream, frames_[1].metadata.frameIndex))
        << "a decoded picture waits for the decoding of the next frame";
    released.set_value();
    release.releasedSet = true;
    EXPECT_TRUE(presentedSoon(**window, kStream, frames_.back().metadata.frameIndex));
    EXPECT_EQ((*window)->costs().decodedFrames, frames_.size());
}

// Grabs the window until the condition holds for what it shows; the last
// image either way (none when the window cannot be read).
std::optional<WindowImage> grabUntil(const std::string& display, std::uint64_t window,
                                     const std::function<bool(const WindowImage&)>& condition) {
    std::optional<WindowImage> image;
    for (int attempt = 0; attempt < 150; ++attempt) {
        image = grabWindow(display, static_cast<std::uint32_t>(window));
        if (!image || condition(*image)) return image;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return image;
}

// Sends one 21-byte pointer datagram from 127.0.0.1.
void sendPointerDatagram(std::uint16_t port, const CursorStatePayload& state) {
    auto bytes = BinaryCursorWire::serialize(state);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Connects client to server, streams the test frames and waits until the
// window shows the last of them at its full size.
void ReceiverWindowTest::streamUntilShown(testing::TestClient& client, testing::RunningServer& server,
                                          std::uint64_t windowId) {
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(client.readEnvelopeOfType(MessageType::helloAck));
    for (const auto& frame : frames_)
        client.sendRaw(BinaryFrameWire::serialize(frame, true)->span());
    ASSERT_TRUE(answerRendering(client, frames_.back().metadata.frameIndex));
    auto picture = grabUntil(display_, windowId, [](const WindowImage& image) {
        return image.width == testing::kWidth && image.height == testing::kHeight;
    });
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, testing::kWidth);
    ASSERT_EQ(picture->height, testing::kHeight);
}

TEST_F(ReceiverWindowTest, ThePointerIsDrawnWhereTheSenderPutsItOnlyWhileTheRemoteSideOwnsIt) {
    VideoWindow::Settings settings;
    settings.decoders = [] { return makeFrameDecoder(); };
    settings.scale = 1;
    auto window = VideoWindow::open(settings);
    ASSERT_TRUE(window) << window.error().description();
    testing::RunningServer server(ReceiverOptions{}, nullptr, window->get());
    ASSERT_TRUE(server.started());
    const auto datagramPort = server.call([](ReceiverServer& s) { return s.datagramEndpoint().port(); });
    testing::TestClient client;
    const auto id = (*window)->x11WindowId();
    ASSERT_NO_FATAL_FAILURE(streamUntilShown(client, server, id));

    // No more video frames follow: whatever changes in the window now is
    // the pointer, drawn on its own. Positions are in the dark left half,
    // below the moving bar; y counts from the lower edge.
    enum class Via { stream, datagram };
    struct Case {
        const char* what;
        Via via;
        double x, y;
        bool visible;
        CursorOwnershipIntent intent;
        bool drawn;
    };
    const Case cases[] = {
        {"remote, on the stream", Via::stream, 0.25, 0.75, true, CursorOwnershipIntent::remote, true},
        {"handed to the local pointer", Via::stream, 0.25, 0.75, true, CursorOwnershipIntent::localHandoff, false},
        {"remote, by datagram, near the lower edge", Via::datagram, 0.125, 0.25, true, CursorOwnershipIntent::remote,
         true},
        {"hidden by its owner", Via::datagram, 0.125, 0.25, true, CursorOwnershipIntent::hidden, false},
        {"remote again", Via::stream, 0.25, 0.5, true, CursorOwnershipIntent::remote, true},
        {"remote but not visible", Via::stream, 0.25, 0.5, false, CursorOwnershipIntent::remote, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CursorStatePayload state;
        state.timestampNanoseconds = 1;
        state.normalizedX = c.x;
        state.normalizedY = c.y;
        state.isVisible = c.visible;
        state.ownershipIntent = c.intent;
        if (c.via == Via::stream) {
            client.sendEnvelope(MessageType::cursorState, encodeJSON(state));
        } else {
            sendPointerDatagram(datagramPort, state);
        }
        // The arrow's tip is its hotspot: its edge runs down from the tip,
        // its white fill starts two pixels right of that.
        const int tipX = static_cast<int>(c.x * testing::kWidth);
        const int tipY = static_cast<int>((1 - c.y) * testing::kHeight);
        auto arrowThere = [&](const WindowImage& image) {
            return image.green(tipX + 2, tipY + 4) > 240 && image.green(tipX, tipY + 4) < 15 &&
                   image.green(tipX + 2, tipY - 3) < 70;
        };
        auto pictureThere = [&](const WindowImage& image) {
            return std::abs(int(image.green(tipX + 2, tipY + 4)) - 51) <= 14 &&
                   std::abs(int(image.green(tipX, tipY + 4)) - 51) <= 14;
        };
        auto image = grabUntil(display_, id,
                               c.drawn ? std::function<bool(const WindowImage&)>(arrowThere)
                                       : std::function<bool(const WindowImage&)>(pictureThere));
        ASSERT_TRUE(image);
        EXPECT_TRUE(c.drawn ? arrowThere(*image) : pictureThere(*image))
            << "at (" << tipX << ", " << tipY << "): fill " << int(image->green(tipX + 2, tipY + 4)) << ", edge "
            << int(image->green(tipX, tipY + 4));
    }

    // A picture of the sender's: a red 6x6-point square, hotspot in its
    // middle, over a pointer still where the last case left it but shown.
    VideoWindow::PointerPicture square;
    square.width = square.height = 6;
    for (int i = 0; i < 36; ++i)
        square.rgba.insert(square.rgba.end(), {255, 0, 0, 255});
    square.geometry = PointerGeometry{6, 6, 3, 3};
    (*window)->setPointerPicture(square);
    CursorStatePayload state;
    state.timestampNanoseconds = 1; // as new as the states above: positions go in the sender's time order
    state.normalizedX = 0.25;
    state.normalizedY = 0.5;
    state.isVisible = true;
    client.sendEnvelope(MessageType::cursorState, encodeJSON(state));
    const int tipX = testing::kWidth / 4, tipY = testing::kHeight / 2;
    auto squareThere = [&](const WindowImage& image) {
        return image.red(tipX - 3, tipY - 3) > 240 && image.green(tipX - 3, tipY - 3) < 15 &&
               image.red(tipX + 2, tipY + 2) > 240 && image.red(tipX + 4, tipY + 4) < 70 &&
               image.red(tipX - 4, tipY - 4) < 70;
    };
    auto image = grabUntil(display_, id, squareThere);
    ASSERT_TRUE(image);
    EXPECT_TRUE(squareThere(*image)) << "red " << int(image->red(tipX, tipY)) << ", green "
                                     << int(image->green(tipX, tipY));

    client.close();
    server.stop();
    EXPECT_EQ(server.stats().cursor.datagrams(), 2u);
}

TEST_F(ReceiverWindowTest, TheSendersPointerPictureIsDrawnWithItsHotspotAtThePositionSent) {
    // At a scale of 2 the stream has two pixels a point: a picture of 4 x 4
    // points (8 x 8 pixels) with its hotspot 1 point in from its corner is
    // drawn 8 pixels wide, its corner 2 pixels up and left of the position.
    VideoWindow::Settings settings;
    settings.decoders = [] { return makeFrameDecoder(); };
    settings.scale = 2;
    auto window = VideoWindow::open(settings);
    ASSERT_TRUE(window) << window.error().description();
    testing::RunningServer server(ReceiverOptions{}, nullptr, window->get());
    ASSERT_TRUE(server.started());
    testing::TestClient client;
    const auto id = (*window)->x11WindowId();
    ASSERT_NO_FATAL_FAILURE(streamUntilShown(client, server, id));

    // Opaque red, with the pixel at the hotspot's corner green, so that a
    // picture turned or mirrored shows.
    CursorImage red{1, 8, 8, 2, 2, std::vector<std::uint32_t>(64, 0xffff0000)};
    red.premultipliedARGB[2 * 8 + 2] = 0xff00ff00;
    CursorStatePayload state;
    state.timestampNanoseconds = 1;
    state.normalizedX = 0.25;
    state.normalizedY = 0.5;
    state.isVisible = true;
    state.appearance = sampleCursorAppearance(red, 2);
    ASSERT_TRUE(state.appearance);
    ASSERT_EQ(state.appearance->widthPoints, 4);
    client.sendEnvelope(MessageType::cursorState, encodeJSON(state));

    // No video frame follows: the picture is drawn on its own.
    const int tipX = testing::kWidth / 4, tipY = testing::kHeight / 2;
    auto isRed = [](const WindowImage& image, int x, int y) { return image.red(x, y) > 240 && image.green(x, y) < 15; };
    auto isVideo = [](const WindowImage& image, int x, int y) {
        return std::abs(int(image.red(x, y)) - 51) <= 14 && std::abs(int(image.green(x, y)) - 51) <= 14;
    };
    auto pictureThere = [&](const WindowImage& image) {
        return isRed(image, tipX - 2, tipY - 2) && isRed(image, tipX + 5, tipY + 5) &&
               isRed(image, tipX + 5, tipY - 2) && image.green(tipX, tipY) > 240 && image.red(tipX, tipY) < 15 &&
               isVideo(image, tipX - 3, tipY - 3) && isVideo(image, tipX + 6, tipY + 6) &&
               isVideo(image, tipX - 3, tipY + 6);
    };
    auto image = grabUntil(display_, id, pictureThere);
    ASSERT_TRUE(image);
    EXPECT_TRUE(pictureThere(*image)) << "at the position: red " << int(image->red(tipX, tipY)) << ", green "
                                      << int(image->green(tipX, tipY)) << "; outside the corner: red "
                                      << int(image->red(tipX - 3, tipY - 3)) << "; inside the far corner: red "
                                      << int(image->red(tipX + 5, tipY + 5));

    // The pointer moves; the picture goes with it.
    state.normalizedX = 0.125;
    state.appearance.reset();
    client.sendEnvelope(MessageType::cursorState, encodeJSON(state));
    const int movedX = testing::kWidth / 8;
    auto moved = grabUntil(display_, id, [&](const WindowImage& image) {
        return isRed(image, movedX - 2, tipY - 2) && isVideo(image, tipX + 5, tipY + 5);
    });
    ASSERT_TRUE(moved);
    EXPECT_TRUE(isRed(*moved, movedX - 2, tipY - 2) && isVideo(*moved, tipX + 5, tipY + 5));

    client.close();
    server.stop();
    EXPECT_EQ(server.stats().cursorPicture.pictureChanges(), 1u);
}

// A second monitor of another size beside the first one.
bool addSecondMonitor(const std::string& display) {
    int status = 0;
    pravex::testing::runCommand("xrandr -display " + display + " --addmode DUMMY1 1280x1024 2>&1", &status);
    if (status != 0) return false;
    pravex::testing::runCommand(
        "xrandr -display " + display + " --output DUMMY1 --mode 1280x1024 --right-of DUMMY0 2>&1", &status);
    if (status != 0) return false;
    // A full query makes the server probe the outputs; clients that only
    // read the current configuration (SDL does) see DUMMY1 connected after it.
    pravex::testing::runCommand("xrandr -display " + display + " 2>&1", &status);
    return status == 0;
}

TEST_F(ReceiverWindowTest, MovingToAMonitorWithOtherMetricsReportsThem) {
    ASSERT_TRUE(addSecondMonitor(display_));
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ReceiverDisplayMetrics> reported;
    VideoWindow::Settings settings;
    settings.decoders = [] { return makeFrameDecoder(); };
    settings.scale = 2;
    settings.onDisplayMetrics = [&](const ReceiverDisplayMetrics& metrics) {
        std::lock_guard lock(mutex);
        reported = metrics;
        changed.notify_all();
    };
    auto window = VideoWindow::open(settings);
    ASSERT_TRUE(window) << window.error().description();
    EXPECT_EQ((*window)->displayMetrics().pixelWidth, 1920);
    EXPECT_EQ((*window)->displayMetrics().logicalWidth, 960);

    std::unique_ptr<xcb_connection_t, XcbDeleter> c(xcb_connect(display_.c_str(), nullptr));
    ASSERT_FALSE(xcb_connection_has_error(c.get()));
    const std::uint32_t position[] = {1920 + 100, 100};
    xcb_configure_window(c.get(), static_cast<std::uint32_t>((*window)->x11WindowId()),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    xcb_flush(c.get());

    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return reported.has_value(); }))
        << "no metrics reported after the move";
    EXPECT_EQ(reported->pixelWidth, 1280);
    EXPECT_EQ(reported->pixelHeight, 1024);
    EXPECT_EQ(reported->logicalWidth, 640);
    EXPECT_EQ(reported->logicalHeight, 512);
    EXPECT_EQ(reported->backingScaleFactor, 2.0);
    EXPECT_EQ((*window)->displayMetrics(), *reported);
}

TEST_F(ReceiverWindowTest, FullScreenGoesToTheNamedMonitorAndAnUnknownNameIsRefused) {
    ASSERT_TRUE(addSecondMonitor(display_));
    VideoWindow::Settings settings;
    settings.decoders = [] { return makeFrameDecoder(); };
    settings.scale = 1;
    settings.monitorName = "DUMMY9";
    auto missing = VideoWindow::open(settings);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().description().find("DUMMY1"), std::string::npos) << missing.error().description();

    settings.monitorName = "DUMMY1";
    auto window = VideoWindow::open(settings);
    ASSERT_TRUE(window) << window.error().description();
    auto metrics = (*window)->displayMetrics();
    EXPECT_EQ(metrics.pixelWidth, 1280);
    EXPECT_EQ(metrics.pixelHeight, 1024);
    EXPECT_EQ(metrics.logicalWidth, 1280);
}

} // namespace
} // namespace pravex::receiver
