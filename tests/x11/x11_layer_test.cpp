// The X11 layer against a private X server (scripts/xserver): connecting,
// RandR 1.5, monitor identity and a connection that breaks.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_x_server.hpp"
#include "support/test_processes.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"
#include "x11/x11_error.hpp"

namespace pravex::x11 {
namespace {

using testing::runCommand;

// Every test gets a server of its own with a second, output-less monitor on it, so a test may
// break the server without disturbing the others.
class X11LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string noServer;
        display_ = testing::startPrivateXServer(PRAVEX_XSERVER_SCRIPT, &noServer);
        // An empty display name means that no server was started; TearDown checks for the same
        // thing and then has nothing to stop.
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(noServer);
        int status = 0;
        // The geometry reads as pixels/millimetres: 640 px and 169 mm wide, 360 px and 95 mm high,
        // placed at 100,60. The closing "none" gives the monitor no output. The tests below rely
        // on these numbers.
        runCommand("xrandr -display " + display_ + " --setmonitor PRAVEX-LAYER 640/169x360/95+100+60 none", &status);
        ASSERT_EQ(status, 0) << "xrandr --setmonitor failed";
    }
    void TearDown() override {
        // GoogleTest calls this even when an assertion in SetUp failed, so the server is stopped
        // then too.
        if (!display_.empty() && !serverStopped_) stopServer();
    }
    void stopServer() {
        runCommand(std::string("bash ") + PRAVEX_XSERVER_SCRIPT + " stop " + display_ + " 2>/dev/null");
        // Keeps TearDown from stopping the server again after a test has done so itself.
        serverStopped_ = true;
    }

    std::string display_;
    bool serverStopped_ = false;
};

// A plain TEST, since the fixture would start a server that this case does not need.
TEST(X11ConnectionWithoutServer, FailsToConnectNamingTheDisplay) {
    auto connection = Connection::open(":4998");
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().domain(), kX11ErrorDomain);
    EXPECT_EQ(connection.error().code(), static_cast<std::int64_t>(X11ErrorCode::cannotConnect));
    EXPECT_EQ(connection.error().description(), "Cannot connect to the X server on display :4998 (xcb error 1)");
}

TEST_F(X11LayerTest, MonitorsAreKnownByTheirNameAtom) {
    auto connection = Connection::open(display_);
    ASSERT_TRUE(connection.ok()) << connection.error().description();
    ASSERT_TRUE(requireRandr15(*connection).ok());
    auto screen = connection->currentScreenSize();
    ASSERT_TRUE(screen.ok());
    EXPECT_EQ(*screen, (ScreenSize{1920, 1080}));

    auto monitors = listMonitors(*connection);
    ASSERT_TRUE(monitors.ok());
    // Makes index 0 the main monitor, whatever order the server listed them in.
    putPrimaryFirst(*monitors);
    ASSERT_EQ(monitors->size(), 2u);
    const Monitor& main = (*monitors)[0];
    EXPECT_TRUE(main.primary);
    EXPECT_EQ(atomName(*connection, main.name), "DUMMY0");
    EXPECT_EQ(main.outputs.size(), 1u) << "the dummy output shows the main monitor";

    auto id = internAtom(*connection, "PRAVEX-LAYER");
    ASSERT_TRUE(id.ok());
    // The result points into the monitor list, so the list has to stay unchanged while it is used.
    const Monitor* ours = findMonitor(*monitors, *id);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->rect, (Rect{100, 60, 640, 360}));
    EXPECT_EQ(ours->widthMillimeters, 169u);
    EXPECT_EQ(ours->heightMillimeters, 95u);
    EXPECT_TRUE(ours->outputs.empty());
    EXPECT_FALSE(ours->automatic);
    EXPECT_EQ(atomName(*connection, ours->name), "PRAVEX-LAYER");

    // The atom itself is valid but names no monitor, so the lookup must give null and not an
    // error.
    auto missing = internAtom(*connection, "PRAVEX-LAYER-NOT-A-MONITOR");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(findMonitor(*monitors, *missing), nullptr);

    // The wider selection may add monitors to the default one but never lose any, so equal sizes
    // pass too.
    auto all = listMonitors(*connection, MonitorSelection::all);
    ASSERT_TRUE(all.ok());
    EXPECT_GE(all->size(), monitors->size());
}

TEST_F(X11LayerTest, ResourcesTellWhichCrtcShowsAMonitor) {
    auto connection = Connection::open(display_);
    ASSERT_TRUE(connection.ok()) << connection.error().description();
    ASSERT_TRUE(requireRandr15(*connection).ok());
    auto monitors = listMonitors(*connection, MonitorSelection::all);
    ASSERT_TRUE(monitors.ok());
    auto resources = screenResources(*connection);
    ASSERT_TRUE(resources.ok()) << resources.error().description();

    putPrimaryFirst(*monitors);
    const Monitor& main = monitors->front();
    // From here the test follows the links from monitor to CRTC, output and mode, and checks that
    // they agree in both directions.
    const Crtc* crtc = resources->crtcShowing(main);
    ASSERT_NE(crtc, nullptr) << "the main monitor is lit";
    EXPECT_EQ(crtc->rect, main.rect);
    const Output* output = resources->output(main.outputs.front());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->name, "DUMMY0");
    EXPECT_EQ(output->crtc, crtc->id);
    const Mode* mode = resources->mode(crtc->mode);
    ASSERT_NE(mode, nullptr);
    // Only the sizes are compared: both rectangles are put at 0,0 because a mode has no position.
    EXPECT_EQ((Rect{0, 0, mode->width, mode->height}), (Rect{0, 0, main.rect.width, main.rect.height}));
    // Looking a mode up by name must lead to the very same entry as looking it up by id, hence the
    // comparison of pointers.
    EXPECT_EQ(resources->mode(std::string_view(mode->name)), mode);
    EXPECT_GT(mode->refreshRate, 0);
    // Free outputs: none driven, each with a CRTC it could use.
    EXPECT_GT(std::count_if(resources->outputs.begin(), resources->outputs.end(),
                            [&](const Output& o) { return o.crtc == 0 && !o.possibleCrtcs.empty(); }),
              0);

    auto ours = internAtom(*connection, "PRAVEX-LAYER");
    ASSERT_TRUE(ours.ok());
    // Found in the list but driven by no CRTC, so code that uses crtcShowing has to expect null
    // even for a monitor that exists.
    const Monitor* withoutOutput = findMonitor(*monitors, *ours);
    ASSERT_NE(withoutOutput, nullptr);
    EXPECT_EQ(resources->crtcShowing(*withoutOutput), nullptr) << "a monitor without an output is shown nowhere";
}

TEST_F(X11LayerTest, RefusedRequestsCarryTheXErrorCode) {
    auto connection = Connection::open(display_);
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(requireRandr15(*connection).ok());
    auto unused = internAtom(*connection, "PRAVEX-LAYER-NOT-A-MONITOR");
    ASSERT_TRUE(unused.ok());
    // The atom exists but no monitor bears it, so it is the server that refuses, and its answer
    // must come back through the returned status.
    Status deleted = deleteMonitor(*connection, *unused);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().code(), static_cast<std::int64_t>(X11ErrorCode::requestFailed));
    // The X error code travels as the error's only value, which lets callers tell refusals apart
    // without reading the text.
    EXPECT_EQ(deleted.error().values(), std::vector<std::int64_t>{XCB_VALUE}) << deleted.error().description();
    EXPECT_FALSE(connection->hasFailed()) << "a refused request leaves the connection usable";
}

TEST_F(X11LayerTest, BrokenConnectionReportsItselfLost) {
    auto connection = Connection::open(display_);
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(requireRandr15(*connection).ok());
    // Stopped only after the connection has worked, so the next request meets a broken connection
    // and not a failed connect.
    stopServer();
    auto monitors = listMonitors(*connection);
    ASSERT_FALSE(monitors.ok());
    EXPECT_TRUE(connection->hasFailed());
    // A lost connection has its own code, apart from requestFailed, because here the connection
    // cannot be used again.
    EXPECT_EQ(monitors.error().code(), static_cast<std::int64_t>(X11ErrorCode::connectionLost));
    EXPECT_NE(monitors.error().description().find(display_), std::string::npos);
    // The failure lasts: later calls on the same connection must report an error too, not old or
    // empty data.
    EXPECT_FALSE(connection->currentScreenSize().ok());
}

} // namespace
} // namespace pravex::x11
