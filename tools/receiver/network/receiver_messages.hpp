#pragma once
// The messages the receiver writes, built as plain values so that their
// contents can be checked without a connection.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "decoding/video_frame_processor.hpp"
#include "options/receiver_options.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex::receiver {

// The answer to a sender heartbeat that arrived at receiveNanoseconds and
// is answered at transmitNanoseconds (both on this machine's uptime clock).
HeartbeatPayload makeHeartbeatReply(const HeartbeatPayload& incoming, std::uint64_t receiveNanoseconds,
                                    std::uint64_t transmitNanoseconds,
                                    const std::optional<RenderedFrameInfo>& rendered);

HelloAckPayload makeHelloAck(const ReceiverOptions& options);

// A complete stream record (length prefix included) holding the envelope.
Result<Bytes> makeEnvelopeRecord(NetworkProtocol::MessageType type, std::uint64_t sequenceNumber,
                                 const Bytes& payloadJSON, std::uint16_t version = NetworkProtocol::kProtocolVersion);

} // namespace pravex::receiver
