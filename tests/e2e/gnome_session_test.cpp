// The whole pipeline on a private headless GNOME session (mutter, PipeWire,
// its own session bus): the sender finds GNOME, makes a virtual monitor of
// the receiver's size through mutter's screen cast, captures and streams
// it; our Wayland client draws the block picture fullscreen on it, and a
// remote-desktop session of the test's own moves the pointer over it.
// Stopping or killing the sender removes the monitor; mutter going away is
// said.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <regex>
#include <thread>

#include "process.hpp"
#include "support/gnome_remote_pointer.hpp"
#include "support/png_reader.hpp"
#include "support/private_gnome_session.hpp"
#include "virtual_display.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

// The current mode ("1280x800") of a monitor in GetCurrentState's text;
// empty when the monitor is not there.
std::string currentModeOf(const std::string& state, const std::string& connector) {
    const auto begin = state.find("('" + connector + "', ");
    if (begin == std::string::npos) return {};
    const auto end = state.find("'is-builtin'", begin);
    const std::string monitor = state.substr(begin, end - begin);
    static const std::regex mode(R"(\('(\d+x\d+)@[^']*', \d+, \d+, [0-9.]+, [0-9.]+, \[[^\]]*\], \{([^}]*)\}\))");
    for (std::sregex_iterator it(monitor.begin(), monitor.end(), mode), last; it != last; ++it) {
        if ((*it)[2].str().find("'is-current': <true>") != std::string::npos) return (*it)[1].str();
    }
    return "none current";
}

class GnomeSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string why;
        if (!session_.start(&why)) PRAVEX_SKIP_WITHOUT_GNOME(why);
        port_ = std::to_string(freePort());
        for (const auto& path : {snapshotPath(), receiverStatsPath(), cursorPicturePath()})
            std::remove(path.c_str());
    }
    void TearDown() override {
        for (auto* child : {pattern_.get(), sender_.get(), receiver_.get()})
            if (child) child->signal(SIGKILL);
    }

    // The session's environment, as a program started in it has it.
    std::vector<std::string> sessionEnvironment() const {
        auto environment = session_.environment();
        environment.push_back("WAYLAND_DISPLAY=wayland-0");
        return environment;
    }

    void startReceiver(const std::string& metrics) {
        receiver_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PRAVEX_RECEIVER_PATH, "--listen", "127.0.0.1:" + port_, "--metrics", metrics,
                                     "--stats-json", receiverStatsPath(), "--snapshot", snapshotPath(),
                                     "--cursor-picture", cursorPicturePath()},
            tempPath(name_ + "-receiver.log"));
        ASSERT_TRUE(receiver_->waitForOutput("Listening", 5s)) << receiver_->output();
    }

    // Starts the sender in the session and waits until it captures its
    // monitor, whose connector it returns.
    std::string startSender(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {PRAVEX_PATH,          "--headless",   "--connect",
                                         "127.0.0.1:" + port_, "--stats-json", tempPath(name_ + "-sender.json")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sender_ = std::make_unique<ChildProcess>(argv, tempPath(name_ + "-sender.log"), sessionEnvironment());
        EXPECT_TRUE(sender_->waitForOutput("[Sender] Starting capture", 20s)) << sender_->output();
        std::smatch m;
        const std::string log = sender_->output();
        if (!std::regex_search(log, m, std::regex(R"(is mutter's monitor (Meta-\d+))"))) {
            ADD_FAILURE() << "no monitor named in the log\n" << log;
            return {};
        }
        return m[1].str();
    }

    // Our Wayland client draws the block picture fullscreen on the monitor.
    void drawBlocksOn(const std::string& connector) {
        pattern_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PRAVEX_WAYLAND_PATTERN_PATH, "--output", connector, "--blocks", "--fps", "30"},
            tempPath(name_ + "-pattern.log"), sessionEnvironment());
        ASSERT_TRUE(pattern_->waitForOutput("fullscreen", 10s)) << pattern_->output();
    }

    // Ends the sender as Ctrl+C does, then the receiver, which writes its
    // statistics and snapshot.
    void finish() {
        sender_->signal(SIGINT);
        EXPECT_EQ(sender_->wait(30s), 0) << sender_->output();
        receiver_->signal(SIGTERM);
        ASSERT_TRUE(receiver_->wait(30s).has_value());
    }

    std::string snapshotPath() const { return tempPath(name_ + ".png"); }
    std::string receiverStatsPath() const { return tempPath(name_ + "-receiver.json"); }
    std::string cursorPicturePath() const { return tempPath(name_ + "-cursor.png"); }

    testing::PrivateGnomeSession session_;
    std::string name_, port_;
    std::unique_ptr<ChildProcess> receiver_, sender_, pattern_;
};

TEST_F(GnomeSessionTest, TheMonitorHasTheReceiversSizeShowsWhatIsDrawnOnItAndGoesWithTheSender) {
    startReceiver("1280x800@1");
    ASSERT_FALSE(HasFatalFailure());
    // Adaptation off: the stream has the monitor's size from the start.
    const std::string connector = startSender({"--adapt=off"});
    ASSERT_FALSE(connector.empty());
    EXPECT_NE(sender_->output().find("[Sender] Desktop: GNOME on Wayland"), std::string::npos) << sender_->output();
    EXPECT_EQ(currentModeOf(session_.currentState(), connector), "1280x800") << session_.currentState();

    drawBlocksOn(connector);
    ASSERT_FALSE(HasFatalFailure());
    // Seconds of the pattern's frames (mutter composites in software, slowly
    // on a busy machine); the session ends while it runs, so that the last
    // picture is the pattern's.
    std::this_thread::sleep_for(5s);
    finish();
    ASSERT_FALSE(HasFatalFailure());

    // The sender waits for its teardown: the monitor is gone by now.
    EXPECT_EQ(currentModeOf(session_.currentState(), connector), "") << session_.currentState();

    const auto stats = readJson(receiverStatsPath());
    ASSERT_FALSE(stats.is_discarded()) << receiver_->output();
    EXPECT_GE(stats["framesReceived"].get<int>(), 3) << receiver_->output();
    EXPECT_EQ(stats["firstFrameIsKeyFrame"], true);
    EXPECT_EQ(stats["firstFrameWidth"], 1280);
    EXPECT_EQ(stats["firstFrameHeight"], 800);
    EXPECT_EQ(stats["decodeFailures"], 0);
    EXPECT_EQ(stats["decodedFrames"], stats["framesReceived"]);

    // The last picture is the block picture, over the whole monitor.
    const auto picture = testing::readPng(snapshotPath());
    ASSERT_TRUE(picture) << "no snapshot\n" << receiver_->output();
    const Rect monitor{0, 0, 1280, 800};
    const auto result =
        compareWithBlocksIn(monitor, monitor, int(picture->width), int(picture->height),
                            [&](int x, int y) { return picture->at(std::uint32_t(x), std::uint32_t(y)); });
    EXPECT_TRUE(result.matches()) << result.wrong << " of " << result.compared << " of " << result.visited
                                  << " points differ:" << result.examples;
}

TEST_F(GnomeSessionTest, ThePointerOnTheMonitorReachesTheReceiverWithItsPicture) {
    startReceiver("1280x720@1");
    ASSERT_FALSE(HasFatalFailure());
    const std::string connector = startSender({"--cursor-overlay"});
    ASSERT_FALSE(connector.empty());
    testing::GnomeRemotePointer pointer;
    std::string why;
    ASSERT_TRUE(pointer.open(session_.busAddress(), connector, &why)) << why;

    // mutter shows the pointer once a pointing device moves, and sends its
    // picture to a stream after a change of cursor: the pointer first shows
    // up on mutter's own monitor, left of ours, then glides onto ours, to a
    // quarter across and three quarters down, in its pixels.
    for (int step = 0; step <= 20; ++step) {
        ASSERT_TRUE(pointer.moveTo(-640 + 48 * step, 360 + 9 * step, &why)) << why;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] {
        return receiver_->output().find("[Receiver] Pointer picture ") != std::string::npos;
    })) << receiver_->output()
        << sender_->output();
    // Long enough for the last position to arrive. The receiver goes first,
    // so that its statistics hold the pointer as it was while streaming
    // (the sender hides it when it stops).
    std::this_thread::sleep_for(1s);
    receiver_->signal(SIGTERM);
    ASSERT_TRUE(receiver_->wait(30s).has_value());
    sender_->signal(SIGINT);
    EXPECT_EQ(sender_->wait(30s), 0) << sender_->output();

    const auto stats = readJson(receiverStatsPath());
    ASSERT_FALSE(stats.is_discarded()) << receiver_->output();
    ASSERT_TRUE(stats["pointer"].is_object()) << stats.dump(2);
    EXPECT_EQ(stats["pointer"]["isVisible"], true) << stats["pointer"];
    // Positions are normalized with y growing upward.
    EXPECT_NEAR(stats["pointer"]["normalizedX"].get<double>(), 0.25, 0.01) << stats["pointer"];
    EXPECT_NEAR(stats["pointer"]["normalizedY"].get<double>(), 0.25, 0.01) << stats["pointer"];
    EXPECT_GT(stats["cursorDatagramsReceived"].get<int>() + stats["cursorStatesReceived"].get<int>(), 0);
    // mutter's pointer picture, with its hot spot inside it.
    EXPECT_EQ(stats["cursorPicturesRejected"], 0);
    ASSERT_TRUE(stats["cursorPicture"].is_object()) << stats.dump(2);
    EXPECT_GT(stats["cursorPicture"]["widthPixels"].get<int>(), 0);
    EXPECT_LT(stats["cursorPicture"]["hotSpotX"].get<int>(), stats["cursorPicture"]["widthPixels"].get<int>());
    const auto file = testing::readPng(cursorPicturePath());
    EXPECT_TRUE(file && file->width > 0) << receiver_->output();
}

// Nothing is drawn on the new monitor: the receiver still gets its picture,
// a key frame, and decodes it.
TEST_F(GnomeSessionTest, AStillNewMonitorIsStreamedAllTheSame) {
    startReceiver("1280x800@1");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(startSender({"--adapt=off"}).empty());
    std::this_thread::sleep_for(2s);
    finish();
    ASSERT_FALSE(HasFatalFailure());
    const auto stats = readJson(receiverStatsPath());
    ASSERT_FALSE(stats.is_discarded()) << receiver_->output();
    EXPECT_GE(stats["framesReceived"].get<int>(), 1) << receiver_->output() << sender_->output();
    EXPECT_EQ(stats["firstFrameIsKeyFrame"], true);
    EXPECT_EQ(stats["decodeFailures"], 0);
}

TEST_F(GnomeSessionTest, AKilledSenderLeavesNoMonitorBehind) {
    startReceiver("1024x768@1");
    ASSERT_FALSE(HasFatalFailure());
    const std::string connector = startSender();
    ASSERT_FALSE(connector.empty());
    EXPECT_EQ(currentModeOf(session_.currentState(), connector), "1024x768") << session_.currentState();
    sender_->signal(SIGKILL);
    sender_->wait(10s);
    // mutter ends the sessions of a connection that closed, and their monitors.
    EXPECT_TRUE(eventually([&] { return currentModeOf(session_.currentState(), connector).empty(); }, 5s))
        << session_.currentState();
}

TEST_F(GnomeSessionTest, MutterGoingAwayIsSaidAndTheSenderStopsCleanly) {
    startReceiver("1024x768@1");
    ASSERT_FALSE(HasFatalFailure());
    const std::string connector = startSender();
    ASSERT_FALSE(connector.empty());
    session_.killNow("mutter");
    EXPECT_TRUE(sender_->waitForOutput("went away", 10s)) << sender_->output();
    // It keeps its connection and tries again for a display, without one.
    EXPECT_TRUE(sender_->waitForOutput("No virtual display: ", 10s)) << sender_->output();
    finish();
}

} // namespace
} // namespace pravex::e2e
