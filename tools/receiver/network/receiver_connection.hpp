#pragma once
// One sender connection: reads records, answers the handshake and
// heartbeats, hands video records to the frame processor and sends
// key-frame requests. Lives on the server's io thread; created through
// std::make_shared because its pending operations keep it alive until they
// complete. The server owns the options, stats and frame processor it
// refers to and outlives every connection.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "decoding/video_frame_processor.hpp"
#include "network/stream_record_reader.hpp"
#include "options/receiver_options.hpp"
#include "protocol/network_protocol.hpp"
#include "statistics/receiver_stats.hpp"

namespace pravex::receiver {

class ReceiverConnection : public std::enable_shared_from_this<ReceiverConnection> {
public:
    struct Context {
        const ReceiverOptions& options;
        ReceiverStats& stats;
        VideoFrameProcessor& video;
        const Clock& clock;
    };
    // Called once, from a fresh handler, when the connection has closed.
    using ClosedHandler =
        std::function<void(const std::shared_ptr<ReceiverConnection>& connection, const std::string& reason)>;

    ReceiverConnection(asio::ip::tcp::socket socket, Context context, ClosedHandler onClosed);
    ReceiverConnection(const ReceiverConnection&) = delete;
    ReceiverConnection& operator=(const ReceiverConnection&) = delete;

    void start();
    void close(const std::string& reason);
    // Forgets the closed handler, for an owner that is going away.
    void detach() { onClosed_ = nullptr; }
    bool isClosed() const { return closed_; }
    // Asks the sender for a key frame once the hello was accepted; false
    // before that or after the close.
    bool requestKeyFrame(const std::string& reason);
    void sendKeyFrameRequest(const KeyFrameRequestPayload& request);

private:
    static constexpr std::chrono::seconds kHeartbeatInterval{1};
    // A peer that ignores our end of stream after a refusal is cut off.
    static constexpr std::chrono::seconds kLingerAfterRefusal{5};
    static constexpr std::size_t kMaxPendingRecords = 256;
    static constexpr std::size_t kReadChunkBytes = 1 << 20;

    void readMore();
    void drainRecords(std::uint64_t arrivalNanoseconds);
    void handleEnvelope(const Bytes& body, std::uint64_t arrivalNanoseconds);
    void handleHello(const NetworkEnvelope& envelope);
    void handleCursorPicture(const CursorAppearancePayload& appearance);
    void handleHeartbeat(const NetworkEnvelope& envelope, std::uint64_t arrivalNanoseconds);
    void handleVideo(const Bytes& body, std::uint64_t arrivalNanoseconds);
    void reportMalformed(const std::string& what);
    void startSessionTimers();
    void armRepeating(asio::steady_timer& timer, std::chrono::nanoseconds interval, std::function<void()> action);
    void waitRepeating(asio::steady_timer& timer, std::chrono::nanoseconds interval, std::function<void()> action);
    void armOnce(asio::steady_timer& timer, std::chrono::nanoseconds delay, std::function<void()> action);
    void sendOwnHeartbeat();
    bool sendEnvelope(NetworkProtocol::MessageType type, const Result<Bytes>& payloadJSON,
                      std::uint16_t version = NetworkProtocol::kProtocolVersion);
    void sendRecord(Bytes record);
    void writeNext();
    void finishAfterFlush();

    asio::ip::tcp::socket socket_;
    Context context_;
    ClosedHandler onClosed_;
    std::string peer_;
    asio::steady_timer heartbeatTimer_, silentTimer_, closeTimer_, keyFrameTimer_, lingerTimer_;
    std::vector<std::uint8_t> readBuffer_;
    StreamRecordReader reader_;
    std::deque<Bytes> outbound_;
    std::uint64_t nextSequenceNumber_ = 1;
    bool writing_ = false;
    bool refusing_ = false; // refusal sent: ignore input, close once flushed
    bool sessionStarted_ = false;
    bool silent_ = false;
    bool closed_ = false;
};

} // namespace pravex::receiver
