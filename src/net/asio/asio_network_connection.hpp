#pragma once
// Network connections on standalone Asio: TCP streams and connected UDP
// sockets whose sockets, resolver and timers live on the owner's serial
// queue (SerialQueue::executor()), so every callback runs there.
//
// Setup resolves the host asynchronously and tries its addresses in turn;
// the first that connects makes the connection ready. A refused or otherwise
// failed setup reports failed with the system's text; a setup that has not
// become ready within the connect timeout reports failed with ETIMEDOUT
// ("Connection timed out"), so that the caller can move on. After ready,
// I/O errors come back through the send and receive completions and the
// state stays ready until cancel().
//
// TCP: once connected, the socket takes new bytes only while fewer than
// kStreamUnsentLowWatermark of its bytes are still unsent (TCP_NOTSENT_LOWAT;
// one write may overshoot the mark by up to about 64 KiB). A send therefore
// completes only when the peer is taking the stream about as fast as it is
// written, and what waits on a slow link waits in the caller's queue, where
// it can still be dropped, not in the kernel. If the system refuses the mark,
// one line says so and the connection goes on without it.

#include <chrono>
#include <cstddef>

#include "net/network_connection.hpp"

namespace pravex::net {

// The most unsent bytes a stream socket takes new bytes with.
inline constexpr std::size_t kStreamUnsentLowWatermark = 32 * 1024;

class AsioNetworkConnectionFactory final : public NetworkConnectionFactory {
public:
    static constexpr std::chrono::seconds kDefaultConnectTimeout{5};

    // connectTimeout: how long setup may take; zero or less waits forever.
    explicit AsioNetworkConnectionFactory(std::chrono::nanoseconds connectTimeout = kDefaultConnectTimeout)
        : connectTimeout_(connectTimeout) {}

    // Port 0 names no service that a connection could reach.
    std::optional<std::uint16_t> makeEndpointPort(std::uint16_t port) const override;
    std::shared_ptr<NetworkConnection> makeConnection(const std::string& host, std::uint16_t port,
                                                      const ConnectionParameters& parameters) override;

private:
    std::chrono::nanoseconds connectTimeout_;
};

} // namespace pravex::net
