// What a person meets at the seams of a session: timers and reports of an
// old session or connection, clock steps, messages that do not decode, a
// display that cannot be made or goes away, and the first frame a new
// receiver gets.

#include "coordinator_fixture.hpp"

#include "media/capture_service.hpp"
#include "protocol/stream_record.hpp"
#include "session/sender_stats_snapshot.hpp"
#include "support/fake_network_connection.hpp"
#include "transport/transport_service.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

using Kind = SessionState::Kind;
using NetworkProtocol::MessageType;

// Builds the same answer as the fixture's ack() but leaves delivery to the test, which can then
// choose the connection attempt it belongs to and when the queue runs.
NetworkEnvelope acceptedAck() {
    HelloAckPayload payload;
    payload.accepted = true;
    payload.receiverName = "Receiver";
    return CoordinatorTest::envelopeOf(MessageType::helloAck, encodeJSON(payload).value());
}

// ------------------------------------------------------------ old sessions

TEST_F(CoordinatorTest, AReconnectTimerOfAStoppedSessionDoesNothingInTheNextOne) {
    runSession();
    transportReady(false); // the link closed: a reconnect in 2 s
    ASSERT_EQ(coordinator->state(), SessionState::connecting());
    // The old timer has 1 s left when the session is stopped, so it would fire inside the next
    // session.
    queue.advance(1s);
    coordinator->stopSession();
    connect();
    transportReady(true);
    ack();
    const auto connects = transport->connects.size();
    // Passes the old timer's due time but stays within the five seconds of silence that a running
    // session tolerates, so no other cause can reconnect.
    queue.advance(3s);
    EXPECT_EQ(transport->connects.size(), connects) << "the old timer started another connection";
    EXPECT_EQ(coordinator->state(), SessionState::running());
}

TEST_F(CoordinatorTest, AnAcknowledgementQueuedBeforeStopStartsNothing) {
    connect();
    transportReady(true);
    // The acknowledgement is on its way to the main queue when the user stops.
    transport->onEnvelope(acceptedAck(), transport->attempt);
    // The stop takes effect before the queued acknowledgement is handled, so its handler has to
    // check the session again when it runs, not when it was posted.
    coordinator->stopSession();
    queue.drain();
    EXPECT_EQ(coordinator->state(), SessionState::idle());
    EXPECT_TRUE(display->creates.empty());
    // A session started by mistake would have sent heartbeats and started capture by now.
    queue.advance(10s);
    EXPECT_EQ(transport->heartbeatCount, 0);
    EXPECT_TRUE(capture->starts.empty());
}

TEST_F(CoordinatorTest, AnAcknowledgementIsActedOnOnceOnly) {
    // Capture starts are counted here: the stream's climb would add restarts.
    coordinator->setAdaptsStream(false);
    runSession();
    // The session is already running, so this second acknowledgement must not make another
    // display. The second that follows would also reveal another capture start, due 600 ms after
    // an ack.
    ack();
    queue.advance(1s);
    EXPECT_EQ(display->creates.size(), 1u);
    EXPECT_EQ(capture->starts.size(), 1u);
}

TEST_F(CoordinatorTest, ReportsOfAReplacedConnectionAreDropped) {
    connect();
    transportReady(true);
    // Each connection has its own attempt number, and reports carry it. Keeping the old one lets
    // the test send reports that look late.
    const std::uint64_t old = transport->attempt;
    // Connect again while the first connection still has reports on the way.
    coordinator->connect("10.0.0.2", {}, 50999, NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
    transportReady(true);
    ASSERT_EQ(coordinator->state(), SessionState::waitingForAck());
    // Each of these would do harm if taken for the new connection's: the ack would create a
    // display, the closure would start a reconnect, and the error would set lastErrorMessage.
    transport->onEnvelope(acceptedAck(), old);
    transport->onStateChange(false, old);
    transport->onError(Error("NetworkError", 104, "Connection reset by peer"), old);
    queue.drain();
    EXPECT_EQ(coordinator->state(), SessionState::waitingForAck());
    EXPECT_EQ(coordinator->lastErrorMessage(), std::nullopt);
    EXPECT_TRUE(display->creates.empty());
}

// ------------------------------------------------------------ clock steps

TEST_F(CoordinatorTest, AWallClockStepNeitherDropsTheSessionNorSilencesKeyFrameRequests) {
    // A step forward could look like 60 s of silence and end the session. A step back could make
    // the last key frame seem to lie in the future and hold back the next one for an hour. Both
    // intervals must come from a clock that does not step.
    for (double step : {-3600.0, 60.0}) {
        SCOPED_TRACE(step);
        makeCoordinator();
        runSession();
        transport->onDroppedFrameCountChange(1); // a recovery key frame, then none for 1 s
        queue.drain();
        const int keyFrames = encoder->scheduledKeyFrames;
        queue.stepWallClock(step);
        // The heartbeats keep the session alive, and the 3 s also outlast the one-second limit on
        // key frames for dropped video.
        for (int i = 0; i < 3; ++i) {
            queue.advance(1s);
            receive(MessageType::heartbeat, heartbeatAnswer(queue.nowNanoseconds(), 0));
        }
        EXPECT_EQ(coordinator->state(), SessionState::running());
        transport->onDroppedFrameCountChange(2);
        queue.drain();
        // The increase from 1 to 2 drops asks for exactly one more key frame, as it would without
        // the clock step.
        EXPECT_EQ(encoder->scheduledKeyFrames, keyFrames + 1);
    }
}

// ------------------------------------------------------- unreadable messages

struct UnreadableCase {
    // Used only to label failures; the envelope is delivered as it stands.
    const char* name;
    NetworkEnvelope envelope;
};

TEST_F(CoordinatorTest, AnUnreadableAcknowledgementEndsTheSessionLikeARefusal) {
    NetworkEnvelope otherVersion = acceptedAck();
    // The payload still decodes, so the version alone has to cause the refusal; the helper's
    // default is 2.
    otherVersion.version = 3;
    const std::vector<UnreadableCase> cases = {
        {"undecodable", envelopeOf(MessageType::helloAck, Bytes::copyOf("{\"accepted\":true}"))},
        {"another version", otherVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeCoordinator();
        connect();
        transportReady(true);
        // The failed state gives way to idle within the same drain, so it can be seen only by
        // recording each change.
        std::vector<SessionState> states;
        coordinator->onChange = [&] { states.push_back(coordinator->state()); };
        transport->onEnvelope(c.envelope, transport->attempt);
        queue.drain();
        // Must hold before the next check, which reads the message to build the expected state.
        ASSERT_TRUE(coordinator->lastErrorMessage());
        EXPECT_NE(std::find(states.begin(), states.end(), SessionState::failed(*coordinator->lastErrorMessage())),
                  states.end());
        // As after a refusal, the closure that follows leaves it idle.
        EXPECT_EQ(coordinator->state(), SessionState::idle());
        EXPECT_FALSE(coordinator->shouldMaintainConnection());
        EXPECT_GE(transport->disconnectCount, 1);
        EXPECT_TRUE(display->creates.empty());
        queue.advance(10s);
        // Only the first connect is counted, after a time in which five retries would have fitted.
        EXPECT_EQ(transport->connects.size(), 1u) << "a refusal is not retried";
    }
}

TEST_F(CoordinatorTest, AnUnreadableMessageWhileRunningTearsDownAndReconnects) {
    NetworkEnvelope otherVersion =
        envelopeOf(MessageType::requestKeyFrame, encodeJSON(KeyFrameRequestPayload{}).value());
    // The request itself is well formed; only its version is wrong.
    otherVersion.version = 1;
    const std::vector<UnreadableCase> cases = {
        {"undecodable heartbeat", envelopeOf(MessageType::heartbeat, Bytes::copyOf("not json"))},
        {"key-frame request of another version", otherVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeCoordinator();
        runSession();
        transport->onEnvelope(c.envelope, transport->attempt);
        // Unlike an unreadable acknowledgement, this comes after the handshake, so the coordinator
        // gives up the connection and the display but still means to reconnect.
        queue.drain();
        EXPECT_EQ(coordinator->state(), SessionState::connecting());
        ASSERT_TRUE(coordinator->lastErrorMessage());
        EXPECT_FALSE(coordinator->lastErrorMessage()->empty());
        EXPECT_EQ(display->id, 0u) << "the display is torn down";
        EXPECT_FALSE(coordinator->frameDispatchGate().isRunning());
        queue.advance(2s);
        EXPECT_EQ(transport->connects.size(), 2u) << "reconnects on the 2 s cadence";
    }
}

// ------------------------------------------------------------ the display

TEST_F(CoordinatorTest, ASessionWithoutADisplaySaysWhyAndTriesAgainEveryTwoSeconds) {
    // Capture starts are counted here: the stream's climb would add restarts.
    coordinator->setAdaptsStream(false);
    // An ID of 0 makes creation fail until the test sets another.
    display->nextID = 0;
    runSession();
    const SessionState expected = SessionState::failed("No virtual display: no X server could be reached");
    EXPECT_EQ(coordinator->state(), expected);
    EXPECT_EQ(coordinator->lastErrorMessage(), expected.message);
    // The snapshot's first line carries the reason too, so the user sees why there is no picture.
    EXPECT_EQ(SenderStatsSnapshot(coordinator.get()).lines().front(),
              "State: failed: No virtual display: no X server could be reached");
    EXPECT_TRUE(capture->starts.empty());
    EXPECT_TRUE(coordinator->shouldMaintainConnection());

    // The connection stays, with its heartbeats, and creation is tried again.
    for (int i = 0; i < 2; ++i) {
        // Answers midway through each 2 s round, so the heartbeat limit does not end the
        // connection while creation is being retried.
        queue.advance(1s);
        receive(MessageType::heartbeat, heartbeatAnswer(queue.nowNanoseconds(), 0));
        queue.advance(1s);
    }
    // One attempt at the ack and one every 2 s after it. 4.6 s have passed, 0.6 s in runSession
    // and 4 s in the loop, so the retries at 2 s and 4 s make three in all.
    EXPECT_EQ(display->creates.size(), 3u);
    EXPECT_GE(transport->heartbeatCount, 3);
    EXPECT_EQ(transport->connects.size(), 1u);

    // The attempt at 6 s now succeeds on the same connection, and the usual delayed steps lead
    // from there to capture.
    display->nextID = 7;
    queue.advance(2s);
    EXPECT_EQ(coordinator->state(), SessionState::running());
    EXPECT_EQ(coordinator->lastErrorMessage(), std::nullopt);
    queue.advance(600ms);
    ASSERT_EQ(capture->starts.size(), 1u);
    EXPECT_EQ(capture->starts[0].displayID, 7u);

    coordinator->stopSession();
    // Creation would fail again from here, so a retry timer that outlived the stop would keep
    // adding attempts.
    display->nextID = 0;
    const auto creates = display->creates.size();
    queue.advance(10s);
    EXPECT_EQ(display->creates.size(), creates);
}

TEST_F(CoordinatorTest, ASessionWithoutADisplayStillNoticesASilentReceiver) {
    display->nextID = 0;
    runSession();
    // The failed state must not switch off the silence check: it fires 6 s after the ack, and the
    // reconnect delay has not yet run out when the state is read.
    queue.advance(6s);
    EXPECT_EQ(coordinator->state(), SessionState::connecting());
    EXPECT_EQ(coordinator->lastErrorMessage(), "heartbeat timeout");
}

TEST_F(CoordinatorTest, ADisplayThatGoesAwayEndsTheSessionAndReconnects) {
    runSession();
    // The fake reports the loss of its display, which the coordinator treats like a broken
    // connection: it disconnects, waits 2 s and goes through the whole handshake again.
    display->terminate("the virtual display was removed by another program");
    queue.drain();
    EXPECT_EQ(coordinator->state(), SessionState::connecting());
    EXPECT_EQ(coordinator->lastErrorMessage(),
              "The virtual display went away: the virtual display was removed by another program");
    EXPECT_TRUE(logs.contains("[Sender] Virtual display 7 went away (the virtual display was removed by another "
                              "program); reconnecting"));
    EXPECT_GE(transport->disconnectCount, 1);
    queue.advance(2s);
    transportReady(true);
    ack();
    queue.advance(600ms);
    EXPECT_EQ(coordinator->state(), SessionState::running());
    // One display for each of the two sessions; the lost one is not used again.
    EXPECT_EQ(display->creates.size(), 2u);
}

TEST_F(CoordinatorTest, TheLossOfADisplayNoLongerInUseChangesNothing) {
    runSession();
    coordinator->stopSession();
    // Calls the handler directly with the old ID, as a late report would, because the stop has
    // already given up display 7.
    display->terminationHandler(7, "gone");
    queue.drain();
    EXPECT_EQ(coordinator->state(), SessionState::idle());
    EXPECT_EQ(coordinator->lastErrorMessage(), std::nullopt);
}

// ------------------------------------------------------- the first frame

TEST_F(CoordinatorTest, EverySessionAsksForAKeyFrameAsCaptureStarts) {
    // The same coordinator serves both rounds, so the counts carry over: 0 then 1 in the first, 1
    // then 2 in the second. The second round shows that a new receiver also gets a key frame,
    // though the encoder has run before.
    for (int session = 1; session <= 2; ++session) {
        connect();
        transportReady(true);
        ack();
        // Neither the request nor the capture start may come early; both belong to the step at 600
        // ms.
        queue.advance(599ms);
        EXPECT_EQ(encoder->scheduledKeyFrames, session - 1);
        EXPECT_EQ(capture->starts.size(), static_cast<std::size_t>(session - 1));
        queue.advance(1ms);
        EXPECT_EQ(encoder->scheduledKeyFrames, session);
        EXPECT_EQ(capture->starts.size(), static_cast<std::size_t>(session));
        coordinator->stopSession();
    }
}

// ------------------------------------------------------- capture fallback

TEST_F(CoordinatorTest, CaptureThatFallsBackToTestFramesIsSaidBesideTheFigures) {
    runSession();
    // The coordinator puts the inner error's text into a sentence for the user, and the statistics
    // repeat it under their own label.
    capture->onError(CaptureServiceError::screenCapturePermissionDenied(Error("X11", 1, "the X server lacks MIT-SHM")));
    queue.drain();
    const std::string said =
        "Screen capture could not start: the X server lacks MIT-SHM. The receiver gets grey test frames instead.";
    EXPECT_EQ(coordinator->captureProblem(), said);
    const auto lines = SenderStatsSnapshot(coordinator.get()).lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Screen Capture: " + said), lines.end());
    // The next session captures afresh.
    coordinator->stopSession();
    // The problem belongs to one session, so a new one starts without it.
    runSession();
    EXPECT_EQ(coordinator->captureProblem(), std::nullopt);
}

// ------------------------------------------- over the real stream transport

// The stream transport's own queue reports replaced connections as they
// really are: this is where a stale report would reach the coordinator.
class CoordinatorOverStreamTransportTest : public CoordinatorTest {
protected:
    // The real transport goes in place of the fake, so the fixture's transport helpers do not
    // reach this coordinator. The member is already set, since construction comes before SetUp.
    void SetUp() override { makeCoordinator("Test CPU", stream); }
    // Lets the transport's queue run what was posted to it, then the main queue.
    void settle() {
        // Two rounds are needed: what the main queue runs in the first can post new work to the
        // transport, whose reports then need the main queue again.
        stream->debugSnapshot();
        queue.drain();
        stream->debugSnapshot();
        queue.drain();
    }
    void sendAck(FakeNetworkConnection& connection) {
        HelloAckPayload payload;
        payload.accepted = true;
        payload.receiverName = "Receiver";
        NetworkEnvelope envelope = envelopeOf(MessageType::helloAck, encodeJSON(payload).value());
        // The payload is encoded into the envelope, which is encoded in turn and given a length
        // prefix. The connection thus delivers raw bytes, and the transport's own reading of
        // records is part of the test.
        connection.deliver(lengthPrefixedRecord(encodeJSON(envelope).value().span()));
    }

    // Must stay declared before the transport, whose initializer uses it; members are initialized
    // in the order of their declaration. The queue belongs to the base class and so exists
    // already.
    std::shared_ptr<FakeNetworkConnectionFactory> factory = std::make_shared<FakeNetworkConnectionFactory>();
    std::shared_ptr<TransportService> stream = std::make_shared<TransportService>(factory, queue.clock());
};

TEST_F(CoordinatorOverStreamTransportTest, StopThenConnectAtOnceRunsTheNewSessionUndisturbed) {
    coordinator->connect("10.0.0.2", {}, 50999, NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
    settle();
    ASSERT_EQ(factory->connectionCount(), 1u);
    factory->last()->becomeReady();
    settle();
    sendAck(*factory->last());
    settle();
    ASSERT_EQ(coordinator->state(), SessionState::running());

    // The link fails, and the user stops and connects again within 2 s.
    factory->last()->fail(Error("NetworkError", 104, "Connection reset by peer"));
    settle();
    // The old reconnect timer still has 1.5 s to run when the user stops.
    queue.advance(500ms);
    coordinator->stopSession();
    // Follows the stop without settling in between, so reports about the first connection can
    // still be on their way when the second begins.
    coordinator->connect("10.0.0.2", {}, 50999, NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
    settle();
    // Kept in its own variable so that the later checks refer to this connection even if another
    // were made.
    auto second = factory->last();
    ASSERT_EQ(factory->connectionCount(), 2u);
    second->becomeReady();
    settle();
    sendAck(*second);
    settle();
    ASSERT_EQ(coordinator->state(), SessionState::running());

    // Twice the 1.5 s left on the old timer, yet short of the five-second heartbeat limit.
    queue.advance(3s);
    settle();
    EXPECT_EQ(factory->connectionCount(), 2u) << "a timer of the old session connected again";
    // A late report taken for this connection's could also make the coordinator close it without
    // opening another, which the connection count alone would miss.
    EXPECT_EQ(second->cancelCount(), 0);
    EXPECT_EQ(coordinator->state(), SessionState::running());
}

} // namespace
} // namespace pravex::testing
