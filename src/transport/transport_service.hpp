#pragma once
// The one TCP stream from the sender to the receiver. Everything the sender
// says on it (hello, heartbeats, cursor states, encoded video) passes one
// bounded outbound queue with per-kind priorities and a drop policy; what the
// receiver says comes back as length-prefixed JSON envelopes that are cut
// out of the byte stream and handed to the owner.
//
// Lives on its own serial queue, "tessaly.sender.transport". Operations may
// be called from any thread and only schedule their work there; the work
// holds the service weakly, so create it with std::make_shared (work for a
// service not owned by a shared_ptr never runs). Every callback runs on the
// transport's queue. Connections come from the factory given at
// construction; reports of a connection that has since been replaced or
// dropped are ignored (connection_lifecycle.hpp).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "net/network_connection.hpp"
#include "transport/connection_lifecycle.hpp"
#include "transport/outbound_frame_queue.hpp"
#include "transport/stream_record_reader.hpp"
#include "transport/transport_service_interface.hpp"

namespace pravex {

class TransportService final : public TransportServiceInterface, public std::enable_shared_from_this<TransportService> {
public:
    static constexpr std::string_view kQueueLabel = "tessaly.sender.transport";
    static constexpr std::int64_t kMaxNetworkInFlight = 2;
    static constexpr std::size_t kReceiveMaximumLength = 2'097'152;

    // clock: the uptime clock heartbeats are stamped with; must outlive the service.
    explicit TransportService(std::shared_ptr<net::NetworkConnectionFactory> connectionFactory,
                              const Clock& clock = SystemClock::shared());
    ~TransportService() override;
    TransportService(const TransportService&) = delete;
    TransportService& operator=(const TransportService&) = delete;

    std::uint64_t connect(const std::string& host, std::uint16_t port) override;
    void disconnect() override;
    void sendHello(const std::string& senderName, NetworkProtocol::VideoTransportMode preferredVideoTransport,
                   std::int64_t targetWidth, std::int64_t targetHeight) override;
    void sendHeartbeat() override;
    void sendCursorState(const CursorStatePayload& state) override;
    void sendVideoFrame(const EncodedFrame& frame) override;
    void discardQueuedVideoFrames() override;
    QueueDebugSnapshot debugSnapshot() override;

    // The 4-byte big-endian length of data, then data.
    static Bytes wrapLengthPrefix(const Bytes& data);
    // The big-endian 32-bit value at byte offset `offset`, or none when the
    // offset is negative or the four bytes do not fit.
    static std::optional<std::uint32_t> readUInt32BigEndian(std::span<const std::uint8_t> data, std::int64_t offset);

private:
    void performConnect(const std::string& host, std::uint16_t port, std::uint64_t attempt);
    void reset();
    void handleState(bool connected, std::optional<Error> failure);
    void requestNextChunk();
    void handleReceive(std::optional<Bytes> content, bool isComplete, std::optional<Error> error);
    // handedOverNanoseconds: for a video record, when sendVideoFrame took it; else 0.
    void handleSendCompletion(std::optional<Error> error, std::uint64_t handedOverNanoseconds,
                              bool carriesCursorPicture);

    void queueEnvelope(NetworkProtocol::MessageType type, Result<Bytes> payload, OutboundFrameKind kind,
                       bool carriesCursorPicture = false);
    void queueVideoFrame(const EncodedFrame& frame, std::uint64_t handedOverNanoseconds);
    void enqueue(OutboundFrame frame);
    void flushIfPossible();
    void flush();
    QueueDebugSnapshot takeSnapshot() const;

    void notifyStateChange(bool connected);
    void notifyError(const Error& error);
    void notifyDroppedFrameCount();
    void notifyCursorPictureDropped();

    // Declared first so that it is destroyed last.
    ConnectionLifecycle link_;
    const Clock& clock_;

    // Numbers handed out by connect(), on any thread.
    std::atomic<std::uint64_t> lastAttempt_{0};
    // The attempt whose connection is held (or was held last): what the
    // reports name. Queue only.
    std::uint64_t attempt_ = 0;
    std::uint64_t nextSequenceNumber_ = 1;
    StreamRecordReader receiveBuffer_;
    OutboundFrameQueue pendingOutboundFrames_;
    std::int64_t networkInFlightCount_ = 0;
    // Records with the pointer's picture handed to the connection and not yet written.
    std::int64_t cursorPicturesInFlight_ = 0;
    std::uint64_t droppedCursorStateCount_ = 0;
    std::uint64_t sentControlFrameCount_ = 0;
    std::uint64_t sentCursorFrameCount_ = 0;
    std::uint64_t sentVideoFrameCount_ = 0;
    std::uint64_t droppedOutboundFrameCount_ = 0;
};

} // namespace pravex
