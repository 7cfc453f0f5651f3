// What a session does when its display cannot be made or goes away, and
// what a receiver that joins a still screen gets first, on the private X
// server with the real sender and receiver.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "process.hpp"
#include "x_session.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

class SessionFaultsXServerTest : public XServerSuite {
protected:
    void SetUp() override {
        XServerSuite::SetUp();
        port_ = std::to_string(freePort());
    }
    void TearDown() override {
        for (auto* child : {&sender_, &receiver_}) {
            if (*child) (*child)->signal(SIGTERM);
            if (*child) (*child)->wait(30s);
        }
        XServerSuite::TearDown();
    }

    std::unique_ptr<ChildProcess> startReceiver(const std::string& tag, std::vector<std::string> extra) {
        std::vector<std::string> argv = {PRAVEX_RECEIVER_PATH, "--listen",     "127.0.0.1:" + port_,
                                         "--no-advertise",     "--stats-json", receiverStatsPath(tag)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto receiver = std::make_unique<ChildProcess>(argv, tempPath(name_ + "-receiver-" + tag + ".log"));
        EXPECT_TRUE(receiver->waitForOutput("Listening", 5s)) << receiver->output();
        return receiver;
    }
    void startSender(double seconds) {
        sender_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PRAVEX_PATH, "--headless", "--connect", "127.0.0.1:" + port_, "--duration",
                                     std::to_string(seconds), "--stats-json", tempPath(name_ + "-sender.json")},
            tempPath(name_ + "-sender.log"));
    }
    // Waits until the sender's output holds `text` `count` times.
    bool waitForSender(const std::string& text, std::size_t count, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (countOccurrences(sender_->output(), text) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    std::string receiverStatsPath(const std::string& tag) const {
        return tempPath(name_ + "-receiver-" + tag + ".json");
    }
    // Nothing of ours is left on the X server.
    void expectNothingLeftBehind() {
        EXPECT_FALSE(virtualMonitorGeometry().has_value()) << run("xrandr --listmonitors");
        const std::string screen = run("xrandr --verbose 2>/dev/null");
        EXPECT_EQ(screen.find("pravex-"), std::string::npos) << screen;
        EXPECT_NE(screen.find("current 1920 x 1080"), std::string::npos) << screen.substr(0, 200);
    }

    std::string port_;
    std::unique_ptr<ChildProcess> receiver_, sender_;
};

// The desktop cannot grow to hold a display this wide: the session says so
// instead of claiming to stream, keeps trying, and leaves nothing behind.
TEST_F(SessionFaultsXServerTest, ARefusedDisplayIsSaidAndNothingIsSent) {
    receiver_ = startReceiver("only", {"--metrics", "31000x1000@1"});
    startSender(5);
    ASSERT_EQ(sender_->wait(60s), 0) << sender_->output();
    const std::string log = sender_->output();
    EXPECT_NE(log.find("[Sender] No virtual display: "), std::string::npos) << log;
    const auto stats = readJson(tempPath(name_ + "-sender.json"));
    ASSERT_FALSE(stats.is_discarded()) << log;
    const std::string state = stats["stateText"];
    EXPECT_EQ(state.rfind("failed: No virtual display: ", 0), 0u) << state;
    EXPECT_EQ(stats["sentFrameCount"], 0);
    // Tried at the start and every 2 s after.
    EXPECT_GE(countOccurrences(log, "[Sender] Virtual display created with ID: 0"), 2u) << log;
    expectNothingLeftBehind();
}

// Another program deletes the monitor while frames flow: the session ends,
// says why, and the next one makes a new display.
TEST_F(SessionFaultsXServerTest, AMonitorDeletedWhileStreamingStartsANewSession) {
    receiver_ = startReceiver("only", {"--metrics", "1280x720@1"});
    startSender(30);
    ASSERT_TRUE(waitForSender("[Sender] Starting capture", 1, 20s)) << sender_->output();
    std::this_thread::sleep_for(1s);
    const std::string monitors = run("xrandr --listmonitors 2>/dev/null");
    std::smatch name;
    ASSERT_TRUE(std::regex_search(monitors, name, std::regex(R"((Tessaly\S*)\s+\d+/)"))) << monitors;
    run("xrandr --delmonitor " + name[1].str());

    ASSERT_TRUE(waitForSender("went away", 1, 10s)) << sender_->output();
    EXPECT_TRUE(waitForSender("[Sender] Starting capture", 2, 20s)) << sender_->output();
    EXPECT_TRUE(virtualMonitorGeometry().has_value()) << run("xrandr --listmonitors");
    sender_->signal(SIGTERM);
    ASSERT_EQ(sender_->wait(60s), 0) << sender_->output();
    receiver_->signal(SIGTERM);
    ASSERT_EQ(receiver_->wait(30s), 0);
    const auto stats = readJson(receiverStatsPath("only"));
    EXPECT_GE(stats["hellosReceived"].get<int>(), 2) << receiver_->output();
    expectNothingLeftBehind();
}

// A receiver that restarts while the screen is still gets a key frame it can
// decode first, and a picture within a second of accepting the session.
TEST_F(SessionFaultsXServerTest, AReceiverJoiningAStillScreenGetsAKeyFrameAtOnce) {
    receiver_ = startReceiver("first", {"--metrics", "1280x720@1"});
    startSender(30);
    ASSERT_TRUE(waitForSender("[Sender] Starting capture", 1, 20s)) << sender_->output();
    std::this_thread::sleep_for(2s); // the encoder is well into its key-frame interval
    receiver_->signal(SIGTERM);
    ASSERT_EQ(receiver_->wait(30s), 0);

    receiver_ = startReceiver("second", {"--metrics", "1280x720@1"});
    ASSERT_TRUE(waitForSender("[Sender] Starting capture", 2, 20s)) << sender_->output();
    std::this_thread::sleep_for(2s);
    receiver_->signal(SIGTERM);
    ASSERT_EQ(receiver_->wait(30s), 0);
    const auto stats = readJson(receiverStatsPath("second"));
    ASSERT_FALSE(stats.is_discarded()) << receiver_->output();
    ASSERT_GE(stats["framesReceived"].get<int>(), 1) << receiver_->output() << sender_->output();
    EXPECT_EQ(stats["firstFrameIsKeyFrame"], true);
    EXPECT_EQ(stats["decodeFailures"], 0);
    EXPECT_EQ(stats["framesSkippedAwaitingKeyFrame"], 0);
    EXPECT_GE(stats["decodedFrames"].get<int>(), 1);
    ASSERT_TRUE(stats["firstFrameAfterAckMilliseconds"].is_number()) << stats.dump();
    // 0.6 s of it is the display's settling before capture starts.
    EXPECT_LT(stats["firstFrameAfterAckMilliseconds"].get<double>(), 1000.0 * PRAVEX_TEST_TIME_SCALE);
}

} // namespace
} // namespace pravex::e2e
