// pravex-wayland-pattern against a private headless mutter: fullscreen at
// the exact size of the output it was asked for, on mutter's own monitor and
// on one of ours, and a clear failure for an output or compositor that is
// not there. Skipped without mutter unless PRAVEX_REQUIRE_GNOME=1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display/fake_wayland_compositor.hpp"
#include "display/gnome/gnome_virtual_monitor_platform.hpp"
#include "gnome/dbus_connection.hpp"
#include "gnome/display_config.hpp"
#include "support/private_gnome_session.hpp"
#include "support/test_processes.hpp"

using namespace std::chrono_literals;

namespace pravex {
namespace {

// The client as a child process: its standard output read line by line, its
// standard error kept for after it ended. Ended with SIGTERM when the object
// goes.
class PatternClient {
public:
    // Has to be spelled out, because declaring the deleted copy constructor removes the implicit
    // default one.
    PatternClient() = default;
    // A copy would signal and reap the same child and close the same descriptors a second time.
    PatternClient(const PatternClient&) = delete;
    PatternClient& operator=(const PatternClient&) = delete;
    ~PatternClient() {
        // pid_ is positive only while there is a child that has not been reaped. The wait after
        // the signal collects it, so no zombie is left behind when a test ends early.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // Starts the client with the given environment as its complete one, not as additions to the
    // test's own. Call it once per object, since it overwrites the process ID and both
    // descriptors. False means that a pipe or the spawn failed.
    bool start(const std::vector<std::string>& options, const std::vector<std::string>& environment) {
        int out[2];
        int err[2];
        // Close-on-exec keeps the pipe ends out of other children. Without it a second client
        // could hold this one's write end open, and the end of the output would not be seen. The
        // copies made by dup2 below do not carry the flag, so the client keeps its standard
        // streams.
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // The program's path doubles as argv[0]. posix_spawn takes it as it stands and does not
        // search PATH.
        std::vector<std::string> args{PRAVEX_WAYLAND_PATTERN};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv = testing::cStrings(args);
        std::vector<char*> envp = testing::cStrings(environment);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write ends: while one is open, reading would not reach the
        // end of the output even after the client has gone.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        // What is there so far, never waiting for more.
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
        // After a failed spawn the value in pid_ cannot be relied on; -1 keeps the destructor from
        // signalling some other process.
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // The next line on standard output; none at the end of it or when none
    // came in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        // Reads one byte at a time, so whatever follows the newline stays in the pipe for the next
        // call or for rest().
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
            // arrives; a timeout can therefore come up to about that much late.
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            // Readable but without a byte means the end of the output. Text that was not finished
            // by a newline is dropped, not returned as a line.
            if (read(out_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return seen;
            seen += c;
        }
        return std::nullopt;
    }

    // The exit status; none when it did not end in time or was killed.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG this returns 0 while the client is still running, so the loop keeps
            // hold of the deadline.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped and the system may reuse its number, so the destructor
                // must not signal it any more.
                pid_ = -1;
                if (!WIFEXITED(status)) return std::nullopt;
                return WEXITSTATUS(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        // pid_ is left as it is after a timeout, so the destructor still ends the client.
        return std::nullopt;
    }

    // What it wrote to standard error so far (all of it once it ended).
    std::string errors() {
        // Reading empties the pipe, so a second call returns just what was written since. A test
        // that needs the text more than once has to store it.
        std::string text;
        char chunk[256];
        ssize_t n = 0;
        // Ends at 0, the end of the stream, and also at -1, which the non-blocking pipe gives when
        // nothing is waiting.
        while ((n = read(err_, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }
    // The rest of standard output so far.
    std::string rest() {
        // Starts where line() stopped, and empties the pipe in the same way as errors().
        std::string text;
        char chunk[256];
        ssize_t n = 0;
        while ((n = read(out_, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

private:
    // -1 marks what is not there, so the destructor also copes with a client that was never
    // started.
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Counts newlines, so a last line without one is not counted: a result of 1 means that one
// finished line was written.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class WaylandPatternTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!session.start(&why)) PRAVEX_SKIP_WITHOUT_GNOME(why);
        // A bus connection of the test's own, so what mutter reports is read independently of the
        // platform object that makes the monitors.
        auto opened = gnome::DBusConnection::open(session.busAddress());
        ASSERT_TRUE(opened) << opened.error().description();
        observer = std::move(*opened);
        // mutter's Wayland socket in the session's runtime folder.
        for (const auto& entry : std::filesystem::directory_iterator(session.runtimeDir())) {
            const std::string name = entry.path().filename().string();
            // The socket check passes over the lock file that a Wayland server keeps beside its
            // socket under a similar name.
            if (name.rfind("wayland-", 0) == 0 && entry.is_socket()) socketName = name;
        }
        ASSERT_FALSE(socketName.empty()) << "mutter made no Wayland socket in " << session.runtimeDir();
    }

    std::vector<std::string> clientEnvironment() const {
        auto env = session.environment();
        // A bare name, which the Wayland client library looks up in the runtime folder given by
        // the session's environment.
        env.push_back("WAYLAND_DISPLAY=" + socketName);
        return env;
    }

    std::vector<gnome::MutterMonitor> monitors() {
        auto now = gnome::currentMonitors(*observer);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // A failed query is recorded and gives an empty list.
        EXPECT_TRUE(now) << now.error().description();
        return now ? *now : std::vector<gnome::MutterMonitor>{};
    }

    // The exact line the client has to print once it is fullscreen, with the size in pixels.
    static std::string fullscreenLine(std::uint32_t width, std::uint32_t height, const std::string& connector) {
        return "fullscreen " + std::to_string(width) + "x" + std::to_string(height) + " on " + connector;
    }

    // Declared before the connection, so it is destroyed after it: the observer closes while the
    // session still exists.
    testing::PrivateGnomeSession session;
    std::unique_ptr<gnome::DBusConnection> observer;
    std::string socketName;
};

TEST_F(WaylandPatternTest, FullscreenOnMuttersOwnMonitorAtItsSizeInEveryMode) {
    const auto before = monitors();
    // Must stop the test on failure, because front() below needs an element.
    ASSERT_EQ(before.size(), 1u) << "mutter starts with its one virtual monitor";
    const auto& own = before.front();
    ASSERT_GT(own.width, 0u);

    // The empty entry is the pattern drawn when no option picks one.
    const std::vector<std::vector<std::string>> modes = {{}, {"--static"}, {"--blocks"}, {"--time-code"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(::testing::PrintToString(mode));
        // The time limit lets the client end by itself, so its exit status can be checked; a
        // client stopped by the destructor gives none.
        std::vector<std::string> options{"--output", own.connector, "--seconds", "2"};
        options.insert(options.end(), mode.begin(), mode.end());
        PatternClient client;
        ASSERT_TRUE(client.start(options, clientEnvironment()));
        const auto line = client.line(20s);
        ASSERT_TRUE(line) << client.errors();
        EXPECT_EQ(*line, fullscreenLine(own.width, own.height, own.connector));
        // It keeps drawing until its time is up, then ends cleanly.
        EXPECT_EQ(client.exitStatus(20s), std::optional<int>(0)) << client.errors();
        // Read after the exit, so no output can still be on its way.
        EXPECT_EQ(client.rest(), "") << "one line only";
        EXPECT_EQ(client.errors(), "");
    }
}

TEST_F(WaylandPatternTest, FullscreenOnAMonitorOfOursByItsConnector) {
    GnomeVirtualMonitorPlatform platform(
        GnomeVirtualMonitorPlatform::Options{session.busAddress(), session.pipewireRemote(), 2000ms});
    ASSERT_TRUE(platform.open()) << "mutter's screen cast";
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Pattern";
    const auto id = platform.createMonitor(descriptor, VirtualMonitorMode{1920, 1080, 60.0, 1.0}, false, {});
    ASSERT_TRUE(id) << id.error().description();
    const auto connector = platform.connector(*id);
    ASSERT_TRUE(connector);
    const auto monitor = gnome::findMonitor(monitors(), *connector);
    ASSERT_TRUE(monitor);
    // Makes sure the monitor has the requested size before the client is measured against it; a
    // mismatch further down is then the client's.
    ASSERT_EQ(std::make_pair(monitor->width, monitor->height), std::make_pair(1920u, 1080u));

    // Both monitors at once: each client finds its own by name.
    gnome::MutterMonitor own;
    // Takes the monitor whose connector is not ours. If there is none, the connector stays empty
    // and the check after the loop stops the test.
    for (const auto& m : monitors()) {
        if (m.connector != *connector) own = m;
    }
    ASSERT_FALSE(own.connector.empty());
    PatternClient ours;
    PatternClient theirs;
    // Both clients start before either line is read, and without --seconds, so they run side by
    // side until their destructors end them.
    ASSERT_TRUE(ours.start({"--output", *connector, "--blocks"}, clientEnvironment()));
    ASSERT_TRUE(theirs.start({"--output", own.connector, "--blocks"}, clientEnvironment()));
    const auto line = ours.line(20s);
    ASSERT_TRUE(line) << ours.errors();
    EXPECT_EQ(*line, fullscreenLine(1920, 1080, *connector));
    const auto other = theirs.line(20s);
    ASSERT_TRUE(other) << theirs.errors();
    EXPECT_EQ(*other, fullscreenLine(own.width, own.height, own.connector));
}

// At scale 2 the window is half the monitor's size in surface units; the
// client draws it at the monitor's size in pixels.
TEST_F(WaylandPatternTest, FullscreenInPixelsOnAHiDPIMonitor) {
    GnomeVirtualMonitorPlatform platform(
        GnomeVirtualMonitorPlatform::Options{session.busAddress(), session.pipewireRemote(), 2000ms});
    ASSERT_TRUE(platform.open()) << "mutter's screen cast";
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Pattern";
    // 2560x1600 pixels at scale 2.0 make a window of 1280x800 surface units. The line expected
    // below has the pixel size, so a client that reported surface units would fail.
    const auto id = platform.createMonitor(descriptor, VirtualMonitorMode{2560, 1600, 60.0, 2.0}, true, {});
    ASSERT_TRUE(id) << id.error().description();
    const auto connector = *platform.connector(*id);
    auto state = gnome::currentState(*observer);
    ASSERT_TRUE(state);
    // Confirms that mutter really applied the scale to a logical monitor made of this connector
    // alone. At scale 1 both sizes would be equal and the test would prove nothing.
    bool scaled = false;
    for (const auto& logical : state->logicalMonitors)
        scaled = scaled || (logical.connectors == std::vector<std::string>{connector} && logical.scale == 2.0);
    ASSERT_TRUE(scaled) << "mutter did not scale " << connector << " by 2";

    PatternClient client;
    ASSERT_TRUE(client.start({"--output", connector}, clientEnvironment()));
    const auto line = client.line(20s);
    ASSERT_TRUE(line) << client.errors();
    EXPECT_EQ(*line, fullscreenLine(2560, 1600, connector)) << client.errors();
}

// Its window would land on another output: the run is over.
TEST_F(WaylandPatternTest, TheOutputGoingEndsItWithOneLineAndStatus1) {
    GnomeVirtualMonitorPlatform platform(
        GnomeVirtualMonitorPlatform::Options{session.busAddress(), session.pipewireRemote(), 2000ms});
    ASSERT_TRUE(platform.open()) << "mutter's screen cast";
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Pattern";
    const auto id = platform.createMonitor(descriptor, VirtualMonitorMode{1920, 1080, 60.0, 1.0}, false, {});
    ASSERT_TRUE(id) << id.error().description();
    const auto connector = *platform.connector(*id);
    PatternClient client;
    ASSERT_TRUE(client.start({"--output", connector}, clientEnvironment()));
    // Waits until the client is fullscreen before the monitor is taken away. Otherwise it might
    // not have found the output yet and would fail as for an unknown one.
    ASSERT_TRUE(client.line(20s)) << client.errors();

    platform.releaseMonitor(*id, true);
    EXPECT_EQ(client.exitStatus(20s), std::optional<int>(1));
    // Stored once, because errors() empties the pipe and the text is needed for two checks. It is
    // read after the exit, so it is complete.
    const std::string errors = client.errors();
    EXPECT_EQ(lineCount(errors), 1u) << errors;
    EXPECT_NE(errors.find(connector + " is gone"), std::string::npos) << errors;
}

TEST_F(WaylandPatternTest, AnUnknownOutputIsOneLineAndStatus1) {
    PatternClient client;
    ASSERT_TRUE(client.start({"--output", "Nowhere-9"}, clientEnvironment()));
    EXPECT_EQ(client.exitStatus(20s), std::optional<int>(1));
    const std::string errors = client.errors();
    EXPECT_EQ(lineCount(errors), 1u) << errors;
    // The message has to repeat the name that was asked for, so the user can see which output was
    // not found.
    EXPECT_NE(errors.find("Nowhere-9"), std::string::npos) << errors;
    EXPECT_EQ(client.rest(), "");
}

// Needs no mutter: nobody listens on the socket.
TEST(WaylandPatternWithoutCompositor, IsOneLineAndStatus1) {
    // A writable array, because mkdtemp puts the real name in place of the six X characters.
    char folder[] = "/tmp/pravex-no-wayland-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    auto env = testing::childEnvironment();
    // Removes an inherited entry first; with two in the list the client could pick the desktop's
    // own compositor instead of the empty folder.
    std::erase_if(env, [](const std::string& e) { return e.rfind("WAYLAND_DISPLAY=", 0) == 0; });
    // An absolute path is used as it is, without the runtime folder. The folder exists but holds
    // no socket of that name.
    env.push_back(std::string("WAYLAND_DISPLAY=") + folder + "/wayland-0");
    PatternClient client;
    ASSERT_TRUE(client.start({"--output", "Meta-0"}, env));
    EXPECT_EQ(client.exitStatus(20s), std::optional<int>(1));
    const std::string errors = client.errors();
    EXPECT_EQ(lineCount(errors), 1u) << errors;
    EXPECT_NE(errors.find("cannot connect"), std::string::npos) << errors;
    std::filesystem::remove_all(folder);
}

// A compositor without xdg-shell and xdg-output: it says which are missing.
TEST(WaylandPatternOnACompositorWithoutTheShell, IsOneLineAndStatus1) {
    char folder[] = "/tmp/pravex-few-globals-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string socket = std::string(folder) + "/wayland-0";
    {
        // The inner scope ends both the client and the compositor before the folder with the
        // socket is removed. The client is declared later, so it goes first.
        testing::FakeWaylandCompositor compositor;
        ASSERT_TRUE(compositor.start(socket));
        auto env = testing::childEnvironment();
        std::erase_if(env, [](const std::string& e) { return e.rfind("WAYLAND_DISPLAY=", 0) == 0; });
        env.push_back("WAYLAND_DISPLAY=" + socket);
        PatternClient client;
        ASSERT_TRUE(client.start({"--output", "Meta-0"}, env));
        EXPECT_EQ(client.exitStatus(20s), std::optional<int>(1));
        const std::string errors = client.errors();
        EXPECT_EQ(lineCount(errors), 1u) << errors;
        // Both missing interfaces have to be named together in the single line, not one per run.
        EXPECT_NE(errors.find("offers no xdg_wm_base, zxdg_output_manager_v1"), std::string::npos) << errors;
        // The next two checks make sure that the message does not list interfaces beyond the
        // missing ones.
        EXPECT_EQ(errors.find("wl_compositor"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("wl_shm"), std::string::npos) << errors;
    }
    std::filesystem::remove_all(folder);
}

// A command line it cannot follow: the usage and status 2, before it looks
// for a compositor.
TEST(WaylandPatternCommandLine, IsRefusedWithStatus2) {
    // The reasons in turn: no options, an option without its value, each pair of two patterns at
    // once, a frame rate of zero, a number with text after it, and an unknown option.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"--output"},
        {"--output", "Meta-0", "--static", "--blocks"},
        {"--output", "Meta-0", "--blocks", "--time-code"},
        {"--output", "Meta-0", "--static", "--time-code"},
        {"--output", "Meta-0", "--fps", "0"},
        {"--output", "Meta-0", "--seconds", "2x"},
        {"--output", "Meta-0", "--ticker"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        PatternClient client;
        // WAYLAND_DISPLAY is not adjusted here, since the client has to refuse before it connects.
        // Status 2 tells this apart from the failures at run time, which end with 1.
        ASSERT_TRUE(client.start(args, testing::childEnvironment()));
        EXPECT_EQ(client.exitStatus(20s), std::optional<int>(2));
        EXPECT_NE(client.errors().find("usage: pravex-wayland-pattern --output NAME"), std::string::npos);
        EXPECT_EQ(client.rest(), "");
    }
}

} // namespace
} // namespace pravex
