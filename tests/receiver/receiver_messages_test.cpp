/*
 * Checks the functions that build the receiver's outgoing messages, without a server or a socket.
 * Options go in and an acknowledgement comes out, a heartbeat and its times become a reply, and a
 * payload becomes a framed record. The acknowledgements are also examined as JSON, because there
 * an absent field differs from an empty one. Times are passed in as plain numbers, so the results
 * are exact.
 */
#include "network/receiver_messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pravex::receiver {
namespace {

// Encodes the acknowledgement and parses the bytes again, so that a test sees the keys that would
// really be sent.
nlohmann::json jsonOf(const HelloAckPayload& ack) {
    auto bytes = encodeJSON(ack);
    EXPECT_TRUE(bytes.ok());
    return nlohmann::json::parse(bytes->view());
}

TEST(ReceiverMessages, HeartbeatReplyCarriesTheFourTimestampsOfTheExchange) {
    HeartbeatPayload incoming;
    incoming.transmitTimestampNanoseconds = 1'000'000;

    auto beforeFrames = makeHeartbeatReply(incoming, 5'000'000, 5'100'000, std::nullopt);
    EXPECT_EQ(beforeFrames.originTimestampNanoseconds, 1'000'000u);
    EXPECT_EQ(beforeFrames.receiveTimestampNanoseconds, 5'000'000u);
    EXPECT_EQ(beforeFrames.transmitTimestampNanoseconds, 5'100'000u);
    EXPECT_FALSE(beforeFrames.renderedFrameIndex);
    EXPECT_FALSE(beforeFrames.renderedFrameReceiverTimestampNanoseconds);

    // The values are the frame index, then capture and encode times on the sender's clock, then
    // arrival and rendering times on the receiver's clock.
    RenderedFrameInfo rendered{42, 900'000, 950'000, 4'000'000, 4'500'000};
    auto afterFrames = makeHeartbeatReply(incoming, 5'000'000, 5'100'000, rendered);
    EXPECT_EQ(afterFrames.renderedFrameIndex, 42u);
    EXPECT_EQ(afterFrames.renderedFrameSenderTimestampNanoseconds, 900'000u);
    EXPECT_EQ(afterFrames.renderedFrameSenderEncodeTimestampNanoseconds, 950'000u);
    EXPECT_EQ(afterFrames.renderedFrameReceiverArrivalTimestampNanoseconds, 4'000'000u);
    EXPECT_EQ(afterFrames.renderedFrameReceiverTimestampNanoseconds, 4'500'000u);

    // What the sender computes from it: the receiver's hold time is taken
    // out of the round trip.
    auto evaluation = NetworkProtocol::evaluateSenderHeartbeat(afterFrames, 2'300'000);
    ASSERT_TRUE(evaluation);
    EXPECT_DOUBLE_EQ(evaluation->roundTripMilliseconds, 1.2);
}

TEST(ReceiverMessages, AcceptingAckAdvertisesMetricsAndTcp) {
    ReceiverOptions options;
    options.name = "Studio";
    auto ack = makeHelloAck(options);
    EXPECT_TRUE(ack.accepted);
    EXPECT_EQ(ack.acceptedProtocolVersion, 2);
    EXPECT_EQ(ack.receiverName, "Studio");
    EXPECT_EQ(ack.displayMetrics, options.displayMetrics);
    EXPECT_EQ(ack.negotiatedVideoTransport, NetworkProtocol::VideoTransportMode::tcp);
    EXPECT_FALSE(jsonOf(ack).contains("reason"));

    // Without metrics the key must be left out altogether, not written as null.
    options.displayMetrics.reset();
    EXPECT_FALSE(jsonOf(makeHelloAck(options)).contains("displayMetrics"));
}

TEST(ReceiverMessages, RefusingAckCarriesTheReasonOnlyWhenGiven) {
    ReceiverOptions options;
    options.name = "Studio";
    options.reject = true;
    auto withoutReason = jsonOf(makeHelloAck(options));
    EXPECT_EQ(withoutReason["accepted"], false);
    EXPECT_FALSE(withoutReason.contains("reason"));

    options.rejectReason = "busy";
    auto withReason = jsonOf(makeHelloAck(options));
    EXPECT_EQ(withReason["accepted"], false);
    EXPECT_EQ(withReason["reason"], "busy");
    EXPECT_EQ(withReason["receiverName"], "Studio");
}

TEST(ReceiverMessages, EnvelopeRecordIsLengthPrefixedAndDecodes) {
    auto payload = Bytes::copyOf(std::string_view("{\"transmitTimestampNanoseconds\":7}"));
    auto record = makeEnvelopeRecord(NetworkProtocol::MessageType::heartbeat, 9, payload, 1);
    ASSERT_TRUE(record.ok());
    ASSERT_GE(record->size(), 4u);
    // The four-byte big-endian prefix counts the body and not itself, which is why 4 is subtracted
    // here and skipped before decoding.
    EXPECT_EQ(loadUInt32BE(record->data()), record->size() - 4);
    auto envelope = decodeNetworkEnvelope(record->span().subspan(4));
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ(envelope->version, 1);
    EXPECT_EQ(envelope->sequenceNumber, 9u);
    EXPECT_EQ(envelope->payload, payload);
}

} // namespace
} // namespace pravex::receiver
