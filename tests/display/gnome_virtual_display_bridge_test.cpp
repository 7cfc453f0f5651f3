// The virtual display bridge on GNOME: against a private headless mutter
// (with PipeWire and WirePlumber) on a private session bus; skipped where
// none can start, unless PRAVEX_REQUIRE_GNOME=1.

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "display/gnome/gnome_virtual_monitor_platform.hpp"
#include "display/platform_virtual_display_bridge.hpp"
#include "gnome/dbus_connection.hpp"
#include "gnome/display_config.hpp"
#include "support/private_gnome_session.hpp"

using namespace std::chrono_literals;

namespace pravex {
namespace {

// Holds what outlives the bridge under test. The bridge is a local of each test, so it goes before
// the timer queue it points to, before the list its handler writes to and before the session it
// talks to.
class GnomeBridgeTest : public ::testing::Test {
protected:
    // The observer is a connection of its own, apart from the platform's. It keeps answering after
    // a test drops the platform's connection, so mutter's state can still be read then.
    void SetUp() override {
        std::string why;
        if (!session.start(&why)) PRAVEX_SKIP_WITHOUT_GNOME(why);
        auto opened = gnome::DBusConnection::open(session.busAddress());
        ASSERT_TRUE(opened) << opened.error().description();
        observer = std::move(*opened);
    }

    // Builds the bridge over a real GNOME platform on the private session. Its timers run on a
    // manual queue, so the delay before a release passes when a test advances it and not by
    // itself.
    std::shared_ptr<PlatformVirtualDisplayBridge> makeBridge() {
        auto platform = std::make_unique<GnomeVirtualMonitorPlatform>(GnomeVirtualMonitorPlatform::Options{
            session.busAddress(), session.pipewireRemote(), std::chrono::milliseconds(2000)});
        // The bridge takes ownership two steps below, so the raw pointer is kept first. It is
        // valid only as long as the bridge lives; the local of the same name is why this-> is
        // needed.
        this->platform = platform.get();
        PlatformVirtualDisplayBridge::Options options;
        options.timerQueue = &delays;
        // With a zero interval the tests call checkForTerminations themselves and so decide when a
        // loss is noticed.
        options.terminationCheckInterval = std::chrono::nanoseconds::zero();
        auto bridge = PlatformVirtualDisplayBridge::create(std::move(platform), options);
        bridge->setTerminationHandler([this](std::uint32_t id, std::string reason) {
            // The mutex guards terminations. A test has to hold it while reading the list, and
            // must not hold it while calling into the bridge, because this handler locks it again.
            std::lock_guard lock(mutex);
            terminations.emplace_back(id, std::move(reason));
        });
        return bridge;
    }

    // Asks mutter anew on each call. A failed query marks the test as failed and gives an empty
    // list, so callers need no error path of their own.
    std::vector<gnome::MutterMonitor> monitors() {
        auto now = gnome::currentMonitors(*observer);
        EXPECT_TRUE(now) << now.error().description();
        return now ? *now : std::vector<gnome::MutterMonitor>{};
    }

    // Waits (real time: mutter works at its own pace) until `connector` is
    // gone from mutter's monitors.
    bool monitorGoneWithin(const std::string& connector, std::chrono::milliseconds timeout) {
        // A manual advance of the delays queue does not move mutter, hence a real deadline on the
        // steady clock. With 50 ms between looks, a timeout of 5 s allows about 100 of them.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!gnome::findMonitor(monitors(), connector)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::vector<std::string> bridgeLines() const { return capture.lines(log::Stream::err); }
    // Counts lines, not occurrences: a line that holds the text twice still counts once.
    std::size_t linesWith(const std::string& text) const {
        const auto lines = bridgeLines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    testing::PrivateGnomeSession session;
    std::unique_ptr<gnome::DBusConnection> observer;
    GnomeVirtualMonitorPlatform* platform = nullptr;
    ManualMainQueue delays;
    log::Capture capture;
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::string>> terminations;
};

TEST_F(GnomeBridgeTest, CreatesAMonitorOfExactlyTheRequestedSize) {
    // Mutter may already have monitors of its own, so the list from before the creation is the
    // base for both the "new connector" and the "one more" checks.
    const auto before = monitors();
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Pravex Display");
    ASSERT_NE(id, 0u) << ::testing::PrintToString(bridgeLines());

    const auto connector = platform->connector(id);
    ASSERT_TRUE(connector);
    const auto monitor = gnome::findMonitor(monitors(), *connector);
    ASSERT_TRUE(monitor) << *connector;
    EXPECT_FALSE(gnome::findMonitor(before, *connector)) << "a new monitor, not mutter's own";
    EXPECT_EQ(monitor->width, 1920u);
    EXPECT_EQ(monitor->height, 1080u);
    EXPECT_EQ(monitors().size(), before.size() + 1);

    // The version is logged with what it allows, and the name is mutter's.
    const auto lines = bridgeLines();
    EXPECT_EQ(linesWith("[VirtualDisplayBridge] mutter's screen cast interface is version "), 1u)
        << ::testing::PrintToString(lines);
    // The space after the connector stops a short name from matching a longer one, as Meta-1 would
    // match Meta-10.
    EXPECT_EQ(linesWith("is mutter's monitor " + *connector + " "), 1u) << ::testing::PrintToString(lines);
}

TEST_F(GnomeBridgeTest, TwoDisplaysAreTwoMonitors) {
    auto bridge = makeBridge();
    const auto first = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "One");
    const auto second = bridge->createVirtualDisplay(1280, 800, 60.0, false, "Two");
    ASSERT_NE(first, 0u) << ::testing::PrintToString(bridgeLines());
    ASSERT_NE(second, 0u) << ::testing::PrintToString(bridgeLines());
    EXPECT_NE(first, second);
    // Equal connectors would make both lookups below find one monitor, so this has to hold before
    // the sizes mean anything.
    ASSERT_NE(*platform->connector(first), *platform->connector(second));
    const auto now = monitors();
    const auto a = gnome::findMonitor(now, *platform->connector(first));
    const auto b = gnome::findMonitor(now, *platform->connector(second));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::make_pair(a->width, a->height), std::make_pair(1920u, 1080u));
    EXPECT_EQ(std::make_pair(b->width, b->height), std::make_pair(1280u, 800u));
}

TEST_F(GnomeBridgeTest, DestroyRemovesTheMonitorAfterTheRelease) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Pravex Display");
    ASSERT_NE(id, 0u) << ::testing::PrintToString(bridgeLines());
    const auto connector = *platform->connector(id);

    bridge->destroyVirtualDisplay(id);
    // The two advances meet the release delay at its edge: at 1999 ms the monitor must still be
    // there, and the last millisecond starts the release. After that mutter needs real time to
    // take it away, hence the wait.
    delays.advance(1999ms);
    EXPECT_TRUE(gnome::findMonitor(monitors(), connector)) << "still there for 2 s";
    delays.advance(1ms);
    EXPECT_TRUE(monitorGoneWithin(connector, 5s));
    EXPECT_EQ(bridge->retiringDisplayCount(), 0u);
    std::lock_guard lock(mutex);
    // A removal the bridge was asked for is not a termination, so the handler must not have been
    // called.
    EXPECT_TRUE(terminations.empty());
}

TEST_F(GnomeBridgeTest, TheMonitorGoesWithOurConnection) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Pravex Display");
    ASSERT_NE(id, 0u) << ::testing::PrintToString(bridgeLines());
    const auto connector = *platform->connector(id);

    // As when the sender crashes: the bus closes the connection.
    platform->dropConnection();
    EXPECT_TRUE(monitorGoneWithin(connector, 5s));
    // One check is enough here, since the monitor is already gone from mutter when it runs.
    bridge->checkForTerminations();
    std::lock_guard lock(mutex);
    ASSERT_EQ(terminations.size(), 1u);
    EXPECT_EQ(terminations[0].first, id);
}

// The sender of AKilledSenderLeavesNoMonitor: this program again, with the
// private session in its environment. Before any test runs it makes a
// monitor, prints "monitor <connector>" and waits to be killed.
[[maybe_unused]] const bool runAsSender = [] {
    const char* bus = std::getenv("PRAVEX_TEST_GNOME_BUS");
    const char* remote = std::getenv("PRAVEX_TEST_GNOME_PIPEWIRE");
    // Without both variables this is an ordinary test run: the initializer gives false and the
    // tests follow. With both, it never returns, because each later path ends in _exit.
    if (!bus || !remote) return false;
    GnomeVirtualMonitorPlatform platform({bus, remote, 2000ms});
    auto id = platform.createMonitor({}, {1920, 1080, 60.0, 1.0}, false, {});
    // _exit ends the process at once, without running destructors or starting the tests. The
    // parent then reads end of file instead of a connector.
    if (!id) _exit(1);
    std::printf("monitor %s\n", platform.connector(*id)->c_str());
    // Standard output is a pipe here and therefore fully buffered. Without the flush the line
    // would stay in this process while it pauses, and the parent would wait until its deadline.
    std::fflush(stdout);
    // The platform is still in scope during the pause, so its connection stays open and the
    // monitor stays up until the kill.
    pause();
    _exit(0);
}();

TEST_F(GnomeBridgeTest, AKilledSenderLeavesNoMonitor) {
    // A second process makes the monitor and is killed; the bus closes its
    // connection and mutter removes the monitor.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and its copy of the read end
    // is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The path is resolved in the spawned process before it executes anything new, so it still
    // names this test program.
    std::vector<std::string> args{"/proc/self/exe"};
    auto env = testing::childEnvironment();
    env.push_back("PRAVEX_TEST_GNOME_BUS=" + session.busAddress());
    env.push_back("PRAVEX_TEST_GNOME_PIPEWIRE=" + session.pipewireRemote());
    auto argv = testing::cStrings(args);
    auto envp = testing::cStrings(env);
    pid_t child = -1;
    const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or read would never report end of file when the
    // child dies. Doing so before the check of rc closes it on a failed spawn too.
    close(fds[1]);
    ASSERT_EQ(rc, 0);
    // Cleans up when an ASSERT leaves the test early: it closes the read end, then kills and reaps
    // the child, so that no sender stays behind holding a monitor.
    struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper() {
            close(fd);
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child, fds[0]};

    std::string connector;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Reads byte by byte up to a line that starts with "monitor ". Other output is dropped line by
    // line; "monitor Meta-1" leaves "Meta-1", because the prefix is 8 characters long. End of file
    // means the child has ended, and the loop stops.
    while (connector.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The wait is cut into 100 ms pieces so that a silent child cannot hold the loop past its
        // deadline. A timeout and an interrupted poll are both simply tried again.
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (read(fds[0], &c, 1) != 1) break;
        if (c != '\n') {
            line += c;
        } else if (line.rfind("monitor ", 0) == 0) {
            connector = line.substr(8);
        } else {
            line.clear();
        }
    }
    ASSERT_FALSE(connector.empty()) << "the sender process made no monitor";
    EXPECT_TRUE(gnome::findMonitor(monitors(), connector));

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The child is reaped by now and the system may give its number to another process, so the
    // Reaper must not signal it.
    reaper.pid = -1;
    EXPECT_TRUE(monitorGoneWithin(connector, 5s));
}

// One way for the far side to go away. The name becomes part of the test's name, and end is a
// plain function pointer, so the lambdas given for it cannot capture anything.
struct Ending {
    const char* name;
    void (*end)(testing::PrivateGnomeSession&);
    // In the line that reports it; PipeWire ending reaches mutter's session
    // and our consumer at once, and either may tell first.
    const char* why;
    const char* orWhy; // may be null
};

class GnomeBridgeEndingTest : public GnomeBridgeTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(GnomeBridgeEndingTest, ReachesTheTerminationHandler) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Pravex Display");
    ASSERT_NE(id, 0u) << ::testing::PrintToString(bridgeLines());

    GetParam().end(session);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Nothing polls by itself here, so the loop drives the checks until the first report. If none
    // comes within 5 s, the size check below fails.
    while (std::chrono::steady_clock::now() < deadline) {
        bridge->checkForTerminations();
        {
            // The lock covers just this look. Held across the next checkForTerminations, it would
            // deadlock with the handler, which takes the same non-recursive mutex.
            std::lock_guard lock(mutex);
            if (!terminations.empty()) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(terminations.size(), 1u) << ::testing::PrintToString(bridgeLines());
        EXPECT_EQ(terminations[0].first, id);
        EXPECT_EQ(terminations[0].second, VirtualDisplayBridge::removedReason);
    }
    EXPECT_EQ(bridge->activeDisplayCount(), 0u);
    // One line says why, with mutter's connector.
    EXPECT_EQ(linesWith("[VirtualDisplayBridge] mutter's monitor Meta-"), 1u)
        << ::testing::PrintToString(bridgeLines());
    const auto lines = bridgeLines();
    // A line counts once if it holds either reason. The total must be 1, so when both sides notice
    // the end, the second must not add a line of its own.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find(GetParam().why) != std::string::npos ||
                                       (GetParam().orWhy && line.find(GetParam().orWhy) != std::string::npos);
                            }),
              1)
        << ::testing::PrintToString(lines);
    // The bridge goes quietly, with nothing left to stop.
    bridge.reset();
}

// The last argument builds the test names from Ending::name, which therefore may hold only
// letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Endings, GnomeBridgeEndingTest,
    ::testing::Values(Ending{"MutterEnds", [](testing::PrivateGnomeSession& s) { s.killNow("mutter"); },
                             "mutter left the session bus", nullptr},
                      // mutter closes the session (Session.Closed), and our
                      // consumer loses its node.
                      Ending{"PipeWireEnds", [](testing::PrivateGnomeSession& s) { s.killNow("pipewire"); },
                             "mutter closed the screen cast session", "PipeWire node"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GnomeBridgeTest, WithoutMutterCreateFailsWithOneLine) {
    // Mutter goes before the bridge exists, while the bus still runs, so the creation fails for
    // want of the ScreenCast service and not for want of a bus.
    session.killNow("mutter");
    auto bridge = makeBridge();
    EXPECT_EQ(bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Pravex Display"), 0u);
    EXPECT_NE(bridge->lastCreationFailure().find("org.gnome.Mutter.ScreenCast"), std::string::npos)
        << bridge->lastCreationFailure();
    EXPECT_EQ(capture.count("[VirtualDisplayBridge] Failed to create the virtual monitor:", log::Stream::err), 1u)
        << ::testing::PrintToString(bridgeLines());
}

TEST_F(GnomeBridgeTest, HiDPIScalesOnlyOurMonitorBy2) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(2560, 1600, 60.0, true, "Pravex Display");
    ASSERT_NE(id, 0u) << ::testing::PrintToString(bridgeLines());
    const auto connector = *platform->connector(id);

    auto state = gnome::currentState(*observer);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->logicalMonitors.size(), 2u);
    for (const auto& logical : state->logicalMonitors) {
        // Ours is the logical monitor that shows our connector and nothing else; one that mirrors
        // it together with another would not match and would be held to scale 1.
        const bool ours = logical.connectors == std::vector<std::string>{connector};
        EXPECT_EQ(logical.scale, ours ? 2.0 : 1.0) << logical.connectors.front();
    }
    const auto monitor = gnome::findMonitor(state->monitors, connector);
    ASSERT_TRUE(monitor);
    // The scale must not change the pixels: the mode stays 2560x1600, and scale 2 makes that
    // 1280x800 in logical units.
    EXPECT_EQ(std::make_pair(monitor->width, monitor->height), std::make_pair(2560u, 1600u));
    EXPECT_EQ(linesWith("would not set scale"), 0u) << ::testing::PrintToString(bridgeLines());
}

TEST_F(GnomeBridgeTest, ApplyingAModeResizesTheMonitorInPlace) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Pravex Display");
    ASSERT_NE(id, 0u) << ::testing::PrintToString(bridgeLines());
    const auto connector = *platform->connector(id);

    ASSERT_TRUE(bridge->applyMode(id, 1280, 720, 1280, 720, 60.0)) << ::testing::PrintToString(bridgeLines());
    // The lookup uses the connector read before the change, so a monitor that was removed and made
    // again under a new name would not be found.
    const auto monitor = gnome::findMonitor(monitors(), connector);
    ASSERT_TRUE(monitor) << "the same monitor, resized";
    EXPECT_EQ(std::make_pair(monitor->width, monitor->height), std::make_pair(1280u, 720u));
}

} // namespace
} // namespace pravex
