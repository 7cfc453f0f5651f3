/*
 * Drives a sender session coordinator through connecting, handshake, running, reconnecting and
 * stopping, and checks what it asks of its fake services at each stage. The tests play the
 * receiver by firing the transport's callbacks, and they move a manual queue's virtual time, so a
 * two-second retry costs no real waiting. The usual order is connect, transportReady(true), ack
 * and then 600 ms until capture starts; runSession does all of it. Tests that fire a transport
 * callback directly run the queue themselves before they look at the result.
 */
#include "coordinator_fixture.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

using Kind = SessionState::Kind;
using NetworkProtocol::MessageType;

TEST(OrderedUniqueHosts, TrimsDropsBlanksAndKeepsFirstOccurrences) {
    struct Case {
        std::string primary;
        std::vector<std::string> alternates;
        std::vector<std::string> expected;
    };
    // In the first row the primary trims to "A", so the alternate "A" is a repeat, the blank is
    // dropped and "B" remains. The third row shows that hosts are compared by case, and the last
    // that the result may be empty.
    const std::vector<Case> cases = {
        {"  A \n", {"A", "", "B"}, {"A", "B"}},
        {"", {" ", "B", "C", "B"}, {"B", "C"}},
        {"a", {"A"}, {"a", "A"}},
        {" ", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SenderSessionCoordinator::orderedUniqueHosts(c.primary, c.alternates), c.expected) << c.primary;
    }
}

TEST_F(CoordinatorTest, ConnectTargetsTheFirstHostAndSendsHelloWhenReady) {
    // The same untidy input as above leaves two hosts, but only the first is dialled; "B" is kept
    // for a later failure.
    connect("  A ", {"A", "", "B"});
    EXPECT_EQ(coordinator->desiredHosts(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(coordinator->state(), SessionState::connecting());
    ASSERT_EQ(transport->connects.size(), 1u);
    EXPECT_EQ(transport->connects[0], (std::pair<std::string, std::uint16_t>{"A", 50999}));
    EXPECT_EQ(coordinator->configuredEndpointSummary(), "A:50999 [TCP]");
    // The encoder gets its interval once, at connect, before the receiver has said anything about
    // its display.
    EXPECT_EQ(encoder->intervals, std::vector<std::int64_t>{60});

    // The hello waits for the transport to be ready, and only the receiver's answer moves the
    // state on from waitingForAck.
    transportReady(true);
    EXPECT_EQ(coordinator->state(), SessionState::waitingForAck());
    ASSERT_EQ(transport->hellos.size(), 1u);
    // The fixture's host name is unset here, so the hello falls back to this fixed name.
    EXPECT_EQ(transport->hellos[0].senderName, "Pravex");
    EXPECT_EQ(transport->hellos[0].preferredVideoTransport, NetworkProtocol::VideoTransportMode::tcp);
    EXPECT_EQ(transport->hellos[0].targetWidth, 2560);
    EXPECT_EQ(transport->hellos[0].targetHeight, 1440);
}

TEST_F(CoordinatorTest, HelloCarriesTheHostNameWhenThereIsOne) {
    // The coordinator was made in SetUp, but its host name service reads this member when called,
    // so setting it now still takes effect.
    hostName = "workstation";
    connect();
    transportReady(true);
    EXPECT_EQ(transport->hellos.at(0).senderName, "workstation");
}

TEST_F(CoordinatorTest, AcceptedAckCreatesTheDisplayAppliesTheModeAndStartsCapture) {
    VirtualDisplayMode hidpi{1512, 982, 3024, 1964, 2.0, 60.0};
    VirtualDisplayMode flat{1512, 982, 1512, 982, 1.0, 60.0};
    // Both modes have the same logical size and rate, and the flat one comes first, so taking the
    // first match would pick the wrong one. Only hidpi has the 3024x1964 pixels that the receiver
    // reports.
    display->modes = {flat, hidpi};
    connect();
    transportReady(true);
    // The helper multiplies by the scale: 1512x982 at 2.0 gives 3024x1964 pixels.
    ack(true, metrics(1512, 982, 2.0));

    EXPECT_EQ(coordinator->state(), SessionState::running());
    EXPECT_TRUE(coordinator->frameDispatchGate().isRunning());
    ASSERT_EQ(display->creates.size(), 1u);
    EXPECT_EQ(display->creates[0].width, 1512);
    EXPECT_EQ(display->creates[0].height, 982);
    EXPECT_EQ(display->creates[0].refreshRate, 60.0);
    EXPECT_TRUE(display->creates[0].hiDPI);
    // Capture is pointed at the new display as soon as that exists, although it starts only 600 ms
    // after the ack.
    EXPECT_EQ(capture->target, 7u);
    EXPECT_TRUE(logs.contains("[Sender] Starting session: 1512x982"));
    EXPECT_TRUE(logs.contains("[Sender] Virtual display created with ID: 7"));
    EXPECT_TRUE(logs.contains(
        "[Sender] Using receiver display metrics: logical=1512x982, pixels=3024x1964, scale=2.00, hiDPI=true"));

    // The mode is applied exactly 250 ms after the ack. Checking at 249 ms and again 1 ms later
    // pins the delay from both sides.
    queue.advance(249ms);
    EXPECT_TRUE(display->applied.empty());
    queue.advance(1ms);
    ASSERT_EQ(display->applied.size(), 1u);
    EXPECT_EQ(display->applied[0], hidpi);
    EXPECT_TRUE(logs.contains("[Sender] Virtual display exposed 2 modes"));
    EXPECT_TRUE(capture->starts.empty());

    // 250 + 350 = 600 ms after the ack, which is the time runSession lets pass.
    queue.advance(350ms);
    ASSERT_EQ(capture->starts.size(), 1u);
    // Capture runs at the mode's pixel size, not at its logical 1512x982.
    EXPECT_EQ(capture->starts[0].width, 3024);
    EXPECT_EQ(capture->starts[0].height, 1964);
    EXPECT_EQ(capture->starts[0].framesPerSecond, 60);
    EXPECT_TRUE(capture->starts[0].showsCursor);
    EXPECT_EQ(coordinator->activeDisplayMode(), hidpi);
    EXPECT_TRUE(logs.contains("[Sender] Active display mode: 1512\u00d7982 @ 2x (3024\u00d71964 pixels) (requested "
                              "1512\u00d7982)"));
    EXPECT_TRUE(logs.contains("[Sender] Starting capture on display 7"));
}

TEST_F(CoordinatorTest, AckWithoutMetricsStartsWithTheRequestedSize) {
    connect();
    transportReady(true);
    // Without metrics the size comes from the fixture's connect call, which asks for 2560x1440.
    ack(true);
    EXPECT_EQ(coordinator->state(), SessionState::running());
    EXPECT_TRUE(logs.contains("[Sender] Receiver did not advertise display metrics; using fallback 2560x1440"));
    ASSERT_EQ(display->creates.size(), 1u);
    EXPECT_EQ(display->creates[0].width, 2560);
    EXPECT_TRUE(display->creates[0].hiDPI);
    queue.advance(600ms);
    EXPECT_TRUE(
        logs.contains("[Sender] No preferred startup mode found; the display keeps the mode it was created with"));
    // Finding no preferred mode does not stop the session: capture still starts, at the requested
    // width.
    ASSERT_EQ(capture->starts.size(), 1u);
    EXPECT_EQ(capture->starts[0].width, 2560);
}

TEST_F(CoordinatorTest, DisplayCreationFailureFailsTheSessionWithoutCapture) {
    // An ID of 0 means that no display was made. The delayed steps for mode and capture must then
    // not run, which is why the full 600 ms pass before the checks.
    display->nextID = 0;
    runSession();
    EXPECT_EQ(coordinator->state().kind, Kind::failed);
    EXPECT_TRUE(capture->starts.empty());
    EXPECT_TRUE(display->applied.empty());
}

TEST_F(CoordinatorTest, RejectionEndsTheSessionWithoutRetries) {
    struct Case {
        std::optional<std::string> reason;
        std::string expected;
    };
    // The second row has no reason, so the coordinator has to supply its own text.
    for (const auto& c : std::vector<Case>{{"busy", "busy"}, {std::nullopt, "receiver rejected handshake"}}) {
        makeCoordinator();
        connect();
        // Leaves an older error behind and forces one retry, so the test can show that the
        // refusal's reason goes into the state and does not replace lastErrorMessage.
        transportError("earlier failure");
        queue.advance(2s);
        transportReady(true);
        const auto connectsBefore = transport->connects.size();
        std::vector<SessionState> states;
        // The failed state is short-lived: the closure turns it into idle within the same drain.
        // Recording the state at each change is the only way to see it here.
        coordinator->onChange = [&] { states.push_back(coordinator->state()); };
        ack(false, std::nullopt, c.reason);
        EXPECT_NE(std::find(states.begin(), states.end(), SessionState::failed(c.expected)), states.end());
        EXPECT_EQ(coordinator->lastErrorMessage(), "earlier failure");
        EXPECT_FALSE(coordinator->shouldMaintainConnection());
        EXPECT_GE(transport->disconnectCount, 1);
        // The closure of the disconnected connection follows.
        EXPECT_EQ(coordinator->state(), SessionState::idle());
        // Ten seconds is five retry periods, so a timer left running would show up as another
        // connect.
        queue.advance(10s);
        EXPECT_EQ(transport->connects.size(), connectsBefore);
    }
}

TEST_F(CoordinatorTest, ClosedConnectionReconnectsAfterTwoSecondsToTheSameHost) {
    connect("A", {"B"});
    transportReady(true);
    ack();
    // Taken just before the closure, so that only the teardown it causes is counted.
    const int destroysBefore = display->destroyCount;
    transportReady(false);
    EXPECT_EQ(coordinator->state(), SessionState::connecting());
    EXPECT_EQ(coordinator->lastErrorMessage(), "connection closed");
    EXPECT_EQ(display->destroyCount, destroysBefore + 1);
    EXPECT_FALSE(coordinator->frameDispatchGate().isRunning());

    // One millisecond short of the delay and then exactly on it, so both an early and a late retry
    // would fail.
    queue.advance(1999ms);
    EXPECT_EQ(transport->connects.size(), 1u);
    queue.advance(1ms);
    ASSERT_EQ(transport->connects.size(), 2u);
    // The host had completed its handshake, so it is retried first.
    EXPECT_EQ(transport->connects[1].first, "A");
}

TEST_F(CoordinatorTest, FailureBeforeHandshakeMovesToTheNextHostAndWraps) {
    connect("A", {"B"});
    transportReady(false); // ignored while connecting
    // The handshake with A was not completed, so the list moves on to B instead of trying A again.
    transportError("Connection refused");
    EXPECT_TRUE(logs.contains("[Sender] Retrying via alternate receiver path B:50999 after Connection refused"));
    queue.advance(2s);
    ASSERT_EQ(transport->connects.size(), 2u);
    EXPECT_EQ(transport->connects[1].first, "B");
    // B is the last host, so its failure leads back to the start of the list.
    transportError("Connection refused");
    queue.advance(2s);
    ASSERT_EQ(transport->connects.size(), 3u);
    EXPECT_EQ(transport->connects[2].first, "A");
}

TEST_F(CoordinatorTest, SingleHostIsRetriedEveryTwoSecondsWithoutLimit) {
    connect("A");
    for (int i = 0; i < 20; ++i) {
        transportError("Connection refused");
        queue.advance(2s);
    }
    // The first connect plus one for each of the 20 failures; a cap on retries or a growing delay
    // would give fewer.
    EXPECT_EQ(transport->connects.size(), 21u);
    for (const auto& c : transport->connects)
        EXPECT_EQ(c.first, "A");
}

TEST_F(CoordinatorTest, AFailureReportedAsClosedAndThenAsErrorReconnectsOnce) {
    // A failing connection reports "not ready" and then its error: one
    // failure, one reconnect timer. A host that completed its handshake is
    // retried first; one that did not is left for the next.
    struct Case {
        const char* name;
        bool acknowledged;
        const char* retriedHost;
    };
    // Both cases go through the same two reports; only the ack decides whether A is tried again or
    // B comes next.
    for (const Case& c : {Case{"after the handshake", true, "A"}, Case{"waiting for the ack", false, "B"}}) {
        SCOPED_TRACE(c.name);
        makeCoordinator();
        connect("A", {"B", "C"});
        transportReady(true);
        if (c.acknowledged) ack();
        // Both reports are queued before one drain, so the second is handled when the first has
        // already begun the reconnect.
        transport->onStateChange(false, transport->attempt);
        transport->onError(Error("NetworkError", 104, "Connection reset by peer"), transport->attempt);
        queue.drain();
        EXPECT_EQ(coordinator->state(), SessionState::connecting());
        // The error comes second and says more than the closure, so its text replaces "connection
        // closed".
        EXPECT_EQ(coordinator->lastErrorMessage(), "Connection reset by peer");
        queue.advance(2s);
        ASSERT_EQ(transport->connects.size(), 2u);
        EXPECT_EQ(transport->connects[1].first, c.retriedHost);
        // A second timer set by the second report would connect again in this time.
        queue.advance(10s);
        EXPECT_EQ(transport->connects.size(), 2u);
    }
}

TEST_F(CoordinatorTest, AReceiverThatNeverAnswersTheHelloIsLeftAfterFiveSeconds) {
    connect("A", {"B"});
    // With a limit counted from connect, the wait would end 4 s after the transport is ready, and
    // the check at 4999 ms would fail.
    queue.advance(1s);
    transportReady(true); // the limit counts from here
    queue.advance(4999ms);
    EXPECT_EQ(coordinator->state(), SessionState::waitingForAck());
    queue.advance(1ms);
    EXPECT_EQ(coordinator->state(), SessionState::connecting());
    EXPECT_EQ(coordinator->lastErrorMessage(), "receiver did not answer the hello");
    // The coordinator closes the silent connection itself, since the transport has reported no
    // failure.
    EXPECT_EQ(transport->disconnectCount, 1);
    queue.advance(2s);
    ASSERT_EQ(transport->connects.size(), 2u);
    EXPECT_EQ(transport->connects[1].first, "B");
}

// Timeline from the first ready: closed at 1 s, ready again at 3 s, still waiting at 5.5 s
// although the first limit would have ended at 5 s. The ack comes at 5.5 s, and the second limit
// would end at 8 s, when the session must be left alone.
TEST_F(CoordinatorTest, TheHelloLimitBelongsToItsConnection) {
    connect("A");
    transportReady(true);
    queue.advance(1s);
    transportReady(false); // closed: reconnect in 2 s
    queue.advance(2s);
    transportReady(true); // the new connection's limit ends 5 s from here
    queue.advance(2500ms);
    EXPECT_EQ(coordinator->state(), SessionState::waitingForAck());
    ack();
    queue.advance(2500ms);
    // Restarts the count of the receiver's silence, so the heartbeat limit cannot end the session
    // during the last 3 s.
    receive(MessageType::heartbeat, HeartbeatPayload{queue.nowNanoseconds()});
    queue.advance(3s);
    EXPECT_EQ(coordinator->state(), SessionState::running());
    EXPECT_EQ(transport->connects.size(), 2u);
}

TEST_F(CoordinatorTest, DelayedStartStepsOfAnEarlierSessionDoNothing) {
    connect();
    transportReady(true);
    ack(); // display 7; its modes are read at 0.25 s and capture starts 0.35 s later
    // Stops before either delayed step, so both would come due during the next session.
    queue.advance(100ms);
    coordinator->stopSession();
    display->nextID = 0; // the next session gets no display of its own
    connect();
    transportReady(true);
    ack();
    EXPECT_EQ(coordinator->state().kind, Kind::failed);
    // Long enough for both old steps, due 250 and 600 ms after the first ack.
    queue.advance(2s);
    // Nothing may capture display 0, which is the user's own screen.
    EXPECT_TRUE(capture->starts.empty());
}

TEST_F(CoordinatorTest, TheHelloIsTheFirstRecordOnANewConnectionAfterAConnectFromFailed) {
    display->nextID = 0;
    runSession(); // failed without a display; heartbeat timers keep running
    ASSERT_EQ(coordinator->state().kind, Kind::failed);
    connect();
    // Marks the end of what the transport was asked up to and including connect, so that only
    // later calls are examined.
    const std::size_t from = transport->calls.size();
    // Heartbeats go out once a second, so a timer left from the failed session would fire here,
    // before the connection is ready, and be recorded ahead of the hello.
    queue.advance(1500ms);
    transportReady(true);
    queue.advance(1s);
    const std::vector<std::string> after(transport->calls.begin() + static_cast<std::ptrdiff_t>(from),
                                         transport->calls.end());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), "hello");
}

TEST_F(CoordinatorTest, HeartbeatGapOfExactlyFiveSecondsIsToleratedAndTheNextCheckReconnects) {
    connect();
    transportReady(true);
    ack();
    // The receiver stays silent after the ack. Checks run each second: at 5 s the gap equals the
    // limit and passes, at 6 s it exceeds it.
    queue.advance(5s);
    EXPECT_EQ(coordinator->state(), SessionState::running());
    EXPECT_EQ(transport->heartbeatCount, 5);
    queue.advance(1s);
    EXPECT_EQ(coordinator->state(), SessionState::connecting());
    EXPECT_EQ(coordinator->lastErrorMessage(), "heartbeat timeout");
}

TEST_F(CoordinatorTest, HeartbeatsKeepTheSessionAlive) {
    connect();
    transportReady(true);
    ack();
    // Ten seconds is twice the tolerated gap, so the session lasts only because each heartbeat
    // restarts the count.
    for (int i = 0; i < 10; ++i) {
        queue.advance(1s);
        receive(MessageType::heartbeat, HeartbeatPayload{queue.nowNanoseconds()});
    }
    EXPECT_EQ(coordinator->state(), SessionState::running());
}

TEST_F(CoordinatorTest, StopWhileAReconnectIsPendingLeavesTheSessionIdle) {
    connect();
    transportError("Connection refused");
    coordinator->stopSession();
    EXPECT_EQ(coordinator->state(), SessionState::idle());
    // The retry was due 2 s after the error; stopping has to cancel it or make it do nothing.
    queue.advance(5s);
    EXPECT_EQ(transport->connects.size(), 1u);
    EXPECT_EQ(coordinator->state(), SessionState::idle());
}

TEST_F(CoordinatorTest, StopTearsTheSessionDown) {
    runSession();
    const int stopsBefore = capture->stopCount;
    coordinator->stopSession();
    EXPECT_EQ(coordinator->state(), SessionState::idle());
    EXPECT_FALSE(coordinator->frameDispatchGate().isRunning());
    EXPECT_GT(capture->stopCount, stopsBefore);
    EXPECT_EQ(display->id, 0u);
    EXPECT_GE(datagram->disconnectCount, 1);
    EXPECT_GE(transport->disconnectCount, 1);
    // The count is taken after the stop and must not move in 10 s, which shows that the
    // once-a-second heartbeat has ended.
    const int heartbeats = transport->heartbeatCount;
    queue.advance(10s);
    EXPECT_EQ(transport->heartbeatCount, heartbeats);
}

TEST_F(CoordinatorTest, TransportErrorWithoutMaintenanceFails) {
    connect();
    coordinator->stopSession();
    // After a stop there is no connection to maintain, so the error becomes the state instead of
    // setting off a retry.
    transportError("Network is unreachable");
    EXPECT_EQ(coordinator->state(), SessionState::failed("Network is unreachable"));
}

TEST_F(CoordinatorTest, KeyFrameRequestsAlwaysScheduleAKeyFrame) {
    runSession();
    encoder->scheduledKeyFrames = 0; // the one every session starts with
    // Both requests come at the same virtual time and both count: a receiver's own request is not
    // held to the one-second limit that applies to dropped frames.
    receive(MessageType::requestKeyFrame, KeyFrameRequestPayload{});
    receive(MessageType::requestKeyFrame, KeyFrameRequestPayload{});
    EXPECT_EQ(encoder->scheduledKeyFrames, 2);
}

TEST_F(CoordinatorTest, HandledEnvelopeOfAnotherVersionReconnects) {
    runSession();
    // The payload is sound and only the version differs from the helper's default of 2. That ends
    // the connection but not the wish for one, so a retry follows.
    receive(MessageType::heartbeat, HeartbeatPayload{1}, 1);
    EXPECT_EQ(coordinator->state(), SessionState::connecting());
    EXPECT_EQ(coordinator->lastErrorMessage(), NetworkProtocol::unsupportedVersion(1).description());
    EXPECT_TRUE(coordinator->shouldMaintainConnection());
}

TEST_F(CoordinatorTest, UnhandledTypesAreIgnored) {
    runSession();
    receive(MessageType::hello, HelloPayload{}, 1); // not handled, version not checked
    receive(MessageType::cursorState, CursorStatePayload{});
    EXPECT_EQ(coordinator->state(), SessionState::running());
}

TEST_F(CoordinatorTest, FramesFlowOnlyWhileRunning) {
    CapturedFrame frame;
    frame.metadata.width = 64;
    frame.metadata.height = 32;
    capture->onCapturedFrame(frame);
    EXPECT_TRUE(encoder->encoded.empty());

    runSession();
    // All three frames are encoded, but only indexes 0 and 30 are logged, since the log takes one
    // frame in thirty.
    for (std::uint64_t i : {0, 29, 30}) {
        frame.metadata.frameIndex = i;
        capture->onCapturedFrame(frame);
    }
    EXPECT_EQ(encoder->encoded.size(), 3u);
    EXPECT_EQ(logs.count("[Sender] Captured frame "), 2u);
    EXPECT_TRUE(logs.contains("[Sender] Captured frame 30: 64x32, hasPB=false"));

    EncodedFrame encoded;
    encoded.payload = Bytes::copyOf("abc");
    // Captured frames reached the encoder without a drain, whereas encoded ones pass through the
    // main queue before they are sent and counted.
    encoder->onEncodedFrame(encoded);
    queue.drain();
    EXPECT_EQ(transport->videoFrames.size(), 1u);
    EXPECT_EQ(coordinator->sentFrameCount(), 1u);

    coordinator->stopSession();
    // Both ends are tried after the stop: an encoded frame must not be sent, and a captured one
    // must not be encoded.
    encoder->onEncodedFrame(encoded);
    capture->onCapturedFrame(frame);
    queue.drain();
    EXPECT_EQ(transport->videoFrames.size(), 1u);
    EXPECT_EQ(encoder->encoded.size(), 3u);
}

TEST_F(CoordinatorTest, ObjectsOutlivedByTheirServicesIgnoreLateCallbacks) {
    std::weak_ptr<SenderSessionCoordinator> weak = coordinator;
    // The fixture holds the last owning reference, so expiry shows that no service or callback
    // keeps the coordinator alive.
    coordinator.reset();
    EXPECT_TRUE(weak.expired());
    // The services still hold the callbacks they were given, which must notice that their
    // coordinator is gone. Running the queue afterwards covers anything they post.
    transport->onStateChange(true, transport->attempt);
    transport->onError(Error("NetworkError", 1, "x"), transport->attempt);
    capture->onCapturedFrame(CapturedFrame{});
    queue.advance(5s);
    EXPECT_TRUE(transport->hellos.empty());
}

} // namespace
} // namespace pravex::testing
