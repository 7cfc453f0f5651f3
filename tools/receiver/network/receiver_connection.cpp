/*
 * Runs the TCP session with one sender: incoming bytes are cut into records, sorted into video and
 * JSON envelopes, and handled in order, while replies, heartbeats and key-frame requests leave
 * through one queue. An accepted hello starts the session timers; a refused one stops record
 * handling and leads to a half-close once the queue is empty. One write is in flight at a time,
 * and the next starts from its completion. Each asynchronous handler holds a shared reference, so
 * the connection outlives its pending operations, and checks for closure before acting.
 */
#include "network/receiver_connection.hpp"

#include <cstring>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "base/log.hpp"
#include "network/receiver_messages.hpp"

namespace pravex::receiver {

using NetworkProtocol::MessageType;

namespace {

std::string describe(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Options give fractional seconds while the timers take whole nanoseconds: 0.25 becomes
// 250,000,000, and any smaller fraction is cut off.
std::chrono::nanoseconds fromSeconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::string optionalNumber(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("none");
}

} // namespace

ReceiverConnection::ReceiverConnection(asio::ip::tcp::socket socket, Context context, ClosedHandler onClosed)
    : socket_(std::move(socket)), context_(context), onClosed_(std::move(onClosed)),
      heartbeatTimer_(socket_.get_executor()), silentTimer_(socket_.get_executor()),
      closeTimer_(socket_.get_executor()), keyFrameTimer_(socket_.get_executor()), lingerTimer_(socket_.get_executor()),
      readBuffer_(kReadChunkBytes) {
    // The peer may already have disconnected; the error-code overload turns that into a
    // placeholder name instead of an exception. The name is stored now because a closed socket can
    // no longer supply it.
    std::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer") : describe(remote);
}

// Must be called on an object already owned by a shared_ptr, since the timers and the first read
// take shared references. That is why this work is not done in the constructor.
void ReceiverConnection::start() {
    std::error_code ignored;
    // Heartbeat timestamps measure the link, not Nagle's delay.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    const auto& options = context_.options;
    if (options.silentAfterSeconds) {
        armOnce(silentTimer_, fromSeconds(*options.silentAfterSeconds), [this] {
            // This stops own heartbeats and heartbeat answers only. Reading, video handling and
            // key-frame requests go on.
            silent_ = true;
            log::line("[Receiver] Going silent: no more heartbeats on this connection (--silent-after)");
        });
    }
    if (options.closeAfterSeconds) {
        armOnce(closeTimer_, fromSeconds(*options.closeAfterSeconds),
                [this] { close(fmt::format("--close-after {} s", context_.options.closeAfterSeconds.value_or(0))); });
    }
    readMore();
}

// May be called from any handler and more than once; the first call wins and its reason is the one
// reported. Cancelled operations still complete later, and their handlers drop the references they
// hold.
void ReceiverConnection::close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    for (auto* timer : {&heartbeatTimer_, &silentTimer_, &closeTimer_, &keyFrameTimer_, &lingerTimer_})
        timer->cancel();
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    // The record being written stays in outbound_ until its aborted
    // completion has run; the queue goes away with the connection.
    socket_.close(ignored);
    // The owner may drop its reference to us; let the caller's stack unwind first.
    asio::post(socket_.get_executor(), [self = shared_from_this(), reason] {
        if (self->onClosed_) self->onClosed_(self, reason);
    });
}

// Keeps a single read outstanding. The next one starts after the current bytes have been handed
// on, so the shared buffer is not overwritten too early.
void ReceiverConnection::readMore() {
    socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
        if (self->closed_) return;
        // Taken before any parsing, so processing time does not inflate the latency figures.
        // Records completed by the same chunk share this one arrival time.
        std::uint64_t arrival = self->context_.clock.uptimeNanoseconds();
        if (n > 0) {
            self->context_.stats.bytesReceived += n;
            // After a refusal the bytes are still read and counted but thrown away, which keeps
            // unread input from piling up until the sender hangs up.
            if (!self->refusing_) {
                self->reader_.append(std::span<const std::uint8_t>(self->readBuffer_.data(), n));
                self->drainRecords(arrival);
            }
        }
        // Handling the records may have closed the connection, and then no further read may start.
        if (self->closed_) return;
        if (ec == asio::error::eof) {
            self->close("closed by the sender");
            return;
        }
        if (ec) {
            self->close(fmt::format("read failed: {}", ec.message()));
            return;
        }
        self->readMore();
    });
}

// Handles records until the reader has no complete one left, the stream proves unreadable, or a
// handler closes or refuses the connection. A chunk may thus yield no record or several.
void ReceiverConnection::drainRecords(std::uint64_t arrivalNanoseconds) {
    while (!closed_ && !refusing_) {
        auto record = reader_.next();
        if (!record) {
            // Once the reader fails, record boundaries are lost, so the connection ends. A bad
            // body inside a well-framed record is merely counted and the loop moves on.
            reportMalformed(record.error().description());
            close("unreadable stream");
            return;
        }
        // No complete record is available; the next read continues from here.
        if (!*record) return;
        const Bytes& body = **record;
        // The size test comes first because memcmp reads four bytes. Video is recognised by its
        // leading marker and JSON envelopes by their opening brace.
        if (body.size() >= 4 && std::memcmp(body.data(), "QVVF", 4) == 0) {
            handleVideo(body, arrivalNanoseconds);
        } else if (!body.empty() && body[0] == '{') {
            handleEnvelope(body, arrivalNanoseconds);
        } else if (body.empty()) {
            reportMalformed("empty record");
        } else {
            std::string head;
            for (std::size_t i = 0; i < std::min<std::size_t>(body.size(), 4); ++i)
                head += fmt::format(" {:02X}", body[i]);
            reportMalformed(fmt::format("{} bytes of an unknown kind (first bytes{})", body.size(), head));
        }
    }
}

void ReceiverConnection::reportMalformed(const std::string& what) {
    ++context_.stats.malformedRecords;
    log::linef("[Receiver] Malformed record: {}", what);
}

// Checks the version before looking at the payload, since another version may lay it out
// differently. A mismatch is counted separately from malformed records and does not end the
// session.
void ReceiverConnection::handleEnvelope(const Bytes& body, std::uint64_t arrivalNanoseconds) {
    auto envelope = decodeNetworkEnvelope(body.span());
    if (!envelope) {
        reportMalformed(fmt::format("envelope: {}", envelope.error().description()));
        return;
    }
    if (envelope->version != NetworkProtocol::kProtocolVersion) {
        ++context_.stats.unsupportedVersions;
        log::linef("[Receiver] Unsupported envelope version {} (expected {}), type {}; skipped", envelope->version,
                   NetworkProtocol::kProtocolVersion, NetworkProtocol::toString(envelope->type));
        return;
    }
    switch (envelope->type) {
    case MessageType::hello:
        handleHello(*envelope);
        return;
    case MessageType::heartbeat:
        handleHeartbeat(*envelope, arrivalNanoseconds);
        return;
    case MessageType::cursorState: {
        auto state = decodeCursorStatePayload(envelope->payload.span());
        if (!state) {
            reportMalformed(fmt::format("cursorState payload: {}", state.error().description()));
            return;
        }
        ++context_.stats.cursorStatesReceived;
        context_.stats.cursor.applyStreamState(*state, arrivalNanoseconds);
        // Cursor states may come without an appearance; the picture is then left as it was.
        if (state->appearance) handleCursorPicture(*state->appearance);
        return;
    }
    case MessageType::helloAck:
    case MessageType::videoFrame:
    case MessageType::requestKeyFrame:
        ++context_.stats.ignoredEnvelopes;
        log::linef("[Receiver] Ignoring a {} envelope: the sender does not send those",
                   NetworkProtocol::toString(envelope->type));
        return;
    }
}

void ReceiverConnection::handleCursorPicture(const CursorAppearancePayload& appearance) {
    auto& store = context_.stats.cursorPicture;
    // Comparing the change counter around apply() tells a new picture from a repeated one. If it
    // has not moved, nothing is logged, shown or written to disk.
    const auto before = store.pictureChanges();
    if (auto applied = store.apply(appearance); !applied) {
        log::linef("[Receiver] Ignoring a bad pointer picture: {}", applied.error().description());
        return;
    }
    if (store.pictureChanges() == before) return;
    const CursorPicture& picture = *store.current();
    log::linef("[Receiver] Pointer picture {:016x}: {}x{} pixels, {:g}x{:g} points, hot spot ({:g}, {:g})",
               picture.signature, picture.widthPixels, picture.heightPixels, picture.widthPoints, picture.heightPoints,
               picture.hotSpotX, picture.hotSpotY);
    if (auto* presenter = context_.video.presenter()) presenter->showPointerPicture(*store.current());
    if (!context_.options.cursorPicturePath) return;
    if (auto status = writeCursorPicture(store, *context_.options.cursorPicturePath); !status)
        log::linef("[Receiver] Cannot write the pointer picture: {}", status.error().description());
}

// Order matters here: the cursor state is reset for the new sender, the acknowledgement is queued,
// and only then do the timers start, so no periodic message can precede it. A repeated hello is
// acknowledged again, but the timers are not started twice.
void ReceiverConnection::handleHello(const NetworkEnvelope& envelope) {
    auto hello = decodeHelloPayload(envelope.payload.span());
    if (!hello) {
        reportMalformed(fmt::format("hello payload: {}", hello.error().description()));
        return;
    }
    auto& stats = context_.stats;
    ++stats.hellosReceived;
    stats.noteSenderName(hello->senderName);
    stats.cursor.beginSender();
    log::linef("[Receiver] Hello received from \"{}\": target {}x{}, protocol {}, preferred transport {}",
               hello->senderName, hello->targetWidth, hello->targetHeight, hello->requestedProtocolVersion,
               hello->preferredVideoTransport ? NetworkProtocol::toString(*hello->preferredVideoTransport) : "none");

    HelloAckPayload ack = makeHelloAck(context_.options);
    if (!sendEnvelope(MessageType::helloAck, encodeJSON(ack))) return;
    ++stats.helloAcksSent;
    // Recorded for accepted hellos only; the video processor measures the delay to the first frame
    // from this time.
    if (ack.accepted) stats.lastHelloAckSentNanoseconds = context_.clock.uptimeNanoseconds();
    if (!ack.accepted) {
        log::linef("[Receiver] HelloAck sent: accepted=false, reason={}",
                   ack.reason ? fmt::format("\"{}\"", *ack.reason) : std::string("none"));
        // Set before the flush because writeNext() looks at this flag when the queue runs empty.
        // It also ends the loop in drainRecords(), so records behind the refused hello are not
        // handled.
        refusing_ = true;
        finishAfterFlush();
        return;
    }
    std::string metrics = "none";
    if (ack.displayMetrics) {
        const auto& m = *ack.displayMetrics;
        metrics = fmt::format("logical {}x{}, pixels {}x{}, scale {:.2f}, refresh {}", m.logicalWidth, m.logicalHeight,
                              m.pixelWidth, m.pixelHeight, m.backingScaleFactor,
                              m.refreshRateHz ? fmt::format("{:.2f} Hz", *m.refreshRateHz) : std::string("none"));
    }
    log::linef("[Receiver] HelloAck sent: accepted=true, receiver \"{}\", metrics {}, transport tcp", ack.receiverName,
               metrics);
    if (context_.options.wrongVersion) {
        HeartbeatPayload heartbeat;
        heartbeat.transmitTimestampNanoseconds = context_.clock.uptimeNanoseconds();
        // The last argument replaces the default envelope version, so this one heartbeat goes out
        // marked as version 1.
        if (sendEnvelope(MessageType::heartbeat, encodeJSON(heartbeat), 1)) {
            log::line("[Receiver] Sent a heartbeat envelope of version 1 (--wrong-version)");
        }
    }
    startSessionTimers();
}

// Runs after an accepted hello. The flag set here is also what requestKeyFrame() checks before it
// sends anything.
void ReceiverConnection::startSessionTimers() {
    if (sessionStarted_) return;
    sessionStarted_ = true;
    armRepeating(heartbeatTimer_, kHeartbeatInterval, [this] { sendOwnHeartbeat(); });
    if (auto every = context_.options.keyFrameEverySeconds) {
        armRepeating(keyFrameTimer_, fromSeconds(*every), [this] {
            KeyFrameRequestPayload request;
            request.reason = "periodic request (--keyframe-every)";
            request.requestedAtNanoseconds = context_.clock.uptimeNanoseconds();
            sendKeyFrameRequest(request);
        });
    }
}

// Actions may capture a bare this, because the handler holds a shared reference next to them.
// Cancelling the timer completes the wait with an error, and the action is skipped.
void ReceiverConnection::armOnce(asio::steady_timer& timer, std::chrono::nanoseconds delay,
                                 std::function<void()> action) {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this(), action = std::move(action)](std::error_code ec) {
        if (ec || self->closed_) return;
        action();
    });
}

void ReceiverConnection::armRepeating(asio::steady_timer& timer, std::chrono::nanoseconds interval,
                                      std::function<void()> action) {
    timer.expires_after(interval);
    waitRepeating(timer, interval, std::move(action));
}

void ReceiverConnection::waitRepeating(asio::steady_timer& timer, std::chrono::nanoseconds interval,
                                       std::function<void()> action) {
    // The timer is captured by reference; it is a member of the connection that the shared
    // reference keeps alive.
    timer.async_wait([self = shared_from_this(), &timer, interval, action = std::move(action)](std::error_code ec) {
        if (ec || self->closed_) return;
        action();
        // The action may have closed the connection; rearming would bring back a timer that
        // close() has just cancelled.
        if (self->closed_) return;
        // Keep the original schedule rather than drifting by the handler's time.
        timer.expires_at(timer.expiry() + interval);
        // The deadline counts from the previous one, not from now: with a one-second interval, a
        // tick due at 10.00 s and handled at 10.03 s is followed by one due at 11.00 s.
        self->waitRepeating(timer, interval, action);
    });
}

// A heartbeat carrying both origin and receive timestamps is an answer and is only measured; any
// other is answered unless the connection has gone silent.
void ReceiverConnection::handleHeartbeat(const NetworkEnvelope& envelope, std::uint64_t arrivalNanoseconds) {
    auto heartbeat = decodeHeartbeatPayload(envelope.payload.span());
    if (!heartbeat) {
        reportMalformed(fmt::format("heartbeat payload: {}", heartbeat.error().description()));
        return;
    }
    auto& stats = context_.stats;
    ++stats.heartbeatsReceived;
    if (heartbeat->originTimestampNanoseconds && heartbeat->receiveTimestampNanoseconds) {
        // An answer to one of ours. Answering answers could make two such
        // peers echo each other forever, so it is only measured.
        std::int64_t roundTrip =
            static_cast<std::int64_t>(arrivalNanoseconds - *heartbeat->originTimestampNanoseconds) -
            static_cast<std::int64_t>(heartbeat->transmitTimestampNanoseconds -
                                      *heartbeat->receiveTimestampNanoseconds);
        // The peer's holding time is taken off the total, and each difference uses one clock, so
        // the offset between the machines cancels. In milliseconds: sent at 100, received by the
        // peer at 500, answered at 503, back at 110 gives (110 - 100) - (503 - 500) = 7.
        log::linef("[Receiver] Heartbeat answer received: round trip {:.3f} ms", static_cast<double>(roundTrip) / 1e6);
        return;
    }
    if (silent_) return;
    // The reply also carries the latest rendered frame, which is how the sender learns what has
    // been shown.
    HeartbeatPayload reply = makeHeartbeatReply(*heartbeat, arrivalNanoseconds, context_.clock.uptimeNanoseconds(),
                                                context_.video.latestRendered());
    if (!sendEnvelope(MessageType::heartbeat, encodeJSON(reply))) return;
    ++stats.heartbeatsAnswered;
    log::linef("[Receiver] Heartbeat {} answered: origin={}, receive={}, transmit={}, held {:.3f} ms, "
               "rendered frame {}",
               envelope.sequenceNumber, heartbeat->transmitTimestampNanoseconds, arrivalNanoseconds,
               reply.transmitTimestampNanoseconds,
               static_cast<double>(reply.transmitTimestampNanoseconds - arrivalNanoseconds) / 1e6,
               optionalNumber(reply.renderedFrameIndex));
}

// A malformed frame is counted here, since the processor only reports it, and the connection stays
// open. A key-frame request arrives already rate-limited and is sent as it is.
void ReceiverConnection::handleVideo(const Bytes& body, std::uint64_t arrivalNanoseconds) {
    auto outcome = context_.video.process(body, arrivalNanoseconds);
    if (outcome.malformed) {
        reportMalformed(*outcome.malformed);
        return;
    }
    if (outcome.keyFrameRequest) sendKeyFrameRequest(*outcome.keyFrameRequest);
}

void ReceiverConnection::sendOwnHeartbeat() {
    if (silent_) return;
    HeartbeatPayload heartbeat;
    heartbeat.transmitTimestampNanoseconds = context_.clock.uptimeNanoseconds();
    // Counted once the record is queued, which is not proof of delivery.
    if (sendEnvelope(MessageType::heartbeat, encodeJSON(heartbeat))) ++context_.stats.heartbeatsSent;
}

// Returns false before an accepted hello or after closing. These requests bypass the video
// processor's rate limit and name no failed frame, so the log shows "none" for the index.
bool ReceiverConnection::requestKeyFrame(const std::string& reason) {
    if (!sessionStarted_ || closed_) return false;
    KeyFrameRequestPayload request;
    request.reason = reason;
    request.requestedAtNanoseconds = context_.clock.uptimeNanoseconds();
    sendKeyFrameRequest(request);
    return true;
}

void ReceiverConnection::sendKeyFrameRequest(const KeyFrameRequestPayload& request) {
    if (!sendEnvelope(MessageType::requestKeyFrame, encodeJSON(request))) return;
    ++context_.stats.keyFrameRequestsSent;
    log::linef("[Receiver] Key-frame request sent: failedFrameIndex={}, reason={}",
               optionalNumber(request.failedFrameIndex), request.reason.value_or("none"));
}

// Returns true once the record is queued or its write has begun. A payload or envelope that cannot
// be encoded is logged and uses up no sequence number.
bool ReceiverConnection::sendEnvelope(MessageType type, const Result<Bytes>& payloadJSON, std::uint16_t version) {
    if (closed_) return false;
    if (!payloadJSON) {
        log::linef("[Receiver] Cannot encode a {} payload: {}", NetworkProtocol::toString(type),
                   payloadJSON.error().description());
        return false;
    }
    auto record = makeEnvelopeRecord(type, nextSequenceNumber_, *payloadJSON, version);
    if (!record) {
        log::linef("[Receiver] Cannot encode a {} envelope: {}", NetworkProtocol::toString(type),
                   record.error().description());
        return false;
    }
    ++nextSequenceNumber_;
    // Bounds memory when the sender stops reading. The queue includes the record being written,
    // and because the sequence number has already advanced, a dropped message leaves a gap in the
    // numbering.
    if (outbound_.size() >= kMaxPendingRecords) {
        log::linef("[Receiver] Sender is not reading; dropped an outgoing {}", NetworkProtocol::toString(type));
        return false;
    }
    sendRecord(std::move(*record));
    return true;
}

void ReceiverConnection::sendRecord(Bytes record) {
    outbound_.push_back(std::move(record));
    // If a write is in flight, its completion picks this record up; starting a second one could
    // interleave the bytes of two records.
    if (!writing_) writeNext();
}

void ReceiverConnection::writeNext() {
    if (closed_) return;
    if (outbound_.empty()) {
        // The queue has drained after a refusal, so the half-close that finishAfterFlush() had to
        // put off can happen now.
        if (refusing_) finishAfterFlush();
        return;
    }
    writing_ = true;
    const Bytes& record = outbound_.front();
    // The buffer points into the front record without copying it, so the record is popped in the
    // completion handler and not before.
    asio::async_write(socket_, asio::buffer(record.data(), record.size()),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                          self->writing_ = false;
                          if (self->closed_) return;
                          if (ec) {
                              self->close(fmt::format("write failed: {}", ec.message()));
                              return;
                          }
                          self->outbound_.pop_front();
                          self->writeNext();
                      });
}

// Called right after the refusal is queued and again when the queue empties. While anything is
// still being written it returns without effect, so the half-close follows the last byte of the
// refusal.
void ReceiverConnection::finishAfterFlush() {
    if (closed_ || writing_ || !outbound_.empty()) return;
    // Half-close and keep reading until the sender hangs up: closing with
    // unread input would reset the connection and could destroy the
    // refusal before the sender reads it.
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // Limits the wait: a sender that never hangs up is disconnected when this timer fires. If it
    // hangs up first, the read handler closes and cancels the timer.
    armOnce(lingerTimer_, kLingerAfterRefusal, [this] { close("sender did not hang up after the refusal"); });
}

} // namespace pravex::receiver
