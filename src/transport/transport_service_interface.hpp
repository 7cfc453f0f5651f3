#pragma once
// What the session needs of the stream transport (the one TCP connection to
// the receiver). TransportService is the real one; tests use a fake.
// Operations may be called from any thread; callbacks run on the
// transport's own queue. Callbacks are set once by the owner before use.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "protocol/media_types.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

enum class TransportServiceError { invalidEndpoint, messageTooLarge, serializationFailed };
inline constexpr std::string_view kTransportServiceErrorDomain = "TransportServiceError";
constexpr std::string_view errorDomain(TransportServiceError) { return kTransportServiceErrorDomain; }

struct QueueDebugSnapshot {
    std::int64_t pendingFrames = 0;
    std::int64_t pendingControlFrames = 0;
    std::int64_t pendingCursorFrames = 0;
    std::int64_t pendingVideoFrames = 0;
    std::int64_t networkInFlightCount = 0;
    std::uint64_t sentControlFrames = 0;
    std::uint64_t sentCursorFrames = 0;
    std::uint64_t sentVideoFrames = 0;
    std::uint64_t droppedVideoFrames = 0;
    std::uint64_t droppedCursorFrames = 0;
    // What the kernel holds for the connection: bytes not yet sent, and
    // bytes not yet acknowledged by the receiver (sent or not). 0 without
    // a connection.
    std::uint64_t kernelUnsentBytes = 0;
    std::uint64_t kernelQueuedBytes = 0;
    // The rate the receiver lately acknowledged bytes at, as the kernel
    // measures it; 0 before it knows.
    std::uint64_t linkDeliveryRateBps = 0;
    // Every byte the receiver has acknowledged on this connection.
    std::uint64_t acknowledgedBytes = 0;
    // How much the round trip exceeds its shortest: the time the path queues.
    std::uint32_t linkQueueDelayMicroseconds = 0;

    friend bool operator==(const QueueDebugSnapshot&, const QueueDebugSnapshot&) = default;
};

class TransportServiceInterface {
public:
    virtual ~TransportServiceInterface() = default;

    // Starts a connection attempt that replaces any earlier connection, and
    // returns the attempt's number (never 0, rising). Every report below
    // names the attempt it is about, so that the owner can drop what a
    // connection it has since replaced still says.
    virtual std::uint64_t connect(const std::string& host, std::uint16_t port) = 0;
    // Closes the connection; its closure is reported with its own number.
    virtual void disconnect() = 0;
    virtual void sendHello(const std::string& senderName, NetworkProtocol::VideoTransportMode preferredVideoTransport,
                           std::int64_t targetWidth, std::int64_t targetHeight) = 0;
    virtual void sendHeartbeat() = 0;
    virtual void sendCursorState(const CursorStatePayload& state) = 0;
    virtual void sendVideoFrame(const EncodedFrame& frame) = 0;
    // The video frames still queued are thrown away, and video resumes with
    // a key frame (the stream is about to start over at a lower rate, and
    // on a slow link they would only hold up its first picture). Not
    // counted as dropped frames.
    virtual void discardQueuedVideoFrames() = 0;
    // Synchronous; safe from inside a callback of this service.
    virtual QueueDebugSnapshot debugSnapshot() = 0;

    // ready: the connection can carry records; false when it closed,
    // failed or was replaced.
    std::function<void(bool ready, std::uint64_t connection)> onStateChange;
    std::function<void(const Error&, std::uint64_t connection)> onError;
    std::function<void(const NetworkEnvelope&, std::uint64_t connection)> onEnvelope;
    std::function<void(std::uint64_t)> onDroppedFrameCountChange;
    // A video record was written to the socket: the nanoseconds since it was
    // handed to sendVideoFrame. On the transport's queue; optional.
    std::function<void(std::uint64_t)> onVideoFrameWritten;
    // A cursor state that carried the pointer's picture will not reach the
    // receiver: replaced in the queue by a state without one, refused or
    // evicted under pressure, failed to send, or thrown away with the
    // connection. The picture must go again. On the transport's queue; optional.
    std::function<void()> onCursorPictureDropped;
};

// The pointer's datagram link beside the stream (UDP to the receiver's host
// on the stream's port number). CursorDatagramTransportService is the real
// one; tests use a fake. Callbacks run on the link's own queue.
struct CursorDatagramDebugSnapshot {
    std::uint64_t sentMotionPackets = 0;
    std::uint64_t sentQueuedPackets = 0;
    std::int64_t pendingPackets = 0;
    std::int64_t networkInFlightCount = 0;
    std::uint64_t droppedQueuedPackets = 0;
    std::uint64_t sendErrors = 0;
    std::uint64_t receivedStateTransitions = 0;

    friend bool operator==(const CursorDatagramDebugSnapshot&, const CursorDatagramDebugSnapshot&) = default;
};

class CursorDatagramTransportServiceInterface {
public:
    virtual ~CursorDatagramTransportServiceInterface() = default;
    virtual void connect(const std::string& host, std::uint16_t port) = 0;
    virtual void disconnect() = 0;
    virtual void sendCursorState(const CursorStatePayload& state) = 0;
    virtual CursorDatagramDebugSnapshot debugSnapshot() = 0;
    // Whether the link is ready now; readable from any thread without
    // waiting for the link's queue (a stale answer is possible).
    virtual bool isConnected() const = 0;

    std::function<void(bool)> onStateChange;
    std::function<void(const Error&)> onError;
};

} // namespace pravex
