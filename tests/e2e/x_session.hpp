#pragma once
// What the tests on the private X server share: one server for a suite,
// shell commands, the JSON documents the programs write, and the virtual
// monitor as xrandr lists it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "process.hpp"
#include "support/private_x_server.hpp"

namespace pravex::e2e {

inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof(buffer), pipe))
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The output without the line breaks and spaces it ends with.
inline std::string runTrimmed(const std::string& command) {
    std::string out = run(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

inline nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    // X geometry, "1920x1080+1920+0".
    std::string geometry() const {
        return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    }
};

// The virtual monitor on the root window, once it is there.
inline std::optional<Rect> virtualMonitorGeometry() {
    const std::string monitors = run("xrandr --listmonitors 2>/dev/null");
    std::smatch m;
    static const std::regex line(R"(Tessaly\S*\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
    if (!std::regex_search(monitors, m, line)) return std::nullopt;
    return Rect{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
}

// The application browses DNS-SD through the system's daemon; on this bus it
// finds none, so that nothing a test starts ever sends on the machine's
// network. restoreSystemBus() undoes it.
inline void hideSystemBus() { setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pravex-test-bus", 1); }
inline void restoreSystemBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

// A private $XDG_RUNTIME_DIR at `path` (made empty, owner only), for the
// single-instance socket of the programs a test starts.
inline void useRuntimeDir(const std::string& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
}

// XTest motion to (x, y) on the root window.
inline void movePointer(int x, int y) { run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)); }

// A private X server (scripts/xserver) for every test of a suite, which the
// programs the tests start use; each test's name names its files, and its
// own empty configuration folder stands in for the user's, so that no stored
// setting of the user's changes what the sender does. Skips where no server
// can start.
class XServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = testing::startPrivateXServer(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver", &noServer_);
    }
    static void TearDownTestSuite() {
        testing::stopPrivateXServer(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver", display_);
    }
    void SetUp() override {
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(noServer_);
        usePrivateDisplay(display_);
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        configDir_ = tempPath(name_ + "-config");
        std::filesystem::remove_all(configDir_);
        std::filesystem::create_directories(configDir_);
        if (const char* before = std::getenv("XDG_CONFIG_HOME")) configBefore_ = before;
        setenv("XDG_CONFIG_HOME", configDir_.c_str(), 1);
    }
    void TearDown() override {
        if (configDir_.empty()) return;
        if (configBefore_) {
            setenv("XDG_CONFIG_HOME", configBefore_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        std::filesystem::remove_all(configDir_);
    }

    static inline std::string display_, noServer_;
    std::string name_, configDir_;
    std::optional<std::string> configBefore_;
};

} // namespace pravex::e2e
