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

#include <chrono>

#include "net/network_connection.hpp"

namespace pravex::net {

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
