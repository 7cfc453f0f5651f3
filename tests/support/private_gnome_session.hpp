#pragma once
// A private, headless GNOME session for one test or test suite: its own
// D-Bus session bus, its own runtime folder (XDG_RUNTIME_DIR), PipeWire and
// WirePlumber, and mutter as a headless Wayland compositor with one 1280x720
// monitor of its own. Nothing of the user's session is touched: settings are
// kept in memory, and configuration goes to the private folder.
//
// Where mutter or PipeWire are missing the tests using it skip, unless the
// run requires them (PRAVEX_REQUIRE_GNOME=1, set by scripts/test): then they
// fail with the reason.
//
//   PrivateGnomeSession session;
//   if (!session.start(&why)) PRAVEX_SKIP_WITHOUT_GNOME(why);
//   ... session.busAddress(), session.pipewireRemote() ...
//
// Every process is ended by its own ID when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/machine_requirements.hpp"
#include "support/test_processes.hpp"

namespace pravex::testing {

inline constexpr const char* kRequireGnome = "PRAVEX_REQUIRE_GNOME";

class PrivateGnomeSession {
public:
    PrivateGnomeSession() = default;
    PrivateGnomeSession(const PrivateGnomeSession&) = delete;
    PrivateGnomeSession& operator=(const PrivateGnomeSession&) = delete;
    ~PrivateGnomeSession() { stop(); }

    // Starts the whole session and waits until mutter's screen cast service
    // is on the bus. False, with the reason in `why`, when it cannot.
    bool start(std::string* why) {
        for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter", "gdbus"}) {
            if (runCommand(std::string("command -v ") + program).empty()) {
                *why = std::string("no private GNOME session: ") + program + " is not installed (scripts/install-deps)";
                return false;
            }
        }
        char pattern[] = "/tmp/pravex-gnome-XXXXXX";
        if (!mkdtemp(pattern)) {
            *why = "no private GNOME session: cannot make a runtime folder";
            return false;
        }
        runtimeDir_ = pattern;
        busAddress_ = "unix:path=" + runtimeDir_ + "/bus";

        if (!spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_}, "dbus")) {
            *why = "no private GNOME session: dbus-daemon did not start";
            return false;
        }
        if (!waitFor([&] { return busAnswers(); }, std::chrono::seconds(10))) {
            *why = "no private GNOME session: the private bus did not answer" + logTail("dbus");
            return false;
        }
        if (!spawn({"pipewire"}, "pipewire") ||
            !waitFor([&] { return std::filesystem::exists(pipewireRemote()); }, std::chrono::seconds(10))) {
            *why = "no private GNOME session: PipeWire did not start" + logTail("pipewire");
            return false;
        }
        if (!spawn({"wireplumber"}, "wireplumber")) {
            *why = "no private GNOME session: WirePlumber did not start";
            return false;
        }
        if (!spawn({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720"}, "mutter")) {
            *why = "no private GNOME session: mutter did not start";
            return false;
        }
        if (!waitFor(
                [&] { return hasOwner("org.gnome.Mutter.ScreenCast") && hasOwner("org.gnome.Mutter.DisplayConfig"); },
                std::chrono::seconds(20))) {
            *why = "no private GNOME session: mutter's screen cast service did not appear" + logTail("mutter");
            return false;
        }
        return true;
    }

    // Ends every process, last started first, and removes the folder.
    void stop() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it)
            end(it->second);
        pids_.clear();
        if (!runtimeDir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(runtimeDir_, ignored);
            runtimeDir_.clear();
        }
    }

    // Ends one of the session's programs ("mutter", "pipewire") at once, as
    // a crash would.
    void killNow(const std::string& program) {
        for (auto it = pids_.begin(); it != pids_.end(); ++it) {
            if (it->first != program) continue;
            kill(it->second, SIGKILL);
            waitpid(it->second, nullptr, 0);
            pids_.erase(it);
            return;
        }
    }

    const std::string& busAddress() const { return busAddress_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    std::string pipewireRemote() const { return runtimeDir_ + "/pipewire-0"; }

    // A gdbus call on the private bus; its output (GVariant text).
    std::string gdbusCall(const std::string& destination, const std::string& path, const std::string& method,
                          const std::string& arguments = {}) const {
        return runCommand("gdbus call --address '" + busAddress_ + "' --dest " + destination + " --object-path " +
                          path + " --method " + method + " " + arguments + " 2>&1");
    }
    // mutter's monitors as GetCurrentState prints them.
    std::string currentState() const {
        return gdbusCall("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                         "org.gnome.Mutter.DisplayConfig.GetCurrentState");
    }
    bool hasOwner(const std::string& name) const {
        return gdbusCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", name)
                   .find("true") != std::string::npos;
    }

    // The environment of the session's processes.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (const auto& entry : childEnvironment()) {
            bool replaced = false;
            for (const char* name : {"WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=",
                                     "XDG_CONFIG_HOME=", "XDG_SESSION_TYPE=", "PIPEWIRE_", "GSETTINGS_BACKEND="}) {
                if (entry.rfind(name, 0) == 0) replaced = true;
            }
            if (!replaced) env.push_back(entry);
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
        env.push_back("XDG_CONFIG_HOME=" + runtimeDir_ + "/config");
        env.push_back("GSETTINGS_BACKEND=memory");
        return env;
    }

private:
    bool spawn(const std::vector<std::string>& args, const std::string& logName) {
        const std::string log = runtimeDir_ + "/" + logName + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv = cStrings(args);
        const std::vector<std::string> env = environment();
        std::vector<char*> envp = cStrings(env);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        pids_.emplace_back(args.front(), pid);
        return true;
    }

    // SIGTERM, then SIGKILL after 5 s.
    static void end(pid_t pid) {
        kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    template <class F> static bool waitFor(F ready, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    bool busAnswers() const {
        return gdbusCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId").find('\'') !=
               std::string::npos;
    }

    std::string logTail(const std::string& logName) const {
        std::ifstream in(runtimeDir_ + "/" + logName + ".log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.size() > 600) text = text.substr(text.size() - 600);
        return text.empty() ? std::string() : " (its log ends: " + text + ")";
    }

    std::string runtimeDir_;
    std::string busAddress_;
    std::vector<std::pair<std::string, pid_t>> pids_; // program, process ID
};

} // namespace pravex::testing

// Skips, or fails where GNOME is required; for SetUp or a test body.
#define PRAVEX_SKIP_WITHOUT_GNOME(why) PRAVEX_SKIP_UNLESS_REQUIRED(::pravex::testing::kRequireGnome, why)
