#pragma once
// The pointer's datagram link to the receiver: UDP to the receiver's host on
// the stream's port number, beside the TCP stream. Two lanes:
// - a state without appearance (plain motion) leaves at once as the 21-byte
//   binary cursor datagram, with no queue, no completion and no retry, and
//   only while the connection is ready; otherwise it is dropped unseen;
// - a state with an appearance becomes a JSON cursorState envelope datagram
//   (appearance removed, sequence number 0) that passes a queue of at most
//   four packets (the oldest is evicted) with at most four sends in flight,
//   and waits there until the connection is ready.
// The cursor picture never travels this way.
//
// Lives on its own serial queue, "tessaly.sender.cursorDatagram". Operations
// may be called from any thread and only schedule their work there; the work
// holds the service weakly, so create it with std::make_shared. Callbacks run
// on that queue. Reports of a connection that has since been replaced or
// dropped are ignored (connection_lifecycle.hpp).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "net/network_connection.hpp"
#include "transport/connection_lifecycle.hpp"
#include "transport/transport_service_interface.hpp"

namespace pravex {

class CursorDatagramTransportService final : public CursorDatagramTransportServiceInterface,
                                             public std::enable_shared_from_this<CursorDatagramTransportService> {
public:
    static constexpr std::string_view kQueueLabel = "tessaly.sender.cursorDatagram";
    static constexpr std::int64_t kMaxNetworkInFlight = 4;
    static constexpr std::size_t kMaxPendingPackets = 4;

    using DebugSnapshot = CursorDatagramDebugSnapshot;

    explicit CursorDatagramTransportService(std::shared_ptr<net::NetworkConnectionFactory> connectionFactory);
    ~CursorDatagramTransportService() override;
    CursorDatagramTransportService(const CursorDatagramTransportService&) = delete;
    CursorDatagramTransportService& operator=(const CursorDatagramTransportService&) = delete;

    void connect(const std::string& host, std::uint16_t port) override;
    void disconnect() override;
    void sendCursorState(const CursorStatePayload& state) override;
    // Synchronous; never call it from the service's own queue except from
    // inside one of its callbacks (it then runs inline).
    DebugSnapshot debugSnapshot() override;
    bool isConnected() const override { return link_.isReady(); }

    // The envelope datagram of a state: a version-2 cursorState envelope with
    // sequence number 0 whose payload is the state without its appearance.
    static Result<Bytes> envelopeDatagram(const CursorStatePayload& state);

private:
    void performConnect(const std::string& host, std::uint16_t port);
    void performDisconnect();
    void handleState(bool connected, std::optional<Error> failure);
    void sendMotion(const CursorStatePayload& state);
    void queueEnvelope(const CursorStatePayload& state);
    void flush();
    void handleSendCompletion(std::optional<Error> error);
    DebugSnapshot takeSnapshot() const;

    void notifyStateChange(bool connected);
    void notifyError(const Error& error);

    // Declared first so that it is destroyed last.
    ConnectionLifecycle link_;
    std::optional<std::string> connectedHost_;
    std::optional<std::uint16_t> connectedPort_;
    std::deque<Bytes> pendingPackets_;
    std::int64_t networkInFlightCount_ = 0;
    std::uint64_t sentMotionPacketCount_ = 0;
    std::uint64_t sentQueuedPacketCount_ = 0;
    std::uint64_t droppedQueuedPacketCount_ = 0;
    std::uint64_t sendErrorCount_ = 0;
    std::uint64_t stateTransitionCount_ = 0;
};

} // namespace pravex
