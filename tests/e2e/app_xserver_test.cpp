// The desktop application on a private X server: the main window starts a
// session to the reference receiver with Return and stops it with Escape,
// as a user at the keyboard would, a second launch leaves the first alone, and
// the application quits with Ctrl+Q.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process.hpp"
#include "support/private_x_server.hpp"
#include "x_session.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

class AppXServerTest : public XServerSuite {
protected:
    void SetUp() override {
        XServerSuite::SetUp();
        if (IsSkipped()) return;
        port_ = std::to_string(freePort());
        std::filesystem::create_directories(configDir_ + "/Pravex");
        hideSystemBus();
    }
    void TearDown() override {
        XServerSuite::TearDown();
        restoreSystemBus();
    }

    // The main window's X window, once it is mapped; empty when it never is.
    std::string waitForMainWindow(std::chrono::seconds limit) { return waitForWindow("^Pravex$", limit); }
    // The first mapped window whose title matches the pattern.
    std::string waitForWindow(const std::string& titlePattern, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string id =
                runTrimmed("xdotool search --onlyvisible --name '" + titlePattern + "' 2>/dev/null | head -1");
            if (!id.empty()) return id;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    void press(const std::string& window, const std::string& key) {
        runTrimmed("xdotool windowfocus --sync " + window + " key " + key + " 2>&1");
    }

    std::string port_;
};

TEST_F(AppXServerTest, MainWindowStartsAndStopsASession) {
    // The last receiver, as a previous run stored it, fills the manual endpoint.
    {
        std::ofstream ini(configDir_ + "/Pravex/Pravex.ini");
        ini << "[General]\nlastReceiverHost=127.0.0.1\nlastReceiverPort=" << port_ << "\n";
    }
    ChildProcess receiver(
        {PRAVEX_RECEIVER_PATH, "--listen", "127.0.0.1:" + port_, "--no-advertise", "--duration", "60"},
        tempPath(name_ + "-receiver.log"));
    ASSERT_TRUE(receiver.waitForOutput("Listening", 5s)) << receiver.output();
    ChildProcess app({PRAVEX_PATH}, tempPath(name_ + "-app.log"));
    const std::string window = waitForMainWindow(20s);
    ASSERT_FALSE(window.empty()) << app.output();

    // A second launch brings the first forward and ends.
    ChildProcess second({PRAVEX_PATH}, tempPath(name_ + "-second.log"));
    EXPECT_EQ(second.wait(20s), 0) << second.output();
    EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();

    press(window, "Return");
    ASSERT_TRUE(app.waitForOutput("[Sender] Starting capture", 20s)) << app.output();
    ASSERT_TRUE(receiver.waitForOutput("rendered frame", 20s)) << receiver.output();

    // View > Stats for Nerds opens the statistics window beside the main one.
    press(window, "alt+v Return");
    EXPECT_FALSE(waitForWindow("^Stats for Nerds$", 20s).empty()) << app.output();

    press(window, "Escape");
    ASSERT_TRUE(receiver.waitForOutput("closed by the sender", 20s)) << receiver.output();

    press(window, "ctrl+q");
    EXPECT_EQ(app.wait(30s), 0) << app.output();
    receiver.signal(SIGTERM);
    receiver.wait(30s);
}

} // namespace
} // namespace pravex::e2e
