// The GNOME pointer's parts that need no PipeWire: the desktop space of our
// monitors, which stream shows the pointer, the pointer's picture as a
// cursor image, the sampler over readings made that way, and the stream
// registry's buffer observers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/main_queue.hpp"
#include "cursor/gnome/gnome_pointer_geometry.hpp"
#include "cursor/gnome/gnome_refresh_platform.hpp"
#include "cursor/gnome/gnome_pointer_platform.hpp"
#include "cursor/sender_cursor_motion_sampler.hpp"
#include "gnome/screen_cast_streams.hpp"
#include "support/fake_session_services.hpp"

using namespace std::chrono_literals;

namespace pravex::gnome {
namespace {

// Hand-built cursor states drive the geometry and picture tests: at() and picture() make a
// CursorState, a StreamPointer pairs it with a display ID and stream size, and the function under
// test is compared with a table or a literal. The sampler test sends the same kind of data through
// StreamPointerPlatform, with a manual queue supplying time, so its polls must run in order
// because each result depends on the position before it. The registry tests call notifyBuffer
// directly in place of real stream buffers, and the platform tests at the end build on such a
// registry.
constexpr VideoSize k720p{1280, 720};

// Coordinates are relative to the stream's own top-left corner, not to desktop space. Picture and
// hot spot keep their defaults, so a test that needs them sets them afterwards.
CursorState at(std::int32_t x, std::int32_t y, bool visible = true) {
    CursorState c;
    c.visible = visible;
    c.x = x;
    c.y = y;
    return c;
}

// The byte count is not checked against w * h * 4, which lets a test build a picture whose data is
// too short for its size.
std::shared_ptr<const CursorPicture> picture(std::uint64_t serial, std::uint32_t w, std::uint32_t h,
                                             std::vector<std::uint8_t> rgba) {
    auto p = std::make_shared<CursorPicture>();
    p->serial = serial;
    p->width = w;
    p->height = h;
    p->rgba = std::move(rgba);
    return p;
}

// ------------------------------------------------------------ desktop space

TEST(GnomePointerGeometryTest, EachMonitorHasAnOriginOfItsOwn) {
    // The origin is the display ID times 65536, so an x coordinate alone tells which monitor it
    // belongs to. A stream 16384 wide on display 1 ends at 81920, well before display 2 begins at
    // 131072.
    EXPECT_EQ(monitorBounds(1, k720p), (CursorRect{65536, 0, 1280, 720}));
    EXPECT_EQ(monitorBounds(3, {2560, 1600}), (CursorRect{3 * 65536.0, 0, 2560, 1600}));
    EXPECT_FALSE(monitorBounds(1, {0, 720}).hasArea());
    // The widest stream mutter makes still ends before the next origin.
    EXPECT_LT(monitorBounds(1, {16384, 16384}).maxX(), monitorBounds(2, k720p).minX());
}

// The bounds are half open: 1279 is the last column inside a width of 1280, and 1280 is already
// outside. A position inside is not enough either, as the last case has the pointer in the middle
// but not visible.
TEST(GnomePointerGeometryTest, AStreamShowsThePointerOnlyInsideIt) {
    struct Case {
        CursorState cursor;
        bool shown;
    } cases[] = {
        {at(0, 0), true},      {at(1279, 719), true}, {at(640, 360), true}, {at(1280, 360), false},
        {at(640, 720), false}, {at(-1, 360), false},  {at(640, -1), false}, {at(640, 360, false), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(showsPointer(c.cursor, k720p), c.shown) << c.cursor.x << "," << c.cursor.y << " " << c.cursor.visible;
}

// A stream that contains the pointer wins wherever it stands in the list. Failing that, a visible
// pointer outside its stream still gives a position: x = -4 on display 1 reads as 65532, just left
// of that monitor's origin, so a consumer can see which edge was crossed.
TEST(GnomePointerGeometryTest, ThePointerReadsWhereItsMonitorShowsIt) {
    struct Case {
        const char* what;
        std::vector<StreamPointer> streams;
        PointerReading expected;
    } cases[] = {
        {"no monitor", {}, kPointerNowhere},
        {"on no monitor of ours", {{1, k720p, at(10, 10, false)}}, kPointerNowhere},
        {"on ours", {{1, k720p, at(320, 180)}}, {65536 + 320.0, 180, 0}},
        {"on the second of two", {{1, k720p, at(5, 5, false)}, {2, k720p, at(100, 200)}}, {2 * 65536 + 100.0, 200, 0}},
        {"shown beats overlapping", {{1, k720p, at(-4, 300)}, {2, k720p, at(7, 8)}}, {2 * 65536 + 7.0, 8, 0}},
        {"only its picture overlaps ours", {{1, k720p, at(-4, 300)}}, {65536 - 4.0, 300, 0}},
        {"a stream of no size yet", {{1, {0, 0}, at(3, 3)}}, kPointerNowhere},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pointerReading(c.streams), c.expected) << c.what;
}

// The choice falls through in order: a stream with a visible pointer, then the monitor that showed
// it last if it is still listed, then the newest. In the overlapping case x = 1281 lies outside
// the 1280 wide stream, yet display 2 still beats the last shown display 1.
TEST(GnomePointerGeometryTest, ThePictureComesFromTheMonitorThatShowsThePointer) {
    struct Case {
        const char* what;
        std::vector<StreamPointer> streams;
        std::optional<std::uint32_t> lastShown;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"no monitor", {}, 3, std::nullopt},
        {"the one showing it", {{1, k720p, at(0, 0, false)}, {2, k720p, at(5, 5)}}, 1, 2},
        {"overlapping", {{1, k720p, at(0, 0, false)}, {2, k720p, at(1281, 5)}}, 1, 2},
        {"none: the last shown", {{1, k720p, at(0, 0, false)}, {2, k720p, at(0, 0, false)}}, 1, 1},
        {"none, last shown gone: the newest", {{1, k720p, at(0, 0, false)}, {2, k720p, at(0, 0, false)}}, 7, 2},
        {"none, nothing shown yet: the newest",
         {{1, k720p, at(0, 0, false)}, {4, k720p, at(0, 0, false)}},
         std::nullopt,
         4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pointerMonitor(c.streams, c.lastShown), c.expected) << c.what;
}

// ------------------------------------------------------------ picture

TEST(GnomeCursorPictureTest, PremultipliedRGBABecomesPremultipliedARGBWithTheHotSpot) {
    CursorState c = at(10, 10);
    c.hotX = 1;
    c.hotY = 0;
    // Opaque red, half-transparent green (premultiplied), transparent.
    c.picture = picture(5, 3, 1, {0xff, 0x00, 0x00, 0xff, 0x00, 0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00});
    auto image = cursorImage(2, c);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->hotSpotX, 1);
    EXPECT_EQ(image->hotSpotY, 0);
    EXPECT_EQ(image->premultipliedARGB, (std::vector<std::uint32_t>{0xffff0000u, 0x80008000u, 0u}));
    EXPECT_EQ(image->identity, pictureIdentity(2, c));
    // Blue lands in the lowest byte.
    c.picture = picture(6, 1, 1, {0x10, 0x20, 0x30, 0x40});
    EXPECT_EQ(cursorImage(2, c)->premultipliedARGB, (std::vector<std::uint32_t>{0x40102030u}));
}

TEST(GnomeCursorPictureTest, NoPictureAnEmptyOneOrAShortOneGivesNone) {
    CursorState c = at(0, 0);
    EXPECT_FALSE(cursorImage(1, c));
    EXPECT_FALSE(pictureIdentity(1, c));
    c.picture = picture(3, 0, 0, {});
    EXPECT_FALSE(cursorImage(1, c));
    // The empty picture still has an identity: the tracker asks again.
    EXPECT_TRUE(pictureIdentity(1, c));
    // A 2 × 2 picture needs 16 bytes. With only 12, converting it would read past the end of the
    // data, so no image may come back.
    c.picture = picture(4, 2, 2, std::vector<std::uint8_t>(12));
    EXPECT_FALSE(cursorImage(1, c));
}

// Both pictures carry serial 1 at first, so the display ID has to be part of the identity. Without
// it, a cursor cache keyed by identity could keep one monitor's picture for another's.
TEST(GnomeCursorPictureTest, IdentitiesDifferAcrossMonitorsAndPictures) {
    CursorState a = at(0, 0), b = at(0, 0);
    a.picture = picture(1, 1, 1, {0, 0, 0, 0});
    b.picture = picture(1, 1, 1, {0, 0, 0, 0});
    EXPECT_NE(pictureIdentity(1, a), pictureIdentity(2, b));
    b.picture = picture(2, 1, 1, {0, 0, 0, 0});
    EXPECT_NE(pictureIdentity(1, a), pictureIdentity(1, b));
    EXPECT_EQ(pictureIdentity(1, a), pictureIdentity(1, a));
}

// ------------------------------------------------------------ the sampler over these readings

// A pointer platform reading monitors given by the test, as
// GnomePointerPlatform reads the registry's.
class StreamPointerPlatform final : public CursorPointerPlatform {
public:
    // An unknown display gives a rectangle without area. Bounds and readings both come from the
    // current streams vector, so replacing that vector changes the two together.
    CursorRect displayBounds(std::uint32_t id) override {
        for (const auto& s : streams)
            if (s.displayID == id) return monitorBounds(id, s.size);
        return {};
    }
    PointerReading readPointer() override { return pointerReading(streams); }
    // Input never wakes the sampler here, which leaves the explicit requestPoll() calls in charge
    // of when it reads.
    void startInputMonitor(std::function<void()>) override {}
    void stopInputMonitor() override {}
    std::vector<StreamPointer> streams;
};

TEST(GnomePointerSamplerTest, OwnershipFollowsThePositionAlone) {
    ManualMainQueue queue;
    auto transport = std::make_shared<testing::FakeTransportService>();
    auto datagram = std::make_shared<testing::FakeCursorDatagramTransportService>();
    auto platform = std::make_shared<StreamPointerPlatform>();
    // The queue lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // queue is declared first and therefore outlives the sampler that uses it.
    auto sampler = SenderCursorMotionSampler::create(transport, datagram, platform,
                                                     std::shared_ptr<MainQueue>(&queue, [](MainQueue*) {}));
    sampler->start(1, 60, false);
    queue.drain();
    // Sets the pointer, moves the clock on by 17 ms, a little over one sixtieth of a second, and
    // drains the queue so that the requested poll has run before the snapshot is taken.
    auto poll = [&](CursorState cursor) {
        platform->streams = {{1, k720p, cursor}};
        queue.advance(17ms);
        sampler->requestPoll();
        queue.drain();
        return sampler->latestStateSnapshot().value();
    };

    auto s = poll(at(320, 180));
    EXPECT_TRUE(s.isVisible);
    EXPECT_EQ(s.ownershipIntent, CursorOwnershipIntent::remote);
    // 320 / 1280 is 0.25. Normalized y grows upward, so 180 of 720 from the top gives 1 - 0.25 =
    // 0.75.
    EXPECT_DOUBLE_EQ(s.normalizedX, 0.25);
    EXPECT_DOUBLE_EQ(s.normalizedY, 0.75);

    // Near the left edge, then off it with the picture still overlapping:
    // without buttons no drag holds it; the local desktop takes it.
    poll(at(10, 360));
    s = poll(at(-6, 360));
    EXPECT_FALSE(s.isVisible);
    EXPECT_EQ(s.ownershipIntent, CursorOwnershipIntent::localHandoff);
    // The pointer is now reported nowhere, but having left over the edge it stays handed off
    // instead of turning hidden.
    s = poll(at(0, 0, false));
    EXPECT_EQ(s.ownershipIntent, CursorOwnershipIntent::localHandoff);
    // Back in past the re-entry distance: the receiver's again.
    s = poll(at(40, 360));
    EXPECT_TRUE(s.isVisible);
    EXPECT_EQ(s.ownershipIntent, CursorOwnershipIntent::remote);

    // Gone from the middle: hidden.
    poll(at(640, 360));
    s = poll(at(0, 0, false));
    EXPECT_FALSE(s.isVisible);
    EXPECT_EQ(s.ownershipIntent, CursorOwnershipIntent::hidden);
}

// ------------------------------------------------------------ buffer observers

// A screen's name is its monitor's connector: the registry finds the display.
TEST(ScreenCastStreamsTest, AMonitorIsFoundByItsConnectorWhileItsStreamIsEntered) {
    ScreenCastStreams streams;
    streams.add(1, nullptr, {1280, 720}, "Meta-1");
    streams.add(2, nullptr, {1920, 1080}, "Meta-2");
    // This stream has no connector name. The empty string looked up below must not match it.
    streams.add(3, nullptr, {800, 600});
    EXPECT_EQ(streams.displayNamed("Meta-2"), std::optional<std::uint32_t>(2));
    EXPECT_EQ(streams.displayNamed("Meta-1"), std::optional<std::uint32_t>(1));
    for (const char* unknown : {"Meta-0", "", "meta-1"})
        EXPECT_EQ(streams.displayNamed(unknown), std::nullopt) << unknown;
    streams.remove(2);
    EXPECT_EQ(streams.displayNamed("Meta-2"), std::nullopt);
}

TEST(ScreenCastObserversTest, ObserversHearEveryBufferUntilTheirObservationGoes) {
    ScreenCastStreams streams;
    std::vector<std::pair<std::uint32_t, bool>> a, b;
    auto first = streams.observe([&](std::uint32_t id, bool changed) { a.emplace_back(id, changed); });
    auto second = streams.observe([&](std::uint32_t id, bool changed) { b.emplace_back(id, changed); });
    streams.notifyBuffer(1, true);
    streams.notifyBuffer(2, false);
    // Destroying the observation is what unsubscribes, so only the second observer hears buffer 3.
    first.reset();
    streams.notifyBuffer(3, true);
    using Calls = std::vector<std::pair<std::uint32_t, bool>>;
    EXPECT_EQ(a, (Calls{{1, true}, {2, false}}));
    EXPECT_EQ(b, (Calls{{1, true}, {2, false}, {3, true}}));
}

// The registry has to tolerate an observer being removed while it is calling that observer;
// waiting for the running call to finish would deadlock here.
TEST(ScreenCastObserversTest, AnObserverMayEndItsObservationInItsOwnCall) {
    ScreenCastStreams streams;
    int calls = 0;
    std::unique_ptr<ScreenCastStreams::Observation> observation;
    observation = streams.observe([&](std::uint32_t, bool) {
        // Counted before the reset, because ending the observation may destroy this callback and
        // its captures.
        ++calls;
        observation.reset();
    });
    streams.notifyBuffer(1, true);
    streams.notifyBuffer(1, true);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(observation);
}

TEST(ScreenCastObserversTest, CallsFromTwoStreamsThreadsNeverOverlap) {
    ScreenCastStreams streams;
    // Plain ints on purpose: they stay correct only if the registry serializes the calls.
    // Overlapping calls could raise overlaps or lose increments, leaving calls below 2 × 20000.
    int inside = 0;
    int overlaps = 0;
    int calls = 0;
    auto observation = streams.observe([&](std::uint32_t, bool) {
        if (++inside > 1) ++overlaps;
        ++calls;
        --inside;
    });
    std::thread one([&] {
        for (int i = 0; i < 20000; ++i)
            streams.notifyBuffer(1, false);
    });
    std::thread two([&] {
        for (int i = 0; i < 20000; ++i)
            streams.notifyBuffer(2, false);
    });
    one.join();
    two.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(calls, 40000);
}

// Starting a monitor again replaces the earlier callback instead of adding one. Of the four
// buffers, the unchanged one wakes nobody, the next reaches the first callback, the third only its
// replacement, and the last comes after the stop.
TEST(GnomePointerPlatformTest, InputWakesOnlyForCursorChangesUntilStopped) {
    auto streams = std::make_shared<ScreenCastStreams>();
    GnomePointerPlatform platform(streams);
    int woke = 0;
    platform.startInputMonitor([&] { ++woke; });
    streams->notifyBuffer(1, false);
    streams->notifyBuffer(1, true);
    int replaced = 0;
    platform.startInputMonitor([&] { ++replaced; });
    streams->notifyBuffer(1, true);
    platform.stopInputMonitor();
    streams->notifyBuffer(1, true);
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(replaced, 1);
    // Nothing of ours: no rectangle, the pointer nowhere.
    EXPECT_FALSE(platform.displayBounds(1).hasArea());
    EXPECT_EQ(platform.readPointer(), kPointerNowhere);
}

// The registry is empty, so callers must be ready for a null link.
TEST(GnomeRefreshPlatformTest, AMonitorWithoutAStreamHasNoDisplayLink) {
    GnomeRefreshPlatform platform(std::make_shared<ScreenCastStreams>());
    EXPECT_EQ(platform.makeDisplayLink(1, [] {}), nullptr);
}

} // namespace
} // namespace pravex::gnome
