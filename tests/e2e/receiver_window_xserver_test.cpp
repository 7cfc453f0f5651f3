// A sender and the receiver's window on one private X server, as someone
// with a second screen would use them: the receiver's window on the first
// monitor, the sender's virtual display beside it. What is drawn on the
// virtual display shows in the receiver's window, and so does the pointer
// while it is over the virtual display; the sender's latency figures come
// from heartbeat answers that report when each picture reached the screen.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "process.hpp"
#include "support/private_x_server.hpp"
#include "support/x_window_image.hpp"
#include "virtual_display.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

using testing::grabWindow;
using testing::WindowImage;

// Grabs the window until the condition holds for what it shows, or the
// timeout passes; the last image either way (none when it cannot be read).
std::optional<WindowImage> grabUntil(const std::string& display, std::uint32_t window,
                                     const std::function<bool(const WindowImage&)>& condition,
                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<WindowImage> image;
    for (;;) {
        image = grabWindow(display, window);
        if ((image && condition(*image)) || std::chrono::steady_clock::now() > deadline) return image;
        std::this_thread::sleep_for(50ms);
    }
}

// Pixels brighter than the black root in a square of the given half size
// around (x, y): only a drawn pointer puts any there.
int brightPixelsAround(const WindowImage& image, int x, int y, int half) {
    int bright = 0;
    for (int py = std::max(0, y - half); py < std::min(image.height, y + half); ++py)
        for (int px = std::max(0, x - half); px < std::min(image.width, x + half); ++px)
            bright += image.red(px, py) > 96 || image.green(px, py) > 96 || image.blue(px, py) > 96;
    return bright;
}

// The figure after "label: " in the sender's final statistics, in ms.
std::optional<double> senderFigure(const std::string& log, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(label + R"(: ([0-9.]+) ms)"))) return std::nullopt;
    return std::stod(m[1]);
}

class ReceiverWindowXServerTest : public XServerSuite {
protected:
    void SetUp() override {
        XServerSuite::SetUp();
        if (IsSkipped()) return;
        // The sender's stored settings: the pointer goes to the receiver to
        // draw (rather than into the captured picture), with the pictures of
        // its shapes.
        std::filesystem::create_directories(configDir_ + "/Pravex");
        std::ofstream(configDir_ + "/Pravex/Pravex.ini") << "[General]\n"
                                                            "useSideCursorOverlay=true\n"
                                                            "useDynamicCursorAppearanceMirroring=true\n";
    }
    void TearDown() override {
        // The programs go before their X server.
        pattern_.reset();
        sender_.reset();
        receiver_.reset();
        XServerSuite::TearDown();
    }

    std::unique_ptr<ChildProcess> receiver_, sender_, pattern_;
};

TEST_F(ReceiverWindowXServerTest, TheVirtualDisplayAndThePointerShowInTheReceiversWindow) {
    // The smallest display the sender makes keeps software encoding and
    // decoding quick; at scale 1 the window shows the stream at its native
    // size.
    const std::string port = std::to_string(freePort());
    receiver_ = std::make_unique<ChildProcess>(std::vector<std::string>{PRAVEX_RECEIVER_PATH, "--window", "--listen",
                                                                        "127.0.0.1:" + port, "--metrics", "1280x720@1"},
                                               tempPath(name_ + "-receiver.log"));
    ASSERT_TRUE(receiver_->waitForOutput("Listening", 15s)) << receiver_->output();
    std::smatch m;
    const std::string opened = receiver_->output();
    ASSERT_TRUE(std::regex_search(opened, m, std::regex(R"(Window open on monitor (\S+) .*X11 window (0x[0-9a-f]+))")))
        << opened;
    EXPECT_EQ(m[1].str(), "DUMMY0");
    const auto window = static_cast<std::uint32_t>(std::stoul(m[2].str(), nullptr, 16));

    sender_ = std::make_unique<ChildProcess>(
        // The window takes the stream's size: without adaptation that is the
        // display's (adapting, the stream may carry a smaller picture).
        std::vector<std::string>{PRAVEX_PATH, "--headless", "--connect", "127.0.0.1:" + port, "--duration", "12",
                                 "--adapt=off"},
        tempPath(name_ + "-sender.log"));
    ASSERT_TRUE(sender_->waitForOutput("[Sender] Starting capture", 20s)) << sender_->output();
    ASSERT_NE(sender_->output().find("[Sender] Cursor mode: side-overlay, shapes=mirrored"), std::string::npos)
        << sender_->output();
    const auto monitor = virtualMonitorGeometry();
    ASSERT_TRUE(monitor) << run("xrandr --listmonitors");
    ASSERT_EQ(monitor->width, 1280);
    ASSERT_EQ(monitor->height, 720);
    EXPECT_GE(monitor->x, 1920) << "the virtual display is not beside the first monitor";

    // The pointer stays on the first monitor while the pattern goes up.
    run("xdotool mousemove 10 10");
    const Rect blocks = blockWindowOn(*monitor);
    pattern_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            PRAVEX_PATTERN_PATH, "--blocks", "--fps", "30", "--geometry",
            Rect{monitor->x + blocks.x, monitor->y + blocks.y, blocks.width, blocks.height}.geometry()},
        tempPath(name_ + "-pattern.log"));
    ASSERT_TRUE(pattern_->waitForOutput("ready", 10s)) << pattern_->output();

    // The window, at the stream's size, shows the blocks where they are on
    // the virtual display.
    auto showsBlocks = [&](const WindowImage& image) {
        return image.width == monitor->width && image.height == monitor->height &&
               compareWithBlocks(*monitor, image.width, image.height, [&](int x, int y) {
                   return image.rgb(x, y);
               }).matches();
    };
    auto image = grabUntil(display_, window, showsBlocks, 20s);
    ASSERT_TRUE(image) << "the receiver's window cannot be read\n" << receiver_->output();
    ASSERT_EQ(image->width, monitor->width);
    ASSERT_EQ(image->height, monitor->height);
    const auto comparison =
        compareWithBlocks(*monitor, image->width, image->height, [&](int x, int y) { return image->rgb(x, y); });
    EXPECT_TRUE(comparison.matches()) << comparison.wrong << " of " << comparison.compared << " of "
                                      << comparison.visited << " points differ:" << comparison.examples << "\n"
                                      << receiver_->output();

    // The pointer, moved by XTest onto the black strip left of the blocks,
    // is drawn there, its hotspot at the position (X's own pointer pictures
    // and the receiver's arrow all have pixels next to their hotspot);
    // nothing is drawn there while it is on the first monitor.
    const int pointerX = blocks.x / 2, pointerY = monitor->height / 2;
    const int strip = blocks.x / 2 - 2; // stays clear of the block window
    EXPECT_EQ(brightPixelsAround(*image, pointerX, pointerY, strip), 0);
    run("xdotool mousemove " + std::to_string(monitor->x + pointerX) + " " + std::to_string(monitor->y + pointerY));
    auto pointerShown = [&](const WindowImage& image) { return brightPixelsAround(image, pointerX, pointerY, 6) >= 4; };
    image = grabUntil(display_, window, pointerShown, 10s);
    ASSERT_TRUE(image);
    EXPECT_TRUE(pointerShown(*image)) << brightPixelsAround(*image, pointerX, pointerY, strip)
                                      << " bright pixels around the pointer\n"
                                      << sender_->output();

    run("xdotool mousemove 10 10");
    auto pointerGone = [&](const WindowImage& image) {
        return brightPixelsAround(image, pointerX, pointerY, strip) == 0;
    };
    image = grabUntil(display_, window, pointerGone, 10s);
    ASSERT_TRUE(image);
    EXPECT_TRUE(pointerGone(*image)) << "the pointer stays drawn after it left the virtual display";

    // The sender's figures from the heartbeat answers: the picture reached
    // the screen after it arrived.
    ASSERT_EQ(sender_->wait(60s), 0) << sender_->output();
    const std::string log = sender_->output();
    const auto receiveToRender = senderFigure(log, "Receive -> Render");
    ASSERT_TRUE(receiveToRender) << "no heartbeat answer reported a frame on screen after its arrival\n" << log;
    EXPECT_GT(*receiveToRender, 0);
    EXPECT_TRUE(senderFigure(log, "Est. Display Latency")) << log;
    receiver_->signal(SIGTERM);
    EXPECT_EQ(receiver_->wait(30s), 0) << receiver_->output();
}

} // namespace
} // namespace pravex::e2e
