// The motion sampler on the manual queue, in virtual time: coalescing and
// spacing of polls, change-only sends, the choice of link, and who owns the
// pointer at and across the display's edges.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "base/main_queue.hpp"
#include "cursor/sender_cursor_motion_sampler.hpp"
#include "support/fake_cursor_platforms.hpp"
#include "support/fake_session_services.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

using Edge = SenderCursorMotionSampler::CursorHandoffEdge;
using Intent = CursorOwnershipIntent;

// Drives one sampler with a fake pointer, two fake links and a queue whose time moves only when a
// test advances it. SetUp creates the sampler without starting it, so a test can change bounds,
// scale or connection before it calls start.
class SamplerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue is a member of the fixture, so the shared_ptr gets a deleter that does
        // nothing; the default one would call delete on an object that never came from new.
        sampler = SenderCursorMotionSampler::create(transport, datagram, pointer,
                                                    std::shared_ptr<MainQueue>(&queue, [](MainQueue*) {}));
    }

    // May be called again within a test: a restart begins a new period with counters at zero,
    // which the tests that loop over cases rely on.
    void start(std::int64_t fps = 60, bool preferDatagram = true) {
        sampler->start(pointer->displayID, fps, preferDatagram);
        queue.drain();
    }
    // Moves the pointer to a normalized position of the display (y up) and polls.
    void moveNormalized(double nx, double ny, std::uint32_t buttons = 0) {
        const CursorRect& r = pointer->bounds;
        // Desktop y grows downward, so y is taken from the lower edge. With bounds {0, 0, 1000,
        // 500}, (0.97, 0.5) becomes the desktop point (970, 250).
        moveTo(r.minX() + nx * r.width, r.maxY() - ny * r.height, buttons);
    }
    // Moves to desktop coordinates and polls once the spacing allows.
    void moveTo(double x, double y, std::uint32_t buttons = 0) {
        pointer->moveTo(x, y, buttons);
        // 17 ms is just over the 16,666,666 ns between polls at 60 per second, so the request
        // below is due at once and drain runs it. At a much lower rate the poll would stay pending
        // and the caller would look at an old state.
        queue.advance(17ms);
        sampler->requestPoll();
        queue.drain();
    }
    // The states of the transport come first, then those of the datagram link, so back() is the
    // newest state only while a test uses a single link.
    std::vector<CursorStatePayload> sent() const {
        std::vector<CursorStatePayload> all = transport->cursorStates;
        all.insert(all.end(), datagram->cursorStates.begin(), datagram->cursorStates.end());
        return all;
    }
    // value() throws when there is no snapshot, as after stop, so a test has to poll before it
    // calls this.
    CursorStatePayload latest() { return sampler->latestStateSnapshot().value(); }

    // Declared before the sampler and so destroyed after it: the sampler's pointer to the queue
    // does not keep it alive.
    ManualMainQueue queue;
    std::shared_ptr<FakeTransportService> transport = std::make_shared<FakeTransportService>();
    std::shared_ptr<FakeCursorDatagramTransportService> datagram =
        std::make_shared<FakeCursorDatagramTransportService>();
    std::shared_ptr<FakeCursorPointerPlatform> pointer = std::make_shared<FakeCursorPointerPlatform>();
    std::shared_ptr<SenderCursorMotionSampler> sampler;
};

// ------------------------------------------------------------ poll pacing

TEST_F(SamplerTest, TenRequestsWithinOneIntervalRunOnePoll) {
    start();
    for (int i = 0; i < 10; ++i)
        sampler->requestPoll();
    // Nothing runs until here, so the first request leaves a poll pending and the other nine join
    // it: 10 requested, 9 coalesced, 1 executed.
    queue.drain();
    const auto s = sampler->debugSnapshot();
    EXPECT_EQ(s.requestedPolls, 10u);
    EXPECT_EQ(s.coalescedPolls, 9u);
    EXPECT_EQ(s.executedPolls, 1u);
    EXPECT_FALSE(s.pollPending);
}

TEST_F(SamplerTest, FirstRequestPollsAtOnceAndLaterOnesKeepTheMinimumInterval) {
    start();
    sampler->requestPoll();
    queue.drain();
    const std::uint64_t firstPoll = sampler->debugSnapshot().lastExecutedPollTimestampNanoseconds;
    EXPECT_EQ(firstPoll, queue.nowNanoseconds());

    // The second request comes 5 ms after the first poll and has to wait. At 5 + 11 = 16 ms it is
    // still pending; the next millisecond passes the due time of about 16.67 ms.
    queue.advance(5ms);
    sampler->requestPoll();
    queue.drain();
    EXPECT_TRUE(sampler->debugSnapshot().pollPending);
    queue.advance(11ms);
    EXPECT_EQ(sampler->debugSnapshot().executedPolls, 1u);
    // The time recorded for this poll is the moment it was due, not the 17 ms mark at which the
    // advance ends.
    queue.advance(1ms);
    const auto s = sampler->debugSnapshot();
    EXPECT_EQ(s.executedPolls, 2u);
    // 1 s / 60, in whole nanoseconds, after the first poll.
    EXPECT_EQ(s.lastExecutedPollTimestampNanoseconds, firstPoll + 16'666'666u);
}

TEST_F(SamplerTest, RateOfZeroOrLessSpacesPollsOneSecondApart) {
    for (std::int64_t fps : {0, -5}) {
        SCOPED_TRACE(fps);
        // The second pass depends on this restart clearing the count and the spacing: otherwise
        // the two polls of the first pass would still be counted and the checks for 1 and 2 would
        // fail.
        start(fps);
        sampler->requestPoll();
        queue.drain();
        sampler->requestPoll();
        queue.advance(999ms);
        EXPECT_EQ(sampler->debugSnapshot().executedPolls, 1u);
        queue.advance(1ms);
        EXPECT_EQ(sampler->debugSnapshot().executedPolls, 2u);
    }
}

TEST_F(SamplerTest, StopCancelsThePendingPollAndIgnoresLaterRequests) {
    start();
    sampler->requestPoll();
    queue.drain();
    sampler->requestPoll(); // pending, due in about 16.7 ms
    sampler->stop();
    sampler->requestPoll();
    queue.advance(100ms);
    // The one read is from the poll before stop. 100 ms covers several intervals, so a pending
    // poll that survived, or the request made after stop, would have shown up as a second read.
    EXPECT_EQ(pointer->readCount, 1);
    // Stop also wipes the statistics: the poll that did run is no longer counted, and the whole
    // snapshot equals a default one.
    EXPECT_EQ(sampler->debugSnapshot(), SenderCursorMotionSampler::DebugSnapshot{});
    EXPECT_FALSE(sampler->latestStateSnapshot().has_value());
}

TEST_F(SamplerTest, RestartDropsAPollPendingFromBefore) {
    start();
    sampler->requestPoll();
    queue.drain();
    sampler->requestPoll(); // pending
    start();
    // Six intervals, long enough for the old poll to come due if the restart had not dropped it.
    queue.advance(100ms);
    // The old poll did not run in the new period; only a request would start one.
    EXPECT_EQ(sampler->debugSnapshot().executedPolls, 0u);
    sampler->requestPoll();
    queue.drain();
    EXPECT_EQ(sampler->debugSnapshot().executedPolls, 1u);
}

// ------------------------------------------------------------ sending

TEST_F(SamplerTest, OnlyMovesOfAtLeastTheThresholdAreSent) {
    // On a display this wide one desktop unit is 1e-05 of the width, so steps on either side of
    // the threshold are easy to write.
    pointer->bounds = {0, 0, 100000, 100000};
    start();
    moveTo(50000, 50000);
    ASSERT_EQ(sent().size(), 1u);
    struct Case {
        double dx;
        bool sent;
    };
    // 1 and 2.5 units of 100000: 1e-05 and 2.5e-05 of the width.
    for (const Case c : {Case{1, false}, Case{2.5, true}}) {
        SCOPED_TRACE(c.dx);
        const std::size_t before = sent().size();
        // The step starts from the last state sent, not from the last position polled, so the
        // suppressed one does not add to the next: x goes from 50000 to 50001, which is not sent,
        // then to 50002.5, which is.
        moveTo(sent().back().normalizedX * 100000 + c.dx, 50000);
        EXPECT_EQ(sent().size(), before + (c.sent ? 1 : 0));
    }
    EXPECT_EQ(sampler->debugSnapshot().suppressedPackets, 1u);
}

TEST_F(SamplerTest, AStatePollsOnceAndIsSentOverExactlyOneLink) {
    struct Case {
        bool preferDatagram;
        bool connected;
        bool overDatagram;
    };
    // The datagram link is used only when it is both preferred and connected; in the other two
    // rows the state goes over the transport instead.
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.preferDatagram << c.connected);
        // The fakes live through all rows and keep what they were sent, so both lists are emptied
        // to count this row alone.
        transport->cursorStates.clear();
        datagram->cursorStates.clear();
        datagram->connected = c.connected;
        start(60, c.preferDatagram);
        // The pointer goes to the same place in each row, so the restart must also forget the last
        // state sent; otherwise the later rows would be suppressed as unchanged.
        moveNormalized(0.5, 0.5);
        EXPECT_EQ(datagram->cursorStates.size(), c.overDatagram ? 1u : 0u);
        EXPECT_EQ(transport->cursorStates.size(), c.overDatagram ? 0u : 1u);
    }
}

TEST_F(SamplerTest, PositionIsNormalizedWithYGrowingUpward) {
    // The display sits right of a 1920-pixel one: x counts from its own left edge.
    pointer->bounds = {1920, 100, 1000, 500};
    start();
    struct Case {
        double x, y, nx, ny;
    };
    // For (2170, 500), x is (2170 - 1920) / 1000 = 0.25 and y is (600 - 500) / 500 = 0.2. The
    // upper left corner belongs to the display, and 2919 is the last whole x on it, since the
    // maximum x line counts as outside.
    for (const Case c : {Case{1920, 100, 0.0, 1.0}, Case{2420, 350, 0.5, 0.5}, Case{2919, 599, 0.999, 0.002},
                         Case{2170, 500, 0.25, 0.2}}) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        moveTo(c.x, c.y);
        const auto state = latest();
        EXPECT_DOUBLE_EQ(state.normalizedX, c.nx);
        EXPECT_DOUBLE_EQ(state.normalizedY, c.ny);
        EXPECT_TRUE(state.isVisible);
        EXPECT_EQ(state.ownershipIntent, Intent::remote);
    }
}

TEST_F(SamplerTest, DisplayWithoutBoundsGivesOneHiddenStateThenNothing) {
    pointer->bounds = {};
    start();
    moveTo(10, 10);
    // The pointer moved, but without bounds the state is again hidden at (0, 0), so it is
    // suppressed as unchanged.
    moveTo(20, 20);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].ownershipIntent, Intent::hidden);
    EXPECT_FALSE(sent()[0].isVisible);
    EXPECT_EQ(sent()[0].normalizedX, 0.0);
    EXPECT_EQ(sent()[0].normalizedY, 0.0);
    EXPECT_EQ(sampler->debugSnapshot().suppressedPackets, 1u);
}

TEST_F(SamplerTest, StatesCarryThePollTimeAndNoAppearance) {
    start();
    moveNormalized(0.5, 0.5);
    ASSERT_EQ(sent().size(), 1u);
    // moveTo advances the clock before it requests the poll and only drains afterwards, so the
    // queue still shows the time of the poll.
    EXPECT_EQ(sent()[0].timestampNanoseconds, queue.nowNanoseconds());
    EXPECT_FALSE(sent()[0].appearance.has_value());
}

// ------------------------------------------------------------ ownership

TEST_F(SamplerTest, LeavingThroughTheRightEdgeHandsOffThenHidesAfterHalfASecond) {
    start();
    // A handoff needs the last sighting to be near an edge; 0.97 is close enough to the right one.
    moveNormalized(0.97, 0.5);
    const CursorRect& r = pointer->bounds;
    moveTo(r.maxX() + 10, r.minY() + 250); // inside the 5 % band outside the display
    auto handoff = latest();
    EXPECT_EQ(handoff.ownershipIntent, Intent::localHandoff);
    EXPECT_FALSE(handoff.isVisible);
    EXPECT_DOUBLE_EQ(handoff.normalizedX, 0.97); // the last position seen on the display

    // Still within 500 ms of the last sighting: handed off.
    queue.advance(450ms);
    // 17 + 450 + 17 = 484 ms since the sighting at 0.97. The half second counts from that
    // sighting, not from the start of the handoff.
    moveTo(r.maxX() + 300, r.minY() + 250);
    EXPECT_EQ(latest().ownershipIntent, Intent::localHandoff);
    queue.advance(100ms);
    // Another 117 ms makes 601 ms, past the limit.
    moveTo(r.maxX() + 300, r.minY() + 250);
    EXPECT_EQ(latest().ownershipIntent, Intent::hidden);
    EXPECT_FALSE(latest().isVisible);
}

TEST_F(SamplerTest, LeavingFromTheMiddleOfTheDisplayIsHiddenAtOnce) {
    start();
    // The centre is near no edge, so there is nowhere to hand the pointer over, although this
    // sighting is only 17 ms old at the next poll.
    moveNormalized(0.5, 0.5);
    moveTo(0, 0); // on the other monitor
    EXPECT_EQ(latest().ownershipIntent, Intent::hidden);
}

TEST_F(SamplerTest, ComingBackThroughTheEdgeStaysHandedOffUntilTwoPointsInside) {
    // x in pixels from the display's right edge, the display's scale, and
    // whether the receiver owns the pointer again.
    struct Case {
        double pixelsInside;
        double scale;
        Intent intent;
    };
    // The margin is in points, so its width in pixels follows the scale: 2 pixels at scale 1, 4 at
    // scale 2. It must be exceeded, not just reached: 2 pixels at scale 1 stay handed off, as do 3
    // pixels at scale 2, which are only 1.5 points.
    for (const Case c : {Case{1, 1, Intent::localHandoff}, Case{2, 1, Intent::localHandoff}, Case{3, 1, Intent::remote},
                         Case{3, 2, Intent::localHandoff}, Case{5, 2, Intent::remote}}) {
        SCOPED_TRACE(::testing::Message() << c.pixelsInside << " px at " << c.scale << "x");
        sampler->setDisplayScale(c.scale);
        start();
        const CursorRect& r = pointer->bounds;
        moveNormalized(0.97, 0.5);
        moveTo(r.maxX() + 5, r.minY() + 250);
        ASSERT_EQ(latest().ownershipIntent, Intent::localHandoff);
        moveTo(r.maxX() - c.pixelsInside, r.minY() + 250);
        EXPECT_EQ(latest().ownershipIntent, c.intent);
        EXPECT_EQ(latest().isVisible, c.intent == Intent::remote);
    }
}

TEST_F(SamplerTest, ComingBackFarFromAnyEdgeIsTheReceiversAtOnce) {
    start();
    const CursorRect& r = pointer->bounds;
    moveNormalized(0.97, 0.5);
    moveTo(r.maxX() + 5, r.minY() + 250);
    ASSERT_EQ(latest().ownershipIntent, Intent::localHandoff);
    // The two-point margin matters only next to an edge; a jump to the centre ends the handoff
    // with a single poll.
    moveNormalized(0.5, 0.5);
    EXPECT_EQ(latest().ownershipIntent, Intent::remote);
    EXPECT_TRUE(latest().isVisible);
}

TEST_F(SamplerTest, DragPastTheEdgeStaysWithTheReceiverPinnedToTheEdge) {
    start();
    const CursorRect& r = pointer->bounds;
    // The held button makes the difference: the same path without one gives localHandoff.
    moveNormalized(0.97, 0.5, CursorButtons::left);
    moveTo(r.maxX() + 20, r.minY() + 250, CursorButtons::left);
    auto state = latest();
    EXPECT_EQ(state.ownershipIntent, Intent::remote);
    EXPECT_TRUE(state.isVisible);
    // x is clamped to the edge, while y still follows the pointer: minY + 250 is the middle of the
    // display's height.
    EXPECT_DOUBLE_EQ(state.normalizedX, 1.0);
    EXPECT_DOUBLE_EQ(state.normalizedY, 0.5);
    // Each pinned sighting renews the half second.
    queue.advance(400ms);
    moveTo(r.maxX() + 30, r.minY() + 250, CursorButtons::left);
    queue.advance(400ms);
    // This poll comes 851 ms after the sighting at 0.97 but only 417 ms after the previous pinned
    // one, so without the renewal the half second would be over.
    moveTo(r.maxX() + 30, r.minY() + 250, CursorButtons::left);
    EXPECT_EQ(latest().ownershipIntent, Intent::remote);
    // Released outside: handed off.
    moveTo(r.maxX() + 30, r.minY() + 250);
    EXPECT_EQ(latest().ownershipIntent, Intent::localHandoff);
}

TEST_F(SamplerTest, ThePointerOnTheMaximumXLineIsOffTheDisplayAtTheRightEdge) {
    start();
    const CursorRect& r = pointer->bounds;
    moveNormalized(0.97, 0.5);
    // The display includes its minimum x but not its maximum x. Counted as inside, this point
    // would give a visible remote pointer at normalized x 1.0.
    moveTo(r.maxX(), r.minY() + 250);
    EXPECT_EQ(latest().ownershipIntent, Intent::localHandoff);
    EXPECT_FALSE(latest().isVisible);
}

// ------------------------------------------------------------ geometry rules

TEST(SamplerGeometry, EdgeJustOutsideTheDisplay) {
    const CursorRect r{100, 200, 1000, 500}; // band: 50 wide, 25 high
    struct Case {
        double x, y;
        std::optional<Edge> edge;
    };
    // The band is 5 % of each dimension. Sideways it ends at 1100 + 50 = 1150, which still counts;
    // on the maxY side it ends at 700 + 25 = 725, so 726 is too far. The corner points lie 10
    // outside in both directions and would match two edges.
    const Case cases[] = {
        {600, 450, std::nullopt},  // inside
        {100, 450, Edge::left},    // on the minimum x line (inside, but on the border)
        {1100, 450, Edge::right},  // on the maximum x line
        {1150, 450, Edge::right},  // outer limit of the band
        {1151, 450, std::nullopt}, // beyond it
        {600, 700, Edge::top},     // maxY side: normalized y 0
        {600, 200, Edge::bottom},  // minY side: normalized y 1
        {90, 190, Edge::left},     // corner: left or right wins
        {1110, 710, Edge::right},  {600, 726, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(SenderCursorMotionSampler::cursorHandoffEdgeJustOutside(c.x, c.y, r), c.edge);
    }
    // A rectangle without area has no edges, so no point can be just outside it.
    EXPECT_EQ(SenderCursorMotionSampler::cursorHandoffEdgeJustOutside(0, 0, CursorRect{}), std::nullopt);
}

TEST(SamplerGeometry, NearestEdgeOfANormalizedPoint) {
    struct Case {
        double x, y;
        std::optional<Edge> edge;
    };
    // The nearest edge wins: (0.03, 0.01) is within reach of left and top, but 0.01 from the top.
    // At (0.02, 0.02) both are equally near and left is preferred. As in the table above,
    // Edge::top goes with normalized y 0.
    const Case cases[] = {
        {0.5, 0.5, std::nullopt},  {0.02, 0.5, Edge::left}, {0.97, 0.5, Edge::right}, {0.5, 0.01, Edge::top},
        {0.5, 0.99, Edge::bottom}, {0.03, 0.01, Edge::top}, {0.02, 0.02, Edge::left}, // a tie goes to the earlier edge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(SenderCursorMotionSampler::cursorHandoffEdgeNear({c.x, c.y}), c.edge);
    }
}

TEST(SamplerGeometry, ClampedPositionPinsToTheDisplay) {
    const CursorRect r{100, 200, 1000, 500};
    // x is (1200 - 100) / 1000 = 1.1, cut to 1.0; y is (700 - 450) / 500 = 0.5 and stays.
    EXPECT_EQ(SenderCursorMotionSampler::clampedNormalizedCursorPosition(1200, 450, r),
              (SenderCursorMotionSampler::Point{1.0, 0.5}));
    // Both coordinates are out of range here: x is -0.05 and becomes 0, y is (700 - 100) / 500 =
    // 1.2 and becomes 1.
    EXPECT_EQ(SenderCursorMotionSampler::clampedNormalizedCursorPosition(50, 100, r),
              (SenderCursorMotionSampler::Point{0.0, 1.0}));
    // Without area there is no size to divide by, so the result is a default Point.
    EXPECT_EQ(SenderCursorMotionSampler::clampedNormalizedCursorPosition(50, 100, CursorRect{}),
              (SenderCursorMotionSampler::Point{}));
}

} // namespace
} // namespace pravex::testing
