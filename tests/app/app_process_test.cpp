// The programs as a user starts them, without an X server: --version, and
// the desktop application on Qt's offscreen platform, where it meets a
// second start through the user's runtime folder and stops on a signal.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/process.hpp"

using namespace std::chrono_literals;

namespace pravex {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the children started in its scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (before_) {
            setenv(name_, before_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> before_;
};

// The sockets directly inside a folder.
std::vector<fs::path> socketsIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
        if (entry.is_socket()) out.push_back(entry.path());
    return out;
}

// --version answers before anything looks for a display: with Qt told to use
// an X server that is not there, both programs still print their version.
TEST(ProgramVersion, BothProgramsPrintTheirVersionWithoutADisplay) {
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    for (const char* program : {PRAVEX_PATH, PRAVEX_RECEIVER_PATH}) {
        SCOPED_TRACE(program);
        e2e::ChildProcess child({program, "--version"}, e2e::tempPath("version.log"));
        ASSERT_EQ(child.wait(20s), 0) << child.output();
        const std::string name = fs::path(program).filename().string();
        EXPECT_EQ(child.output(), name + " " + PRAVEX_VERSION + "\n");
    }
}

// The desktop application on the offscreen platform, with its own
// configuration and runtime folders.
class DesktopProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        base_ = e2e::tempPath(name_);
        fs::remove_all(base_);
        fs::create_directories(base_ + "/config");
    }
    void TearDown() override { fs::remove_all(base_); }

    // A private runtime folder, as the session manager makes it.
    std::string runtimeFolder(const std::string& name) {
        const std::string path = base_ + "/" + name;
        fs::create_directories(path);
        ::chmod(path.c_str(), 0700);
        return path;
    }
    std::unique_ptr<e2e::ChildProcess> start(const std::string& runtime, const std::string& log) {
        ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
        ScopedEnv config("XDG_CONFIG_HOME", base_ + "/config");
        ScopedEnv run("XDG_RUNTIME_DIR", runtime);
        // The main window browses DNS-SD through the system's daemon; here it
        // finds none, so that nothing is ever sent on the machine's network.
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pravex-test-bus");
        // An X display where no server runs: the application takes it for
        // an X11 desktop, and nothing here makes a display.
        return std::make_unique<e2e::ChildProcess>(std::vector<std::string>{PRAVEX_PATH},
                                                   e2e::tempPath(name_ + "-" + log + ".log"),
                                                   testing::childEnvironment(":4095"));
    }
    static bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    }

    std::string name_, base_;
};

TEST_F(DesktopProcessTest, ASecondStartMeetsTheFirstInTheRuntimeFolder) {
    const std::string runtime = runtimeFolder("run");
    auto first = start(runtime, "first");
    ASSERT_TRUE(waitFor([&] { return !socketsIn(runtime).empty(); }, 20s)) << "no socket in the runtime folder\n"
                                                                           << first->output();
    EXPECT_TRUE(socketsIn(base_ + "/config").empty()) << "nothing of it in the configuration folder";

    auto second = start(runtime, "second");
    EXPECT_EQ(second->wait(20s), 0) << second->output();
    EXPECT_NE(second->output().find("already running"), std::string::npos) << second->output();

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(30s), 0) << first->output();
}

// With no desktop at all, not even one for a dialog, the application says
// why and ends, as the headless sender does.
TEST_F(DesktopProcessTest, WithoutAnyDesktopItSaysWhyAndExitsWithOne) {
    std::vector<std::string> environment;
    for (const auto& entry : testing::childEnvironment())
        if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0) environment.push_back(entry);
    e2e::ChildProcess app({PRAVEX_PATH}, e2e::tempPath(name_ + "-app.log"), environment);
    EXPECT_EQ(app.wait(30s), 1) << app.output();
    EXPECT_NE(app.output().find("[Sender] No desktop session: neither a Wayland session (WAYLAND_DISPLAY is not set) "
                                "nor an X server (DISPLAY is not set)"),
              std::string::npos)
        << app.output();
}

// A runtime folder whose path is too long for a socket: the application runs
// and says that a second start will not find it.
TEST_F(DesktopProcessTest, WithoutTheSocketItSaysSo) {
    const std::string runtime = runtimeFolder(std::string(110, 'r'));
    auto app = start(runtime, "app");
    EXPECT_TRUE(app->waitForOutput("Single instance unavailable", 20s)) << app->output();
    EXPECT_NE(app->output().find("second instance"), std::string::npos) << app->output();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->output();
}

} // namespace
} // namespace pravex
