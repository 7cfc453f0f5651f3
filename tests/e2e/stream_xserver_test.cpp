// The whole pipeline on a private X server: the sender creates the virtual
// display the receiver asked for, captures a test pattern on it, encodes it
// and streams it; the receiver decodes every frame.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>

#include <png.h>

#include "support/hevc_test_helpers.hpp"
#include "pattern_image.hpp"
#include "process.hpp"
#include "support/private_x_server.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof(buffer), pipe))
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

// "1920x1080+1920+0" for the virtual monitor, once it is there.
std::optional<std::string> virtualMonitorGeometry() {
    const std::string monitors = run("xrandr --listmonitors 2>/dev/null");
    std::smatch m;
    static const std::regex line(R"(Tessaly\S*\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
    if (!std::regex_search(monitors, m, line)) return std::nullopt;
    return m[1].str() + "x" + m[2].str() + "+" + m[3].str() + "+" + m[4].str();
}

class StreamXServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = testing::startPrivateXServer(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver", &noServer_);
    }
    static void TearDownTestSuite() {
        if (!display_.empty()) run(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver stop " + display_);
    }
    void SetUp() override {
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(noServer_);
        usePrivateDisplay(display_);
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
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
        receiver_ = std::make_unique<ChildProcess>(argv, tempPath(name_ + "-receiver.log"));
        receiver_->waitForOutput("Listening", 5s);
        sender_ = std::make_unique<ChildProcess>(std::vector<std::string>{PRAVEX_PATH, "--headless", "--connect",
                                                                          "127.0.0.1:" + port_, "--duration",
                                                                          std::to_string(seconds)},
                                                 tempPath(name_ + "-sender.log"));
        // Once capture starts, the display has its final mode and place.
        sender_->waitForOutput("[Sender] Starting capture", 15s);
        std::optional<std::string> geometry = virtualMonitorGeometry();
        monitorsDuringSession_ = run("xrandr --listmonitors 2>/dev/null");
        pointerDuringSession_.clear();
        std::smatch place;
        if (geometry && std::regex_match(*geometry, place, std::regex(R"((\d+)x(\d+)\+(\d+)\+(\d+))"))) {
            // XTest motion to the middle of the virtual display.
            const int x = std::stoi(place[3]) + std::stoi(place[1]) / 2;
            const int y = std::stoi(place[4]) + std::stoi(place[2]) / 2;
            pointerTarget_ = std::to_string(x) + "," + std::to_string(y);
            const std::string location = run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                                             " getmouselocation --shell 2>/dev/null");
            std::smatch at;
            if (std::regex_search(location, at, std::regex(R"(X=(\d+)\s+Y=(\d+))"))) {
                pointerDuringSession_ = at[1].str() + "," + at[2].str();
            }
            run("xdotool mousemove 10 10");
        }
        if (geometry) {
            pattern_ =
                std::make_unique<ChildProcess>(std::vector<std::string>{PRAVEX_PATTERN_PATH, "--geometry", *geometry},
                                               tempPath(name_ + "-pattern.log"));
        }
        auto code = sender_->wait(120s);
        receiver_->signal(SIGTERM);
        receiver_->wait(60s);
        if (pattern_) pattern_->signal(SIGTERM);
        return code;
    }

    nlohmann::json receiverStats() { return readJson(tempPath(name_ + "-receiver.json")); }

    static inline std::string display_, noServer_;
    std::string name_, port_;
    // What the user saw while the session ran: xrandr's monitor list, and
    // where XTest motion to the middle of the virtual display put the pointer.
    std::string monitorsDuringSession_, pointerTarget_, pointerDuringSession_;
    std::unique_ptr<ChildProcess> receiver_, sender_, pattern_;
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

    // The pattern window on the virtual display is the decoded picture. Its
    // colour bars slide from frame to frame; the rest never changes.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, tempPath(name_ + ".png").c_str())) << receiver_->output();
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
    ASSERT_EQ(image.width, 3024u);
    ASSERT_EQ(image.height, 1964u);
    std::vector<std::uint8_t> still, drawn;
    for (int y = 0; y < 1964; ++y) {
        if (y >= 1964 / 8 && y < 1964 * 3 / 8) continue;
        for (int x = 0; x < 3024; ++x) {
            const auto rgb = pattern::pixel(x, y, 3024, 1964, 0);
            const auto* p = &decoded[(static_cast<std::size_t>(y) * 3024 + x) * 3];
            still.insert(still.end(), p, p + 3);
            drawn.insert(drawn.end(), {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                       static_cast<std::uint8_t>(rgb)});
        }
    }
    // Lossy coding blurs the fine blocks a little; the empty desktop or a
    // window elsewhere is far below this.
    EXPECT_GT(testing::psnr(still, drawn, 3), 25.0);

    // The display is a screen the pointer can enter: a monitor bound to an output.
    EXPECT_TRUE(
        std::regex_search(monitorsDuringSession_, std::regex(R"(Tessaly\S* 3024/597x1964/336\+\d+\+\d+\s+DUMMY\d+)")))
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
}

TEST_F(StreamXServerTest, TwoSessionsInARowEachGetTheirOwnDisplay) {
    ASSERT_EQ(stream({"--metrics", "1280x720@1"}, 4), 0) << sender_->output();
    EXPECT_GE(receiverStats()["framesReceived"].get<int>(), 1);
    port_ = std::to_string(freePort());
    ASSERT_EQ(stream({"--metrics", "1280x720@1"}, 4), 0) << sender_->output();
    EXPECT_GE(receiverStats()["framesReceived"].get<int>(), 1) << receiver_->output();
    EXPECT_FALSE(virtualMonitorGeometry().has_value());
}

} // namespace
} // namespace pravex::e2e
