// The GNOME pointer backends on a private headless mutter (with PipeWire and
// WirePlumber): a 1280x720 monitor of ours, the pointer moved over it by a
// remote-desktop session of the test's own, read back from the monitor's
// screen-cast stream; skipped where none can start, unless
// PRAVEX_REQUIRE_GNOME=1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cursor/gnome/gnome_cursor_image_platform.hpp"
#include "cursor/gnome/gnome_pointer_geometry.hpp"
#include "cursor/gnome/gnome_pointer_platform.hpp"
#include "cursor/gnome/gnome_refresh_platform.hpp"
#include "cursor/sender_cursor_motion_sampler.hpp"
#include "display/gnome/gnome_virtual_monitor_platform.hpp"
#include "gnome/screen_cast_streams.hpp"
#include "support/gnome_remote_pointer.hpp"
#include "support/gnome_monitor_platform.hpp"
#include "support/private_gnome_session.hpp"

using namespace std::chrono_literals;

namespace pravex::gnome {
namespace {

template <class F> bool waitFor(F ready, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class GnomePointerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
    void TearDown() override { stop(); }

    // A private session with a 1280x720 monitor of ours, the pointer shown
    // over mutter's own monitor, left of it. mutter sends a stream the
    // pointer's picture only after a change of cursor, when the pointer is
    // next on its monitor; the pointer's first showing (mutter shows none
    // until a pointer device moves) is such a change, and counts for the
    // streams that run by then.
    void start() {
        std::string why;
        if (!session.start(&why)) PRAVEX_SKIP_WITHOUT_GNOME(why);
        streams = std::make_shared<ScreenCastStreams>();
        monitors = testing::makeGnomeMonitorPlatform(session, streams);
        auto id = monitors->createMonitor({}, {1280, 720, 60.0, 1.0}, false, {});
        ASSERT_TRUE(id) << id.error().description();
        displayID = *id;
        auto connector = monitors->connector(displayID);
        ASSERT_TRUE(connector);
        // As while mirroring: capture reads every buffer.
        auto consumer = streams->find(displayID);
        ASSERT_TRUE(consumer);
        consumer->setFrameHandler([](const VideoFrameView&) {}, [](std::string) {});
        ASSERT_TRUE(waitFor([&] { return consumer->pictures() > 0; }, 2s)) << "mutter sent no picture of the monitor";
        ASSERT_TRUE(remote.open(session.busAddress(), *connector, &why)) << why;
        glideTo(-900, 600, -640, 360);
    }

    void stop() {
        remote.close();
        monitors.reset();
        streams.reset();
        session.stop();
    }

    // Moves the pointer in steps to (x, y) of our monitor's stream.
    void glideTo(double fromX, double fromY, double x, double y, int steps = 10) {
        for (int i = 1; i <= steps; ++i) {
            std::string why;
            ASSERT_TRUE(remote.moveTo(fromX + (x - fromX) * i / steps, fromY + (y - fromY) * i / steps, &why)) << why;
            std::this_thread::sleep_for(20ms);
        }
    }

    testing::PrivateGnomeSession session;
    std::shared_ptr<ScreenCastStreams> streams;
    std::unique_ptr<GnomeVirtualMonitorPlatform> monitors;
    testing::GnomeRemotePointer remote;
    std::uint32_t displayID = 0;
};

TEST_F(GnomePointerTest, ThePointerOverOurMonitorReadsAtItsPlaceAndWakesTheSampler) {
    GnomePointerPlatform pointer(streams);
    GnomeRefreshPlatform refresh(streams);
    std::atomic<int> inputs{0};
    std::atomic<int> ticks{0};
    pointer.startInputMonitor([&] { ++inputs; });
    auto link = refresh.makeDisplayLink(displayID, [&] { ++ticks; });
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(refresh.makeDisplayLink(displayID + 100, [] {}), nullptr);

    const CursorRect bounds = pointer.displayBounds(displayID);
    EXPECT_EQ(bounds, (CursorRect{displayID * kDisplayOriginSpacing, 0, 1280, 720}));

    glideTo(-640, 360, 320, 180);
    const PointerReading expected{bounds.minX() + 320, 180, 0};
    EXPECT_TRUE(waitFor([&] { return pointer.readPointer() == expected; }))
        << pointer.readPointer().x << "," << pointer.readPointer().y;
    const auto normalized = SenderCursorMotionSampler::clampedNormalizedCursorPosition(
        expected.x, expected.y, pointer.displayBounds(displayID));
    EXPECT_DOUBLE_EQ(normalized.x, 0.25);
    EXPECT_DOUBLE_EQ(normalized.y, 0.75); // normalized y grows upward
    EXPECT_GT(inputs.load(), 0);
    EXPECT_GT(ticks.load(), 0);

    // Once stopped and unbound, buffers wake nothing.
    pointer.stopInputMonitor();
    link.reset();
    const int inputsAfter = inputs.load();
    const int ticksAfter = ticks.load();
    glideTo(320, 180, 400, 300);
    EXPECT_EQ(inputs.load(), inputsAfter);
    EXPECT_EQ(ticks.load(), ticksAfter);
}

TEST_F(GnomePointerTest, ThePointersPictureComesFromTheStream) {
    // mutter sends the picture once, and that buffer is at times lost on the
    // way (about one session in ten here); the picture then comes with the
    // next change of cursor, which nothing makes in a session without
    // windows: a new session shows the pointer for the first time again.
    std::optional<CursorImage> image;
    for (int attempt = 0; attempt < 3 && !image; ++attempt) {
        if (attempt > 0) {
            std::printf("No picture of the pointer came; again in a new session\n");
            stop();
            ASSERT_NO_FATAL_FAILURE(start());
        }
        GnomeCursorImagePlatform images(streams);
        glideTo(-640, 360, 320, 180);
        waitFor([&] { return (image = images.currentCursorImage()).has_value(); }, 2s);
        if (!image) continue;
        EXPECT_EQ(images.knownCursorIdentity(), image->identity);
        EXPECT_TRUE(images.arrowCursorImage(24)) << "the Adwaita cursor theme";
    }
    ASSERT_TRUE(image) << "no picture of the pointer in three sessions";
    EXPECT_GT(image->width, 0u);
    EXPECT_GT(image->height, 0u);
    EXPECT_EQ(image->premultipliedARGB.size(), std::size_t{image->width} * image->height);
    EXPECT_GE(image->hotSpotX, 0);
    EXPECT_GE(image->hotSpotY, 0);
    EXPECT_LT(image->hotSpotX, image->width);
    EXPECT_LT(image->hotSpotY, image->height);
    EXPECT_TRUE(std::any_of(image->premultipliedARGB.begin(), image->premultipliedARGB.end(),
                            [](std::uint32_t p) { return (p >> 24) != 0; }));
}

TEST_F(GnomePointerTest, APointerOnTheOtherMonitorReadsOutsideOurs) {
    GnomePointerPlatform pointer(streams);
    std::atomic<int> inputs{0};
    pointer.startInputMonitor([&] { ++inputs; });
    glideTo(-640, 360, 640, 360);
    const CursorRect bounds = pointer.displayBounds(displayID);
    ASSERT_TRUE(waitFor([&] {
        const auto p = pointer.readPointer();
        return bounds.contains(p.x, p.y);
    }));
    const int inputsBefore = inputs.load();

    // mutter's own monitor stands left of ours: negative x of our stream is on it.
    glideTo(640, 360, -640, 360);
    EXPECT_TRUE(waitFor([&] {
        const auto p = pointer.readPointer();
        return !bounds.contains(p.x, p.y);
    })) << pointer.readPointer().x
        << "," << pointer.readPointer().y;
    EXPECT_TRUE(waitFor([&] { return pointer.readPointer() == kPointerNowhere; }));
    EXPECT_GT(inputs.load(), inputsBefore);
    pointer.stopInputMonitor();
}

} // namespace
} // namespace pravex::gnome
