/*
 * Runs the framed TCP stream to the receiver, with its work on the link's queue. Outbound messages
 * are encoded, length-prefixed and put into pendingOutboundFrames_; flush() hands them to the
 * connection up to the in-flight limit, and each completion tries to send more. Inbound,
 * requestNextChunk() and handleReceive() take turns feeding receiveBuffer_, which yields
 * envelopes. reset() must run before a new connection is opened, since it clears the queue, buffer
 * and counts both directions rely on. attempt_ tells listeners which connection a state, error or
 * envelope belongs to.
 */
#include "transport/transport_service.hpp"

#include <vector>

#include "base/log.hpp"
#include "protocol/binary_wire.hpp"
#include "protocol/stream_record.hpp"

namespace pravex {

TransportService::TransportService(std::shared_ptr<net::NetworkConnectionFactory> connectionFactory, const Clock& clock)
    : link_(std::string(kQueueLabel), std::move(connectionFactory),
            [this](bool connected, std::optional<Error> failure) { handleState(connected, std::move(failure)); }),
      clock_(clock) {}

TransportService::~TransportService() = default;

// ----------------------------------------------------------------- operations

std::uint64_t TransportService::connect(const std::string& host, std::uint16_t port) {
    // The number is drawn here so that it can be returned before the work runs. attempt_ follows
    // only in performConnect(): if connect() has returned 2 but its work is still waiting,
    // callbacks carry 1.
    const std::uint64_t attempt = ++lastAttempt_;
    link_.schedule(*this, [host, port, attempt](TransportService& self) { self.performConnect(host, port, attempt); });
    return attempt;
}

void TransportService::disconnect() {
    // attempt_ is left alone, so the closure is reported under the number of the connection that
    // ended.
    link_.schedule(*this, [](TransportService& self) { self.reset(); });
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
    link_.schedule(*this, [hello = std::move(hello)](TransportService& self) {
        // The encoding result is passed on unopened; queueEnvelope() reports a failure.
        self.queueEnvelope(NetworkProtocol::MessageType::hello, encodeJSON(hello), OutboundFrameKind::control);
    });
}

void TransportService::sendHeartbeat() {
    link_.schedule(*this, [](TransportService& self) {
        HeartbeatPayload heartbeat;
        // Read when the work runs, so the wait for this queue is not included, though time spent
        // among the pending records is.
        heartbeat.transmitTimestampNanoseconds = self.clock_.uptimeNanoseconds();
        self.queueEnvelope(NetworkProtocol::MessageType::heartbeat, encodeJSON(heartbeat), OutboundFrameKind::control);
    });
}

void TransportService::sendCursorState(const CursorStatePayload& state) {
    link_.schedule(*this, [state](TransportService& self) {
        // Whether a picture is attached is recorded beside the encoded bytes, so that a later loss
        // can be reported without decoding them.
        self.queueEnvelope(NetworkProtocol::MessageType::cursorState, encodeJSON(state), OutboundFrameKind::cursor,
                           state.appearance.has_value());
    });
}

void TransportService::sendVideoFrame(const EncodedFrame& frame) {
    // Read in the caller, before scheduling, so the time given to onVideoFrameWritten includes the
    // wait for this queue and for a sending slot.
    const std::uint64_t handedOver = clock_.uptimeNanoseconds();
    link_.schedule(*this, [frame, handedOver](TransportService& self) { self.queueVideoFrame(frame, handedOver); });
}

void TransportService::discardQueuedVideoFrames() {
    link_.schedule(*this, [](TransportService& self) {
        // Reaches only frames still queued here; those already handed to the connection go on.
        const int discarded = self.pendingOutboundFrames_.discardVideo();
        if (discarded > 0) log::linef("[Transport] Discarded {} queued video frames; a key frame follows", discarded);
    });
}

QueueDebugSnapshot TransportService::debugSnapshot() {
    // SerialQueue::sync runs inline when already on the queue, which keeps a
    // call from inside one of our callbacks from waiting on itself.
    return link_.queue().syncResult([this] { return takeSnapshot(); });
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
    // Without a connection the kernel and link fields keep the snapshot's initial values.
    if (const net::NetworkConnection* connection = link_.connection()) {
        const net::KernelSendQueue kernel = connection->kernelSendQueue();
        s.kernelUnsentBytes = kernel.unsentBytes;
        s.kernelQueuedBytes = kernel.queuedBytes;
        s.linkDeliveryRateBps = kernel.deliveryRateBitsPerSecond;
        s.acknowledgedBytes = kernel.acknowledgedBytes;
        s.linkQueueDelayMicroseconds = kernel.queueDelayMicroseconds;
    }
    return s;
}

// ----------------------------------------------------------------- support

Bytes TransportService::wrapLengthPrefix(const Bytes& data) { return lengthPrefixedRecord(data.span()); }

std::optional<std::uint32_t> TransportService::readUInt32BigEndian(std::span<const std::uint8_t> data,
                                                                   std::int64_t offset) {
    // A negative offset has to be refused before the cast, which would turn it into a huge
    // positive number.
    if (offset < 0) return std::nullopt;
    const auto start = static_cast<std::uint64_t>(offset);
    // Subtracting after the first test avoids the overflow that start + 4 could have. With 10
    // bytes, offset 6 leaves exactly 4 and is accepted, while offset 7 leaves 3 and is not.
    if (start > data.size() || data.size() - start < 4) return std::nullopt;
    return loadUInt32BE(data.data() + start);
}

// ----------------------------------------------------------------- connection

void TransportService::performConnect(const std::string& host, std::uint16_t port, std::uint64_t attempt) {
    // The closure of the connection being replaced is reported under its own number.
    reset();
    // From here on callbacks carry the new number, including the error for an endpoint that cannot
    // be opened.
    attempt_ = attempt;
    if (!link_.open(weak_from_this(), host, port,
                    net::ConnectionParameters::tcp(/*noDelay=*/true, /*enableKeepalive=*/true))) {
        notifyError(makeError(TransportServiceError::invalidEndpoint));
    }
}

// Serves both disconnect() and the start of a new connection. The link is closed first, and each
// count is cleared before the callback that reports it. nextSequenceNumber_ is not touched, so
// numbering runs on across connections.
void TransportService::reset() {
    // Whatever the dropped connection still reports is about the past.
    link_.close();
    receiveBuffer_.reset();
    // Pictures queued or still being written die with the connection.
    const std::int64_t picturesLost = pendingOutboundFrames_.clear() + cursorPicturesInFlight_;
    // The closed connection's completions no longer lower these two counts, so they are released
    // here; otherwise the next connection would start with fewer slots.
    networkInFlightCount_ = 0;
    cursorPicturesInFlight_ = 0;
    // One call covers the whole loss: one picture queued and one in flight make two, but are
    // reported once.
    if (picturesLost > 0) notifyCursorPictureDropped();
    droppedCursorStateCount_ = 0;
    sentControlFrameCount_ = 0;
    sentCursorFrameCount_ = 0;
    sentVideoFrameCount_ = 0;
    droppedOutboundFrameCount_ = 0;
    notifyDroppedFrameCount();
    notifyStateChange(false);
}

void TransportService::handleState(bool connected, std::optional<Error> failure) {
    notifyStateChange(connected);
    if (failure) notifyError(*failure);
    if (!connected) return;
    // A partial record from before must not be joined to the first bytes of this connection.
    receiveBuffer_.reset();
    // Starts the receive cycle, which handleReceive() keeps going until an error or the end of the
    // stream.
    requestNextChunk();
    // Records may be queued before the connection is ready; this sends them.
    if (!pendingOutboundFrames_.empty()) flushIfPossible();
}

// ----------------------------------------------------------------- receiving

void TransportService::requestNextChunk() {
    if (!link_.connection()) return;
    // A chunk need not match a record. One that is split over two chunks stays in receiveBuffer_
    // until the second arrives, and several in one chunk are delivered together.
    link_.connection()->receive(
        1, kReceiveMaximumLength,
        link_.guard([this](std::optional<Bytes> content, bool isComplete, std::optional<Error> error) {
            handleReceive(std::move(content), isComplete, std::move(error));
        }));
}

void TransportService::handleReceive(std::optional<Bytes> content, bool isComplete, std::optional<Error> error) {
    if (error) {
        // After a failure the connection completes what was pending as
        // cancelled: the failure itself has been reported already.
        if (link_.isReady()) notifyError(*error);
        // Returning without another request ends the receive cycle.
        return;
    }
    // Content is handled before isComplete, so records that arrive together with the end of the
    // stream are still delivered.
    if (content && !content->empty()) {
        receiveBuffer_.append(content->span());
        receiveBuffer_.drain([this](Result<NetworkEnvelope> outcome) {
            if (!outcome) {
                // A record that cannot be decoded is reported, but the connection stays open and
                // reading goes on.
                notifyError(outcome.error());
            } else if (onEnvelope) {
                onEnvelope(*outcome, attempt_);
            }
        });
    }
    if (isComplete) {
        // The end of the stream cancels the link without a full reset(): pending records and
        // counters stay as they are here.
        link_.cancel();
        receiveBuffer_.reset();
        notifyStateChange(false);
        return;
    }
    // Asked for only after this chunk has been drained, so that bytes are appended in stream
    // order.
    requestNextChunk();
}

// ----------------------------------------------------------------- sending

void TransportService::queueEnvelope(NetworkProtocol::MessageType type, Result<Bytes> payload, OutboundFrameKind kind,
                                     bool carriesCursorPicture) {
    // Checked before a sequence number is drawn, so a payload that failed to encode uses none.
    if (!payload) {
        notifyError(payload.error());
        return;
    }
    NetworkEnvelope envelope;
    envelope.version = NetworkProtocol::kProtocolVersion;
    envelope.type = type;
    // A number is spent even if the envelope is then too large or is evicted, so gaps can occur.
    // Order can change too: a cursor state numbered 5 and a heartbeat numbered 6, both waiting,
    // leave as 6, then 5.
    envelope.sequenceNumber = nextSequenceNumber_++;
    envelope.payload = std::move(*payload);
    Result<Bytes> encoded = encodeJSON(envelope);
    if (!encoded) {
        notifyError(encoded.error());
        return;
    }
    // The limit applies to the body, so it is tested before the length prefix is added.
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
    // The record already includes its 4-byte length prefix, which does not count towards the
    // limit: a record of 1,004 bytes has a body of 1,000.
    const std::size_t wireSize = record->size() - 4;
    if (wireSize > kMaxStreamRecordBodyBytes) {
        log::linef("[Transport] Frame {} too large: {} bytes (limit: {})", frameIndex, wireSize,
                   kMaxStreamRecordBodyBytes);
        notifyError(makeError(TransportServiceError::messageTooLarge));
        return;
    }
    // Logs frame indexes 0, 30, 60 and so on, to keep the log short at video rates.
    if (frameIndex % 30 == 0) {
        log::linef("[Transport] Sending frame {}: codec={}, wireSize={} bytes, connected={}", frameIndex,
                   toString(frame.codec), wireSize, link_.isReady());
    }
    // Frames are queued even while the link is not ready; the queue's eviction rule then bounds
    // how many wait.
    enqueue({std::move(*record), OutboundFrameKind::video, frame.isKeyFrame, handedOverNanoseconds});
    flushIfPossible();
}

// Turns what the queue reports as lost into counters, callbacks and log lines, since the queue
// keeps no totals. It does not send, so callers follow it with flushIfPossible().
void TransportService::enqueue(OutboundFrame frame) {
    const OutboundFrameQueue::EnqueueOutcome outcome = pendingOutboundFrames_.enqueue(std::move(frame));
    // Each lost frame is reported with the new total: with four dropped so far, the next loss
    // reports five.
    for (int i = 0; i < outcome.videoFramesLost; ++i) {
        ++droppedOutboundFrameCount_;
        notifyDroppedFrameCount();
    }
    if (outcome.cursorPicturesLost > 0) notifyCursorPictureDropped();
    if (outcome.cursorRefused) {
        ++droppedCursorStateCount_;
        // Logs the 1st, 60th, 120th refusal and so on, so that lasting pressure does not flood the
        // log.
        if (droppedCursorStateCount_ == 1 || droppedCursorStateCount_ % 60 == 0) {
            log::linef("[Transport] Dropped {} cursor updates due to outbound queue pressure",
                       droppedCursorStateCount_);
        }
    }
}

void TransportService::flushIfPossible() {
    // flush() dereferences the connection without a check of its own, so it has to be reached
    // through this test.
    if (link_.isReady() && !pendingOutboundFrames_.empty()) flush();
}

void TransportService::flush() {
    // One batch per flush, so that the records taken here leave together.
    net::NetworkConnection& connection = *link_.connection();
    connection.batch([&] {
        while (!pendingOutboundFrames_.empty() && networkInFlightCount_ < kMaxNetworkInFlight) {
            std::optional<OutboundFrame> next = pendingOutboundFrames_.takeNext();
            // Counted before send(), so the slot is already taken when the completion runs.
            ++networkInFlightCount_;
            // These totals count records handed to the connection; a send that fails later stays
            // counted.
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
            // Copied out because next lives for one turn of the loop, while the completion may run
            // later.
            const std::uint64_t handedOver = next->handedOverNanoseconds;
            const bool picture = next->carriesCursorPicture;
            // Lets reset() report a picture whose completion will no longer be delivered.
            if (picture) ++cursorPicturesInFlight_;
            connection.send(std::move(next->data), link_.guard([this, handedOver, picture](std::optional<Error> error) {
                handleSendCompletion(std::move(error), handedOver, picture);
            }));
        }
    });
}

// A reset has already released the slots of the dropped connection's sends:
// only those of the connection held get here.
void TransportService::handleSendCompletion(std::optional<Error> error, std::uint64_t handedOverNanoseconds,
                                            bool carriesCursorPicture) {
    if (networkInFlightCount_ > 0) --networkInFlightCount_;
    if (carriesCursorPicture) {
        if (cursorPicturesInFlight_ > 0) --cursorPicturesInFlight_;
        // A failed write loses the picture just as an eviction does, so it is reported through the
        // same callback.
        if (error) notifyCursorPictureDropped();
    }
    // Control and cursor records keep the default 0 and are skipped here, so only video frames are
    // timed.
    if (!error && handedOverNanoseconds != 0 && onVideoFrameWritten) {
        const std::uint64_t now = clock_.uptimeNanoseconds();
        // The values are unsigned, so subtracting a later time would wrap to a huge duration.
        // Handed over at 1,000 and written at 1,450 gives 450.
        if (now >= handedOverNanoseconds) onVideoFrameWritten(now - handedOverNanoseconds);
    }
    // A send of a connection that has failed completes as cancelled; the
    // failure was reported once, with its own error.
    if (error && link_.isReady()) notifyError(*error);
    // Success and failure both free a slot; readiness is tested again because the link may have
    // gone down meanwhile.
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
    // Passes the running total, not the change, so the call from reset() gives listeners 0.
    if (onDroppedFrameCountChange) onDroppedFrameCountChange(droppedOutboundFrameCount_);
}

void TransportService::notifyCursorPictureDropped() {
    // Carries no count, since one call may stand for several lost pictures.
    if (onCursorPictureDropped) onCursorPictureDropped();
}

} // namespace pravex
