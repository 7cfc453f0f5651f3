// The X11 bridge against a private Xorg (scripts/xserver). Each test program
// starts one server; tests skip when none can start on this machine, and
// fail there when the run requires one (PRAVEX_REQUIRE_XSERVER=1).

#include "display/x11/x11_virtual_monitor_platform.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "display/virtual_display_service.hpp"
#include "support/private_x_server.hpp"

namespace pravex {
namespace {

using namespace std::chrono_literals;

struct Rect {
    std::string name;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned widthMillimeters = 0;
    unsigned heightMillimeters = 0;
};

bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + static_cast<int>(b.width) && b.x < a.x + static_cast<int>(a.width) &&
           a.y < b.y + static_cast<int>(b.height) && b.y < a.y + static_cast<int>(a.height);
}

std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Another client of the same server: what the user and capture see.
class ServerView {
public:
    explicit ServerView(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~ServerView() { xcb_disconnect(connection_); }

    std::uint32_t atom(const std::string& name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection_,
                                  xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(name.size()), name.data()),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : 0;
    }

    std::string atomName(std::uint32_t atom) {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> reply(
            xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr), &std::free);
        if (!reply) return {};
        return std::string(xcb_get_atom_name_name(reply.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    }

    std::vector<Rect> monitors() {
        std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> reply(
            xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 0), nullptr),
            &std::free);
        std::vector<Rect> out;
        if (!reply) return out;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            const auto& m = *it.data;
            out.push_back(
                {atomName(m.name), m.x, m.y, m.width, m.height, m.width_in_millimeters, m.height_in_millimeters});
        }
        return out;
    }

    std::optional<Rect> monitor(const std::string& name) {
        for (const auto& m : monitors()) {
            if (m.name == name) return m;
        }
        return std::nullopt;
    }

    std::pair<unsigned, unsigned> framebuffer() {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> reply(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr), &std::free);
        return reply ? std::pair<unsigned, unsigned>{reply->width, reply->height} : std::pair<unsigned, unsigned>{};
    }

    void deleteMonitor(const std::string& name) {
        std::free(xcb_request_check(connection_, xcb_randr_delete_monitor_checked(connection_, root_, atom(name))));
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
};

class X11BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = testing::startPrivateXServer(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver", &noServer_);
    }
    static void TearDownTestSuite() {
        if (!display_.empty()) runCommand(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver stop " + display_);
        display_.clear();
    }

    void SetUp() override {
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(noServer_);
        view = std::make_unique<ServerView>(display_);
        desktop = view->framebuffer();
        ASSERT_EQ(view->monitors().size(), 1u) << "a test left a monitor behind";
    }

    std::shared_ptr<PlatformVirtualDisplayBridge> makeBridge() {
        return makeX11VirtualDisplayBridge(display_, {.delayQueue = &delays});
    }

    std::vector<std::string> bridgeLines() const { return capture.lines(log::Stream::err); }

    static std::string display_;
    static inline std::string noServer_;
    std::unique_ptr<ServerView> view;
    std::pair<unsigned, unsigned> desktop;
    ManualMainQueue delays;
    log::Capture capture;
};

std::string X11BridgeTest::display_;

std::uint64_t integer(const ModeDictionary& d, const char* key) { return std::get<std::uint64_t>(d.at(key)); }
double number(const ModeDictionary& d, const char* key) { return std::get<double>(d.at(key)); }

TEST_F(X11BridgeTest, CreatesNamedMonitorRightOfTheDesktopWithItsModes) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u) << ::testing::PrintToString(bridgeLines());

    // The display ID is the monitor's name atom.
    EXPECT_EQ(id, view->atom("Tessaly"));
    const auto monitor = view->monitor("Tessaly");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->x, static_cast<int>(desktop.first));
    EXPECT_EQ(monitor->y, 0);
    EXPECT_EQ(monitor->width, 3008u);
    EXPECT_EQ(monitor->height, 1692u);
    EXPECT_EQ(monitor->widthMillimeters, 597u);
    EXPECT_EQ(monitor->heightMillimeters, 336u);
    EXPECT_EQ(view->framebuffer(),
              (std::pair<unsigned, unsigned>{desktop.first + 3008, std::max(desktop.second, 1692u)}));

    const auto offered = bridge->offeredModes(id);
    ASSERT_EQ(offered.size(), 48u);
    EXPECT_EQ(offered[0].pixelWidth, 3008u);
    EXPECT_EQ(offered[0].pixelHeight, 1692u);
    EXPECT_EQ(bridge->availableModes(id).size(), 48u);
    const auto active = bridge->activeMode(id);
    ASSERT_TRUE(active);
    EXPECT_EQ(integer(*active, "pixelWidth"), 3008u);
    EXPECT_EQ(number(*active, "scale"), 1.0);

    bridge.reset();
    EXPECT_FALSE(view->monitor("Tessaly"));
    EXPECT_EQ(view->framebuffer(), desktop);
}

TEST_F(X11BridgeTest, HiDPIOffersEverySizeAlsoAtTwiceTheScale) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, true, "Tessaly");
    ASSERT_NE(id, 0u);
    const auto modes = bridge->availableModes(id);
    EXPECT_EQ(modes.size(), 96u);
    EXPECT_EQ(std::count_if(modes.begin(), modes.end(), [](const auto& m) { return number(m, "scale") == 2.0; }), 48);
    EXPECT_TRUE(bridge->activeMode(id));
}

TEST_F(X11BridgeTest, ApplyResizesMonitorAndFramebuffer) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, true, "Tessaly");
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(bridge->applyMode(id, 1920, 1080, 3840, 2160, 60.0));
    auto monitor = view->monitor("Tessaly");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->x, static_cast<int>(desktop.first));
    EXPECT_EQ(monitor->width, 3840u);
    EXPECT_EQ(monitor->height, 2160u);
    EXPECT_EQ(view->framebuffer(),
              (std::pair<unsigned, unsigned>{desktop.first + 3840, std::max(desktop.second, 2160u)}));
    auto active = bridge->activeMode(id);
    ASSERT_TRUE(active);
    EXPECT_EQ(integer(*active, "logicalWidth"), 1920u);
    EXPECT_EQ(number(*active, "scale"), 2.0);

    // Smaller again: the framebuffer gives the room back.
    ASSERT_TRUE(bridge->applyMode(id, 1280, 720, 1280, 720, 60.0));
    EXPECT_EQ(view->monitor("Tessaly")->width, 1280u);
    EXPECT_EQ(view->framebuffer(), (std::pair<unsigned, unsigned>{desktop.first + 1280, desktop.second}));

    capture.clear();
    EXPECT_FALSE(bridge->applyMode(id, 1000, 700, 1000, 700, 60.0));
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"[VirtualDisplayBridge] No mode found for 1000x700 (1000x700 "
                                                      "logical) on display " +
                                                      std::to_string(id)});
    EXPECT_EQ(view->monitor("Tessaly")->width, 1280u);
}

TEST_F(X11BridgeTest, DestroyedMonitorStaysTwoSecondsThenTheFramebufferShrinks) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(2560, 1440, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u);
    bridge->destroyVirtualDisplay(id);
    EXPECT_TRUE(view->monitor("Tessaly"));
    delays.advance(1999ms);
    EXPECT_TRUE(view->monitor("Tessaly"));
    delays.advance(1ms);
    EXPECT_FALSE(view->monitor("Tessaly"));
    EXPECT_EQ(view->framebuffer(), desktop);
}

TEST_F(X11BridgeTest, SessionsInARowNeverShareNameOrRoom) {
    auto bridge = makeBridge();
    auto service = std::make_unique<VirtualDisplayService>(bridge);

    const auto first = service->createDisplay(3008, 1692, 60.0, false);
    ASSERT_NE(first, 0u);
    // The next session starts while the first display is still retiring.
    const auto second = service->createDisplay(3008, 1692, 60.0, false);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    auto old = view->monitor("Tessaly");
    auto fresh = view->monitor("Tessaly 2");
    ASSERT_TRUE(old);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(second, view->atom("Tessaly 2"));
    EXPECT_FALSE(overlaps(*old, *fresh));
    EXPECT_EQ(service->availableModes().size(), 48u);

    delays.advance(2s);
    EXPECT_FALSE(view->monitor("Tessaly"));
    EXPECT_TRUE(view->monitor("Tessaly 2"));

    // A third session takes the first one's room again rather than moving
    // ever further right.
    const auto third = service->createDisplay(3008, 1692, 60.0, false);
    ASSERT_NE(third, 0u);
    const auto again = view->monitor("Tessaly");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->x, static_cast<int>(desktop.first));
    EXPECT_FALSE(overlaps(*again, *view->monitor("Tessaly 2")));

    service.reset();
    delays.advance(2s);
    EXPECT_EQ(view->monitors().size(), 1u);
    EXPECT_EQ(view->framebuffer(), desktop);
}

TEST_F(X11BridgeTest, MonitorDeletedBySomeoneElseIsATermination) {
    auto bridge = makeBridge();
    std::mutex mutex;
    std::vector<std::uint32_t> terminated;
    bridge->setTerminationHandler([&](std::uint32_t id) {
        std::lock_guard lock(mutex);
        terminated.push_back(id);
    });
    const auto id = bridge->createVirtualDisplay(2560, 1440, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u);
    capture.clear();

    view->deleteMonitor("Tessaly");
    // The bridge's own periodic check may get there first; it is reported once either way.
    bridge->checkForTerminations();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(terminated, std::vector<std::uint32_t>{id});
    }
    EXPECT_EQ(bridgeLines(),
              std::vector<std::string>{"[VirtualDisplayBridge] Virtual display " + std::to_string(id) + " terminated"});
    EXPECT_TRUE(bridge->availableModes(id).empty());
    EXPECT_EQ(view->framebuffer(), desktop);
}

TEST_F(X11BridgeTest, FramebufferThatCannotGrowRefusesTheDisplay) {
    auto bridge = makeBridge();
    EXPECT_EQ(bridge->createVirtualDisplay(40000, 1000, 60.0, false, "Tessaly"), 0u);
    const auto lines = bridgeLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("The framebuffer cannot hold a 40000x1000 monitor"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "[VirtualDisplayBridge] Failed to apply settings to virtual display");
    EXPECT_EQ(view->monitors().size(), 1u);
    EXPECT_EQ(view->framebuffer(), desktop);
}

TEST(X11BridgeWithoutServer, CreateFailsWithTheReason) {
    log::Capture capture;
    auto bridge = makeX11VirtualDisplayBridge(":4999");
    EXPECT_EQ(bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly"), 0u);
    EXPECT_EQ(capture.lines(log::Stream::err),
              (std::vector<std::string>{"[VirtualDisplayBridge] Cannot connect to X display :4999",
                                        "[VirtualDisplayBridge] Failed to create CGVirtualDisplay"}));
}

} // namespace
} // namespace pravex
