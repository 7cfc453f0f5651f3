// The whole pipeline on a private X server: the sender creates the virtual
// display the receiver asked for, captures a window of colour blocks placed
// on it, encodes it and streams it; the receiver decodes every frame, and its
// last picture must show the blocks where the window was.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "process.hpp"
#include "support/png_reader.hpp"
#include "support/private_x_server.hpp"
#include "virtual_display.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

class StreamXServerTest : public XServerSuite {
protected:
    void SetUp() override {
        XServerSuite::SetUp();
        port_ = std::to_string(freePort());
    }

    // Runs a session of the given length with the pattern on the virtual
    // display; returns the sender's exit code.
    std::optional<int> stream(std::vector<std::string> receiverArgs, double seconds) {
        std::vector<std::string> argv = {PRAVEX_RECEIVER_PATH,
                                         "--listen",
                                         "127.0.0.1:" + port_,
                                         "--stats-json",
                                         tempPath(name_ + "-receiver.json"),
                                         "--snapshot",
                                         tempPath(name_ + ".png")};
        argv.insert(argv.end(), receiverArgs.begin(), receiverArgs.end());
        std::remove(snapshotPath().c_str());
        monitor_.reset();
        patternReady_ = false;
        receiver_ = std::make_unique<ChildProcess>(argv, tempPath(name_ + "-receiver.log"));
        receiver_->waitForOutput("Listening", 5s);
        sender_ = std::make_unique<ChildProcess>(std::vector<std::string>{PRAVEX_PATH, "--headless", "--connect",
                                                                          "127.0.0.1:" + port_, "--duration",
                                                                          std::to_string(seconds)},
                                                 tempPath(name_ + "-sender.log"));
        // Once capture starts, the display has its final mode and place.
        sender_->waitForOutput("[Sender] Starting capture", 15s);
        monitor_ = virtualMonitorGeometry();
        monitorsDuringSession_ = run("xrandr --listmonitors 2>/dev/null");
        pointerDuringSession_.clear();
        if (monitor_) {
            // XTest motion to the middle of the virtual display.
            const int x = monitor_->x + monitor_->width / 2;
            const int y = monitor_->y + monitor_->height / 2;
            pointerTarget_ = std::to_string(x) + "," + std::to_string(y);
            const std::string location = run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                                             " getmouselocation --shell 2>/dev/null");
            std::smatch at;
            if (std::regex_search(location, at, std::regex(R"(X=(\d+)\s+Y=(\d+))"))) {
                pointerDuringSession_ = at[1].str() + "," + at[2].str();
            }
            run("xdotool mousemove 10 10");

            const Rect window = blockWindowOn(*monitor_);
            const Rect onRoot{monitor_->x + window.x, monitor_->y + window.y, window.width, window.height};
            pattern_ = std::make_unique<ChildProcess>(std::vector<std::string>{PRAVEX_PATTERN_PATH, "--blocks", "--fps",
                                                                               "30", "--geometry", onRoot.geometry()},
                                                      tempPath(name_ + "-pattern.log"));
            patternReady_ = pattern_->waitForOutput("ready", 10s);
        }
        auto code = sender_->wait(120s);
        receiver_->signal(SIGTERM);
        receiver_->wait(60s);
        if (pattern_) pattern_->signal(SIGTERM);
        return code;
    }

    nlohmann::json receiverStats() { return readJson(tempPath(name_ + "-receiver.json")); }
    std::string snapshotPath() const { return tempPath(name_ + ".png"); }

    // The stream was the screen, not a stand-in: the sender captured the
    // virtual display, and the receiver's last picture shows the block window
    // where it was placed on it, in its colours, with the black root around it.
    // Points near an edge between two colours (blurred by chroma subsampling
    // and compression) and the window's moving band are not compared.
    void expectThePictureWasCapturedFromTheVirtualDisplay() {
        const std::string log = sender_->output();
        EXPECT_EQ(log.find("Screen capture could not start"), std::string::npos) << log;
        EXPECT_EQ(log.find("Falling back to main display"), std::string::npos) << log;
        ASSERT_TRUE(monitor_) << "the virtual monitor never showed up\n" << log;
        ASSERT_TRUE(patternReady_) << "the block window never showed up\n" << pattern_->output();
        const auto picture = testing::readPng(snapshotPath());
        ASSERT_TRUE(picture) << "no snapshot\n" << receiver_->output();

        const auto result = compareWithBlocks(
            *monitor_, int(picture->width), int(picture->height),
            [&](int x, int y) { return picture->at(std::uint32_t(x), std::uint32_t(y)); }, kEdgeMargin, kTolerance,
            kGridStep);
        // Most points are away from edges: a check that compared few checked nothing.
        EXPECT_GE(result.compared, result.visited / 2)
            << "compared " << result.compared << " of " << result.visited << " points";
        EXPECT_EQ(result.wrong, 0) << result.wrong << " of " << result.compared << " points differ by more than "
                                   << kTolerance << " (monitor " << monitor_->geometry() << ", picture "
                                   << picture->width << "x" << picture->height << "):" << result.examples;
        std::printf("picture check: %d points, largest difference %d\n", result.compared, result.worst);
    }

    // In picture pixels; compression blurs a few pixels either side of an edge.
    static constexpr double kEdgeMargin = 4;
    // Largest difference of a colour channel from what was drawn.
    static constexpr int kTolerance = 24;
    // Every kGridStep-th pixel of the monitor is looked at.
    static constexpr int kGridStep = 3;

    std::string port_;
    // What the user saw while the session ran: xrandr's monitor list, and
    // where XTest motion to the middle of the virtual display put the pointer.
    std::string monitorsDuringSession_, pointerTarget_, pointerDuringSession_;
    std::unique_ptr<ChildProcess> receiver_, sender_, pattern_;
    std::optional<Rect> monitor_;
    bool patternReady_ = false;
};

TEST_F(StreamXServerTest, ReceiverGetsDecodableFramesOfTheNegotiatedSizeAndStopRemovesTheMonitor) {
    // 3024x1964 pixels: software HEVC manages a few frames a second here.
    ASSERT_EQ(stream({"--metrics", "1512x982@2"}, 10), 0) << sender_->output();
    const std::string log = sender_->output();

    // The capture size the sender settled on.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(-> pixels=(\d+)x(\d+))"))) << log;
    const int width = std::stoi(m[1]), height = std::stoi(m[2]);
    EXPECT_NE(log.find("[Sender] Starting session: 1512x982"), std::string::npos) << log;

    auto stats = receiverStats();
    ASSERT_FALSE(stats.is_discarded()) << receiver_->output();
    EXPECT_GE(stats["framesReceived"].get<int>(), 2) << receiver_->output();
    EXPECT_EQ(stats["firstFrameIsKeyFrame"], true);
    EXPECT_EQ(stats["firstFrameWidth"], width);
    EXPECT_EQ(stats["firstFrameHeight"], height);
    EXPECT_EQ(stats["decodeFailures"], 0);
    EXPECT_EQ(stats["decodedFrames"], stats["framesReceived"]);
    EXPECT_EQ(stats["malformedRecords"], 0);
    expectThePictureWasCapturedFromTheVirtualDisplay();

    // The display is a screen the pointer can enter: a monitor bound to an
    // output, with square pixels (96 pixels an inch at 1x, 192 at 2x).
    EXPECT_TRUE(std::regex_search(monitorsDuringSession_,
                                  std::regex(R"(Tessaly\S* 3024/(400x1964/260|800x1964/520)\+\d+\+\d+\s+DUMMY\d+)")))
        << monitorsDuringSession_;
    EXPECT_FALSE(pointerTarget_.empty());
    EXPECT_EQ(pointerDuringSession_, pointerTarget_);

    // The sender waits for its teardown, so the monitor is gone by now, and
    // with it every mode, CRTC and framebuffer growth of ours.
    EXPECT_FALSE(virtualMonitorGeometry().has_value()) << run("xrandr --listmonitors");
    const std::string screen = run("xrandr --verbose 2>/dev/null");
    EXPECT_EQ(screen.find("pravex-"), std::string::npos) << screen;
    EXPECT_NE(screen.find("current 1920 x 1080"), std::string::npos) << screen.substr(0, 200);
    EXPECT_EQ(run("xrandr --listactivemonitors 2>/dev/null | head -1"), "Monitors: 1\n");
}

TEST_F(StreamXServerTest, KeyFrameRequestsAreAnsweredWithKeyFrames) {
    ASSERT_EQ(stream({"--metrics", "1280x720@1", "--keyframe-every", "1"}, 8), 0) << sender_->output();
    auto stats = receiverStats();
    ASSERT_FALSE(stats.is_discarded());
    const int requests = stats["keyFrameRequestsSent"].get<int>();
    ASSERT_GE(requests, 3) << receiver_->output();
    // Every request but possibly the last (sent as the session ended) brings a key frame,
    // besides the first frame's.
    EXPECT_GE(stats["keyFramesReceived"].get<int>(), requests) << receiver_->output();
    EXPECT_EQ(stats["decodeFailures"], 0);
    expectThePictureWasCapturedFromTheVirtualDisplay();
}

TEST_F(StreamXServerTest, TwoSessionsInARowEachGetTheirOwnDisplay) {
    ASSERT_EQ(stream({"--metrics", "1280x720@1"}, 4), 0) << sender_->output();
    EXPECT_GE(receiverStats()["framesReceived"].get<int>(), 1);
    expectThePictureWasCapturedFromTheVirtualDisplay();
    port_ = std::to_string(freePort());
    ASSERT_EQ(stream({"--metrics", "1280x720@1"}, 4), 0) << sender_->output();
    EXPECT_GE(receiverStats()["framesReceived"].get<int>(), 1) << receiver_->output();
    expectThePictureWasCapturedFromTheVirtualDisplay();
    EXPECT_FALSE(virtualMonitorGeometry().has_value());
}

} // namespace
} // namespace pravex::e2e
