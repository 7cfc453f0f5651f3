#pragma once
// The UDP socket on which the receiver takes pointer datagrams: bound to the
// address and port number of the TCP listener. Only datagrams from the host
// of the connected sender are parsed and applied; the others are counted as
// foreign. Lives on the server's io thread; the server owns it and the
// stats it writes to.

#include <array>
#include <cstdint>
#include <functional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "pointer/cursor_datagram.hpp"

namespace pravex::receiver {

class CursorDatagramListener {
public:
    // True when a datagram from this address may be applied.
    using SenderCheck = std::function<bool(const asio::ip::address& address)>;

    CursorDatagramListener(asio::io_context& context, ReceiverCursorStats& stats, const Clock& clock,
                           SenderCheck isConnectedSender);
    CursorDatagramListener(const CursorDatagramListener&) = delete;
    CursorDatagramListener& operator=(const CursorDatagramListener&) = delete;

    // Binds to the TCP listener's own address and port and starts receiving.
    Status start(const asio::ip::tcp::endpoint& streamEndpoint);
    // Closes the socket; idempotent.
    void stop();
    asio::ip::udp::endpoint localEndpoint() const;

    // The same host, also when one side is an IPv4-mapped IPv6 address.
    static bool sameHost(const asio::ip::address& a, const asio::ip::address& b);

private:
    void receiveNext();
    void handle(std::size_t length);

    ReceiverCursorStats& stats_;
    const Clock& clock_;
    SenderCheck isConnectedSender_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint from_;
    // One more than the largest datagram, so that an oversized one shows.
    std::array<std::uint8_t, kMaxCursorDatagramBytes + 1> buffer_{};
};

} // namespace pravex::receiver
