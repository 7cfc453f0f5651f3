// Ctrl+C, kill and the end of a login session while streaming: both the
// headless sender and the desktop application stop their session in order,
// so that the virtual monitor goes with the program and the next start
// finds nothing of it.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/process.hpp"
#include "e2e/x_session.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

// Runs a receiver and a sender as child processes, waits until frames pass between them, sends the
// sender one signal, then judges the stop by exit status, both logs and what xrandr reports. In a
// SignalCase, startStreaming reads the mode and the test body reads the signal. The receiver must
// be listening before the sender starts, because the sender is pointed at its port.
struct SignalCase {
    bool desktop;
    int signal;
};

// The parts join to a unique name of letters only, as gtest requires: {true, SIGHUP} gives
// "DesktopSIGHUP".
std::string caseName(const ::testing::TestParamInfo<SignalCase>& info) {
    const char* signal = info.param.signal == SIGINT ? "SIGINT" : info.param.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    return std::string(info.param.desktop ? "Desktop" : "Headless") + signal;
}

class SignalStopTest : public XServerSuite, public ::testing::WithParamInterface<SignalCase> {
protected:
    void SetUp() override {
        XServerSuite::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be looked for
        // here.
        if (IsSkipped()) return;
        port_ = std::to_string(freePort());
        std::filesystem::create_directories(configDir_ + "/Pravex");
        runtimeDir_ = tempPath(name_ + "-run");
        useRuntimeDir(runtimeDir_);
        hideSystemBus();
    }
    void TearDown() override {
        // SIGKILL cannot be handled, so a sender that ignored the tested signal still ends. Either
        // pointer is null after a skip or an early failure.
        if (sender_) sender_->signal(SIGKILL);
        if (receiver_) receiver_->signal(SIGTERM);
        XServerSuite::TearDown();
        restoreSystemBus();
        std::filesystem::remove_all(runtimeDir_);
    }

    // The sender streaming to the receiver; false when it never got there.
    bool startStreaming() {
        receiver_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PRAVEX_RECEIVER_PATH, "--listen", "127.0.0.1:" + port_, "--no-advertise",
                                     "--metrics", "1280x720@1", "--duration", "120"},
            tempPath(name_ + "-receiver.log"));
        if (!receiver_->waitForOutput("Listening", 5s)) return false;
        if (GetParam().desktop) {
            // The last receiver, as a previous run stored it; Return connects to it.
            std::ofstream ini(configDir_ + "/Pravex/Pravex.ini");
            ini << "[General]\nlastReceiverHost=127.0.0.1\nlastReceiverPort=" << port_ << "\n";
            // Closed now so that the settings are on disk before the application starts and reads
            // them.
            ini.close();
            sender_ =
                std::make_unique<ChildProcess>(std::vector<std::string>{PRAVEX_PATH}, tempPath(name_ + "-sender.log"));
            const std::string window = waitForMainWindow(20s);
            if (window.empty()) return false;
            // The key goes to whichever window has the focus, so --sync waits for the focus first.
            runTrimmed("xdotool windowfocus --sync " + window + " key Return 2>&1");
        } else {
            sender_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{PRAVEX_PATH, "--headless", "--connect", "127.0.0.1:" + port_},
                tempPath(name_ + "-sender.log"));
        }
        return sender_->waitForOutput("[Sender] Starting capture", 30s) &&
               receiver_->waitForOutput("rendered frame", 30s);
    }
    std::string waitForMainWindow(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string id = runTrimmed("xdotool search --onlyvisible --name '^Pravex$' 2>/dev/null | head -1");
            if (!id.empty()) return id;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    std::string port_, runtimeDir_;
    std::unique_ptr<ChildProcess> receiver_, sender_;
};

TEST_P(SignalStopTest, TheSessionStopsAndTheVirtualMonitorGoes) {
    ASSERT_TRUE(startStreaming()) << (sender_ ? sender_->output() : "") << "\n"
                                  << (receiver_ ? receiver_->output() : "");
    // Without this check, the monitor's absence after the signal would prove nothing.
    ASSERT_TRUE(virtualMonitorGeometry().has_value()) << run("xrandr --listmonitors");

    sender_->signal(GetParam().signal);
    // A timeout gives no value, which also differs from 0, so both a hang and a bad exit fail
    // here.
    EXPECT_EQ(sender_->wait(30s), 0) << sender_->output();
    const std::string log = sender_->output();
    EXPECT_NE(log.find("[Sender] Stopping on signal " + std::to_string(GetParam().signal)), std::string::npos) << log;
    EXPECT_NE(log.find("destroy requested"), std::string::npos) << log;
    EXPECT_TRUE(receiver_->waitForOutput("closed by the sender", 10s)) << receiver_->output();
    EXPECT_FALSE(virtualMonitorGeometry().has_value()) << run("xrandr --listmonitors");
    // The verbose listing also covers outputs and modes, which the monitor list leaves out.
    EXPECT_EQ(run("xrandr --verbose 2>/dev/null").find("pravex-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EachSignalInBothModes, SignalStopTest,
                         ::testing::Values(SignalCase{false, SIGINT}, SignalCase{false, SIGTERM},
                                           SignalCase{false, SIGHUP}, SignalCase{true, SIGINT},
                                           SignalCase{true, SIGTERM}, SignalCase{true, SIGHUP}),
                         caseName);

} // namespace
} // namespace pravex::e2e
