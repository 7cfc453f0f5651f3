/*
 * Carries pointer states to the receiver over UDP. Public calls hand closures to the link's queue,
 * where a state is either sent at once as a motion datagram or encoded as an envelope and placed
 * in pendingPackets_. flush() moves packets from there to the connection while the in-flight count
 * allows, and runs after a packet is queued, after a report of being connected and after a send
 * completes. These steps share the pending queue, the in-flight count and the counters, which
 * performDisconnect() empties before another endpoint is opened.
 */
#include "transport/cursor_datagram_transport_service.hpp"

#include "protocol/binary_wire.hpp"

namespace pravex {

CursorDatagramTransportService::CursorDatagramTransportService(
    std::shared_ptr<net::NetworkConnectionFactory> connectionFactory)
    : link_(std::string(kQueueLabel), std::move(connectionFactory),
            [this](bool connected, std::optional<Error> failure) { handleState(connected, std::move(failure)); }) {}

CursorDatagramTransportService::~CursorDatagramTransportService() = default;

// ----------------------------------------------------------------- operations

void CursorDatagramTransportService::connect(const std::string& host, std::uint16_t port) {
    // The closure keeps its own copy of host, because the caller's string may be gone by the time
    // it runs.
    link_.schedule(*this, [host, port](CursorDatagramTransportService& self) { self.performConnect(host, port); });
}

void CursorDatagramTransportService::disconnect() {
    link_.schedule(*this, [](CursorDatagramTransportService& self) { self.performDisconnect(); });
}

void CursorDatagramTransportService::sendCursorState(const CursorStatePayload& state) {
    link_.schedule(*this, [state](CursorDatagramTransportService& self) {
        if (state.appearance) {
            self.queueEnvelope(state);
        } else {
            self.sendMotion(state);
        }
    });
}

CursorDatagramTransportService::DebugSnapshot CursorDatagramTransportService::debugSnapshot() {
    // Reading on the link's queue gives a set of counters that belong together, since the work
    // that changes them runs there too.
    return link_.queue().syncResult([this] { return takeSnapshot(); });
}

CursorDatagramTransportService::DebugSnapshot CursorDatagramTransportService::takeSnapshot() const {
    DebugSnapshot s;
    s.sentMotionPackets = sentMotionPacketCount_;
    s.sentQueuedPackets = sentQueuedPacketCount_;
    s.pendingPackets = static_cast<std::int64_t>(pendingPackets_.size());
    s.networkInFlightCount = networkInFlightCount_;
    s.droppedQueuedPackets = droppedQueuedPacketCount_;
    s.sendErrors = sendErrorCount_;
    s.receivedStateTransitions = stateTransitionCount_;
    return s;
}

Result<Bytes> CursorDatagramTransportService::envelopeDatagram(const CursorStatePayload& state) {
    // Working on a copy leaves the caller's state whole. The appearance goes before encoding, so
    // it does not add to the size that queueEnvelope() checks.
    CursorStatePayload withoutAppearance = state;
    withoutAppearance.appearance.reset();
    Result<Bytes> payload = encodeJSON(withoutAppearance);
    if (!payload) return payload.error();
    NetworkEnvelope envelope;
    envelope.version = NetworkProtocol::kProtocolVersion;
    envelope.type = NetworkProtocol::MessageType::cursorState;
    envelope.sequenceNumber = 0;
    envelope.payload = std::move(*payload);
    return encodeJSON(envelope);
}

// ----------------------------------------------------------------- connection

void CursorDatagramTransportService::performConnect(const std::string& host, std::uint16_t port) {
    // This asks whether a connection is held, not whether it is ready, so repeating a connect
    // while the first is still being set up keeps the queue and the counters.
    if (link_.connection() && connectedHost_ == host && connectedPort_ == port) return;
    performDisconnect();
    if (!link_.open(weak_from_this(), host, port, net::ConnectionParameters::udp())) {
        notifyError(makeError(TransportServiceError::invalidEndpoint));
        return;
    }
    // Stored only once open() has succeeded. After a failure both stay empty, so a retry with the
    // same endpoint is not taken for a repeat.
    connectedHost_ = host;
    connectedPort_ = port;
}

void CursorDatagramTransportService::performDisconnect() {
    // Whatever the dropped connection still reports (its cancelled state,
    // its sends' completions) is about the past.
    link_.close();
    connectedHost_.reset();
    connectedPort_.reset();
    pendingPackets_.clear();
    // Completions of the closed connection no longer lower this count. Left at four, it would keep
    // flush() from sending anything on the next connection.
    networkInFlightCount_ = 0;
    sentMotionPacketCount_ = 0;
    sentQueuedPacketCount_ = 0;
    droppedQueuedPacketCount_ = 0;
    sendErrorCount_ = 0;
    stateTransitionCount_ = 0;
    // Comes last, so a callback that asks for a snapshot sees the cleared state. A connect to a
    // new endpoint also passes here and reports false first.
    notifyStateChange(false);
}

void CursorDatagramTransportService::handleState(bool connected, std::optional<Error> failure) {
    ++stateTransitionCount_;
    notifyStateChange(connected);
    if (failure) notifyError(*failure);
    // Packets queued before the connection was ready have waited for this call.
    if (connected) flush();
}

// ----------------------------------------------------------------- sending

void CursorDatagramTransportService::sendMotion(const CursorStatePayload& state) {
    if (!link_.isReady()) return;
    const auto datagram = BinaryCursorWire::serialize(state);
    // Counts datagrams handed to the connection, not ones that arrived. Motion takes no in-flight
    // slot, so it can overtake queued envelopes.
    ++sentMotionPacketCount_;
    link_.connection()->send(Bytes(datagram.data(), datagram.size()), nullptr);
}

void CursorDatagramTransportService::queueEnvelope(const CursorStatePayload& state) {
    Result<Bytes> datagram = envelopeDatagram(state);
    if (!datagram) {
        ++sendErrorCount_;
        notifyError(datagram.error());
        return;
    }
    // Checked before the eviction below, so a packet that cannot be sent does not cost a queued
    // one its place.
    if (datagram->size() > kMaxStreamRecordBodyBytes) {
        notifyError(makeError(TransportServiceError::messageTooLarge));
        return;
    }
    // Room is made before the push: with four packets waiting, the oldest goes, three remain and
    // the new one makes four again.
    while (pendingPackets_.size() >= kMaxPendingPackets) {
        pendingPackets_.pop_front();
        ++droppedQueuedPacketCount_;
    }
    pendingPackets_.push_back(std::move(*datagram));
    flush();
}

void CursorDatagramTransportService::flush() {
    if (!link_.isReady()) return;
    while (!pendingPackets_.empty() && networkInFlightCount_ < kMaxNetworkInFlight) {
        Bytes packet = std::move(pendingPackets_.front());
        pendingPackets_.pop_front();
        // The slot is taken before send(), so the count covers this packet by the time its
        // completion runs. With two in flight and three pending, two leave now and the third waits
        // for a completion.
        ++networkInFlightCount_;
        ++sentQueuedPacketCount_;
        link_.connection()->send(std::move(packet), link_.guard([this](std::optional<Error> error) {
            handleSendCompletion(std::move(error));
        }));
    }
}

// A disconnect has already released the slots of the dropped connection's
// sends: only those of the connection held get here.
void CursorDatagramTransportService::handleSendCompletion(std::optional<Error> error) {
    if (networkInFlightCount_ > 0) --networkInFlightCount_;
    if (error) {
        ++sendErrorCount_;
        notifyError(*error);
    }
    // A failed send frees its slot as a successful one does, and the next packet follows. The
    // failed packet itself is not queued again.
    flush();
}

// ----------------------------------------------------------------- callbacks

void CursorDatagramTransportService::notifyStateChange(bool connected) {
    if (onStateChange) onStateChange(connected);
}

void CursorDatagramTransportService::notifyError(const Error& error) {
    if (onError) onError(error);
}

} // namespace pravex
