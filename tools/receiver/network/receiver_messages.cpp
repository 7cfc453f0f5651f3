/*
 * Builds the receiver's outgoing messages from their arguments alone: two functions fill the
 * heartbeat and hello payloads, and the third wraps payload bytes in an envelope, encodes that and
 * puts the length prefix in front.
 */
#include "network/receiver_messages.hpp"

#include "protocol/stream_record.hpp"

#include <vector>

namespace pravex::receiver {

// The sender's transmit time goes back as the origin, so the round trip can be worked out without
// comparing the two clocks. With origin 100, receive 5000, transmit 5010 and the reply arriving at
// 130, it is 30 - 10 = 20.
HeartbeatPayload makeHeartbeatReply(const HeartbeatPayload& incoming, std::uint64_t receiveNanoseconds,
                                    std::uint64_t transmitNanoseconds,
                                    const std::optional<RenderedFrameInfo>& rendered) {
    HeartbeatPayload reply;
    reply.transmitTimestampNanoseconds = transmitNanoseconds;
    reply.originTimestampNanoseconds = incoming.transmitTimestampNanoseconds;
    reply.receiveTimestampNanoseconds = receiveNanoseconds;
    if (rendered) {
        reply.renderedFrameIndex = rendered->frameIndex;
        reply.renderedFrameSenderTimestampNanoseconds = rendered->senderTimestampNanoseconds;
        reply.renderedFrameSenderEncodeTimestampNanoseconds = rendered->senderEncodeTimestampNanoseconds;
        reply.renderedFrameReceiverArrivalTimestampNanoseconds = rendered->arrivalNanoseconds;
        reply.renderedFrameReceiverTimestampNanoseconds = rendered->renderedNanoseconds;
    }
    return reply;
}

HelloAckPayload makeHelloAck(const ReceiverOptions& options) {
    HelloAckPayload ack;
    ack.accepted = !options.reject;
    ack.acceptedProtocolVersion = NetworkProtocol::kProtocolVersion;
    ack.receiverName = options.name;
    // A refusal ends here, so it carries a reason but leaves the metrics and transport at their
    // defaults.
    if (options.reject) {
        ack.reason = options.rejectReason;
        return ack;
    }
    ack.displayMetrics = options.displayMetrics;
    ack.negotiatedVideoTransport = NetworkProtocol::VideoTransportMode::tcp;
    return ack;
}

Result<Bytes> makeEnvelopeRecord(NetworkProtocol::MessageType type, std::uint64_t sequenceNumber,
                                 const Bytes& payloadJSON, std::uint16_t version) {
    NetworkEnvelope envelope;
    envelope.version = version;
    envelope.type = type;
    envelope.sequenceNumber = sequenceNumber;
    envelope.payload = payloadJSON;
    auto json = encodeJSON(envelope);
    if (!json) return json.error();
    return lengthPrefixedRecord(json->span());
}

} // namespace pravex::receiver
