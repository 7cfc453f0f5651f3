// The pointer on a private Xorg (scripts/xserver): the X11 pointer and
// display-link backends on a virtual display, and a whole session in which
// XTest motion across the virtual display reaches the receiver as pointer
// datagrams along the path. Tests skip when no server can start on this
// machine, and fail there when the run requires one.

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "cursor/x11/x11_pointer_platform.hpp"
#include "cursor/x11/x11_refresh_platform.hpp"
#include "display/x11/x11_virtual_monitor_platform.hpp"
#include "receiver_test_server.hpp"
#include "session/linux/linux_platform_environment.hpp"
#include "cursor_x11_fixture.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

using namespace std::chrono_literals;

// libx265 keeps a few per-encoder buffers for the life of the process; they
// are the library's, not ours (the whole sender runs in one test here).
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pravex::testing {
namespace {

class CursorX11Test : public CursorX11Fixture {
protected:
    void SetUp() override {
        CursorX11Fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(x11::requireRandr15(*connection_).ok());
    }
    // The sender's own account of what happened, where a test failed.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& entry : logs.entries())
            std::fprintf(stderr, "log: %s\n", entry.text.c_str());
    }

    void button(std::uint8_t number, bool down) {
        xcb_connection_t* c = connection_->get();
        xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
        xcb_flush(c);
    }
    std::optional<x11::Monitor> monitor(std::uint32_t id) {
        auto monitors = x11::listMonitors(*connection_, x11::MonitorSelection::all);
        if (!monitors) return std::nullopt;
        const x11::Monitor* found = x11::findMonitor(*monitors, id);
        return found ? std::optional<x11::Monitor>(*found) : std::nullopt;
    }
    // The virtual display the session made: the monitor named after it.
    std::optional<x11::Monitor> sessionDisplay() {
        auto monitors = x11::listMonitors(*connection_, x11::MonitorSelection::all);
        if (!monitors) return std::nullopt;
        for (const auto& m : *monitors) {
            if (x11::atomName(*connection_, m.name).value_or("").rfind("Tessaly", 0) == 0) return m;
        }
        return std::nullopt;
    }

    log::Capture logs;
};

// A virtual monitor made the way the display bridge makes it, removed at the end.
class VirtualMonitor {
public:
    VirtualMonitor(const std::string& display, std::uint32_t width, std::uint32_t height)
        : platform_(makeX11VirtualMonitorPlatform(display)) {
        if (!platform_->open().ok()) return;
        VirtualDisplayDescriptor descriptor;
        descriptor.name = "PointerTest";
        auto created = platform_->createMonitor(descriptor, {width, height, 60.0}, false, {});
        if (created.ok()) id_ = *created;
    }
    ~VirtualMonitor() {
        if (id_ != 0) platform_->releaseMonitor(id_, true);
    }
    std::uint32_t id() const { return id_; }

private:
    std::unique_ptr<VirtualMonitorPlatform> platform_;
    std::uint32_t id_ = 0;
};

TEST_F(CursorX11Test, PointerPlatformReadsXTestMotionAndButtonsAndWakesOnRawEvents) {
    VirtualMonitor virtualMonitor(display_, 1280, 720);
    ASSERT_NE(virtualMonitor.id(), 0u);
    const auto m = monitor(virtualMonitor.id()).value();

    x11::X11PointerPlatform pointer(display_);
    const CursorRect bounds = pointer.displayBounds(virtualMonitor.id());
    EXPECT_EQ(bounds, (CursorRect{double(m.rect.x), double(m.rect.y), 1280, 720}));
    EXPECT_FALSE(pointer.displayBounds(123456).hasArea());

    std::atomic<int> wakes{0};
    pointer.startInputMonitor([&] { ++wakes; });
    movePointer(m.rect.x + 100, m.rect.y + 50);
    EXPECT_TRUE(eventually([&] { return wakes > 0; }));
    EXPECT_EQ(pointer.readPointer(), (PointerReading{double(m.rect.x + 100), double(m.rect.y + 50), 0}));

    const int beforePress = wakes;
    button(1, true);
    EXPECT_TRUE(eventually([&] { return wakes > beforePress; }));
    EXPECT_EQ(pointer.readPointer().buttons, CursorButtons::left);
    button(1, false);
    button(3, true);
    EXPECT_TRUE(eventually([&] { return pointer.readPointer().buttons == CursorButtons::right; }));
    button(3, false);
    pointer.stopInputMonitor();
}

TEST(CursorX11RawEvents, OnlyMotionOfXOrYAndRealButtonsWake) {
    using P = x11::X11PointerPlatform;
    const std::uint32_t xy = 0x3, xOnly = 0x1, scrollAxes = 0xC;
    EXPECT_TRUE(P::wakesSampler(XCB_INPUT_RAW_MOTION, 0, &xy, 1));
    EXPECT_TRUE(P::wakesSampler(XCB_INPUT_RAW_MOTION, 0, &xOnly, 1));
    EXPECT_FALSE(P::wakesSampler(XCB_INPUT_RAW_MOTION, 0, &scrollAxes, 1)); // smooth scrolling
    EXPECT_FALSE(P::wakesSampler(XCB_INPUT_RAW_MOTION, 0, nullptr, 0));
    for (std::uint32_t b : {1u, 2u, 3u, 8u}) {
        EXPECT_TRUE(P::wakesSampler(XCB_INPUT_RAW_BUTTON_PRESS, b, nullptr, 0)) << b;
        EXPECT_TRUE(P::wakesSampler(XCB_INPUT_RAW_BUTTON_RELEASE, b, nullptr, 0)) << b;
    }
    for (std::uint32_t wheel : {4u, 5u, 6u, 7u})
        EXPECT_FALSE(P::wakesSampler(XCB_INPUT_RAW_BUTTON_PRESS, wheel, nullptr, 0)) << wheel;
    EXPECT_EQ(P::buttonsFromMask(0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x1),
              CursorButtons::left | CursorButtons::centre | CursorButtons::right);
}

TEST_F(CursorX11Test, DisplayLinkTicksOnlyForADisplayThatAScreenShows) {
    VirtualMonitor virtualMonitor(display_, 1280, 720);
    ASSERT_NE(virtualMonitor.id(), 0u);
    x11::X11RefreshPlatform refresh(display_);

    std::atomic<int> ticks{0};
    auto link = refresh.makeDisplayLink(virtualMonitor.id(), [&] { ++ticks; });
    ASSERT_NE(link, nullptr);
    // Each tick re-arms the next: more than one arrives.
    EXPECT_TRUE(eventually([&] { return ticks >= 5; }));
    link.reset();

    EXPECT_EQ(refresh.makeDisplayLink(123456, [] {}), nullptr);

    // A monitor without an output: nothing scans it out, though Present
    // would tick for a window there all the same.
    auto name = x11::internAtom(*connection_, "PointerTestNoOutput").value();
    x11::Monitor outputless;
    outputless.name = name;
    outputless.rect = {0, 0, 320, 200};
    ASSERT_TRUE(x11::setMonitor(*connection_, outputless).ok());
    EXPECT_EQ(refresh.makeDisplayLink(name, [] {}), nullptr);
    (void)x11::deleteMonitor(*connection_, name);
}

// The whole sender in-process (its main queue on a thread of its own) and
// the receiver's server on loopback.
TEST_F(CursorX11Test, XTestMotionAcrossTheVirtualDisplayReachesTheReceiverAlongThePath) {
    receiver::ReceiverOptions options;
    options.displayMetrics = ReceiverDisplayMetrics{640, 360, 640, 360, 1.0, 60.0};
    options.decode = false;
    receiver::testing::RunningServer server(options);
    ASSERT_TRUE(server.started());

    RunLoopMainQueue mainQueue;
    LinuxPlatformEnvironment environment(makeX11DesktopBackends(display_));
    SenderSessionServices services = makeSenderServices(environment);
    std::shared_ptr<SenderSessionCoordinator> coordinator;
    std::promise<void> created;
    mainQueue.async([&] {
        coordinator = SenderSessionCoordinator::create(mainQueue, services);
        coordinator->setUseReceiverSideCursorOverlay(true);
        coordinator->connect("127.0.0.1", {}, server.endpoint().port(), NetworkProtocol::VideoTransportMode::tcp, 640,
                             360);
        created.set_value();
    });
    std::thread mainThread([&] { mainQueue.run(); });
    created.get_future().wait();
    auto onMain = [&](auto f) {
        std::promise<decltype(f())> result;
        mainQueue.async([&] { result.set_value(f()); });
        return result.get_future().get();
    };

    // The display takes its final mode before capture starts: once a frame
    // has arrived, its place on the desktop is settled.
    ASSERT_TRUE(eventually([&] { return server.stats().framesReceived > 0; }));
    std::optional<x11::Monitor> display = sessionDisplay();
    ASSERT_TRUE(display);
    ASSERT_TRUE(eventually(
        [&] { return onMain([&] { return coordinator->cursorRefreshDriverMode(); }) == std::string("display-link"); }));
    const x11::Rect r = display->rect;

    // A diagonal from the lower left to the upper right of the display, in
    // twelve steps: each position arrives by datagram, normalized with y up.
    // The motion datagram carries 32-bit floats.
    constexpr double kWirePrecision = 1e-6;
    const std::uint64_t datagramsBefore = server.stats().cursor.datagrams();
    for (int i = 0; i <= 11; ++i) {
        const int x = r.x + 20 + i * (r.width - 40) / 11;
        const int y = r.y + r.height - 20 - i * (r.height - 40) / 11;
        movePointer(x, y);
        const double nx = double(x - r.x) / r.width;
        const double ny = double(r.y + r.height - y) / r.height;
        SCOPED_TRACE(::testing::Message() << "step " << i << " at " << x << "," << y);
        EXPECT_TRUE(eventually([&] {
            const auto pointer = server.stats().cursor.pointer;
            return pointer && pointer->source == "datagram" && std::abs(pointer->normalizedX - nx) < kWirePrecision &&
                   std::abs(pointer->normalizedY - ny) < kWirePrecision;
        }));
        const auto pointer = server.stats().cursor.pointer.value_or(receiver::ReceiverPointerState{});
        EXPECT_TRUE(pointer.isVisible);
        EXPECT_EQ(pointer.ownershipIntent, CursorOwnershipIntent::remote);
    }
    EXPECT_GE(server.stats().cursor.datagrams(), datagramsBefore + 12);
    EXPECT_EQ(server.stats().cursor.malformedDatagrams, 0u);

    // Off the display, far from its edges: hidden, and the position off the
    // display is not sent as one on it.
    const auto lastOnDisplay = server.stats().cursor.pointer.value();
    movePointer(10, 10);
    EXPECT_TRUE(eventually([&] {
        const auto pointer = server.stats().cursor.pointer;
        return pointer && !pointer->isVisible && pointer->ownershipIntent == CursorOwnershipIntent::hidden;
    }));
    const auto hidden = server.stats().cursor.pointer.value();
    EXPECT_DOUBLE_EQ(hidden.normalizedX, lastOnDisplay.normalizedX);
    EXPECT_DOUBLE_EQ(hidden.normalizedY, lastOnDisplay.normalizedY);

    mainQueue.async([&] {
        coordinator->stopSession();
        coordinator.reset();
        mainQueue.stop();
    });
    mainThread.join();
}

} // namespace
} // namespace pravex::testing
