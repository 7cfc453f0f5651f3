/*
 * Checks how VirtualDisplayService turns requests into bridge calls, return values and log lines.
 * Most tests run it on a fake bridge: they set its fields to script the next answer, call the
 * service, then compare the calls the bridge recorded and the lines the log capture holds. The
 * fixture shares that bridge and capture with the test body. One test outside the fixture puts the
 * service on PlatformVirtualDisplayBridge instead, with an in-memory platform and hand-driven
 * timers, and follows a lost display from its detection to the reason given to the termination
 * handler.
 */
#include "display/virtual_display_service.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "display/fake_virtual_monitor_platform.hpp"
#include "display/platform_virtual_display_bridge.hpp"
#include "support/fake_virtual_display_bridge.hpp"

namespace pravex {
namespace {

using namespace std::chrono_literals;
using testing::FakeVirtualDisplayBridge;
using testing::FakeVirtualMonitorPlatform;

class VirtualDisplayServiceTest : public ::testing::Test {
protected:
    // The fixture keeps its own shared reference, so a test can still read the recorded calls
    // after its service has been destroyed.
    std::shared_ptr<FakeVirtualDisplayBridge> bridge = std::make_shared<FakeVirtualDisplayBridge>();
    // Being a fixture member, it exists before the test body builds a service and outlives that
    // service, so lines logged by the service's destructor are caught too.
    log::Capture capture;
};

TEST_F(VirtualDisplayServiceTest, CreatePassesValuesAndNameAndKeepsID) {
    VirtualDisplayService service(bridge);
    bridge->nextDisplayID = 42;
    EXPECT_EQ(service.createDisplay(3008, 1692, 60.0, true), 42u);
    EXPECT_EQ(service.displayID(), 42u);
    ASSERT_EQ(bridge->createCalls.size(), 1u);
    const auto& call = bridge->createCalls[0];
    EXPECT_EQ(call.width, 3008u);
    EXPECT_EQ(call.height, 1692u);
    EXPECT_EQ(call.refreshRate, 60.0);
    EXPECT_TRUE(call.hiDPI);
    // The name is no argument of createDisplay; the service supplies it itself.
    EXPECT_EQ(call.name, "Tessaly");
    // The whole list is compared, so an additional log line fails the test as well as a missing
    // one.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[VirtualDisplayService] Virtual display created with ID 42"});
}

TEST_F(VirtualDisplayServiceTest, CreateDestroysThePreviousDisplayFirst) {
    VirtualDisplayService service(bridge);
    // The fake counts up from here: the first display gets 7 and the second 8, so the destroy in
    // between has to name 7.
    bridge->nextDisplayID = 7;
    service.createDisplay(1920, 1080, 60.0, false);
    // Drops the line about display 7 being created, so the list checked below covers the second
    // call alone.
    capture.clear();

    EXPECT_EQ(service.createDisplay(2560, 1440, 60.0, false), 8u);
    // The order matters here: the old display has to go before the new one is asked for, so two
    // are not alive at once.
    EXPECT_EQ(bridge->calls, (std::vector<std::string>{"create", "destroy 7", "create"}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[VirtualDisplayService] Virtual display 7 destroy requested",
                                                         "[VirtualDisplayService] Virtual display created with ID 8"}));
    EXPECT_EQ(service.displayID(), 8u);
}

TEST_F(VirtualDisplayServiceTest, FailedCreateLeavesNoDisplay) {
    VirtualDisplayService service(bridge);
    // 0 stands for "no display" on both sides: the bridge answers it on failure, and the service
    // returns it and reports it as its displayID.
    bridge->nextDisplayID = 0;
    EXPECT_EQ(service.createDisplay(1920, 1080, 60.0, false), 0u);
    EXPECT_EQ(service.displayID(), 0u);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[VirtualDisplayService] Failed to create virtual display"});
}

TEST_F(VirtualDisplayServiceTest, FailedCreateKeepsTheBridgesReasonUntilASuccess) {
    VirtualDisplayService service(bridge);
    // Before a first attempt there is no failure to explain, so the reason is empty.
    EXPECT_EQ(service.creationFailureReason(), "");
    bridge->nextDisplayID = 0;
    bridge->failureReason = "The X server refused to show 3840x2160 on output DUMMY1";
    EXPECT_EQ(service.createDisplay(3840, 2160, 60.0, false), 0u);
    EXPECT_EQ(service.creationFailureReason(), "The X server refused to show 3840x2160 on output DUMMY1");

    // A success has to wipe the earlier reason, or a caller would show an old error beside a
    // working display.
    bridge->nextDisplayID = 5;
    EXPECT_EQ(service.createDisplay(1920, 1080, 60.0, false), 5u);
    EXPECT_EQ(service.creationFailureReason(), "");

    // A bridge that says nothing still leaves a line to show.
    bridge->nextDisplayID = 0;
    bridge->failureReason.clear();
    EXPECT_EQ(service.createDisplay(1920, 1080, 60.0, false), 0u);
    EXPECT_EQ(service.creationFailureReason(), "the virtual display could not be made");

    // A size the bridge cannot take never reaches it.
    EXPECT_EQ(service.createDisplay(-1, 1080, 60.0, false), 0u);
    // The text is made from the signed arguments, so the width reads -1 and not the large number
    // it would become as an unsigned value.
    EXPECT_EQ(service.creationFailureReason(), "-1x1080 is not a size a virtual display can have");
}

TEST_F(VirtualDisplayServiceTest, TerminationIsForwardedWithItsReasonUntilTheServiceGoes) {
    // Declared outside the inner scope because the handler captures it by reference and it is read
    // again after the service has gone.
    std::vector<std::pair<std::uint32_t, std::string>> ended;
    {
        VirtualDisplayService service(bridge);
        service.setTerminationHandler([&](std::uint32_t id, std::string reason) { ended.emplace_back(id, reason); });
        const auto id = service.createDisplay(1920, 1080, 60.0, false);
        // The reason passes from bridge to handler unchanged; the expected text is spelled out
        // below so that a change to the constant shows up here.
        bridge->terminate(id, std::string(VirtualDisplayBridge::connectionLostReason));
        EXPECT_EQ(ended,
                  (std::vector<std::pair<std::uint32_t, std::string>>{{id, "the X server connection was lost"}}));
    }
    // The service took its handler off the bridge.
    EXPECT_FALSE(bridge->hasTerminationHandler());
    // A termination that arrives late must reach nobody: the list keeps the one entry from the
    // inner scope.
    bridge->terminate(1);
    EXPECT_EQ(ended.size(), 1u);
}

// The service over the real bridge, on a platform in memory whose monitors
// go away: the bridge's own check finds the loss, the service says why.
TEST(VirtualDisplayServiceOverPlatform, ReportsARemovedDisplayAndALostServer) {
    // One way to lose a display: what to do to the platform's state, and the reason the service
    // must then report.
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture; the state and the
        // display's ID reach them as arguments.
        void (*lose)(FakeVirtualMonitorPlatform::State&, std::uint32_t id);
        std::string reason;
    };
    const Case cases[] = {
        {"removed by another program", [](auto& state, std::uint32_t id) { state.remove(id); },
         "the virtual display was removed by another program"},
        {"X server ended",
         [](auto& state, std::uint32_t) {
             // This case writes a field of the shared state directly, so it takes the state's own
             // mutex first.
             std::lock_guard lock(state.mutex);
             state.listError = makeVirtualMonitorPlatformError(VirtualMonitorPlatformError::noDisplayServer,
                                                               "The X server connection is lost");
         },
         "the X server connection was lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        // Shared with the platform that is moved into the bridge below; through this pointer the
        // test can still change what that platform sees.
        auto state = std::make_shared<FakeVirtualMonitorPlatform::State>();
        // Time passes for the bridge when the test calls advance, so the moment of its check can
        // be tested to the millisecond without sleeping.
        ManualMainQueue timers;
        auto bridge = PlatformVirtualDisplayBridge::create(std::make_unique<FakeVirtualMonitorPlatform>(state),
                                                           {.timerQueue = &timers});
        VirtualDisplayService service(bridge);
        // Guards the list on both sides, in the handler and in the test, so the test does not rely
        // on which thread the handler runs on.
        std::mutex mutex;
        std::vector<std::pair<std::uint32_t, std::string>> ended;
        service.setTerminationHandler([&](std::uint32_t id, std::string reason) {
            std::lock_guard lock(mutex);
            ended.emplace_back(id, std::move(reason));
        });
        const auto id = service.createDisplay(1920, 1080, 60.0, false);
        ASSERT_NE(id, 0u);

        c.lose(*state, id);
        // One millisecond short of the bridge's check: the display is already lost, but nothing
        // has been reported yet.
        timers.advance(499ms);
        {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(ended.empty());
        }
        // Completes 500 ms, when the check runs and finds the loss. Exactly one report is
        // expected, with the ID that createDisplay returned.
        timers.advance(1ms);
        std::lock_guard lock(mutex);
        EXPECT_EQ(ended, (std::vector<std::pair<std::uint32_t, std::string>>{{id, c.reason}}));
    }
}

TEST_F(VirtualDisplayServiceTest, SizesOutsideUnsigned32AreRefusedWithoutAskingTheBridge) {
    VirtualDisplayService service(bridge);
    // One bad dimension per pair, on either side of the range: -1 lies below it, and 2^32 =
    // 4294967296 is one more than the largest unsigned 32-bit value.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{-1, 1080}, {1920, std::int64_t{1} << 32}}) {
        EXPECT_EQ(service.createDisplay(w, h, 60.0, false), 0u);
    }
    EXPECT_TRUE(bridge->createCalls.empty());
    EXPECT_EQ(capture.count("[VirtualDisplayService] Failed to create virtual display"), 2u);
}

TEST_F(VirtualDisplayServiceTest, DestroyWithoutDisplayDoesNothing) {
    VirtualDisplayService service(bridge);
    // With no display there is nothing to ask the bridge and nothing worth a log line.
    service.destroyDisplay();
    EXPECT_TRUE(bridge->calls.empty());
    EXPECT_TRUE(capture.entries().empty());
}

TEST_F(VirtualDisplayServiceTest, DestroyHappensOnceAndWhenTheServiceGoes) {
    {
        VirtualDisplayService service(bridge);
        service.createDisplay(1920, 1080, 60.0, false);
        service.destroyDisplay();
        // The first call has already reset the ID to 0, so this one finds no display and must not
        // send a second destroy.
        service.destroyDisplay();
        EXPECT_EQ(service.displayID(), 0u);
        EXPECT_FALSE(service.isDestroyingDisplay());
        // Left alive on purpose, so that the service's destructor has a display to destroy at the
        // end of the scope.
        service.createDisplay(1920, 1080, 60.0, false);
    }
    // 1 comes from the explicit destroy and 2 from the destructor; the repeated destroy added no
    // entry.
    EXPECT_EQ(bridge->destroyCalls, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(capture.count("[VirtualDisplayService] Virtual display 2 destroy requested"), 1u);
}

TEST_F(VirtualDisplayServiceTest, WithoutDisplayModesAreEmptyAndNothingIsAsked) {
    VirtualDisplayService service(bridge);
    // The bridge has modes ready to give, so empty answers below show that the service did not
    // ask, not that there was nothing to find.
    bridge->modes = {FakeVirtualDisplayBridge::dictionary(1920, 1080, 1920, 1080, 1.0, 60.0)};
    bridge->active = bridge->modes[0];
    EXPECT_TRUE(service.availableModes().empty());
    EXPECT_FALSE(service.activeMode());
    EXPECT_FALSE(service.apply({1920, 1080, 1920, 1080, 1.0, 60.0}));
    EXPECT_TRUE(bridge->calls.empty());
    EXPECT_TRUE(capture.entries().empty());
}

// Dictionaries as a bridge might hand them over, complete or not.
struct DictionaryCase {
    std::string name;
    ModeDictionary dictionary;
    // None when the dictionary has to be rejected as a whole.
    std::optional<VirtualDisplayMode> expected;
};

// Takes the dictionary by value, so the caller's complete one stays intact for the next case.
ModeDictionary without(ModeDictionary d, const std::string& key) {
    d.erase(key);
    return d;
}

ModeDictionary with(ModeDictionary d, const std::string& key, ModeDictionaryValue value) {
    d[key] = value;
    return d;
}

std::vector<DictionaryCase> dictionaryCases() {
    const auto full = FakeVirtualDisplayBridge::dictionary(1920, 1080, 3840, 2160, 2.0, 60.0);
    const VirtualDisplayMode mode{1920, 1080, 3840, 2160, 2.0, 60.0};
    std::vector<DictionaryCase> cases{{"complete", full, mode}};
    // Each of the six keys is required: no default stands in for a missing one.
    for (const char* key : {"logicalWidth", "logicalHeight", "pixelWidth", "pixelHeight", "scale", "refreshRate"}) {
        cases.push_back({std::string("without ") + key, without(full, key), std::nullopt});
    }
    // A size with a fraction rejects the dictionary and is not rounded, while 3840.0 in the next
    // case counts as the whole number 3840.
    cases.push_back({"fractional size", with(full, "pixelWidth", 3840.5), std::nullopt});
    cases.push_back({"whole size as double", with(full, "pixelWidth", 3840.0), mode});
    cases.push_back({"integer rate", with(full, "refreshRate", std::uint64_t{60}), mode});
    // 2^63 is one more than the largest std::int64_t, so a plain conversion could not hold it as a
    // positive size.
    cases.push_back({"size beyond int64", with(full, "pixelHeight", std::uint64_t{1} << 63), std::nullopt});
    return cases;
}

TEST_F(VirtualDisplayServiceTest, ModesLeaveOutIncompleteDictionariesAndKeepOrder) {
    for (const auto& c : dictionaryCases()) {
        // The conversion is static, so the table runs without a service or a bridge.
        EXPECT_EQ(VirtualDisplayService::modeFromDictionary(c.dictionary), c.expected) << c.name;
    }

    VirtualDisplayService service(bridge);
    const auto id = service.createDisplay(3840, 2160, 60.0, true);
    const auto full = FakeVirtualDisplayBridge::dictionary(1920, 1080, 3840, 2160, 2.0, 60.0);
    // The middle entry has no scale, so two of the three survive, in the order the bridge gave
    // them.
    bridge->modes = {full, without(full, "scale"),
                     FakeVirtualDisplayBridge::dictionary(2560, 1440, 2560, 1440, 1.0, 30.0)};
    bridge->active = without(full, "refreshRate");

    EXPECT_EQ(service.availableModes(), (std::vector<VirtualDisplayMode>{{1920, 1080, 3840, 2160, 2.0, 60.0},
                                                                         {2560, 1440, 2560, 1440, 1.0, 30.0}}));
    EXPECT_FALSE(service.activeMode());
    bridge->active = full;
    EXPECT_EQ(service.activeMode(), (VirtualDisplayMode{1920, 1080, 3840, 2160, 2.0, 60.0}));
    // One query from availableModes and two from activeMode: both ask the bridge anew on a call,
    // and the second activeMode thereby sees the changed answer.
    EXPECT_EQ(bridge->modeQueries, std::vector<std::uint32_t>{id});
    EXPECT_EQ(bridge->activeQueries, (std::vector<std::uint32_t>{id, id}));
}

TEST_F(VirtualDisplayServiceTest, ApplyPassesTheModeAndReportsFailure) {
    VirtualDisplayService service(bridge);
    const auto id = service.createDisplay(3840, 2160, 60.0, true);
    capture.clear();

    EXPECT_TRUE(service.apply({1920, 1080, 3840, 2160, 2.0, 60.0}));
    ASSERT_EQ(bridge->applyCalls.size(), 1u);
    const auto& call = bridge->applyCalls[0];
    EXPECT_EQ(call.displayID, id);
    EXPECT_EQ(call.logicalWidth, 1920u);
    EXPECT_EQ(call.logicalHeight, 1080u);
    EXPECT_EQ(call.pixelWidth, 3840u);
    EXPECT_EQ(call.pixelHeight, 2160u);
    EXPECT_EQ(call.refreshRate, 60.0);
    // A mode that was applied leaves no log line; only the failures below do.
    EXPECT_TRUE(capture.entries().empty());

    bridge->applyResult = false;
    EXPECT_FALSE(service.apply({2560, 1440, 2560, 1440, 1.0, 59.94}));
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[VirtualDisplayService] Failed to apply mode 2560\u00d71440 @ 59.94Hz"});

    // A size the bridge cannot take is refused here, with the same line.
    capture.clear();
    // The logical width is 1 and the pixel width 2^32, so the 4294967296 in the message shows that
    // it names the pixel size. The rate is printed with two decimals, 60.0 as 60.00.
    EXPECT_FALSE(service.apply({1, 1, std::int64_t{1} << 32, 1, 1.0, 60.0}));
    // Still the two calls from before, the one that succeeded and the one the bridge refused.
    EXPECT_EQ(bridge->applyCalls.size(), 2u);
    EXPECT_EQ(capture.count("[VirtualDisplayService] Failed to apply mode 4294967296\u00d71 @ 60.00Hz"), 1u);
}

} // namespace
} // namespace pravex
