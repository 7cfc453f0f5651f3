// The parts of the X11 capture stream that need no X server: the tick
// schedule, the pending-change bookkeeping, the changed-row bookkeeping and
// the rectangle arithmetic of the X11 layer.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "media/x11/change_history.hpp"
#include "media/x11/frame_pacer.hpp"
#include "media/x11/pending_change.hpp"
#include "media/x11/row_bands.hpp"
#include "x11/randr.hpp"

namespace pravex::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

// Checks the capture bookkeeping with literal values only, so no test here waits, starts a thread
// or opens a display. FramePacer is fed made-up time points, and PendingChange hands out receipts
// whose reports decide whether a change is still owed a picture. Rect and RowBands are compared
// with tables of cases. ChangeHistory stores one set of rows per generation and merges them for a
// buffer that holds an older picture. In the stateful tests the order of calls matters, as each
// expectation rests on the calls before it.
TEST(FramePacerTest, TicksOnAFixedScheduleAndRestartsFromNowAfterAStall) {
    const Clock::time_point start{};
    FramePacer pacer(CaptureTime{1, 50}, start); // 20 ms
    EXPECT_EQ(pacer.nextTick(), start) << "the first tick is due at once";

    // A tick that runs late keeps the schedule: the next is due 20 ms after
    // the previous due time, not after the late run.
    pacer.tick(start + 5ms);
    EXPECT_EQ(pacer.nextTick(), start + 20ms);
    // Due at 20 ms and run at 27 ms: counting from the due time gives 40 ms, counting from the run
    // would give 47 ms.
    pacer.tick(start + 27ms);
    EXPECT_EQ(pacer.nextTick(), start + 40ms);

    // A stall past the next due time does not bring a burst of ticks.
    pacer.tick(start + 100ms);
    // This tick was due at 40 ms, so the old schedule would put the next at 60 ms, already past.
    // The schedule is laid again from the run itself: 100 + 20 = 120 ms.
    EXPECT_EQ(pacer.nextTick(), start + 120ms);
}

TEST(FramePacerTest, IntervalComesFromTheMinimumFrameInterval) {
    struct Case {
        // Seconds per frame as value over timescale: {1, 60} is a sixtieth of a second, {2, 1} is
        // two seconds.
        CaptureTime interval;
        Clock::duration expected;
    };
    // The comparison is exact. With nanosecond ticks 1/60 s is 16666666.67, which duration_cast
    // cuts to 16666666; a rounded literal would be one tick off.
    for (const Case& c :
         {Case{{1, 60}, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0))},
          Case{{1, 30}, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 30.0))},
          Case{{2, 1}, 2s},
          // Unusable intervals mean 60 a second.
          Case{{0, 60}, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0))},
          Case{{1, 0}, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0))}}) {
        EXPECT_EQ(FramePacer::intervalFor(c.interval), c.expected) << c.interval.value << "/" << c.interval.timescale;
    }
}

// XDamage says "changed" once; every way a picture of the change can be lost
// must leave it pending.
TEST(PendingChangeTest, ChangeStaysPendingUntilAPictureHoldingItIsTaken) {
    PendingChange pending;
    EXPECT_FALSE(pending.needsFrame());
    pending.markChanged();
    EXPECT_TRUE(pending.needsFrame());
    // No free buffer or a failed read: nothing was grabbed, nothing changes.
    EXPECT_TRUE(pending.needsFrame());

    // The change counts as on its way from the grab on, before any report, so one change does not
    // bring a second picture while the first travels.
    auto refused = pending.frameGrabbed();
    EXPECT_FALSE(pending.needsFrame()) << "the picture on its way holds the change";
    refused->report(false);
    EXPECT_TRUE(pending.needsFrame()) << "the encoder refused it";

    auto lost = pending.frameGrabbed();
    // Releasing an unreported receipt counts as a refusal, so code that drops a picture has
    // nothing to call.
    lost.reset();
    EXPECT_TRUE(pending.needsFrame()) << "dropped on the way without a report";

    auto taken = pending.frameGrabbed();
    taken->report(true);
    EXPECT_FALSE(pending.needsFrame());
    taken->report(false);
    EXPECT_FALSE(pending.needsFrame()) << "only the first report counts";
}

TEST(PendingChangeTest, ChangeAfterAGrabNeedsAPictureOfItsOwn) {
    PendingChange pending;
    pending.markChanged();
    auto older = pending.frameGrabbed();
    pending.markChanged();
    EXPECT_TRUE(pending.needsFrame()) << "the picture on its way predates the second change";
    // Grabbed after both marks, so this picture holds both changes, while the older one holds only
    // the first.
    auto newer = pending.frameGrabbed();
    EXPECT_FALSE(pending.needsFrame());

    older->report(true);
    EXPECT_FALSE(pending.needsFrame()) << "the newer picture is still on its way";
    newer->report(false);
    EXPECT_TRUE(pending.needsFrame()) << "only the first change was taken";

    auto again = pending.frameGrabbed();
    again->report(true);
    EXPECT_FALSE(pending.needsFrame());
}

// The capture thread sleeps until something happens: a picture that was
// lost is such a thing, a picture taken is not.
TEST(PendingChangeTest, LostPictureWakesTheCaptureThread) {
    int wakes = 0;
    // The count is read straight after each report, so the callback has to run inside the call
    // that reports or drops.
    PendingChange pending([&wakes] { ++wakes; });
    pending.markChanged();
    // The receipt is a temporary that dies at the end of the statement; after a report its
    // destruction must not count as a loss.
    pending.frameGrabbed()->report(true);
    EXPECT_EQ(wakes, 0);

    pending.markChanged();
    pending.frameGrabbed()->report(false);
    EXPECT_EQ(wakes, 1) << "refused";
    // No new mark is needed, because the refusal above left the change pending.
    pending.frameGrabbed().reset();
    EXPECT_EQ(wakes, 2) << "dropped without a report";
    EXPECT_TRUE(pending.needsFrame());
}

TEST(PendingChangeTest, ReceiptsOutliveTheStream) {
    std::shared_ptr<CaptureSampleReceipt> receipt;
    {
        PendingChange pending;
        pending.markChanged();
        receipt = pending.frameGrabbed();
    }
    // Both uses of a receipt, reporting and releasing, come after its PendingChange is destroyed.
    // There is no value to compare: the test fails only by crashing or under a memory checker.
    receipt->report(true);
    receipt.reset();
}

TEST(X11RectTest, ClipsToTheScreen) {
    struct Case {
        Rect rect;
        Rect clipped;
    };
    const ScreenSize screen{1920, 1080};
    // {1600, 900, 640, 360} keeps 1920 - 1600 = 320 by 1080 - 900 = 180. A negative origin moves
    // to 0 and the size shrinks by as much: 100 - 40 = 60 wide.
    for (const Case& c : {
             Case{{100, 60, 640, 360}, {100, 60, 640, 360}},     // inside
             Case{{1600, 900, 640, 360}, {1600, 900, 320, 180}}, // over the right and bottom edges
             Case{{-40, -20, 100, 50}, {0, 0, 60, 30}},          // over the origin
             Case{{1920, 0, 800, 600}, {1920, 0, 0, 600}},       // right of the screen: empty
         }) {
        EXPECT_EQ(c.rect.clippedTo(screen), c.clipped) << c.rect.x << "," << c.rect.y;
    }
    // One zero side is enough to be empty: the clipped rectangle is still 600 high.
    EXPECT_TRUE((Rect{1920, 0, 800, 600}.clippedTo(screen).isEmpty()));
}

TEST(X11RectTest, IntersectsOnlyWhenAreasOverlap) {
    // Covers x 100 to 739 and y 60 to 419; 740 and 420 are already outside.
    const Rect monitor{100, 60, 640, 360};
    EXPECT_TRUE(monitor.intersects({700, 400, 64, 64}));
    EXPECT_FALSE(monitor.intersects({740, 60, 10, 10})) << "touching the right edge is outside";
    EXPECT_FALSE(monitor.intersects({0, 0, 100, 60})) << "touching the top-left corner is outside";
    EXPECT_FALSE(monitor.intersects({200, 200, 0, 0})) << "an empty rectangle covers nothing";
}

// Goes through add, so expected values written with it are in the same sorted and joined form as
// the results.
RowBands bandsOf(std::initializer_list<RowBand> list) {
    RowBands rows;
    for (const RowBand& band : list)
        rows.add(band.first, band.end);
    return rows;
}

TEST(RowBandsTest, AddingKeepsBandsSortedDisjointAndApart) {
    struct Case {
        const char* what;
        std::vector<RowBand> added;
        std::vector<RowBand> bands;
    };
    // A band includes first and leaves out end: {0, 10} and {10, 20} share no row but leave no
    // gap, so they join. {5, 45} touches three bands and swallows them with the gaps between.
    for (const Case& c : {
             Case{"apart", {{40, 50}, {0, 10}, {20, 30}}, {{0, 10}, {20, 30}, {40, 50}}},
             Case{"touching joins", {{0, 10}, {10, 20}}, {{0, 20}}},
             Case{"overlapping joins", {{5, 15}, {0, 10}}, {{0, 15}}},
             Case{"spanning several", {{0, 10}, {20, 30}, {40, 50}, {5, 45}}, {{0, 50}}},
             Case{"inside another", {{0, 50}, {10, 20}}, {{0, 50}}},
             Case{"empty and inverted add nothing", {{10, 10}, {20, 5}}, {}},
         }) {
        RowBands rows;
        for (const RowBand& band : c.added)
            rows.add(band.first, band.end);
        EXPECT_EQ(rows.bands(), c.bands) << c.what;
    }
    EXPECT_EQ(bandsOf({{0, 10}, {20, 25}}).rowCount(), 15);
}

TEST(RowBandsTest, ForAPictureRowsAreClippedWidenedToEvenAndJoinedToFewBands) {
    struct Case {
        const char* what;
        RowBands rows;
        int height;
        std::size_t maxBands;
        RowBands expected;
    };
    // One chroma row serves two luma rows, so {3, 7} grows to {2, 8}. In the case limited to 2
    // bands the gaps are 8, 2 and 34 rows; closing the 2 and then the 8 leaves {0, 16} and {50,
    // 52}.
    for (const Case& c : {
             Case{"odd ends widen to whole chroma rows", bandsOf({{3, 7}}), 100, 8, bandsOf({{2, 8}})},
             Case{"clipped to the picture", bandsOf({{-10, 4}, {96, 140}}), 100, 8, bandsOf({{0, 4}, {96, 100}})},
             Case{"an odd height ends at its last row", bandsOf({{98, 99}}), 99, 8, bandsOf({{98, 99}})},
             Case{"widening can join", bandsOf({{0, 3}, {4, 6}}), 100, 8, bandsOf({{0, 6}})},
             Case{"the smallest gaps close first", bandsOf({{0, 2}, {10, 12}, {14, 16}, {50, 52}}), 100, 2,
                  bandsOf({{0, 16}, {50, 52}})},
             Case{"one band at least", bandsOf({{0, 2}, {10, 12}}), 100, 0, bandsOf({{0, 12}})},
         }) {
        EXPECT_EQ(c.rows.forPicture(c.height, c.maxBands), c.expected) << c.what;
    }
}

TEST(ChangeHistoryTest, ABufferNeedsEveryChangeSinceThePictureItHolds) {
    ChangeHistory history;
    EXPECT_EQ(history.changedSince(ChangeHistory::kNothing), std::nullopt) << "an unwritten buffer";
    const std::uint64_t first = history.record(RowBands::all(100));
    const std::uint64_t second = history.record(bandsOf({{10, 20}}));
    history.record(bandsOf({{50, 60}}));
    // An empty set means the buffer is up to date, whereas nullopt means that what changed is not
    // known.
    EXPECT_EQ(history.changedSince(history.latest()), RowBands{});
    EXPECT_EQ(history.changedSince(second), bandsOf({{50, 60}}));
    // The rows recorded as first are left out, since a picture of that generation already shows
    // them.
    EXPECT_EQ(history.changedSince(first), bandsOf({{10, 20}, {50, 60}}));
    EXPECT_EQ(history.changedSince(history.latest() + 1), std::nullopt) << "a generation not yet given";

    // Older than what is kept: unknown.
    for (std::size_t i = 0; i < ChangeHistory::kKept; ++i)
        history.record(bandsOf({{0, 2}}));
    // The answer would need the {50, 60} change, which kKept newer records have pushed out; giving
    // only the rest would hide stale rows.
    EXPECT_EQ(history.changedSince(second), std::nullopt);

    // After a fresh start nothing earlier is known.
    const std::uint64_t before = history.latest();
    // Generation numbers go on rising across forget, so the number of an old picture cannot come
    // to stand for a new one.
    history.forget();
    const std::uint64_t after = history.record(RowBands::all(100));
    EXPECT_GT(after, before);
    EXPECT_EQ(history.changedSince(before), std::nullopt);
    EXPECT_EQ(history.changedSince(after), RowBands{});
}

} // namespace
} // namespace pravex::x11
