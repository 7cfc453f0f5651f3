#include "transport/transport_service.hpp"

#include <vector>

#include "base/log.hpp"
#include "protocol/binary_wire.hpp"
#include "protocol/stream_record.hpp"

namespace pravex {

TransportService::TransportService(std::shared_ptr<net::NetworkConnectionFactory> connectionFactory, const Clock& clock)
    : queue_(std::string(kQueueLabel)), connectionFactory_(std::move(connectionFactory)), clock_(clock) {}

TransportService::~TransportService() {
    // The connection's sockets belong to the queue's thread: stop them there.
    queue_.sync([this] {
        if (connection_) connection_->cancel();
        connection_.reset();
    });
}

template <class Work> void TransportService::schedule(Work work) {
    std::weak_ptr<TransportService> weak = weak_from_this();
    queue_.async([weak, work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

// ----------------------------------------------------------------- operations

std::uint64_t TransportService::connect(const std::string& host, std::uint16_t port) {
    const std::uint64_t attempt = ++lastAttempt_;
    schedule([host, port, attempt](TransportService& self) { self.performConnect(host, port, attempt); });
    return attempt;
}

void TransportService::disconnect() {
    schedule([](TransportService& self) { self.reset(); });
}

void TransportService::sendHello(const std::string& senderName,
                                 NetworkProtocol::VideoTransportMode preferredVideoTransport, std::int64_t targetWidth,
                                 std::int64_t targetHeight) {
    HelloPayload hello;
    hello.senderName = senderName;
    hello.requestedProtocolVersion = NetworkProtocol::kProtocolVersion;
    hello.preferredVideoTransport = preferredVideoTransport;
    hello.targetWidth = targetWidth;
    hello.targetHeight = targetHeight;
    schedule([hello = std::move(hello)](TransportService& self) {
        self.queueEnvelope(NetworkProtocol::MessageType::hello, encodeJSON(hello), OutboundFrameKind::control);
    });
}

void TransportService::sendHeartbeat() {
    schedule([](TransportService& self) {
        HeartbeatPayload heartbeat;
        heartbeat.transmitTimestampNanoseconds = self.clock_.uptimeNanoseconds();
        self.queueEnvelope(NetworkProtocol::MessageType::heartbeat, encodeJSON(heartbeat), OutboundFrameKind::control);
    });
}

void TransportService::sendCursorState(const CursorStatePayload& state) {
    schedule([state](TransportService& self) {
        self.queueEnvelope(NetworkProtocol::MessageType::cursorState, encodeJSON(state), OutboundFrameKind::cursor,
                           state.appearance.has_value());
    });
}

void TransportService::sendVideoFrame(const EncodedFrame& frame) {
    const std::uint64_t handedOver = clock_.uptimeNanoseconds();
    schedule([frame, handedOver](TransportService& self) { self.queueVideoFrame(frame, handedOver); });
}

QueueDebugSnapshot TransportService::debugSnapshot() {
    // SerialQueue::sync runs inline when already on the queue, which keeps a
    // call from inside one of our callbacks from waiting on itself.
    return queue_.syncResult([this] { return takeSnapshot(); });
}

QueueDebugSnapshot TransportService::takeSnapshot() const {
    QueueDebugSnapshot s;
    s.pendingFrames = static_cast<std::int64_t>(pendingOutboundFrames_.size());
    s.pendingControlFrames = static_cast<std::int64_t>(pendingOutboundFrames_.count(OutboundFrameKind::control));
    s.pendingCursorFrames = static_cast<std::int64_t>(pendingOutboundFrames_.count(OutboundFrameKind::cursor));
    s.pendingVideoFrames = static_cast<std::int64_t>(pendingOutboundFrames_.count(OutboundFrameKind::video));
    s.networkInFlightCount = networkInFlightCount_;
    s.sentControlFrames = sentControlFrameCount_;
    s.sentCursorFrames = sentCursorFrameCount_;
    s.sentVideoFrames = sentVideoFrameCount_;
    s.droppedVideoFrames = droppedOutboundFrameCount_;
    s.droppedCursorFrames = droppedCursorStateCount_;
    return s;
}

// ----------------------------------------------------------------- support

Bytes TransportService::wrapLengthPrefix(const Bytes& data) { return lengthPrefixedRecord(data.span()); }

std::optional<std::uint32_t> TransportService::readUInt32BigEndian(std::span<const std::uint8_t> data,
                                                                   std::int64_t offset) {
    if (offset < 0) return std::nullopt;
    const auto start = static_cast<std::uint64_t>(offset);
    if (start > data.size() || data.size() - start < 4) return std::nullopt;
    return loadUInt32BE(data.data() + start);
}

// ----------------------------------------------------------------- connection

void TransportService::performConnect(const std::string& host, std::uint16_t port, std::uint64_t attempt) {
    // The closure of the connection being replaced is reported under its own number.
    reset();
    attempt_ = attempt;
    std::optional<std::uint16_t> endpointPort = connectionFactory_->makeEndpointPort(port);
    if (!endpointPort) {
        notifyError(makeError(TransportServiceError::invalidEndpoint));
        return;
    }
    net::ConnectionParameters parameters = net::ConnectionParameters::tcp(/*noDelay=*/true, /*enableKeepalive=*/true);
    parameters.includePeerToPeer = false;
    parameters.allowLocalEndpointReuse = true;
    auto connection = connectionFactory_->makeConnection(host, *endpointPort, parameters);
    if (!connection) {
        notifyError(makeError(TransportServiceError::invalidEndpoint));
        return;
    }
    connection_ = std::move(connection);
    const std::uint64_t id = ++connectionId_;
    std::weak_ptr<TransportService> weak = weak_from_this();
    connection_->setStateUpdateHandler([weak, id](const net::ConnectionState& state) {
        if (auto self = weak.lock()) self->handleState(id, state);
    });
    connection_->start(queue_);
}

void TransportService::reset() {
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
    // Whatever the dropped connection still reports is about the past.
    ++connectionId_;
    receiveBuffer_.reset();
    // Pictures queued or still being written die with the connection.
    const std::int64_t picturesLost = pendingOutboundFrames_.clear() + cursorPicturesInFlight_;
    networkInFlightCount_ = 0;
    cursorPicturesInFlight_ = 0;
    if (picturesLost > 0) notifyCursorPictureDropped();
    droppedCursorStateCount_ = 0;
    sentControlFrameCount_ = 0;
    sentCursorFrameCount_ = 0;
    sentVideoFrameCount_ = 0;
    droppedOutboundFrameCount_ = 0;
    notifyDroppedFrameCount();
    isConnected_ = false;
    notifyStateChange(false);
}

void TransportService::handleState(std::uint64_t connectionId, const net::ConnectionState& state) {
    if (connectionId != connectionId_ || !connection_) return;
    switch (state.kind) {
    case net::ConnectionState::Kind::ready:
        isConnected_ = true;
        notifyStateChange(true);
        receiveBuffer_.reset();
        requestNextChunk();
        if (!pendingOutboundFrames_.empty()) flushIfPossible();
        break;
    case net::ConnectionState::Kind::failed:
        isConnected_ = false;
        notifyStateChange(false);
        notifyError(state.error ? *state.error : Error::generic("NetworkConnectionError", 0));
        break;
    case net::ConnectionState::Kind::cancelled:
        isConnected_ = false;
        notifyStateChange(false);
        break;
    case net::ConnectionState::Kind::setup:
    case net::ConnectionState::Kind::preparing:
    case net::ConnectionState::Kind::waiting:
        break;
    }
}

// ----------------------------------------------------------------- receiving

void TransportService::requestNextChunk() {
    if (!connection_) return;
    std::weak_ptr<TransportService> weak = weak_from_this();
    const std::uint64_t id = connectionId_;
    connection_->receive(1, kReceiveMaximumLength,
                         [weak, id](std::optional<Bytes> content, bool isComplete, std::optional<Error> error) {
                             if (auto self = weak.lock())
                                 self->handleReceive(id, std::move(content), isComplete, std::move(error));
                         });
}

void TransportService::handleReceive(std::uint64_t connectionId, std::optional<Bytes> content, bool isComplete,
                                     std::optional<Error> error) {
    if (connectionId != connectionId_ || !connection_) return;
    if (error) {
        // After a failure the connection completes what was pending as
        // cancelled: the failure itself has been reported already.
        if (isConnected_) notifyError(*error);
        return;
    }
    if (content && !content->empty()) {
        receiveBuffer_.append(content->span());
        receiveBuffer_.drain([this](Result<NetworkEnvelope> outcome) {
            if (!outcome) {
                notifyError(outcome.error());
            } else if (onEnvelope) {
                onEnvelope(*outcome, attempt_);
            }
        });
    }
    if (isComplete) {
        connection_->cancel();
        receiveBuffer_.reset();
        isConnected_ = false;
        notifyStateChange(false);
        return;
    }
    requestNextChunk();
}

// ----------------------------------------------------------------- sending

void TransportService::queueEnvelope(NetworkProtocol::MessageType type, Result<Bytes> payload, OutboundFrameKind kind,
                                     bool carriesCursorPicture) {
    if (!payload) {
        notifyError(payload.error());
        return;
    }
    NetworkEnvelope envelope;
    envelope.version = NetworkProtocol::kProtocolVersion;
    envelope.type = type;
    envelope.sequenceNumber = nextSequenceNumber_++;
    envelope.payload = std::move(*payload);
    Result<Bytes> encoded = encodeJSON(envelope);
    if (!encoded) {
        notifyError(encoded.error());
        return;
    }
    if (encoded->size() > kMaxStreamRecordBodyBytes) {
        notifyError(makeError(TransportServiceError::messageTooLarge));
        return;
    }
    OutboundFrame frame{wrapLengthPrefix(*encoded), kind};
    frame.carriesCursorPicture = carriesCursorPicture;
    enqueue(std::move(frame));
    flushIfPossible();
}

void TransportService::queueVideoFrame(const EncodedFrame& frame, std::uint64_t handedOverNanoseconds) {
    const std::uint64_t frameIndex = frame.metadata.frameIndex;
    std::optional<Bytes> record = BinaryFrameWire::serialize(frame, /*includeLengthPrefix=*/true);
    if (!record) {
        log::linef("[Transport] Failed to serialize frame {}", frameIndex);
        notifyError(makeError(TransportServiceError::serializationFailed));
        return;
    }
    const std::size_t wireSize = record->size() - 4;
    if (wireSize > kMaxStreamRecordBodyBytes) {
        log::linef("[Transport] Frame {} too large: {} bytes (limit: {})", frameIndex, wireSize,
                   kMaxStreamRecordBodyBytes);
        notifyError(makeError(TransportServiceError::messageTooLarge));
        return;
    }
    if (frameIndex % 30 == 0) {
        log::linef("[Transport] Sending frame {}: codec={}, wireSize={} bytes, connected={}", frameIndex,
                   toString(frame.codec), wireSize, isConnected_);
    }
    enqueue({std::move(*record), OutboundFrameKind::video, frame.isKeyFrame, handedOverNanoseconds});
    flushIfPossible();
}

void TransportService::enqueue(OutboundFrame frame) {
    const OutboundFrameQueue::EnqueueOutcome outcome = pendingOutboundFrames_.enqueue(std::move(frame));
    for (int i = 0; i < outcome.videoFramesLost; ++i) {
        ++droppedOutboundFrameCount_;
        notifyDroppedFrameCount();
    }
    if (outcome.cursorPicturesLost > 0) notifyCursorPictureDropped();
    if (outcome.cursorRefused) {
        ++droppedCursorStateCount_;
        if (droppedCursorStateCount_ == 1 || droppedCursorStateCount_ % 60 == 0) {
            log::linef("[Transport] Dropped {} cursor updates due to outbound queue pressure",
                       droppedCursorStateCount_);
        }
    }
}

void TransportService::flushIfPossible() {
    if (isConnected_ && connection_ && !pendingOutboundFrames_.empty()) flush();
}

void TransportService::flush() {
    // One batch per flush, so that the records taken here leave together.
    std::shared_ptr<net::NetworkConnection> connection = connection_;
    const std::uint64_t id = connectionId_;
    std::weak_ptr<TransportService> weak = weak_from_this();
    connection->batch([&] {
        while (!pendingOutboundFrames_.empty() && networkInFlightCount_ < kMaxNetworkInFlight) {
            std::optional<OutboundFrame> next = pendingOutboundFrames_.takeNext();
            ++networkInFlightCount_;
            switch (next->kind) {
            case OutboundFrameKind::control:
                ++sentControlFrameCount_;
                break;
            case OutboundFrameKind::cursor:
                ++sentCursorFrameCount_;
                break;
            case OutboundFrameKind::video:
                ++sentVideoFrameCount_;
                break;
            }
            const std::uint64_t handedOver = next->handedOverNanoseconds;
            const bool picture = next->carriesCursorPicture;
            if (picture) ++cursorPicturesInFlight_;
            connection->send(std::move(next->data), [weak, id, handedOver, picture](std::optional<Error> error) {
                if (auto self = weak.lock()) self->handleSendCompletion(id, std::move(error), handedOver, picture);
            });
        }
    });
}

void TransportService::handleSendCompletion(std::uint64_t connectionId, std::optional<Error> error,
                                            std::uint64_t handedOverNanoseconds, bool carriesCursorPicture) {
    // A reset has already released the slots of the dropped connection's sends.
    if (connectionId != connectionId_) return;
    if (networkInFlightCount_ > 0) --networkInFlightCount_;
    if (carriesCursorPicture) {
        if (cursorPicturesInFlight_ > 0) --cursorPicturesInFlight_;
        if (error) notifyCursorPictureDropped();
    }
    if (!error && handedOverNanoseconds != 0 && onVideoFrameWritten) {
        const std::uint64_t now = clock_.uptimeNanoseconds();
        if (now >= handedOverNanoseconds) onVideoFrameWritten(now - handedOverNanoseconds);
    }
    // A send of a connection that has failed completes as cancelled; the
    // failure was reported once, with its own error.
    if (error && isConnected_) notifyError(*error);
    flushIfPossible();
}

// ----------------------------------------------------------------- callbacks

void TransportService::notifyStateChange(bool connected) {
    if (onStateChange) onStateChange(connected, attempt_);
}

void TransportService::notifyError(const Error& error) {
    if (onError) onError(error, attempt_);
}

void TransportService::notifyDroppedFrameCount() {
    if (onDroppedFrameCountChange) onDroppedFrameCountChange(droppedOutboundFrameCount_);
}

void TransportService::notifyCursorPictureDropped() {
    if (onCursorPictureDropped) onCursorPictureDropped();
}

} // namespace pravex
