// Cursor tracking in the coordinator, with the real sampler and refresh
// driver on the manual main queue over fake pointer and display-link
// platforms: when the datagram link connects and to where, what wakes the
// sampler, and what stopping sends and ends.

#include <gtest/gtest.h>

#include "coordinator_fixture.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

class CoordinatorCursorTest : public CoordinatorTest {
protected:
    void runOverlaySession(std::optional<ReceiverDisplayMetrics> m = std::nullopt) {
        coordinator->setUseReceiverSideCursorOverlay(true);
        runSession(m);
    }
    // States the sampler sent, over either link.
    std::size_t statesSent() const { return transport->cursorStates.size() + datagram->cursorStates.size(); }
};

TEST_F(CoordinatorCursorTest, TheDatagramLinkConnectsWhenTrackingStartsNotOnAcceptance) {
    connect("10.0.0.2");
    transportReady(true);
    ack(true);
    // Without the overlay nothing is tracked, so nothing connects.
    EXPECT_TRUE(datagram->connects.empty());
    EXPECT_EQ(coordinator->cursorRefreshDisplayID(), std::nullopt);

    coordinator->stopSession();
    queue.drain();
    coordinator->setUseReceiverSideCursorOverlay(true);
    connect("10.0.0.9", {"10.0.0.3"});
    transportReady(true);
    ack(true);
    ASSERT_EQ(datagram->connects.size(), 1u);
    EXPECT_EQ(datagram->connects[0], (std::pair<std::string, std::uint16_t>{"10.0.0.9", 50999}));
    EXPECT_EQ(coordinator->cursorRefreshDisplayID(), std::optional<std::uint32_t>(7));
}

TEST_F(CoordinatorCursorTest, TheDriverUsesTheDisplaysScreenOrFallsBackToTheTimer) {
    struct Case {
        bool shown;
        const char* mode;
    };
    for (const Case c : {Case{true, "display-link"}, Case{false, "timer"}}) {
        SCOPED_TRACE(c.mode);
        makeCoordinator();
        refresh->state->shownDisplays.clear();
        if (c.shown) refresh->state->shownDisplays = {7};
        runOverlaySession();
        EXPECT_EQ(coordinator->cursorRefreshDriverMode(), c.mode);
        coordinator->stopSession();
        queue.drain();
        EXPECT_EQ(coordinator->cursorRefreshDriverMode(), "inactive");
    }
}

TEST_F(CoordinatorCursorTest, InputEventsAndRefreshTicksWakeTheSampler) {
    refresh->state->shownDisplays = {7};
    pointer->bounds = {1920, 0, 1000, 500};
    pointer->moveTo(2420, 250);
    datagram->connected = true;
    runOverlaySession();
    ASSERT_EQ(datagram->cursorStates.size(), 1u); // the first poll when tracking started
    EXPECT_DOUBLE_EQ(datagram->cursorStates[0].normalizedX, 0.5);
    EXPECT_TRUE(transport->cursorStates.empty());

    // An input event, from the pointer platform's thread.
    pointer->moveTo(2520, 250);
    pointer->fireInput();
    queue.advance(20ms);
    ASSERT_EQ(datagram->cursorStates.size(), 2u);
    EXPECT_DOUBLE_EQ(datagram->cursorStates[1].normalizedX, 0.6);

    // A refresh tick.
    pointer->moveTo(2620, 250);
    refresh->tick();
    queue.advance(20ms);
    ASSERT_EQ(datagram->cursorStates.size(), 3u);
    EXPECT_DOUBLE_EQ(datagram->cursorStates[2].normalizedX, 0.7);
    EXPECT_EQ(coordinator->cursorRefreshTickCountTotal(), 1u);

    // A resting pointer sends nothing more, however often it is woken.
    for (int i = 0; i < 10; ++i) {
        refresh->tick();
        pointer->fireInput();
        queue.advance(17ms);
    }
    EXPECT_EQ(datagram->cursorStates.size(), 3u);
}

TEST_F(CoordinatorCursorTest, StopTellsBothLinksThePointerIsHiddenAndEndsTracking) {
    refresh->state->shownDisplays = {7};
    runOverlaySession();
    ASSERT_TRUE(pointer->monitoring());
    const std::size_t transportBefore = transport->cursorStates.size();
    const std::size_t datagramBefore = datagram->cursorStates.size();
    const int disconnectsBefore = datagram->disconnectCount;

    coordinator->stopSession();
    queue.drain();
    ASSERT_EQ(datagram->cursorStates.size(), datagramBefore + 1);
    ASSERT_EQ(transport->cursorStates.size(), transportBefore + 1);
    for (const auto& state : {datagram->cursorStates.back(), transport->cursorStates.back()}) {
        EXPECT_FALSE(state.isVisible);
        EXPECT_EQ(state.ownershipIntent, CursorOwnershipIntent::hidden);
        EXPECT_FALSE(state.appearance.has_value());
    }
    EXPECT_GT(datagram->disconnectCount, disconnectsBefore);
    EXPECT_FALSE(pointer->monitoring());
    EXPECT_TRUE(refresh->state->liveLinks.empty());
    EXPECT_EQ(coordinator->cursorRefreshDisplayID(), std::nullopt);

    // Nothing wakes the sampler any more.
    const std::size_t sent = statesSent();
    pointer->moveTo(100, 100);
    refresh->tick();
    queue.advance(1s);
    EXPECT_EQ(statesSent(), sent);
}

TEST_F(CoordinatorCursorTest, AReconnectEndsTrackingWithoutAHiddenState) {
    runOverlaySession();
    const std::size_t sent = statesSent();
    transportReady(false); // the connection closed
    EXPECT_EQ(statesSent(), sent);
    EXPECT_EQ(coordinator->cursorRefreshDisplayID(), std::nullopt);
    EXPECT_FALSE(pointer->monitoring());
    EXPECT_EQ(coordinator->cursorRefreshDriverMode(), "inactive");
}

TEST_F(CoordinatorCursorTest, ThePictureGoesOverTheStreamWhileThePointerIsOnTheDisplay) {
    refresh->state->shownDisplays = {7};
    pointer->bounds = {1920, 0, 1000, 500};
    pointer->moveTo(100, 100); // off the virtual display
    datagram->connected = true;
    const CursorImage ibeam = solidCursor(1, 8, 16, 4, 8, 0xff000000);
    const CursorImage hand = solidCursor(2, 16, 16, 5, 0, 0xffffffff);
    cursorImages->current = ibeam;
    runOverlaySession();
    auto pictures = [this] {
        std::vector<CursorStatePayload> withPicture;
        for (const auto& state : transport->cursorStates)
            if (state.appearance) withPicture.push_back(state);
        return withPicture;
    };
    EXPECT_TRUE(pictures().empty()); // the receiver does not own the pointer yet

    pointer->moveTo(2420, 250);
    pointer->fireInput();
    queue.advance(20ms);
    // The wake-up checks the picture against the sampler's latest state,
    // which this wake-up's poll brings: the next one sends.
    refresh->tick();
    queue.advance(20ms);
    ASSERT_EQ(pictures().size(), 1u);
    EXPECT_EQ(pictures()[0].appearance->signature, sampleCursorAppearance(ibeam, 1)->signature);
    EXPECT_TRUE(pictures()[0].isVisible);
    EXPECT_DOUBLE_EQ(pictures()[0].normalizedX, 0.5);
    for (const auto& state : datagram->cursorStates)
        EXPECT_FALSE(state.appearance);

    // Unchanged: nothing more, however often it is woken.
    for (int i = 0; i < 5; ++i) {
        refresh->tick();
        queue.advance(17ms);
    }
    EXPECT_EQ(pictures().size(), 1u);

    cursorImages->current = hand;
    cursorImages->knownIdentity = hand.identity;
    refresh->tick();
    queue.advance(40ms);
    ASSERT_EQ(pictures().size(), 2u);
    EXPECT_EQ(pictures()[1].appearance->hotSpotX, 5);
    EXPECT_EQ(coordinator->cursorAppearancePacketSentCountTotal(), 2u);

    // The arrow at once when mirroring is turned off.
    cursorImages->arrow = solidCursor(0, 24, 24, 1, 1, 0xff202020);
    coordinator->setUseDynamicCursorAppearanceMirroring(false);
    queue.drain();
    ASSERT_EQ(pictures().size(), 3u);
    EXPECT_EQ(pictures()[2].appearance->widthPoints, 24);
}

TEST_F(CoordinatorCursorTest, APictureTheStreamLostGoesAgainWithTheNextState) {
    refresh->state->shownDisplays = {7};
    pointer->bounds = {1920, 0, 1000, 500};
    pointer->moveTo(2420, 250);
    datagram->connected = true;
    const CursorImage ibeam = solidCursor(1, 8, 16, 4, 8, 0xff000000);
    cursorImages->current = ibeam;
    cursorImages->knownIdentity = ibeam.identity;
    runOverlaySession();
    auto pictures = [this] {
        std::size_t n = 0;
        for (const auto& state : transport->cursorStates)
            if (state.appearance) ++n;
        return n;
    };
    refresh->tick();
    queue.advance(20ms);
    ASSERT_EQ(pictures(), 1u);

    // The stream's queue replaced the state that carried it.
    transport->dropCursorPicture();
    queue.drain();
    refresh->tick();
    queue.advance(20ms);
    ASSERT_EQ(pictures(), 2u);
    EXPECT_EQ(transport->cursorStates.back().appearance->signature, sampleCursorAppearance(ibeam, 1)->signature);

    // Once: the picture that arrived is not sent again.
    for (int i = 0; i < 5; ++i) {
        refresh->tick();
        queue.advance(17ms);
    }
    EXPECT_EQ(pictures(), 2u);
}

TEST_F(CoordinatorCursorTest, NoPictureWithoutTheOverlay) {
    pointer->bounds = {1920, 0, 1000, 500};
    pointer->moveTo(2420, 250);
    cursorImages->current = solidCursor(1, 8, 16, 4, 8, 0xff000000);
    runSession();
    coordinator->pollCursorAppearanceState(7);
    queue.drain();
    for (const auto& state : transport->cursorStates)
        EXPECT_FALSE(state.appearance);
    EXPECT_EQ(cursorImages->readCount, 0);
}

} // namespace
} // namespace pravex::testing
