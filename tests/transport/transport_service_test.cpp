/*
 * Drives TransportService against a fake connection and checks what it sends, reports and counts.
 * The fixture's callbacks write short strings into Events, which also notes a callback that ran
 * off the transport thread. Calls on the service are scheduled rather than run at once, so a test
 * calls settle() before it looks at the fake or at the counters. The fake then plays the network:
 * it becomes ready, completes sends, delivers bytes or fails, and the test compares the resulting
 * events, sent records and snapshot.
 */
#include "transport/transport_service.hpp"

#include <pthread.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "protocol/binary_wire.hpp"
#include "support/fake_network_connection.hpp"

namespace pravex {
namespace {

using testing::FakeNetworkConnection;
using testing::FakeNetworkConnectionFactory;
using MessageType = NetworkProtocol::MessageType;

class FixedClock final : public Clock {
public:
    std::uint64_t uptimeNanoseconds() const override { return 123'456'789; }
    double wallSeconds() const override { return 0; }
};

bool onTransportThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) == "transport";
}

// Everything the service reports, in order, as short strings ("state:1",
// "error:<domain>:<code>", "envelope:<seq>", "dropped:<n>").
class Events {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        // Stays set once a callback came from another thread; take() does not clear it, so the
        // fixture's destructor still sees it at the end of the test.
        if (!onTransportThread()) offQueue_ = true;
        events_.push_back(std::move(event));
    }
    // The inner scope ends before add() is called because add() locks the same non-recursive
    // mutex. errors_ is kept apart from events_ so that tests can compare whole errors; take()
    // leaves it alone, so errors().at(0) is the first error of the test, not the first since the
    // last take().
    void addError(const Error& error) {
        {
            std::lock_guard lock(mutex_);
            errors_.push_back(error);
        }
        add("error:" + error.domain() + ":" + std::to_string(error.code()));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::vector<Error> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    bool anyOffQueue() {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<Error> errors_;
    bool offQueue_ = false;
};

std::string errorEvent(TransportServiceError e) {
    return "error:" + std::string(kTransportServiceErrorDomain) + ":" + std::to_string(static_cast<int>(e));
}

// Checks the length prefix against the bytes that follow before it decodes them. On a decode
// failure the test is marked failed and a default envelope comes back, so the caller can go on
// without touching a missing value.
NetworkEnvelope envelopeOf(const Bytes& record) {
    EXPECT_GE(record.size(), 4u);
    EXPECT_EQ(loadUInt32BE(record.data()), record.size() - 4);
    auto decoded = decodeNetworkEnvelope(record.slice(4, record.size() - 4).span());
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().description());
    return decoded.ok() ? decoded.value() : NetworkEnvelope{};
}

// "hello#1", "heartbeat#2", "cursorState#3" or "video<frameIndex>".
std::string describe(const Bytes& record) {
    // The four bytes after the length prefix tell a video record from an envelope, whose JSON body
    // starts with '{'. The size test comes first because substr() throws when its start is past
    // the end.
    if (record.size() >= 8 && record.view().substr(4, 4) == "QVVF") {
        auto parsed = BinaryFrameWire::parse(record.slice(4, record.size() - 4));
        EXPECT_TRUE(parsed.ok());
        return parsed.ok() ? "video" + std::to_string(parsed->header.frameIndex) : "video?";
    }
    NetworkEnvelope e = envelopeOf(record);
    return std::string(NetworkProtocol::toString(e.type)) + "#" + std::to_string(e.sequenceNumber);
}

std::vector<std::string> describeAll(const std::vector<Bytes>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(describe(r));
    return out;
}

Bytes incomingRecord(std::uint64_t sequenceNumber, std::uint16_t version = 2) {
    NetworkEnvelope e;
    e.version = version;
    e.type = MessageType::heartbeat;
    e.sequenceNumber = sequenceNumber;
    e.payload = Bytes::copyOf(R"({"transmitTimestampNanoseconds":1})");
    return TransportService::wrapLengthPrefix(encodeJSON(e).value());
}

EncodedFrame videoFrame(std::uint64_t frameIndex, bool isKeyFrame, std::size_t payloadSize = 16) {
    EncodedFrame f;
    f.metadata.frameIndex = frameIndex;
    f.metadata.width = 64;
    f.metadata.height = 32;
    f.metadata.isKeyFrame = isKeyFrame;
    f.isKeyFrame = isKeyFrame;
    f.codec = VideoCodec::hevcAVCC;
    f.payload = Bytes(std::vector<std::uint8_t>(payloadSize, 0xAB));
    return f;
}

CursorStatePayload cursorState(double x = 0.5) {
    CursorStatePayload s;
    s.timestampNanoseconds = 5;
    s.normalizedX = x;
    s.normalizedY = 0.25;
    s.isVisible = true;
    return s;
}

class TransportServiceTest : public ::testing::Test {
protected:
    TransportServiceTest() {
        // These lambdas hold a plain pointer to the fixture, so the service must be gone before
        // events is destroyed.
        service->onStateChange = [this](bool connected, std::uint64_t) {
            events.add(connected ? "state:1" : "state:0");
        };
        service->onError = [this](const Error& error, std::uint64_t) { events.addError(error); };
        service->onEnvelope = [this](const NetworkEnvelope& e, std::uint64_t) {
            events.add("envelope:" + std::to_string(e.sequenceNumber));
        };
        service->onDroppedFrameCountChange = [this](std::uint64_t n) { events.add("dropped:" + std::to_string(n)); };
    }
    ~TransportServiceTest() override {
        // Released before the thread check, so that callbacks made up to this point count in it,
        // and before the members those callbacks write to are destroyed.
        service.reset();
        EXPECT_FALSE(events.anyOffQueue()) << "a callback ran off the transport queue";
    }

    // Waits until the work scheduled so far has run.
    QueueDebugSnapshot settle() { return service->debugSnapshot(); }

    std::shared_ptr<FakeNetworkConnection> connectAndBecomeReady(std::uint16_t port = 50999) {
        service->connect("receiver.local", port);
        // connect() creates the connection on the transport queue; without this wait
        // factory->last() could return an older connection or none.
        settle();
        auto connection = factory->last();
        EXPECT_NE(connection, nullptr);
        connection->becomeReady();
        return connection;
    }

    FixedClock clock;
    Events events;
    std::shared_ptr<FakeNetworkConnectionFactory> factory = std::make_shared<FakeNetworkConnectionFactory>();
    // Declared last, as its initializer uses factory and clock, and members are destroyed in
    // reverse, so the service goes before everything it uses.
    std::shared_ptr<TransportService> service = std::make_shared<TransportService>(factory, clock);
};

TEST_F(TransportServiceTest, ConnectsWithTcpNoDelayAndKeepAliveAndReadsUpTo2MiB) {
    auto connection = connectAndBecomeReady(4242);
    EXPECT_EQ(connection->host, "receiver.local");
    EXPECT_EQ(connection->port, 4242);
    EXPECT_EQ(connection->parameters.protocol, net::ConnectionProtocol::tcp);
    EXPECT_TRUE(connection->parameters.noDelay);
    EXPECT_TRUE(connection->parameters.enableKeepalive);
    EXPECT_FALSE(connection->parameters.includePeerToPeer);
    EXPECT_TRUE(connection->parameters.allowLocalEndpointReuse);
    EXPECT_TRUE(connection->isStarted());
    EXPECT_EQ(connection->receiveRequestCount(), 1u);
    // At least 1 byte and at most 2 MiB (2 x 1,048,576): the service takes whatever has arrived
    // instead of waiting for a full record.
    EXPECT_EQ(connection->lastReceiveRange(), (std::pair<std::size_t, std::size_t>{1, 2'097'152}));
    // The connect's own reset reports "disconnected" and a drop count of 0 first.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"dropped:0", "state:0", "state:1"}));
}

TEST_F(TransportServiceTest, HelloQueuedBeforeReadyGoesOutFirstWhenReady) {
    service->connect("receiver.local", 50999);
    service->sendHello("Studio", NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
    settle();
    auto connection = factory->last();
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->sends().empty());

    connection->becomeReady();
    auto sent = connection->sentContents();
    ASSERT_EQ(sent.size(), 1u);
    NetworkEnvelope hello = envelopeOf(sent[0]);
    EXPECT_EQ(hello.version, 2);
    EXPECT_EQ(hello.type, MessageType::hello);
    EXPECT_EQ(hello.sequenceNumber, 1u);
    auto payload = decodeHelloPayload(hello.payload.span());
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload->senderName, "Studio");
    EXPECT_EQ(payload->requestedProtocolVersion, 2);
    EXPECT_EQ(payload->preferredVideoTransport, NetworkProtocol::VideoTransportMode::tcp);
    EXPECT_EQ(payload->targetWidth, 2560);
    EXPECT_EQ(payload->targetHeight, 1440);
}

TEST_F(TransportServiceTest, HeartbeatCarriesOnlyTheTransmitTime) {
    auto connection = connectAndBecomeReady();
    service->sendHeartbeat();
    settle();
    auto sent = connection->sentContents();
    ASSERT_EQ(sent.size(), 1u);
    NetworkEnvelope e = envelopeOf(sent[0]);
    EXPECT_EQ(e.type, MessageType::heartbeat);
    EXPECT_EQ(e.payload.str(), R"({"transmitTimestampNanoseconds":123456789})");
}

TEST_F(TransportServiceTest, KeepsTwoRecordsInFlightAndSendsTheThirdWhenOneCompletes) {
    auto connection = connectAndBecomeReady();
    for (int i = 0; i < 3; ++i)
        service->sendHeartbeat();
    // At most two records are in the connection's hands at a time, so the third stays pending.
    // sentControlFrames counts hand-overs, not completions: it is already 2 while both are in
    // flight, and becomes 3 when one completion frees a slot.
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(connection->sends().size(), 2u);
    EXPECT_EQ(s.networkInFlightCount, 2);
    EXPECT_EQ(s.pendingFrames, 1);
    EXPECT_EQ(s.sentControlFrames, 2u);

    ASSERT_TRUE(connection->completeSend());
    s = settle();
    EXPECT_EQ(describeAll(connection->sentContents()),
              (std::vector<std::string>{"heartbeat#1", "heartbeat#2", "heartbeat#3"}));
    EXPECT_EQ(s.networkInFlightCount, 2);
    EXPECT_EQ(s.pendingFrames, 0);
    EXPECT_EQ(s.sentControlFrames, 3u);
}

TEST_F(TransportServiceTest, TheSnapshotCarriesWhatTheKernelHoldsForTheConnection) {
    EXPECT_EQ(settle().kernelQueuedBytes, 0u);
    auto connection = connectAndBecomeReady();
    // Five different values, so that two fields swapped on the way to the snapshot would show.
    connection->setKernelSendQueue({30'000, 250'000, 1'800'000, 9'000'000, 140'000});
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(s.kernelUnsentBytes, 30'000u);
    EXPECT_EQ(s.kernelQueuedBytes, 250'000u);
    EXPECT_EQ(s.linkDeliveryRateBps, 1'800'000u);
    EXPECT_EQ(s.acknowledgedBytes, 9'000'000u);
    EXPECT_EQ(s.linkQueueDelayMicroseconds, 140'000u);
    // disconnect() leaves no connection to ask, so the values fall back to 0 instead of keeping
    // the last reading.
    service->disconnect();
    s = settle();
    EXPECT_EQ(s.kernelUnsentBytes, 0u);
    EXPECT_EQ(s.kernelQueuedBytes, 0u);
    EXPECT_EQ(s.linkDeliveryRateBps, 0u);
}

TEST_F(TransportServiceTest, FlushesControlThenCursorThenVideoInOneBatch) {
    service->connect("receiver.local", 50999);
    // Queued in the reverse of the expected order, so the flush order must come from the kind of
    // record and not from arrival.
    service->sendVideoFrame(videoFrame(0, true));
    service->sendCursorState(cursorState());
    service->sendHeartbeat();
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(s.pendingControlFrames, 1);
    EXPECT_EQ(s.pendingCursorFrames, 1);
    EXPECT_EQ(s.pendingVideoFrames, 1);

    auto connection = factory->last();
    connection->becomeReady();
    auto sends = connection->sends();
    // Two slots, so control and cursor go out and video waits for a completion.
    ASSERT_EQ(sends.size(), 2u);
    // The number is given when the record is queued, not when it is sent: the cursor state was
    // queued first and has 1, the heartbeat has 2 yet overtakes it. The video record takes no
    // envelope number.
    EXPECT_EQ(describe(sends[0].content), "heartbeat#2");
    EXPECT_EQ(describe(sends[1].content), "cursorState#1");
    EXPECT_NE(sends[0].batch, 0);
    EXPECT_EQ(sends[0].batch, sends[1].batch);
    EXPECT_TRUE(sends[0].wantsCompletion);

    connection->completeSend();
    sends = connection->sends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(describe(sends[2].content), "video0");
    EXPECT_NE(sends[2].batch, sends[0].batch);
    s = settle();
    EXPECT_EQ(s.sentControlFrames, 1u);
    EXPECT_EQ(s.sentCursorFrames, 1u);
    EXPECT_EQ(s.sentVideoFrames, 1u);
}

TEST_F(TransportServiceTest, TenCursorStatesWhileBusyLeaveOnlyTheLatestQueued) {
    auto connection = connectAndBecomeReady();
    service->sendHeartbeat();
    service->sendHeartbeat();
    for (int i = 1; i <= 10; ++i)
        service->sendCursorState(cursorState(i / 10.0));
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(s.pendingCursorFrames, 1);
    // A newer state replacing a queued one is not counted as a drop.
    EXPECT_EQ(s.droppedCursorFrames, 0u);

    connection->completeSend();
    auto sent = connection->sentContents();
    ASSERT_EQ(sent.size(), 3u);
    NetworkEnvelope last = envelopeOf(sent[2]);
    // Replaced states still used up their numbers: 2 heartbeats plus 10 cursor states make 12, and
    // the survivor has the last position, 10 / 10.0 = 1.0.
    EXPECT_EQ(last.sequenceNumber, 12u);
    auto payload = decodeCursorStatePayload(last.payload.span());
    ASSERT_TRUE(payload.ok());
    EXPECT_DOUBLE_EQ(payload->normalizedX, 1.0);
}

TEST_F(TransportServiceTest, ReportsEachLostVideoFrameThroughTheDropCount) {
    service->connect("receiver.local", 50999);
    settle();
    events.take();
    for (std::uint64_t i = 1; i <= 8; ++i)
        service->sendVideoFrame(videoFrame(i, false));
    service->sendVideoFrame(videoFrame(9, false));  // evicts frame 1
    service->sendVideoFrame(videoFrame(10, false)); // refused until a key frame
    service->sendVideoFrame(videoFrame(11, true));  // evicts frame 2
    // The video queue holds eight frames, and nothing leaves it while the connection isn't ready.
    // After the eviction for frame 9, a frame that isn't a key frame is refused, as 10 is, while
    // key frame 11 is let in at the price of frame 2: three drops, leaving 3 to 9 and 11.
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(events.take(), (std::vector<std::string>{"dropped:1", "dropped:2", "dropped:3"}));
    EXPECT_EQ(s.droppedVideoFrames, 3u);
    EXPECT_EQ(s.pendingVideoFrames, 8);

    auto connection = factory->last();
    connection->becomeReady();
    while (connection->completeSend()) {
    }
    EXPECT_EQ(
        describeAll(connection->sentContents()),
        (std::vector<std::string>{"video3", "video4", "video5", "video6", "video7", "video8", "video9", "video11"}));
}

TEST_F(TransportServiceTest, ReportsACursorPictureThatWillNotReachTheReceiver) {
    CursorStatePayload withPicture = cursorState();
    withPicture.appearance = CursorAppearancePayload{42, Bytes::copyOf("png"), 8, 16, 4, 8};
    auto reports = [this] {
        int n = 0;
        for (const auto& event : events.take())
            n += event == "pictureDropped" ? 1 : 0;
        return n;
    };
    service->onCursorPictureDropped = [this] { events.add("pictureDropped"); };

    struct Case {
        const char* name;
        std::function<void(FakeNetworkConnection&)> play;
        int expectedReports;
    };
    // The rule behind the counts: a picture is reported when it is lost before its write
    // completed, unless the state that replaces it brings a picture itself. Where two heartbeats
    // come first, they fill both slots and keep the cursor state queued; without them it goes
    // straight to the connection and is in flight.
    const Case cases[] = {
        {"replaced_in_the_queue_by_a_state_without_one",
         [&](FakeNetworkConnection&) {
             service->sendHeartbeat();
             service->sendHeartbeat();
             service->sendCursorState(withPicture);
             service->sendCursorState(cursorState(0.6));
         },
         1},
        {"replaced_by_a_newer_picture",
         [&](FakeNetworkConnection&) {
             service->sendHeartbeat();
             service->sendHeartbeat();
             service->sendCursorState(withPicture);
             service->sendCursorState(withPicture);
         },
         0},
        {"written_to_the_connection",
         [&](FakeNetworkConnection& connection) {
             service->sendCursorState(withPicture);
             settle();
             connection.completeSend();
         },
         0},
        {"failed_to_send",
         [&](FakeNetworkConnection& connection) {
             service->sendCursorState(withPicture);
             settle();
             connection.completeSend(net::posixError(EPIPE));
         },
         1},
        {"queued_when_the_connection_is_dropped",
         [&](FakeNetworkConnection&) {
             service->sendHeartbeat();
             service->sendHeartbeat();
             service->sendCursorState(withPicture);
             service->disconnect();
         },
         1},
        {"in_flight_when_the_connection_is_dropped",
         [&](FakeNetworkConnection&) {
             service->sendCursorState(withPicture);
             service->disconnect();
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one service, each on a fresh connection; the take() below removes what
        // the connect and the case before it reported.
        auto connection = connectAndBecomeReady();
        settle();
        events.take();
        c.play(*connection);
        settle();
        EXPECT_EQ(reports(), c.expectedReports);
        // Once written, a picture is not reported again when the connection goes.
        while (connection->completeSend()) {
        }
        service->disconnect();
        settle();
        EXPECT_EQ(reports(), 0);
    }
}

TEST_F(TransportServiceTest, WritesTheCursorDropLineForThe1st60thAnd120thDrop) {
    log::Capture capture;
    service->connect("receiver.local", 50999);
    // Eight heartbeats fill the queue of a connection that is not ready. A cursor state can't push
    // a control record out, so each of the 120 states is dropped, and the log shows the first drop
    // and then those at multiples of 60.
    for (int i = 0; i < 8; ++i)
        service->sendHeartbeat();
    for (int i = 0; i < 120; ++i)
        service->sendCursorState(cursorState());
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(s.droppedCursorFrames, 120u);
    EXPECT_EQ(s.pendingFrames, 8);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[Transport] Dropped 1 cursor updates due to outbound queue pressure",
                                   "[Transport] Dropped 60 cursor updates due to outbound queue pressure",
                                   "[Transport] Dropped 120 cursor updates due to outbound queue pressure",
                               }));
}

TEST_F(TransportServiceTest, WritesTheSendingLineEvery30thFrame) {
    log::Capture capture;
    // The index, not the number of calls, decides: of 29, 30 and 31 just 30 divides by 30. No
    // connect() was made, so the line says connected=false.
    service->sendVideoFrame(videoFrame(29, true));
    service->sendVideoFrame(videoFrame(30, true));
    service->sendVideoFrame(videoFrame(31, true));
    settle();
    std::size_t wireSize = BinaryFrameWire::serialize(videoFrame(30, true), false)->size();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Transport] Sending frame 30: codec=hevcAVCC, wireSize=" +
                                                         std::to_string(wireSize) + " bytes, connected=false"}));
}

TEST_F(TransportServiceTest, RefusesAVideoFrameOverTheRecordLimit) {
    log::Capture capture;
    // The payload alone is as long as the limit, so what the serialized frame adds to it takes it
    // over.
    EncodedFrame frame = videoFrame(7, true, kMaxStreamRecordBodyBytes);
    std::size_t wireSize = BinaryFrameWire::serialize(frame, false)->size();
    service->sendVideoFrame(frame);
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(s.pendingFrames, 0);
    EXPECT_EQ(events.take(), (std::vector<std::string>{errorEvent(TransportServiceError::messageTooLarge)}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Transport] Frame 7 too large: " + std::to_string(wireSize) +
                                                         " bytes (limit: 134217728)"}));
}

TEST_F(TransportServiceTest, PayloadThatFailsToEncodeConsumesNoSequenceNumber) {
    auto connection = connectAndBecomeReady();
    events.take();
    // JSON has no NaN, so encoding the payload fails. The number is taken after that step, which
    // is why the heartbeat gets 1 and the peer sees no gap.
    service->sendCursorState(cursorState(std::nan("")));
    service->sendHeartbeat();
    settle();
    auto e = events.take();
    ASSERT_EQ(e.size(), 1u);
    // rfind() with position 0 matches at the start or nowhere, which makes this a starts-with test
    // that leaves the error code open.
    EXPECT_EQ(e[0].rfind("error:" + std::string(kEncodingErrorDomain), 0), 0u) << e[0];
    EXPECT_EQ(describeAll(connection->sentContents()), (std::vector<std::string>{"heartbeat#1"}));
}

TEST_F(TransportServiceTest, DisconnectResetsCountersAndSequenceNumbersContinue) {
    auto first = connectAndBecomeReady();
    // Hello and heartbeat take numbers 1 and 2 and both slots, so the 12 frames pile up behind
    // them and overflow the queue.
    service->sendHello("Studio", NetworkProtocol::VideoTransportMode::tcp, 1, 1);
    service->sendHeartbeat();
    for (int i = 0; i < 12; ++i)
        service->sendVideoFrame(videoFrame(100 + i, false));
    QueueDebugSnapshot s = settle();
    EXPECT_GT(s.droppedVideoFrames, 0u);
    events.take();

    service->disconnect();
    s = settle();
    // A default snapshot means every counter is back at its initial value, with no in-flight count
    // left from the two sends that never completed.
    EXPECT_EQ(s, QueueDebugSnapshot{});
    EXPECT_EQ(first->cancelCount(), 1);
    EXPECT_EQ(events.take(), (std::vector<std::string>{"dropped:0", "state:0"}));

    auto second = connectAndBecomeReady();
    ASSERT_NE(second, first);
    service->sendHeartbeat();
    settle();
    // Numbering belongs to the service, not to the connection: after 1 and 2 comes 3, and the
    // records queued before disconnect() are not sent here.
    EXPECT_EQ(describeAll(second->sentContents()), (std::vector<std::string>{"heartbeat#3"}));
}

TEST_F(TransportServiceTest, IgnoresLateCallbacksOfAReplacedConnection) {
    auto first = connectAndBecomeReady();
    first->reportsCancelAutomatically = false;
    service->sendHeartbeat();
    service->sendHeartbeat();
    settle();
    auto second = connectAndBecomeReady();
    events.take();

    // The first connection's completions, receive and state arrive late.
    first->completeSend(net::posixError(ECANCELED));
    first->completeSend();
    first->deliver(incomingRecord(1));
    first->fail(net::posixError(ECONNRESET));
    QueueDebugSnapshot s = settle();
    EXPECT_TRUE(events.take().empty());
    // The two late completions belonged to the first connection. Subtracting them here would give
    // -2, and all three heartbeats below would then be sent instead of two.
    EXPECT_EQ(s.networkInFlightCount, 0);

    // The current connection still gets its two slots.
    for (int i = 0; i < 3; ++i)
        service->sendHeartbeat();
    s = settle();
    EXPECT_EQ(second->sends().size(), 2u);
    EXPECT_EQ(s.networkInFlightCount, 2);
}

TEST_F(TransportServiceTest, DeliversEnvelopesSplitOverTinyChunksAndSeveralInOneChunk) {
    auto connection = connectAndBecomeReady();
    events.take();
    Bytes one = incomingRecord(1);
    // deliver() succeeds while a receive is outstanding, so this also shows that the service asks
    // for more after each single byte.
    for (std::size_t i = 0; i < one.size(); ++i)
        ASSERT_TRUE(connection->deliver(one.slice(i, 1)));
    std::string many;
    for (std::uint64_t seq = 2; seq <= 4; ++seq)
        many += incomingRecord(seq).str();
    ASSERT_TRUE(connection->deliver(many));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"envelope:1", "envelope:2", "envelope:3", "envelope:4"}));
    EXPECT_EQ(connection->pendingReceiveCount(), 1u);
}

TEST_F(TransportServiceTest, ReportsAVersion1EnvelopeAndDeliversTheNext) {
    auto connection = connectAndBecomeReady();
    events.take();
    ASSERT_TRUE(connection->deliver(incomingRecord(1, 1).str() + incomingRecord(2).str()));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"error:ProtocolError:0", "envelope:2"}));
    EXPECT_EQ(events.errors().at(0), NetworkProtocol::unsupportedVersion(1, 2));
}

TEST_F(TransportServiceTest, AnnouncedLengthOverTheLimitIsReportedAndReadingGoesOn) {
    auto connection = connectAndBecomeReady();
    events.take();
    std::vector<std::uint8_t> tooLong;
    // One over the limit of 134,217,728. The '{' after it must go with the discarded buffer, or it
    // would become the first byte of the next record's length.
    appendUInt32BE(tooLong, 134'217'729);
    tooLong.push_back('{');
    ASSERT_TRUE(connection->deliver(Bytes(tooLong)));
    EXPECT_EQ(events.take(), (std::vector<std::string>{errorEvent(TransportServiceError::messageTooLarge)}));
    ASSERT_TRUE(connection->deliver(incomingRecord(5)));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"envelope:5"}));
}

TEST_F(TransportServiceTest, PeerCloseCancelsAndReportsDisconnectedTwice) {
    auto connection = connectAndBecomeReady();
    events.take();
    // The last bytes arrive together with the end of the stream and must be delivered before the
    // disconnect. state:0 then comes twice: from the receive path and from the cancelled state
    // that follows the cancel.
    ASSERT_TRUE(connection->completeReceive(incomingRecord(1), /*isComplete=*/true, std::nullopt));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"envelope:1", "state:0", "state:0"}));
    EXPECT_EQ(connection->cancelCount(), 1);
    EXPECT_EQ(connection->pendingReceiveCount(), 0u);

    // Records sent now wait for the next connection.
    service->sendHeartbeat();
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(s.pendingFrames, 1);
    EXPECT_EQ(connection->sends().size(), 0u);
}

TEST_F(TransportServiceTest, ReceiveErrorIsReportedAndReadingStops) {
    auto connection = connectAndBecomeReady();
    events.take();
    ASSERT_TRUE(connection->deliverError(net::posixError(ECONNRESET)));
    // A receive error on its own changes no state: there is no state:0, and no new receive is
    // asked for.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"error:POSIXError:" + std::to_string(ECONNRESET)}));
    EXPECT_EQ(connection->pendingReceiveCount(), 0u);
}

TEST_F(TransportServiceTest, SendErrorIsReportedReleasesTheSlotAndFlushingGoesOn) {
    auto connection = connectAndBecomeReady();
    for (int i = 0; i < 3; ++i)
        service->sendHeartbeat();
    settle();
    events.take();
    // A failed send frees its slot like a finished one, so the third heartbeat goes out: three
    // sends in total and two in flight.
    ASSERT_TRUE(connection->completeSend(net::posixError(EPIPE)));
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(events.take(), (std::vector<std::string>{"error:POSIXError:" + std::to_string(EPIPE)}));
    EXPECT_EQ(connection->sends().size(), 3u);
    EXPECT_EQ(s.networkInFlightCount, 2);
}

TEST_F(TransportServiceTest, FailedConnectionReportsDisconnectedThenTheErrorAndKeepsTheQueue) {
    service->connect("receiver.local", 50999);
    service->sendHello("Studio", NetworkProtocol::VideoTransportMode::tcp, 1, 1);
    settle();
    events.take();
    auto connection = factory->last();
    connection->fail(net::posixError(ECONNREFUSED));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"state:0", "error:POSIXError:" + std::to_string(ECONNREFUSED)}));
    EXPECT_EQ(events.errors().at(0).description(), "Connection refused");
    // The hello stays queued after the failure, and the service does not cancel a connection that
    // has already failed.
    EXPECT_EQ(settle().pendingFrames, 1);
    EXPECT_EQ(connection->cancelCount(), 0);
}

TEST_F(TransportServiceTest, AFailureIsReportedOnceAndWhatWasPendingCompletesQuietly) {
    auto connection = connectAndBecomeReady();
    for (int i = 0; i < 3; ++i)
        service->sendHeartbeat();
    settle();
    events.take();
    connection->fail(net::posixError(ECONNRESET));
    // The connection then completes its two sends and its read as cancelled.
    ASSERT_TRUE(connection->completeSend(net::posixError(ECANCELED)));
    ASSERT_TRUE(connection->completeSend(net::posixError(ECANCELED)));
    ASSERT_TRUE(connection->deliverError(net::posixError(ECANCELED)));
    QueueDebugSnapshot s = settle();
    EXPECT_EQ(events.take(), (std::vector<std::string>{"state:0", "error:POSIXError:" + std::to_string(ECONNRESET)}));
    // Cancelled completions still release their slots, 2 down to 0, but they report nothing and
    // start no flush, so the third heartbeat stays where it is.
    EXPECT_EQ(s.networkInFlightCount, 0);
    EXPECT_EQ(s.pendingFrames, 1); // kept until the next connect or disconnect
    EXPECT_EQ(connection->sends().size(), 2u);
}

TEST_F(TransportServiceTest, RefusedPortIsAnInvalidEndpoint) {
    // The factory then makes no connection for this port. connect() has already done its reset by
    // that time, so the error comes last.
    factory->refusePort(0);
    service->connect("receiver.local", 0);
    settle();
    EXPECT_EQ(events.take(),
              (std::vector<std::string>{"dropped:0", "state:0", errorEvent(TransportServiceError::invalidEndpoint)}));
    EXPECT_EQ(factory->connectionCount(), 0u);
}

TEST_F(TransportServiceTest, DebugSnapshotWorksFromInsideACallback) {
    std::weak_ptr<TransportService> weak = service;
    std::vector<std::int64_t> inFlightSeen;
    // The callback runs on the transport queue, so a snapshot that scheduled work there and waited
    // would never return. It holds a weak pointer because the service owns the callback, and a
    // shared one would keep the service alive for good.
    service->onStateChange = [weak, &inFlightSeen](bool, std::uint64_t) {
        if (auto s = weak.lock()) inFlightSeen.push_back(s->debugSnapshot().networkInFlightCount);
    };
    service->connect("receiver.local", 50999);
    service->sendHeartbeat();
    settle();
    factory->last()->becomeReady();
    // Seen at the connect's reset and at ready, before the queued heartbeat is flushed.
    EXPECT_EQ(inFlightSeen, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(settle().networkInFlightCount, 1);
}

TEST_F(TransportServiceTest, DestroyingTheServiceCancelsItsConnection) {
    auto connection = connectAndBecomeReady();
    // Lets scheduled work finish, since a running task may hold the service; after that reset()
    // drops the last reference and the service is gone when it returns.
    settle();
    std::weak_ptr<TransportService> weak = service;
    service.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(connection->cancelCount(), 1);
}

TEST(TransportServiceErrors, IsAGenericErrorOfItsOwnDomain) {
    Error e = makeError(TransportServiceError::serializationFailed);
    EXPECT_EQ(e.domain(), kTransportServiceErrorDomain);
    EXPECT_EQ(e.code(), 2);
    // The text names just the domain and the code, and errors of one domain with different codes
    // are not equal.
    EXPECT_EQ(e.description(), "The operation couldn\u2019t be completed. (Pravex.TransportServiceError error 2.)");
    EXPECT_NE(e, makeError(TransportServiceError::messageTooLarge));
}

} // namespace
} // namespace pravex
