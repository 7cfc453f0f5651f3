/*
 * Tests the platform-independent bridge against a fake platform whose state the test shares: the
 * test plants errors or removes monitors there, calls the bridge, and reads back what reached the
 * platform. Time stands still unless a test advances the manual queue, which lets the release
 * delay and the polling interval be checked to the millisecond. Log lines are captured and
 * compared in full in many tests, so their wording is part of what is fixed here. The tests go
 * from the mode list through applying modes and failures to destruction, outside removal and
 * polling.
 */
#include "display/platform_virtual_display_bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "display/virtual_display_sizes.hpp"
#include "display/fake_virtual_monitor_platform.hpp"

namespace pravex {
namespace {

using namespace std::chrono_literals;
using testing::FakeVirtualMonitorPlatform;
using Mode = PlatformVirtualDisplayBridge::Mode;

// Both readers are strict: at throws when the key is missing and std::get when the value has
// another type, so a field that turns from integer to double fails the test instead of being
// converted.
std::uint64_t integer(const ModeDictionary& d, const char* key) { return std::get<std::uint64_t>(d.at(key)); }
double number(const ModeDictionary& d, const char* key) { return std::get<double>(d.at(key)); }

// The fixture and the fake platform share State, so a test can still read the releases after the
// bridge and its platform are gone.
class PlatformBridgeTest : public ::testing::Test {
protected:
    PlatformBridgeTest() {
        // A zero interval leaves termination checks to the tests, which call checkForTerminations
        // where they need one. The timer queue then serves the delayed releases.
        bridge = PlatformVirtualDisplayBridge::create(std::make_unique<FakeVirtualMonitorPlatform>(state),
                                                      {.timerQueue = &delays, .terminationCheckInterval = 0ns});
    }

    std::vector<std::string> bridgeLines() const { return capture.lines(log::Stream::err); }

    std::shared_ptr<FakeVirtualMonitorPlatform::State> state = std::make_shared<FakeVirtualMonitorPlatform::State>();
    ManualMainQueue delays;
    log::Capture capture;
    // Declared last and so destroyed first: the bridge holds a plain pointer to delays, which must
    // still exist while it shuts down.
    std::shared_ptr<PlatformVirtualDisplayBridge> bridge;
};

// A requested size with the number of modes the bridge offers for it and the number it lists to
// callers. They differ when an offered mode is too small to be listed.
struct ModeCountCase {
    std::uint32_t width;
    std::uint32_t height;
    bool hiDPI;
    std::size_t offered;
    std::size_t listed;
};

class ModeCounts : public PlatformBridgeTest, public ::testing::WithParamInterface<ModeCountCase> {};

// The table has 48 sizes. 3008x1692 is one of them, so it moves to the front and the count stays
// 48; 2000x1000 is not, which makes 49. HiDPI adds a half-size logical variant per size and
// doubles both, to 96 and 98.
TEST_P(ModeCounts, RequestedSizeFirstThenTheTableOnce) {
    const auto& c = GetParam();
    const auto id = bridge->createVirtualDisplay(c.width, c.height, 60.0, c.hiDPI, "Tessaly");
    ASSERT_NE(id, 0u);

    const auto offered = bridge->offeredModes(id);
    // Has to stop the test on a mismatch, because the next lines read the first element.
    ASSERT_EQ(offered.size(), c.offered);
    EXPECT_EQ(offered[0].pixelWidth, c.width);
    EXPECT_EQ(offered[0].pixelHeight, c.height);
    // After the requested size, the table in its order, without the requested size.
    std::vector<DisplayPixelSize> rest;
    for (const auto& mode : offered) {
        // Keeps the 1x modes, whose logical and pixel widths agree. For 1x1 the halved width is 0,
        // which differs from 1, so that variant is skipped as well.
        if (mode.logicalWidth != mode.pixelWidth) continue; // the 2x variants
        rest.push_back({mode.pixelWidth, mode.pixelHeight});
        EXPECT_EQ(mode.refreshRate, 60.0);
    }
    rest.erase(rest.begin());
    std::vector<DisplayPixelSize> table(builtInDisplaySizes.begin(), builtInDisplaySizes.end());
    // Removes the requested size from the expected table if it is there and does nothing
    // otherwise. A bridge that offered the size both in front and at its place in the table would
    // leave one entry too many in rest.
    std::erase(table, DisplayPixelSize{c.width, c.height});
    EXPECT_EQ(rest, table);

    EXPECT_EQ(bridge->availableModes(id).size(), c.listed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ModeCounts,
                         ::testing::Values(ModeCountCase{3008, 1692, false, 48, 48},
                                           ModeCountCase{3008, 1692, true, 96, 96},
                                           ModeCountCase{2000, 1000, false, 49, 49},
                                           ModeCountCase{2000, 1000, true, 98, 98},
                                           // Too small to list, at either scale.
                                           ModeCountCase{1, 1, true, 98, 96},
                                           // 800x600 pixels is listed, also as its 400x300 2x mode.
                                           ModeCountCase{800, 600, true, 98, 98}));

// The maximum is taken per axis as the larger of 7680x4320 and the requested size: 8000x1000
// raises the width to 8000 and leaves the height at 4320. The second display shows that the raise
// does not carry over to others.
TEST_F(PlatformBridgeTest, DescriptorKeepsTheFixedValuesAndRaisesMaxima) {
    const auto wide = bridge->createVirtualDisplay(8000, 1000, 60.0, false, "Tessaly");
    const auto small = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Other");
    const auto d = bridge->descriptor(wide);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "Tessaly");
    EXPECT_EQ(d->vendorID, 4660u);
    EXPECT_EQ(d->productID, 22136u);
    EXPECT_EQ(d->serialNum, 1u);
    EXPECT_EQ(d->maxPixelsWide, 8000u);
    EXPECT_EQ(d->maxPixelsHigh, 4320u);
    EXPECT_EQ(d->widthMillimeters, 597.0);
    EXPECT_EQ(d->heightMillimeters, 336.0);
    EXPECT_EQ(d->whitePoint, (VirtualDisplayDescriptor::Point{0.3127, 0.329}));
    EXPECT_EQ(bridge->descriptor(small)->maxPixelsWide, 7680u);
    EXPECT_EQ(state->monitor(small)->name, "Other");
}

TEST_F(PlatformBridgeTest, CreateLogsAndStartsAtTheRequestedSize) {
    // The rate 59.94 is chosen to tell the paths apart: the log rounds it to 60Hz, while the
    // platform and the active mode must keep it as given.
    const auto id = bridge->createVirtualDisplay(3008, 1692, 59.94, true, "Tessaly");
    EXPECT_EQ(bridgeLines(),
              std::vector<std::string>{"[VirtualDisplayBridge] Created virtual display " + std::to_string(id) +
                                       " (3008x1692 @ 60Hz, hiDPI=1, requestedHiDPI=1)"});
    EXPECT_EQ(state->monitor(id)->width, 3008u);
    EXPECT_EQ(state->monitor(id)->height, 1692u);
    // The platform makes its timings for the requested rate, and knows the
    // display is HiDPI.
    EXPECT_EQ(state->monitor(id)->refreshRate, 59.94);
    EXPECT_TRUE(state->monitor(id)->hiDPI);
    const auto active = bridge->activeMode(id);
    ASSERT_TRUE(active);
    EXPECT_EQ(integer(*active, "pixelWidth"), 3008u);
    // A HiDPI display still starts in its 1x mode, with logical width equal to pixel width; the 2x
    // variant is something to switch to later.
    EXPECT_EQ(integer(*active, "logicalWidth"), 3008u);
    EXPECT_EQ(number(*active, "scale"), 1.0);
    EXPECT_EQ(number(*active, "refreshRate"), 59.94);
}

// Looks at the order on a real mode list. At the top, 7680 pixels wide, the 2x mode with logical
// width 3840 comes before the plain one because area and rate are equal and the higher scale wins.
TEST_F(PlatformBridgeTest, ListedModesAreSortedWithHiDPIVariants) {
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, true, "Tessaly");
    const auto modes = bridge->availableModes(id);
    ASSERT_EQ(modes.size(), 96u);
    // Same pixel area: the 2x mode (higher scale) first.
    EXPECT_EQ(integer(modes[0], "pixelWidth"), 7680u);
    EXPECT_EQ(integer(modes[0], "logicalWidth"), 3840u);
    EXPECT_EQ(number(modes[0], "scale"), 2.0);
    EXPECT_EQ(integer(modes[1], "pixelWidth"), 7680u);
    EXPECT_EQ(integer(modes[1], "logicalWidth"), 7680u);
    EXPECT_EQ(number(modes[1], "scale"), 1.0);
    // Compares neighbors, which is enough to prove the whole list sorted by falling pixel area. It
    // starts at 1 because each step looks back by one.
    for (std::size_t i = 1; i < modes.size(); ++i) {
        const auto areaA = integer(modes[i - 1], "pixelWidth") * integer(modes[i - 1], "pixelHeight");
        const auto areaB = integer(modes[i], "pixelWidth") * integer(modes[i], "pixelHeight");
        ASSERT_GE(areaA, areaB) << i;
    }
    // The half-size logical mode of an odd height rounds down; scale follows the width.
    const auto it = std::find_if(modes.begin(), modes.end(), [](const ModeDictionary& m) {
        return integer(m, "pixelWidth") == 1728 && number(m, "scale") == 2.0;
    });
    ASSERT_NE(it, modes.end());
    EXPECT_EQ(integer(*it, "logicalWidth"), 864u);
    // 1117 pixels halve to 558. The scale is 1728 / 864 = 2.0 exactly, where a scale taken from
    // the heights would come out slightly above 2 and the search would miss the mode.
    EXPECT_EQ(integer(*it, "logicalHeight"), 558u);
}

// Modes as they might be offered and the listing expected from them. Each Mode is written as
// logical width, logical height, pixel width, pixel height and rate.
struct ListingCase {
    std::string name;
    std::vector<Mode> offered;
    std::vector<Mode> listed; // expected, in order
};

class Listing : public ::testing::TestWithParam<ListingCase> {};

// listedModes is static and works on the given modes alone, so these cases need neither a bridge
// nor a platform.
TEST_P(Listing, FiltersKeysAndSorts) {
    const auto& c = GetParam();
    const auto dictionaries = PlatformVirtualDisplayBridge::listedModes(c.offered);
    // Stops on a wrong count, since the loop indexes both lists by the same number.
    ASSERT_EQ(dictionaries.size(), c.listed.size()) << c.name;
    for (std::size_t i = 0; i < dictionaries.size(); ++i) {
        const auto& d = dictionaries[i];
        const auto& m = c.listed[i];
        EXPECT_EQ(integer(d, "logicalWidth"), m.logicalWidth) << c.name << " #" << i;
        EXPECT_EQ(integer(d, "logicalHeight"), m.logicalHeight) << c.name << " #" << i;
        EXPECT_EQ(integer(d, "pixelWidth"), m.pixelWidth) << c.name << " #" << i;
        EXPECT_EQ(integer(d, "pixelHeight"), m.pixelHeight) << c.name << " #" << i;
        EXPECT_EQ(number(d, "refreshRate"), m.refreshRate) << c.name << " #" << i;
        // The expected scale comes from the widths, as in 1920 / 1440 for the 1440x810 mode. Same
        // operands and same division, so an exact comparison is fine.
        EXPECT_EQ(number(d, "scale"), static_cast<double>(m.pixelWidth) / m.logicalWidth) << c.name << " #" << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Listing,
                         ::testing::Values(
                             // 59.999 and 60.0 both key as 6000: the later one stays.
                             ListingCase{"same key",
                                         {{1920, 1080, 1920, 1080, 59.999}, {1920, 1080, 1920, 1080, 60.0}},
                                         {{1920, 1080, 1920, 1080, 60.0}}},
                             ListingCase{"distinct rates",
                                         {{1920, 1080, 1920, 1080, 59.94}, {1920, 1080, 1920, 1080, 60.0}},
                                         {{1920, 1080, 1920, 1080, 60.0}, {1920, 1080, 1920, 1080, 59.94}}},
                             ListingCase{"too small or no logical size",
                                         {{639, 480, 639, 480, 60.0},
                                          {640, 479, 640, 479, 60.0},
                                          {0, 240, 640, 480, 60.0},
                                          {320, 240, 640, 480, 60.0}},
                                         {{320, 240, 640, 480, 60.0}}},
                             // Area first, then rate, then scale, then the smaller logical width.
                             ListingCase{"order",
                                         {{1280, 720, 1280, 720, 60.0},
                                          {1920, 1080, 1920, 1080, 30.0},
                                          {960, 540, 1920, 1080, 30.0},
                                          {1920, 1080, 1920, 1080, 120.0},
                                          {1440, 810, 1920, 1080, 30.0}},
                                         {{1920, 1080, 1920, 1080, 120.0},
                                          {960, 540, 1920, 1080, 30.0},
                                          {1440, 810, 1920, 1080, 30.0},
                                          {1920, 1080, 1920, 1080, 30.0},
                                          {1280, 720, 1280, 720, 60.0}}}));

// applyMode falls back in stages: first sizes and rate together, then the logical and pixel sizes
// with the rate ignored, then the pixel size alone. Each step below is the first to need the next
// stage.
TEST_F(PlatformBridgeTest, ApplyPrefersExactRateThenSizesThenPixelsOnly) {
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, true, "Tessaly");
    // Drops the creation line, so that the comparison at the end holds just the lines from the
    // steps.
    capture.clear();

    struct Step {
        std::uint32_t lw, lh, pw, ph;
        double rate;
        std::uint64_t expectedLogicalWidth;
        double expectedRate;
    };
    const Step steps[] = {
        {1920, 1080, 3840, 2160, 60.005, 1920, 60.0}, // within 0.01 Hz
        {2560, 1440, 2560, 1440, 30.0, 2560, 60.0},   // no such rate: sizes decide
        {999, 999, 5120, 2880, 60.0, 5120, 60.0},     // no such logical size: first of the pixel size
    };
    for (const auto& s : steps) {
        // 3840x2160 exists as a 1x and a 2x mode. Asking for 1920x1080 logical must pick the 2x
        // one, while the made-up 999x999 ends at the 1x mode of 5120x2880.
        EXPECT_TRUE(bridge->applyMode(id, s.lw, s.lh, s.pw, s.ph, s.rate));
        const auto active = bridge->activeMode(id);
        ASSERT_TRUE(active);
        EXPECT_EQ(integer(*active, "pixelWidth"), s.pw);
        EXPECT_EQ(integer(*active, "logicalWidth"), s.expectedLogicalWidth);
        EXPECT_EQ(number(*active, "refreshRate"), s.expectedRate);
        EXPECT_EQ(state->monitor(id)->width, s.pw);
        EXPECT_EQ(state->monitor(id)->height, s.ph);
        // The platform is given the rate of the mode that was found, not the one asked for: 60.005
        // arrives as 60.0, and so does 30.0.
        EXPECT_EQ(state->monitor(id)->refreshRate, s.expectedRate);
    }
    EXPECT_EQ(bridgeLines(), (std::vector<std::string>{
                                 "[VirtualDisplayBridge] Applied mode 3840x2160 on display " + std::to_string(id),
                                 "[VirtualDisplayBridge] Applied mode 2560x1440 on display " + std::to_string(id),
                                 "[VirtualDisplayBridge] Applied mode 5120x2880 on display " + std::to_string(id),
                             }));
}

// Three refusals at different depths: no such mode, a platform that says no, and a display that
// does not exist. The active mode has to survive them.
TEST_F(PlatformBridgeTest, ApplyRefusalsLeaveTheModeAlone) {
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, false, "Tessaly");
    capture.clear();

    EXPECT_FALSE(bridge->applyMode(id, 1000, 700, 1000, 700, 60.0));
    // A mode that is not found must be refused before the platform is asked to resize anything.
    EXPECT_EQ(state->resizeCount, 0);
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"[VirtualDisplayBridge] No mode found for 1000x700 (1000x700 "
                                                      "logical) on display " +
                                                      std::to_string(id)});

    capture.clear();
    state->resizeError =
        makeVirtualMonitorPlatformError(VirtualMonitorPlatformError::framebufferLimit, "The framebuffer cannot grow");
    EXPECT_FALSE(bridge->applyMode(id, 3840, 2160, 3840, 2160, 60.0));
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"[VirtualDisplayBridge] The framebuffer cannot grow"});
    // The active mode changes after the platform agreed, not before. Otherwise the bridge would
    // report 3840 here while the monitor still runs at 3008.
    EXPECT_EQ(integer(*bridge->activeMode(id), "pixelWidth"), 3008u);

    // An ID that was never handed out is answered with false, an empty list and no mode, without
    // an exception.
    EXPECT_FALSE(bridge->applyMode(id + 1000, 3840, 2160, 3840, 2160, 60.0));
    EXPECT_TRUE(bridge->availableModes(id + 1000).empty());
    EXPECT_FALSE(bridge->activeMode(id + 1000));
}

// Fails first at opening the platform, then at creating the monitor. Both give 0 and the same log
// prefix, while lastCreationFailure holds the bare message without it.
TEST_F(PlatformBridgeTest, CreateFailuresGiveZeroWithTheReason) {
    state->openError = makeVirtualMonitorPlatformError(VirtualMonitorPlatformError::noDisplayServer,
                                                       "Cannot connect to X display :99");
    EXPECT_EQ(bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly"), 0u);
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{
                                 "[VirtualDisplayBridge] Failed to create the virtual monitor: Cannot connect to X "
                                 "display :99"});
    EXPECT_EQ(bridge->lastCreationFailure(), "Cannot connect to X display :99");

    capture.clear();
    // The open error has to go first, or it would hide the create error. That the same bridge then
    // gets further shows that a failed open is tried again on the next creation.
    state->openError.reset();
    state->createError = makeVirtualMonitorPlatformError(VirtualMonitorPlatformError::framebufferLimit,
                                                         "The framebuffer cannot hold it");
    EXPECT_EQ(bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly"), 0u);
    EXPECT_EQ(bridgeLines(),
              std::vector<std::string>{"[VirtualDisplayBridge] Failed to create the virtual monitor: The framebuffer "
                                       "cannot hold it"});
    EXPECT_EQ(bridge->lastCreationFailure(), "The framebuffer cannot hold it");
    EXPECT_EQ(bridge->activeDisplayCount(), 0u);

    // A success forgets the last failure.
    state->createError.reset();
    EXPECT_NE(bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly"), 0u);
    // A caller that reads the text after a success must not see the reason of an earlier failure.
    EXPECT_EQ(bridge->lastCreationFailure(), "");
}

TEST_F(PlatformBridgeTest, DestroyedDisplayStaysForTwoSeconds) {
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly");
    capture.clear();
    bridge->destroyVirtualDisplay(id);
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"[VirtualDisplayBridge] Destroy requested for virtual display " +
                                                      std::to_string(id)});
    // The display stops counting as active at once and counts as retiring instead, though its
    // monitor is still up.
    EXPECT_EQ(bridge->activeDisplayCount(), 0u);
    EXPECT_EQ(bridge->retiringDisplayCount(), 1u);

    // The release is due at exactly 2000 ms: nothing at 1999, everything with the next
    // millisecond.
    delays.advance(1999ms);
    EXPECT_TRUE(state->has(id));
    delays.advance(1ms);
    EXPECT_FALSE(state->has(id));
    EXPECT_EQ(bridge->retiringDisplayCount(), 0u);
    ASSERT_EQ(state->releases.size(), 1u);
    // The bridge asked for this end itself, so the platform is told to delete the monitor, unlike
    // after a removal from outside.
    EXPECT_TRUE(state->releases[0].deleteMonitor);
}

// The request is logged before it matters whether the ID is known. Nothing may be scheduled for
// it, which is why the test lets the full 2 s pass and then looks for the other display.
TEST_F(PlatformBridgeTest, DestroyOfUnknownIDLogsAndPurgesNothing) {
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly");
    capture.clear();
    bridge->destroyVirtualDisplay(id + 1);
    EXPECT_EQ(capture.count("[VirtualDisplayBridge] Destroy requested for virtual display ", log::Stream::err), 1u);
    delays.advance(2s);
    EXPECT_TRUE(state->has(id));
    EXPECT_TRUE(state->releases.empty());
    EXPECT_EQ(bridge->activeDisplayCount(), 1u);
}

// A destroyed display keeps its monitor for the delay, so its ID is still in use on the platform.
// Were it given out again, the pending release of the first would take down the second.
TEST_F(PlatformBridgeTest, NewDisplayNeverReusesTheIDOfARetiringOne) {
    const auto first = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly");
    bridge->destroyVirtualDisplay(first);
    const auto second = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly");
    EXPECT_NE(second, first);
    ASSERT_EQ(state->reservedOnCreate.size(), 2u);
    // The bridge passes the IDs of retiring displays along with the creation, so the platform
    // knows which to avoid.
    EXPECT_EQ(state->reservedOnCreate[1], std::vector<std::uint32_t>{first});
    EXPECT_TRUE(state->has(first));
    delays.advance(2s);
    EXPECT_FALSE(state->has(first));
    EXPECT_TRUE(state->has(second));
}

// Removes one live and one retiring display behind the bridge's back. The live one is reported;
// the retiring one was on its way out by request, so its loss stays silent.
TEST_F(PlatformBridgeTest, MonitorRemovedBySomeoneElseIsATermination) {
    std::vector<std::uint32_t> terminated;
    std::vector<std::string> reasons;
    bridge->setTerminationHandler([&](std::uint32_t id, std::string reason) {
        terminated.push_back(id);
        reasons.push_back(reason);
    });
    const auto lost = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly");
    const auto kept = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Other");
    const auto retiring = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Old");
    bridge->destroyVirtualDisplay(retiring);
    capture.clear();

    state->remove(lost);
    state->remove(retiring);
    bridge->checkForTerminations();
    // The second check must find nothing new: a display is reported once and then forgotten.
    bridge->checkForTerminations();

    EXPECT_EQ(terminated, std::vector<std::uint32_t>{lost});
    EXPECT_EQ(reasons, std::vector<std::string>{"the virtual display was removed by another program"});
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"[VirtualDisplayBridge] Virtual display " + std::to_string(lost) +
                                                      " terminated"});
    EXPECT_EQ(bridge->activeDisplayCount(), 1u);
    EXPECT_TRUE(bridge->availableModes(lost).empty());
    EXPECT_FALSE(bridge->availableModes(kept).empty());
    // Its room is given back, but the name is not deleted again: it may be someone else's by now.
    ASSERT_EQ(state->releases.size(), 1u);
    EXPECT_EQ(state->releases[0].id, lost);
    EXPECT_FALSE(state->releases[0].deleteMonitor);
}

// Tells two failures of the monitor query apart. A refused request says nothing about the
// monitors, so the displays stay; a lost display server takes them all, so each is reported.
TEST_F(PlatformBridgeTest, LostConnectionTerminatesEveryLiveDisplayOtherFailuresNone) {
    std::vector<std::uint32_t> terminated;
    // A set, so two displays lost for the same reason leave one entry, and a differing reason for
    // either would show as a second.
    std::set<std::string> reasons;
    bridge->setTerminationHandler([&](std::uint32_t id, std::string reason) {
        terminated.push_back(id);
        reasons.insert(reason);
    });
    const auto a = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "A");
    const auto b = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "B");

    state->listError = makeVirtualMonitorPlatformError(VirtualMonitorPlatformError::requestFailed, "refused");
    bridge->checkForTerminations();
    EXPECT_TRUE(terminated.empty());
    EXPECT_EQ(bridge->activeDisplayCount(), 2u);

    state->listError = makeVirtualMonitorPlatformError(VirtualMonitorPlatformError::noDisplayServer, "lost");
    bridge->checkForTerminations();
    // The order of the reports is not part of the contract, so they are sorted before the
    // comparison, which relies on the first display having the lower ID.
    std::sort(terminated.begin(), terminated.end());
    EXPECT_EQ(terminated, (std::vector<std::uint32_t>{a, b}));
    EXPECT_EQ(reasons, std::set<std::string>{"the X server connection was lost"});
    EXPECT_EQ(bridge->activeDisplayCount(), 0u);
}

TEST_F(PlatformBridgeTest, ReleasesEverythingWhenTheBridgeGoes) {
    const auto live = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "A");
    const auto retiring = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "B");
    bridge->destroyVirtualDisplay(retiring);
    // The fixture holds the last reference, so this destroys the bridge. It must release live and
    // retiring displays at once instead of leaving the latter to their timers.
    bridge.reset();
    EXPECT_FALSE(state->has(live));
    EXPECT_FALSE(state->has(retiring));
    // The pending release finds the bridge gone and does nothing.
    delays.advance(2s);
    // Two displays, two releases: the timer still queued for the retiring one must not add a third
    // after the bridge has gone.
    EXPECT_EQ(state->releases.size(), 2u);
}

// Leaves the interval at its default, which the steps below pin to 500 ms, and calls no check
// itself: a report can come only from the bridge's own timer.
TEST(PlatformBridgePolling, FindsTerminationsOnItsOwnEveryInterval) {
    auto state = std::make_shared<FakeVirtualMonitorPlatform::State>();
    ManualMainQueue timers;
    auto bridge = PlatformVirtualDisplayBridge::create(std::make_unique<FakeVirtualMonitorPlatform>(state),
                                                       {.timerQueue = &timers});
    log::Capture capture;
    std::vector<std::uint32_t> terminated;
    bridge->setTerminationHandler([&](std::uint32_t id, std::string) { terminated.push_back(id); });
    const auto first = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "A");
    const auto second = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "B");

    state->remove(first);
    timers.advance(499ms);
    EXPECT_TRUE(terminated.empty());
    timers.advance(1ms);
    EXPECT_EQ(terminated, std::vector<std::uint32_t>{first});
    EXPECT_EQ(bridge->activeDisplayCount(), 1u);

    // The check keeps running, and reports each loss once.
    state->remove(second);
    // The second round, 1000 ms after the start. It comes only if the first one scheduled its
    // successor.
    timers.advance(500ms);
    EXPECT_EQ(terminated, (std::vector<std::uint32_t>{first, second}));
    // Four more intervals pass, and neither loss may be reported again.
    timers.advance(2s);
    EXPECT_EQ(terminated.size(), 2u);
}

TEST(PlatformBridgePolling, StopsWithTheBridge) {
    auto state = std::make_shared<FakeVirtualMonitorPlatform::State>();
    ManualMainQueue timers;
    auto bridge = PlatformVirtualDisplayBridge::create(std::make_unique<FakeVirtualMonitorPlatform>(state),
                                                       {.timerQueue = &timers});
    // The check is scheduled at creation, before there is a display or a handler.
    ASSERT_EQ(timers.pendingCount(), 1u);
    bridge.reset();
    // A check already in the queue may outlive the bridge. When due it must find the bridge gone
    // and not schedule another, which leaves the queue empty.
    timers.advance(500ms);
    EXPECT_EQ(timers.pendingCount(), 0u) << "the check is still scheduled";
}

} // namespace
} // namespace pravex
