#pragma once
// What the transports need of a network connection: a TCP stream or a
// connected UDP socket to one host and port, started on its owner's serial
// queue so that every callback (state, send completion, receive completion)
// runs there. The Asio backend lives in net/asio/; tests use the fake in
// tests/support/.
//
// Threading: create anywhere; after start(), call every operation from the
// queue the connection was started on.
//
// Lifetime: the connection keeps itself alive while it has work under way,
// so its owner may drop it right after cancel(); the cancelled state is
// still reported.
//
// States: ready at most once; then failed (a TCP read or write error breaks
// the stream: reported once, with that error) or cancelled. A UDP send error,
// such as a datagram refused by the peer, is that send's completion error
// only: the connection stays ready. Once a connection has failed or been
// cancelled, every send and receive that had not completed is completed
// once, later, on the queue, with an "Operation canceled" error; sends and
// receives issued after that are dropped without a completion.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace pravex {
class SerialQueue;
}

namespace pravex::net {

enum class ConnectionProtocol { tcp, udp };

struct ConnectionParameters {
    ConnectionProtocol protocol = ConnectionProtocol::tcp;
    // TCP only: Nagle off, keep-alive probes on.
    bool noDelay = false;
    bool enableKeepalive = false;
    // Peer-to-peer links (ad-hoc Wi-Fi and the like); Linux backends never use them.
    bool includePeerToPeer = false;
    bool allowLocalEndpointReuse = false;

    static ConnectionParameters tcp(bool noDelay, bool enableKeepalive) {
        ConnectionParameters p;
        p.protocol = ConnectionProtocol::tcp;
        p.noDelay = noDelay;
        p.enableKeepalive = enableKeepalive;
        return p;
    }
    static ConnectionParameters udp() {
        ConnectionParameters p;
        p.protocol = ConnectionProtocol::udp;
        return p;
    }
    friend bool operator==(const ConnectionParameters&, const ConnectionParameters&) = default;
};

struct ConnectionState {
    // Callers act on ready, failed and cancelled only; the others may or may
    // not be reported.
    enum class Kind { setup, preparing, waiting, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<Error> error; // set for failed

    static ConnectionState ready() { return {Kind::ready, std::nullopt}; }
    static ConnectionState failed(Error error) { return {Kind::failed, std::move(error)}; }
    static ConnectionState cancelled() { return {Kind::cancelled, std::nullopt}; }
    static ConnectionState preparing() { return {Kind::preparing, std::nullopt}; }
};

// What the operating system still holds of a stream's sent bytes.
struct KernelSendQueue {
    // Not yet sent to the peer.
    std::uint64_t unsentBytes = 0;
    // Sent and not yet acknowledged, plus the unsent bytes.
    std::uint64_t queuedBytes = 0;
    // The rate at which the peer has lately acknowledged bytes, as the
    // kernel measures it; 0 before it knows.
    std::uint64_t deliveryRateBitsPerSecond = 0;
    // Every byte the peer has acknowledged since the connection began.
    std::uint64_t acknowledgedBytes = 0;
    // How much longer than its shortest the round trip now takes: the time
    // the path queues; 0 when unknown.
    std::uint32_t queueDelayMicroseconds = 0;

    friend bool operator==(const KernelSendQueue&, const KernelSendQueue&) = default;
};

// The most a single receive may ask for.
inline constexpr std::size_t kMaximumReceiveLength = 2'097'152;

class NetworkConnection {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    // Called once, when the bytes have been handed to the operating system,
    // with the error that prevented it, if any.
    using SendCompletion = std::function<void(std::optional<Error> error)>;
    // content: the bytes read (absent or empty when none); isComplete: the
    // peer closed its side (TCP) and nothing more will arrive.
    using ReceiveCompletion =
        std::function<void(std::optional<Bytes> content, bool isComplete, std::optional<Error> error)>;

    virtual ~NetworkConnection() = default;

    // Set before start().
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual void start(SerialQueue& queue) = 0;
    // Moves to cancelled (reported once, later, on the queue).
    virtual void cancel() = 0;
    // One stream record (TCP) or one datagram (UDP) per call, in call order.
    // A null completion asks for none. Sends issued before the connection is
    // ready wait for it.
    virtual void send(Bytes content, SendCompletion completion) = 0;
    // One completion per call, with between minimumIncompleteLength and
    // maximumLength bytes (maximumLength is capped at kMaximumReceiveLength),
    // or fewer when the peer closed or an error stopped it.
    virtual void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                         ReceiveCompletion completion) = 0;
    // Runs block at once; sends issued inside leave together when it ends.
    virtual void batch(const std::function<void()>& block) = 0;
    // TCP: what the operating system holds now of the bytes handed to it.
    // Zero for UDP, while not ready, after the connection ended, and where
    // the system cannot tell.
    virtual KernelSendQueue kernelSendQueue() const { return {}; }
};

class NetworkConnectionFactory {
public:
    virtual ~NetworkConnectionFactory() = default;

    // The port as an endpoint port, or none when it cannot be one (the
    // caller reports an invalid endpoint).
    virtual std::optional<std::uint16_t> makeEndpointPort(std::uint16_t port) const = 0;
    // host: a name or an IPv4/IPv6 address literal (brackets allowed around IPv6).
    virtual std::shared_ptr<NetworkConnection> makeConnection(const std::string& host, std::uint16_t port,
                                                              const ConnectionParameters& parameters) = 0;
};

} // namespace pravex::net
