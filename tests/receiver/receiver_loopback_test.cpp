// The receiver's server run in-process on its own io thread, driven over
// loopback by a test client that plays the sender.

#include <gtest/gtest.h>
#include "protocol/stream_record.hpp"

#include "base/log.hpp"
#include "receiver_test_client.hpp"
#include "receiver_test_server.hpp"
#include "support/machine_requirements.hpp"

namespace pravex::receiver {
namespace {

using NetworkProtocol::MessageType;
using testing::RunningServer;
using testing::TestClient;

// Turns each way an answer can be wrong into nullopt: no envelope, another type, a version other
// than 2 or a payload that does not decode. One ASSERT_TRUE in the caller covers them all, but a
// test that expects version 1 has to read the envelope directly.
template <class Payload, class Decode>
std::optional<Payload> payloadOf(const std::optional<NetworkEnvelope>& envelope, MessageType type, Decode decode) {
    if (!envelope || envelope->type != type || envelope->version != 2) return std::nullopt;
    auto payload = decode(envelope->payload.span());
    if (!payload) return std::nullopt;
    return *payload;
}

// Takes the very next envelope instead of searching for an acknowledgement, so a heartbeat or
// request that arrives ahead of it makes the result nullopt. Some tests below rely on this to
// prove that nothing was sent before the acknowledgement.
std::optional<HelloAckPayload> readAck(TestClient& client) {
    return payloadOf<HelloAckPayload>(client.readEnvelope(), MessageType::helloAck, decodeHelloAckPayload);
}

// Builds a complete record whose encode time is 1000 ns after the capture time. The six payload
// bytes are the same whether key is set or not, as these tests look at counts and times and not at
// the picture.
Bytes videoRecord(std::uint64_t index, bool key, std::uint64_t capturedAt) {
    EncodedFrame frame;
    frame.metadata.frameIndex = index;
    frame.metadata.timestampNanoseconds = capturedAt;
    frame.metadata.encodeCompleteTimestampNanoseconds = capturedAt + 1000;
    frame.metadata.width = 1280;
    frame.metadata.height = 720;
    frame.isKeyFrame = key;
    frame.payload = Bytes(std::vector<std::uint8_t>{0, 0, 0, 2, 0x26, 0x01});
    return *BinaryFrameWire::serialize(frame, true);
}

TEST(ReceiverLoopback, AnswersHelloWithMetricsAndHeartbeatsWithTheirTimestamps) {
    ReceiverOptions options;
    options.name = "Desk";
    // The text gives logical size, scale and refresh rate. The pixel size is derived from it: 1512
    // * 2 = 3024 and 982 * 2 = 1964.
    options.displayMetrics = *parseDisplayMetrics("1512x982@2@60");
    RunningServer server(options);
    ASSERT_TRUE(server.started());
    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));

    client.sendHello("Laptop", 2560, 1440);
    auto ack = readAck(client);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->accepted);
    EXPECT_EQ(ack->acceptedProtocolVersion, 2);
    EXPECT_EQ(ack->receiverName, "Desk");
    EXPECT_EQ(ack->negotiatedVideoTransport, NetworkProtocol::VideoTransportMode::tcp);
    ASSERT_TRUE(ack->displayMetrics);
    EXPECT_EQ(ack->displayMetrics->logicalWidth, 1512);
    EXPECT_EQ(ack->displayMetrics->pixelWidth, 3024);
    EXPECT_EQ(ack->displayMetrics->pixelHeight, 1964);
    EXPECT_EQ(ack->displayMetrics->backingScaleFactor, 2.0);
    EXPECT_EQ(ack->displayMetrics->refreshRateHz, 60.0);

    // Same machine, same clock: the receiver's times must fall inside the
    // window in which the client sent and received.
    std::uint64_t sentAt = client.sendHeartbeat();
    // A wrong or missing answer gives nullopt, which also ends the loop below and is then caught
    // by the assertion after it.
    auto reply = payloadOf<HeartbeatPayload>(client.readEnvelopeOfType(MessageType::heartbeat), MessageType::heartbeat,
                                             decodeHeartbeatPayload);
    // The receiver's own beat (transmit only) may come first; skip it.
    while (reply && !reply->originTimestampNanoseconds) {
        reply = payloadOf<HeartbeatPayload>(client.readEnvelopeOfType(MessageType::heartbeat), MessageType::heartbeat,
                                            decodeHeartbeatPayload);
    }
    ASSERT_TRUE(reply);
    // Taken from the client's last read, which was the reply itself, so it closes the window that
    // sentAt opened. The expected order is sent, received, transmitted, read.
    std::uint64_t receivedAt = client.lastReadAt();
    EXPECT_EQ(reply->originTimestampNanoseconds, sentAt);
    ASSERT_TRUE(reply->receiveTimestampNanoseconds);
    EXPECT_LE(sentAt, *reply->receiveTimestampNanoseconds);
    EXPECT_LE(*reply->receiveTimestampNanoseconds, reply->transmitTimestampNanoseconds);
    EXPECT_LE(reply->transmitTimestampNanoseconds, receivedAt);
    // No video was sent on this connection, so there is no frame to report.
    EXPECT_FALSE(reply->renderedFrameIndex);

    client.close();
    server.stop();
    auto stats = server.stats();
    EXPECT_EQ(stats.hellosReceived, 1u);
    EXPECT_EQ(stats.heartbeatsReceived, 1u);
    EXPECT_EQ(stats.heartbeatsAnswered, 1u);
    EXPECT_EQ(stats.senderNames, std::vector<std::string>{"Laptop"});
}

TEST(ReceiverLoopback, HeartbeatAfterFramesReportsTheLatestFrame) {
    RunningServer server({});
    ASSERT_TRUE(server.started());
    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(readAck(client));

    // The capture times come from this machine's uptime clock, which lets them be compared with
    // the receiver's arrival times. Frame 0 is dated 5000 ns before frame 1 so that the reply
    // shows which of the two it describes.
    std::uint64_t capturedAt = uptimeNanoseconds();
    client.sendRaw(videoRecord(0, true, capturedAt - 5000).span());
    client.sendRaw(videoRecord(1, false, capturedAt).span());
    client.sendHeartbeat();
    std::optional<HeartbeatPayload> reply;
    // Skips the receiver's own beats, as they have no origin timestamp, and stops on a failed
    // read.
    do {
        reply = payloadOf<HeartbeatPayload>(client.readEnvelopeOfType(MessageType::heartbeat), MessageType::heartbeat,
                                            decodeHeartbeatPayload);
    } while (reply && !reply->originTimestampNanoseconds);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->renderedFrameIndex, 1u);
    EXPECT_EQ(reply->renderedFrameSenderTimestampNanoseconds, capturedAt);
    // The extra 1000 ns is the encode time that videoRecord adds to the capture time.
    EXPECT_EQ(reply->renderedFrameSenderEncodeTimestampNanoseconds, capturedAt + 1000);
    ASSERT_TRUE(reply->renderedFrameReceiverArrivalTimestampNanoseconds);
    EXPECT_GE(*reply->renderedFrameReceiverArrivalTimestampNanoseconds, capturedAt);
    // The frames were sent ahead of the heartbeat on the same connection, so the latest one must
    // have arrived no later than the heartbeat did.
    EXPECT_LE(*reply->renderedFrameReceiverArrivalTimestampNanoseconds, *reply->receiveTimestampNanoseconds);
    // This server is given no decoder factory, and a frame then counts as rendered at the moment
    // it arrives, so both times are equal.
    EXPECT_EQ(reply->renderedFrameReceiverTimestampNanoseconds,
              reply->renderedFrameReceiverArrivalTimestampNanoseconds);

    client.close();
    server.stop();
    auto stats = server.stats();
    EXPECT_EQ(stats.framesReceived, 2u);
    EXPECT_EQ(stats.keyFramesReceived, 1u);
    EXPECT_EQ(stats.firstFrameIsKeyFrame, true);
    // Each frame adds one sample. None can be negative, because capture and arrival are read from
    // the same clock and capture comes first.
    EXPECT_EQ(stats.captureToArrivalMilliseconds.count(), 2u);
    EXPECT_GE(*stats.captureToArrivalMilliseconds.minimum(), 0.0);
}

TEST(ReceiverLoopback, RefusesWithOrWithoutReasonThenEndsTheStream) {
    // Each case gets its own server and client. An absent reason has to stay absent in the
    // acknowledgement and must not turn into an empty text.
    for (std::optional<std::string> reason : {std::optional<std::string>(), std::optional<std::string>("busy")}) {
        SCOPED_TRACE(reason.value_or("no reason"));
        ReceiverOptions options;
        options.reject = true;
        options.rejectReason = reason;
        RunningServer server(options);
        ASSERT_TRUE(server.started());
        TestClient client;
        ASSERT_TRUE(client.connect(server.endpoint()));
        client.sendHello();
        // Input after the hello must not turn the orderly close into a reset.
        client.sendHeartbeat();
        // The first record is decoded step by step, so a failure shows whether the record, the
        // envelope, its type or the payload was wrong.
        auto body = client.readRecord();
        ASSERT_TRUE(body);
        auto envelope = decodeNetworkEnvelope(body->span());
        ASSERT_TRUE(envelope.ok());
        ASSERT_EQ(envelope->type, MessageType::helloAck);
        auto ack = decodeHelloAckPayload(envelope->payload.span());
        ASSERT_TRUE(ack.ok());
        EXPECT_FALSE(ack->accepted);
        EXPECT_EQ(ack->reason, reason);
        EXPECT_FALSE(ack->displayMetrics);
        // The refusal has to reach the client before the connection ends, which is why the
        // acknowledgement is read first and the close is awaited after it.
        EXPECT_TRUE(client.waitForClose());
        client.close();
        auto stats = server.stats();
        EXPECT_EQ(stats.heartbeatsAnswered, 0u);
    }
}

// The acknowledgement itself still has version 2, or readAck would return nullopt. The envelope
// after it is read without payloadOf, which would reject version 1.
TEST(ReceiverLoopback, WrongVersionSwitchSendsAVersionOneEnvelopeRightAfterTheAck) {
    ReceiverOptions options;
    options.wrongVersion = true;
    RunningServer server(options);
    ASSERT_TRUE(server.started());
    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(readAck(client));
    auto next = client.readEnvelope();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->version, 1);
    EXPECT_EQ(next->type, MessageType::heartbeat);
}

TEST(ReceiverLoopback, ReceiverBeatsOnItsOwnAndAsksForKeyFramesWhenTold) {
    ReceiverOptions options;
    // A short interval keeps the test quick. The client sends no video, so the request can come
    // from this timer alone and names no failed frame.
    options.keyFrameEverySeconds = 0.2;
    RunningServer server(options);
    ASSERT_TRUE(server.started());
    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(readAck(client));

    auto request = payloadOf<KeyFrameRequestPayload>(client.readEnvelopeOfType(MessageType::requestKeyFrame),
                                                     MessageType::requestKeyFrame, decodeKeyFrameRequestPayload);
    ASSERT_TRUE(request);
    EXPECT_GT(request->requestedAtNanoseconds, 0u);
    EXPECT_FALSE(request->failedFrameIndex);

    auto beat = payloadOf<HeartbeatPayload>(client.readEnvelopeOfType(MessageType::heartbeat), MessageType::heartbeat,
                                            decodeHeartbeatPayload);
    ASSERT_TRUE(beat);
    // Compares with a payload that has nothing but the transmit time set, so an origin timestamp
    // or a frame field in the receiver's own beat would fail the test.
    EXPECT_EQ(*beat, HeartbeatPayload{beat->transmitTimestampNanoseconds});
}

TEST(ReceiverLoopback, AKeyFrameIsRequestedOnDemandOnlyOnceTheHelloIsAccepted) {
    RunningServer server(ReceiverOptions{});
    ASSERT_TRUE(server.started());
    // Runs the request through server.call and hands back its result, which tells whether a
    // request could be sent. The first call below is made with no client connected and must return
    // false.
    auto ask = [&] { return server.call([](ReceiverServer& s) { return s.requestKeyFrame("benchmark snapshot"); }); };
    EXPECT_FALSE(ask());
    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(readAck(client));

    EXPECT_TRUE(ask());
    auto request = payloadOf<KeyFrameRequestPayload>(client.readEnvelopeOfType(MessageType::requestKeyFrame),
                                                     MessageType::requestKeyFrame, decodeKeyFrameRequestPayload);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->reason, "benchmark snapshot");
    EXPECT_GT(request->requestedAtNanoseconds, 0u);
    // The attempt made before the connection is not counted, so the total is one and not two.
    EXPECT_EQ(server.stats().keyFrameRequestsSent, 1u);
}

TEST(ReceiverLoopback, MalformedRecordsAreReportedPassedOverAndCounted) {
    // Declared before the server so that it captures from the server's start and, as locals are
    // destroyed in reverse order, outlives it.
    log::Capture lines;
    RunningServer server({});
    ASSERT_TRUE(server.started());
    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));

    // The length prefixes are correct and just the bodies are wrong, so the receiver can still
    // find where the next record starts. The body with zero bytes in it is given its length of 9
    // explicitly, because a view made from the bare literal would end at the first zero. The last
    // entry is a proper envelope whose hello payload lacks its fields.
    std::vector<Bytes> bad = {
        lengthPrefixedRecord(Bytes::copyOf(std::string_view("GARBAGE!")).span()),
        lengthPrefixedRecord(Bytes::copyOf(std::string_view("{not json")).span()),
        lengthPrefixedRecord(
            Bytes::copyOf(std::string_view(R"({"version":2,"type":7,"sequenceNumber":1,"payload":"e30="})")).span()),
        lengthPrefixedRecord(Bytes::copyOf(std::string_view("QVVF\0\0\0\0\xff", 9)).span()),
        lengthPrefixedRecord({}),
        *makeEnvelopeRecord(MessageType::hello, 1, Bytes::copyOf(std::string_view("{}"))),
    };
    for (const auto& record : bad)
        client.sendRaw(record.span());
    // A well-formed heartbeat in a version 1 envelope. It has its own counter and log line, and
    // adds neither to the malformed records nor to the heartbeats received.
    auto oldVersion = makeEnvelopeRecord(MessageType::heartbeat, 2,
                                         Bytes::copyOf(std::string_view(R"({"transmitTimestampNanoseconds":1})")), 1);
    client.sendRaw(oldVersion->span());

    // The connection survived all of it.
    client.sendHello();
    // As readAck takes the next envelope, this also shows that none of the bad records was
    // answered.
    ASSERT_TRUE(readAck(client));
    auto stats = server.stats();
    EXPECT_EQ(stats.malformedRecords, bad.size());
    EXPECT_EQ(stats.unsupportedVersions, 1u);
    EXPECT_EQ(stats.hellosReceived, 1u);
    EXPECT_EQ(stats.heartbeatsReceived, 0u);
    EXPECT_EQ(lines.count("[Receiver] Malformed record: "), bad.size());
    EXPECT_EQ(lines.count("[Receiver] Unsupported envelope version 1"), 1u);
}

TEST(ReceiverLoopback, OversizedRecordClosesTheConnectionAndTheNextSenderIsServed) {
    log::Capture lines;
    RunningServer server({});
    ASSERT_TRUE(server.started());
    {
        TestClient client;
        ASSERT_TRUE(client.connect(server.endpoint()));
        std::vector<std::uint8_t> prefix;
        // One byte over the limit: 134217728 + 1 = 134217729. No body follows, so the receiver has
        // to refuse on the prefix alone, without waiting for the announced bytes.
        appendUInt32BE(prefix, kMaxStreamRecordBodyBytes + 1);
        client.sendRaw(prefix);
        EXPECT_TRUE(client.waitForClose());
    }
    EXPECT_TRUE(
        lines.contains("[Receiver] Malformed record: record length 134217729 exceeds the limit of 134217728 bytes"));
    // The first client has left its scope by now. Its bad record must end that connection and
    // leave the listener running.
    TestClient next;
    ASSERT_TRUE(next.connect(server.endpoint()));
    next.sendHello();
    ASSERT_TRUE(readAck(next));
    auto stats = server.stats();
    EXPECT_EQ(stats.connections, 2u);
    EXPECT_EQ(stats.malformedRecords, 1u);
}

TEST(ReceiverLoopback, CloseAfterEndsEachConnectionAndAcceptsTheReconnect) {
    ReceiverOptions options;
    // The delay leaves time for the handshake, so the acknowledgement is read before the close.
    // The second round shows that the limit applies to a new connection as well.
    options.closeAfterSeconds = 0.2;
    RunningServer server(options);
    ASSERT_TRUE(server.started());
    for (int attempt = 0; attempt < 2; ++attempt) {
        TestClient client;
        ASSERT_TRUE(client.connect(server.endpoint()));
        client.sendHello();
        ASSERT_TRUE(readAck(client));
        EXPECT_TRUE(client.waitForClose());
    }
    EXPECT_EQ(server.stats().connections, 2u);
}

TEST(ReceiverLoopback, SilentAfterStopsHeartbeatAnswersButNotTheHandshake) {
    ReceiverOptions options;
    // Zero makes the receiver silent from the beginning. Its own beats stop too, which is why
    // heartbeatsSent is checked along with the answers.
    options.silentAfterSeconds = 0;
    RunningServer server(options);
    ASSERT_TRUE(server.started());
    TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(readAck(client));
    client.sendHeartbeat();
    // Records are handled in order: an answer to the heartbeat would come
    // before the acknowledgement of the second hello.
    client.sendHello();
    ASSERT_TRUE(readAck(client));
    auto stats = server.stats();
    EXPECT_EQ(stats.heartbeatsReceived, 1u);
    EXPECT_EQ(stats.heartbeatsAnswered, 0u);
    EXPECT_EQ(stats.heartbeatsSent, 0u);
}

// Uses the server directly instead of RunningServer, because a failed start has to lead to a skip
// here. The io_context is never run: the address is known once start has returned. It is declared
// first so that it outlives the server that refers to it.
TEST(ReceiverLoopback, ListensOnIPv6Loopback) {
    asio::io_context io;
    ReceiverOptions options;
    options.listenHost = "::1";
    // Port 0 lets the system choose a free port, so the test cannot collide with another listener.
    options.listenPort = 0;
    options.name = "six";
    ReceiverServer server(io, options, nullptr);
    if (!server.start().ok()) PRAVEX_SKIP_UNLESS_REQUIRED("PRAVEX_REQUIRE_IPV6", "no IPv6 loopback on this machine");
    EXPECT_TRUE(server.localEndpoint().address().is_v6());
    server.stop("test finished");
}

} // namespace
} // namespace pravex::receiver

namespace pravex::receiver {
namespace {

TEST(ReceiverLoopback, NewDisplayMetricsCloseTheSessionAndTheReconnectIsAnsweredWithThem) {
    RunningServer server(ReceiverOptions{});
    ASSERT_TRUE(server.started());
    TestClient first;
    ASSERT_TRUE(first.connect(server.endpoint()));
    first.sendHello();
    auto ack = readAck(first);
    ASSERT_TRUE(ack && ack->displayMetrics);

    // The same metrics again (the window moved within one monitor): nothing happens.
    const auto unchanged = *ack->displayMetrics;
    // Equal metrics must leave the session open. The heartbeat exchange that follows is the check,
    // since it needs a live connection.
    server.call([&](ReceiverServer& s) {
        s.updateDisplayMetrics(unchanged);
        return 0;
    });
    first.sendHeartbeat();
    EXPECT_TRUE(first.readEnvelopeOfType(MessageType::heartbeat));

    // These values have to differ from the metrics in the first acknowledgement. Equal ones would
    // keep the session open, and the wait for its close would fail.
    ReceiverDisplayMetrics moved;
    moved.logicalWidth = 1512;
    moved.logicalHeight = 982;
    moved.pixelWidth = 3024;
    moved.pixelHeight = 1964;
    moved.backingScaleFactor = 2;
    moved.refreshRateHz = 60;
    server.call([&](ReceiverServer& s) {
        s.updateDisplayMetrics(moved);
        return 0;
    });
    EXPECT_TRUE(first.waitForClose());

    TestClient second;
    ASSERT_TRUE(second.connect(server.endpoint()));
    second.sendHello();
    auto again = readAck(second);
    ASSERT_TRUE(again);
    // Compares the whole structure, so the second acknowledgement must carry the updated metrics
    // and not those the server was started with.
    EXPECT_EQ(again->displayMetrics, moved);
}

} // namespace
} // namespace pravex::receiver
