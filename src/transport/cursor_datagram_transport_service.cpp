#include "transport/cursor_datagram_transport_service.hpp"

#include "protocol/binary_wire.hpp"

namespace pravex {

CursorDatagramTransportService::CursorDatagramTransportService(
    std::shared_ptr<net::NetworkConnectionFactory> connectionFactory)
    : queue_(std::string(kQueueLabel)), connectionFactory_(std::move(connectionFactory)) {}

CursorDatagramTransportService::~CursorDatagramTransportService() {
    // The connection's socket belongs to the queue's thread: stop it there.
    queue_.sync([this] {
        if (connection_) connection_->cancel();
        connection_.reset();
    });
}

template <class Work> void CursorDatagramTransportService::schedule(Work work) {
    std::weak_ptr<CursorDatagramTransportService> weak = weak_from_this();
    queue_.async([weak, work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

// ----------------------------------------------------------------- operations

void CursorDatagramTransportService::connect(const std::string& host, std::uint16_t port) {
    schedule([host, port](CursorDatagramTransportService& self) { self.performConnect(host, port); });
}

void CursorDatagramTransportService::disconnect() {
    schedule([](CursorDatagramTransportService& self) { self.performDisconnect(); });
}

void CursorDatagramTransportService::sendCursorState(const CursorStatePayload& state) {
    schedule([state](CursorDatagramTransportService& self) {
        if (state.appearance) {
            self.queueEnvelope(state);
        } else {
            self.sendMotion(state);
        }
    });
}

CursorDatagramTransportService::DebugSnapshot CursorDatagramTransportService::debugSnapshot() {
    return queue_.syncResult([this] { return takeSnapshot(); });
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
    if (connection_ && connectedHost_ == host && connectedPort_ == port) return;
    performDisconnect();
    std::optional<std::uint16_t> endpointPort = connectionFactory_->makeEndpointPort(port);
    if (!endpointPort) {
        notifyError(makeError(TransportServiceError::invalidEndpoint));
        return;
    }
    net::ConnectionParameters parameters = net::ConnectionParameters::udp();
    parameters.includePeerToPeer = false;
    parameters.allowLocalEndpointReuse = true;
    auto connection = connectionFactory_->makeConnection(host, *endpointPort, parameters);
    if (!connection) {
        notifyError(makeError(TransportServiceError::invalidEndpoint));
        return;
    }
    connection_ = std::move(connection);
    connectedHost_ = host;
    connectedPort_ = port;
    const std::uint64_t id = ++connectionId_;
    std::weak_ptr<CursorDatagramTransportService> weak = weak_from_this();
    connection_->setStateUpdateHandler([weak, id](const net::ConnectionState& state) {
        if (auto self = weak.lock()) self->handleState(id, state);
    });
    connection_->start(queue_);
}

void CursorDatagramTransportService::performDisconnect() {
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
    // Whatever the dropped connection still reports (its cancelled state,
    // its sends' completions) is about the past.
    ++connectionId_;
    connectedHost_.reset();
    connectedPort_.reset();
    isConnected_ = false;
    pendingPackets_.clear();
    networkInFlightCount_ = 0;
    sentMotionPacketCount_ = 0;
    sentQueuedPacketCount_ = 0;
    droppedQueuedPacketCount_ = 0;
    sendErrorCount_ = 0;
    stateTransitionCount_ = 0;
    notifyStateChange(false);
}

void CursorDatagramTransportService::handleState(std::uint64_t connectionId, const net::ConnectionState& state) {
    if (connectionId != connectionId_ || !connection_) return;
    switch (state.kind) {
    case net::ConnectionState::Kind::ready:
        isConnected_ = true;
        ++stateTransitionCount_;
        notifyStateChange(true);
        flush();
        break;
    case net::ConnectionState::Kind::failed:
        isConnected_ = false;
        ++stateTransitionCount_;
        notifyStateChange(false);
        notifyError(state.error ? *state.error : Error::generic("NetworkConnectionError", 0));
        break;
    case net::ConnectionState::Kind::cancelled:
        isConnected_ = false;
        ++stateTransitionCount_;
        notifyStateChange(false);
        break;
    case net::ConnectionState::Kind::setup:
    case net::ConnectionState::Kind::preparing:
    case net::ConnectionState::Kind::waiting:
        break;
    }
}

// ----------------------------------------------------------------- sending

void CursorDatagramTransportService::sendMotion(const CursorStatePayload& state) {
    if (!isConnected_ || !connection_) return;
    const auto datagram = BinaryCursorWire::serialize(state);
    ++sentMotionPacketCount_;
    connection_->send(Bytes(datagram.data(), datagram.size()), nullptr);
}

void CursorDatagramTransportService::queueEnvelope(const CursorStatePayload& state) {
    Result<Bytes> datagram = envelopeDatagram(state);
    if (!datagram) {
        ++sendErrorCount_;
        notifyError(datagram.error());
        return;
    }
    if (datagram->size() > kMaxStreamRecordBodyBytes) {
        notifyError(makeError(TransportServiceError::messageTooLarge));
        return;
    }
    while (pendingPackets_.size() >= kMaxPendingPackets) {
        pendingPackets_.pop_front();
        ++droppedQueuedPacketCount_;
    }
    pendingPackets_.push_back(std::move(*datagram));
    flush();
}

void CursorDatagramTransportService::flush() {
    if (!isConnected_ || !connection_) return;
    const std::uint64_t id = connectionId_;
    std::weak_ptr<CursorDatagramTransportService> weak = weak_from_this();
    while (!pendingPackets_.empty() && networkInFlightCount_ < kMaxNetworkInFlight) {
        Bytes packet = std::move(pendingPackets_.front());
        pendingPackets_.pop_front();
        ++networkInFlightCount_;
        ++sentQueuedPacketCount_;
        connection_->send(std::move(packet), [weak, id](std::optional<Error> error) {
            if (auto self = weak.lock()) self->handleSendCompletion(id, std::move(error));
        });
    }
}

void CursorDatagramTransportService::handleSendCompletion(std::uint64_t connectionId, std::optional<Error> error) {
    // A disconnect has already released the slots of the dropped connection's sends.
    if (connectionId != connectionId_) return;
    if (networkInFlightCount_ > 0) --networkInFlightCount_;
    if (error) {
        ++sendErrorCount_;
        notifyError(*error);
    }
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
