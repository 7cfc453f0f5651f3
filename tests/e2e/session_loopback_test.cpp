// The headless sender against the reference receiver over loopback TCP:
// handshake, heartbeats, reconnection after a closed or silent link,
// rejection and alternate addresses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "process.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

// Runs the built sender and receiver as child processes on a loopback port and judges them by exit
// code, printed log and the JSON statistics they leave. The fixture gives each test a port, an
// empty config directory and an X display nobody serves, so sessions connect but get no picture.
// The usual order is receiver first, then a sender limited by its duration, then a stop signal to
// the receiver. A process must have been waited for before its statistics are read. A missing or
// malformed file parses to a discarded value instead of throwing.
nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

// An X display where no server runs: the sender takes it for an X11 desktop
// and waits for a display there.
constexpr const char* kUnreachableDisplay = ":4095";
// What the statistics say of a session accepted there.
constexpr std::string_view kNoDisplayState =
    "State: failed: No virtual display: No X server could be reached at display :4095";

class SessionLoopbackTest : public ::testing::Test {
protected:
    // The name comes before any path, because the config directory, logs and statistics files are
    // all named after the test. Everything here has to be in place before a child starts, since a
    // child gets its environment when it is spawned.
    void SetUp() override {
        port_ = std::to_string(freePort());
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The sender reads its stored settings from here, never from the
        // user's own config directory.
        configDir_ = tempPath(name_ + "-config");
        // The path depends only on the test name and process ids, so a directory left by an
        // aborted run could turn up again and bring old settings with it.
        std::filesystem::remove_all(configDir_);
        std::filesystem::create_directories(configDir_ + "/Pravex");
        setenv("XDG_CONFIG_HOME", configDir_.c_str(), 1);
        usePrivateDisplay(kUnreachableDisplay);
    }
    // Children held in a test's local variables are already killed and reaped here, as the test
    // body has ended. Logs and statistics stay in the temporary directory, where a failed run can
    // be looked into.
    void TearDown() override { std::filesystem::remove_all(configDir_); }

    // Log and statistics paths depend only on the test, so a second receiver in the same test
    // writes to the same places. If an assertion ends the test early, the returned object's
    // destructor kills the process.
    std::unique_ptr<ChildProcess> startReceiver(std::vector<std::string> extra, double seconds) {
        std::vector<std::string> argv = {PRAVEX_RECEIVER_PATH,
                                         "--listen",
                                         "127.0.0.1:" + port_,
                                         "--name",
                                         "Loopback Receiver",
                                         "--duration",
                                         std::to_string(seconds),
                                         "--stats-json",
                                         tempPath(name_ + "-receiver.json")};
        argv.push_back("--no-advertise"); // never on DNS-SD from the machine's own namespace
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto receiver = std::make_unique<ChildProcess>(argv, tempPath(name_ + "-receiver.log"));
        // The receiver says when it listens; wait for that line.
        receiver->waitForOutput("Listening", 5s);
        return receiver;
    }

    // The caller's arguments follow --headless directly, and the duration and statistics path come
    // after them. std::to_string prints a double with six decimals, so 4 is passed as 4.000000.
    std::unique_ptr<ChildProcess> startSender(std::vector<std::string> connectArgs, double seconds) {
        std::vector<std::string> argv = {PRAVEX_PATH, "--headless"};
        argv.insert(argv.end(), connectArgs.begin(), connectArgs.end());
        for (std::string a : {std::string("--duration"), std::to_string(seconds), std::string("--stats-json"),
                              tempPath(name_ + "-sender.json")}) {
            argv.push_back(a);
        }
        return std::make_unique<ChildProcess>(argv, tempPath(name_ + "-sender.log"));
    }

    nlohmann::json senderStats() { return readJson(tempPath(name_ + "-sender.json")); }
    nlohmann::json receiverStats() { return readJson(tempPath(name_ + "-receiver.json")); }

    // Both start functions read this when they build their arguments, so a test may change it
    // between runs but not between a receiver and its sender.
    std::string port_;
    std::string name_;
    std::string configDir_;
};

TEST_F(SessionLoopbackTest, HandshakeAndHeartbeatsGiveARoundTrip) {
    // The receiver's 30 s outlast the sender's 4 s, so the sender decides when the session ends.
    // At scale 2, the logical 1512x982 must come out as 3024x1964 pixels.
    auto receiver = startReceiver({"--metrics", "1512x982@2"}, 30);
    auto sender = startSender({"--connect", "127.0.0.1:" + port_}, 4);
    // A session that was accepted but has no display still ends with 0 when its duration is over;
    // a rejected one ends with 1.
    ASSERT_EQ(sender->wait(60s), 0) << sender->output();
    const std::string log = sender->output();
    EXPECT_NE(log.find("[Sender] Using receiver display metrics: logical=1512x982, pixels=3024x1964, scale=2.00, "
                       "hiDPI=true"),
              std::string::npos)
        << log;
    // No X server answers: the session says why it shows nothing, and keeps
    // its connection and heartbeats while it waits for a display.
    EXPECT_NE(log.find(kNoDisplayState), std::string::npos) << log;
    EXPECT_NE(log.find("Negotiated Display: 1512x982"), std::string::npos);
    auto stats = senderStats();
    // Looking up a key in a discarded value would throw, so the test stops here if the file could
    // not be parsed.
    ASSERT_FALSE(stats.is_discarded());
    // Cuts off the seven characters of "State: ", which only the log line has; the rest must match
    // the whole text.
    EXPECT_EQ(stats["stateText"], std::string(kNoDisplayState).substr(7));
    EXPECT_NE(stats["heartbeatRoundTripText"], "-") << "no heartbeat round trip";
    EXPECT_EQ(stats["configuredEndpointSummary"], "127.0.0.1:" + port_ + " [TCP]");

    receiver->signal(SIGTERM);
    ASSERT_EQ(receiver->wait(30s), 0);
    auto r = receiverStats();
    // Exactly one hello means the missing display did not make the sender reconnect.
    EXPECT_EQ(r["hellosReceived"], 1);
    EXPECT_GE(r["heartbeatsAnswered"].get<int>(), 2);
    EXPECT_EQ(r["malformedRecords"], 0);
}

TEST_F(SessionLoopbackTest, ReceiverClosingTheLinkLeadsToAReconnect) {
    auto receiver = startReceiver({"--close-after", "1"}, 30);
    // Six seconds cover the close at 1 s and the new session at about 3 s, with some to spare. The
    // receiver counts hellos and the sender logs session starts, so both ends must show the second
    // session.
    auto sender = startSender({"--connect", "127.0.0.1:" + port_}, 6);
    ASSERT_EQ(sender->wait(60s), 0) << sender->output();
    receiver->signal(SIGTERM);
    ASSERT_EQ(receiver->wait(30s), 0);
    // Closed after 1 s, reconnected 2 s later: at least two sessions in 6 s.
    EXPECT_GE(receiverStats()["hellosReceived"].get<int>(), 2) << receiver->output();
    EXPECT_GE(countOccurrences(sender->output(), "[Sender] Starting session: "), 2u) << sender->output();
}

TEST_F(SessionLoopbackTest, SilentReceiverTimesOutAndTheSenderReconnects) {
    auto receiver = startReceiver({"--silent-after", "1"}, 40);
    // Eleven seconds leave about 2 s after the reconnect expected by 9 s.
    auto sender = startSender({"--connect", "127.0.0.1:" + port_}, 11);
    ASSERT_EQ(sender->wait(60s), 0) << sender->output();
    receiver->signal(SIGTERM);
    ASSERT_EQ(receiver->wait(30s), 0);
    // Silent from 1 s, detected by 7 s, reconnected by 9 s.
    EXPECT_GE(receiverStats()["hellosReceived"].get<int>(), 2) << receiver->output() << sender->output();
}

TEST_F(SessionLoopbackTest, RejectionEndsTheSessionWithoutRetries) {
    struct Case {
        std::vector<std::string> args;
        std::string state;
    };
    for (const auto& c : std::vector<Case>{{{"--reject", "busy"}, "failed: busy"},
                                           {{"--reject"}, "failed: receiver rejected handshake"}}) {
        // A new port for each case keeps the second receiver away from the address the first one
        // used. It must be set before startReceiver, which puts it on the command line.
        port_ = std::to_string(freePort());
        auto receiver = startReceiver(c.args, 30);
        // The sender would have 20 s in which to retry. Ending with 1 and leaving a hello count of
        // 1 shows that it did not.
        auto sender = startSender({"--connect", "127.0.0.1:" + port_}, 20);
        ASSERT_EQ(sender->wait(60s), 1) << sender->output();
        EXPECT_EQ(senderStats()["stateText"], c.state) << sender->output();
        // The sender has gone; once the receiver has seen its connection
        // close, every hello it ever sent has been counted.
        EXPECT_TRUE(receiver->waitForOutput("[Receiver] Connection closed", 10s)) << receiver->output();
        receiver->signal(SIGTERM);
        ASSERT_EQ(receiver->wait(30s), 0);
        EXPECT_EQ(receiverStats()["hellosReceived"], 1);
    }
}

TEST_F(SessionLoopbackTest, AlternateAddressIsTriedWhenTheFirstRefuses) {
    auto receiver = startReceiver({}, 30);
    // 127.0.0.2 is loopback too, but nothing listens there on this port.
    auto sender = startSender({"--connect", "127.0.0.2:" + port_, "--alternate", "127.0.0.1"}, 5);
    ASSERT_EQ(sender->wait(60s), 0) << sender->output();
    const std::string log = sender->output();
    EXPECT_NE(log.find("[Sender] Retrying via alternate receiver path 127.0.0.1:" + port_), std::string::npos) << log;
    EXPECT_NE(log.find("[Sender] Starting session: "), std::string::npos) << log;
    receiver->signal(SIGTERM);
    receiver->wait(30s);
    EXPECT_EQ(receiverStats()["hellosReceived"], 1);
}

TEST_F(SessionLoopbackTest, BadArgumentsExitWithTwo) {
    // In turn: no --connect, --connect without a value, a port above 65535, a negative duration
    // and an unknown option.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--headless"},
                                               {"--headless", "--connect"},
                                               {"--headless", "--connect", "h:99999"},
                                               {"--headless", "--connect", "h", "--duration", "-1"},
                                               {"--headless", "--bogus"}}) {
        std::vector<std::string> argv = {PRAVEX_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess p(argv, tempPath(name_ + "-usage.log"));
        EXPECT_EQ(p.wait(30s), 2);
        EXPECT_NE(p.output().find("usage: pravex --headless"), std::string::npos);
        // Standard output and standard error share one pipe, so this counts both. After wait() has
        // seen the exit, output() waits for the pipe to end, so no late line is missed.
        EXPECT_EQ(countOccurrences(p.output(), "\n"), 1u) << p.output();
    }
}

TEST_F(SessionLoopbackTest, WithoutADesktopItCanUseTheSenderSaysWhyAndExitsWithOne) {
    struct Case {
        std::vector<std::string> environment;
        std::string line;
    };
    // The lines are searched for as substrings, so the last case gives only the start of the
    // message. That case has no WAYLAND_DISPLAY: the session type alone must be enough to count as
    // Wayland.
    const std::vector<Case> cases = {
        {{},
         "[Sender] No desktop session: neither a Wayland session (WAYLAND_DISPLAY is not set) nor an X server "
         "(DISPLAY is not set)"},
        // Inside a Wayland session DISPLAY is Xwayland, never used.
        {{"WAYLAND_DISPLAY=wayland-0", std::string("DISPLAY=") + kUnreachableDisplay,
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pravex-test-bus"},
         "[Sender] This Wayland session has no GNOME screen cast service (org.gnome.Mutter.ScreenCast is not on "
         "the session bus); Pravex needs GNOME on Wayland or an X11 desktop"},
        {{"XDG_SESSION_TYPE=wayland", std::string("DISPLAY=") + kUnreachableDisplay,
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pravex-test-bus"},
         "[Sender] This Wayland session has no GNOME screen cast service"},
    };
    auto receiver = startReceiver({}, 30);
    for (const auto& c : cases) {
        // A non-empty environment is passed on as it is, without the fixture's display being
        // added. The first case needs this base to have neither DISPLAY nor WAYLAND_DISPLAY.
        std::vector<std::string> environment = testing::childEnvironment();
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        ChildProcess sender({PRAVEX_PATH, "--headless", "--connect", "127.0.0.1:" + port_, "--duration", "5"},
                            tempPath(name_ + "-sender.log"), environment);
        EXPECT_EQ(sender.wait(30s), 1) << sender.output();
        EXPECT_NE(sender.output().find(c.line), std::string::npos) << sender.output();
        // This message would mean that the sender had tried the X display, which the two Wayland
        // cases set but must not use.
        EXPECT_EQ(sender.output().find("No X server could be reached"), std::string::npos) << sender.output();
    }
    receiver->signal(SIGTERM);
    ASSERT_EQ(receiver->wait(30s), 0);
    // No hello from any case: the sender gives up before it contacts the receiver.
    EXPECT_EQ(receiverStats()["hellosReceived"], 0);
}

TEST_F(SessionLoopbackTest, HelpDescribesBothModesAndSucceeds) {
    // DISPLAY still names a server that does not run, so help has to work without one.
    ChildProcess p({PRAVEX_PATH, "--help"}, tempPath(name_ + "-help.log"));
    EXPECT_EQ(p.wait(30s), 0);
    EXPECT_NE(p.output().find("usage: pravex [-platform NAME]"), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("pravex --headless --connect"), std::string::npos) << p.output();
}

// Headless mode starts from the stored settings; its command line overrides
// them, and an outdated preset identifier is rewritten in the file.
TEST_F(SessionLoopbackTest, HeadlessSessionUsesStoredSettingsUnderItsOverrides) {
    {
        // The inner block closes the file, and so flushes it, before the sender reads it.
        std::ofstream ini(configDir_ + "/Pravex/Pravex.ini");
        ini << "[General]\n"
               "displayResolutionPreference=fixedPreset\n"
               "fixedDisplayPreset=1920x1080\n"
               "streamingPipelinePreference=adaptiveUpscale\n"
               "useSideCursorOverlay=true\n"
               "useDynamicCursorAppearanceMirroring=false\n";
    }
    auto receiver = startReceiver({}, 30);
    // The override differs from the stored adaptiveUpscale, so the log shows which of the two was
    // used.
    auto sender = startSender({"--connect", "127.0.0.1:" + port_, "--pipeline", "nativeDirect"}, 2);
    ASSERT_EQ(sender->wait(60s), 0) << sender->output();
    const std::string log = sender->output();
    EXPECT_NE(log.find("[Sender] Streaming pipeline: preference=nativeDirect"), std::string::npos) << log;
    EXPECT_NE(log.find("[Sender] Display resolution: preference=fixedPreset, preset=1920x1080-nonHiDPI"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Sender] Cursor mode: side-overlay, shapes=arrow-only"), std::string::npos) << log;
    std::ifstream ini(configDir_ + "/Pravex/Pravex.ini");
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string stored((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    // The stored value had no suffix, so finding -nonHiDPI proves the sender rewrote the file.
    EXPECT_NE(stored.find("fixedDisplayPreset=1920x1080-nonHiDPI"), std::string::npos) << stored;
    EXPECT_NE(stored.find("streamingPipelinePreference=adaptiveUpscale"), std::string::npos)
        << "an override is not stored: " << stored;
}

// Without a port on the command line the stored last receiver port is used;
// a port given there wins and is not stored.
TEST_F(SessionLoopbackTest, HeadlessSessionConnectsToTheStoredPortUnlessOneIsGiven) {
    {
        std::ofstream ini(configDir_ + "/Pravex/Pravex.ini");
        ini << "[General]\nlastReceiverPort=" << port_ << "\n";
    }
    auto receiver = startReceiver({}, 30);
    auto sender = startSender({"--connect", "127.0.0.1"}, 2);
    ASSERT_EQ(sender->wait(60s), 0) << sender->output();
    EXPECT_EQ(senderStats()["configuredEndpointSummary"], "127.0.0.1:" + port_ + " [TCP]");
    EXPECT_NE(sender->output().find("[Sender] Starting session: "), std::string::npos) << sender->output();

    // The receiver still listens on port_, so this is a different port.
    const std::string other = std::to_string(freePort());
    // Nothing needs to listen on this port: only the endpoint in the statistics counts, so the
    // exit code is not checked. A file left over from the first run would fail the comparison,
    // because it names the other port.
    sender = startSender({"--connect", "127.0.0.1:" + other}, 1);
    sender->wait(60s);
    EXPECT_EQ(senderStats()["configuredEndpointSummary"], "127.0.0.1:" + other + " [TCP]");
    std::ifstream ini(configDir_ + "/Pravex/Pravex.ini");
    const std::string stored((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find("lastReceiverPort=" + port_), std::string::npos) << stored;
}

} // namespace
} // namespace pravex::e2e
