/*
 * Receives pointer datagrams on a UDP socket and feeds them into ReceiverCursorStats. start binds
 * the socket and begins a chain in which each completed receive handles its datagram and then asks
 * for the next, until stop closes the socket. handle drops datagrams from hosts other than the
 * connected sender before parsing, and counts the foreign and malformed ones.
 */
#include "pointer/cursor_datagram_listener.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace pravex::receiver {

namespace {

// The first of each kind of complaint and every 100th after it.
bool worthALine(std::uint64_t count) { return count == 1 || count % 100 == 0; }

// An IPv6 socket can report an IPv4 peer in mapped form, which does not compare equal to the plain
// IPv4 address; unwrapping makes the two comparable.
asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

} // namespace

CursorDatagramListener::CursorDatagramListener(asio::io_context& context, ReceiverCursorStats& stats,
                                               const Clock& clock, SenderCheck isConnectedSender)
    : stats_(stats), clock_(clock), isConnectedSender_(std::move(isConnectedSender)), socket_(context) {}

bool CursorDatagramListener::sameHost(const asio::ip::address& a, const asio::ip::address& b) {
    return unmapped(a) == unmapped(b);
}

// Uses the stream's address and port number, which works because TCP and UDP ports are separate.
// Pass the endpoint actually bound: with port 0 the system would choose a UDP port of its own.
Status CursorDatagramListener::start(const asio::ip::tcp::endpoint& streamEndpoint) {
    const asio::ip::udp::endpoint endpoint(streamEndpoint.address(), streamEndpoint.port());
    std::error_code ec;
    socket_.open(endpoint.protocol(), ec);
    if (!ec) socket_.bind(endpoint, ec);
    if (ec) {
        std::error_code ignored;
        // Closes with a separate error code, so that the message below still reports the open or
        // bind failure.
        socket_.close(ignored);
        return Error("ReceiverServer", 4,
                     fmt::format("cannot receive datagrams on port {}: {}", endpoint.port(), ec.message()));
    }
    receiveNext();
    return Ok{};
}

void CursorDatagramListener::stop() {
    std::error_code ignored;
    // Cancels the pending receive. Its handler still runs once afterwards and uses this object,
    // which must live until then.
    socket_.close(ignored);
}

asio::ip::udp::endpoint CursorDatagramListener::localEndpoint() const {
    std::error_code ec;
    auto endpoint = socket_.local_endpoint(ec);
    return ec ? asio::ip::udp::endpoint() : endpoint;
}

void CursorDatagramListener::receiveNext() {
    if (!socket_.is_open()) return;
    // One receive is outstanding at a time, because buffer_ and from_ are shared by all of them;
    // handle has to finish with both before the next receive starts.
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](std::error_code ec, std::size_t length) {
        // The second test covers a receive that had already completed when stop closed the socket.
        if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
        // Other errors (a refusal reported for something we never sent, a
        // truncated read) concern one datagram only.
        if (!ec) handle(length);
        receiveNext();
    });
}

void CursorDatagramListener::handle(std::size_t length) {
    // Taken before the checks and the parsing, so their time does not count towards the arrival.
    const std::uint64_t arrival = clock_.uptimeNanoseconds();
    // Without a check function every datagram counts as foreign.
    if (!isConnectedSender_ || !isConnectedSender_(from_.address())) {
        ++stats_.foreignDatagrams;
        if (worthALine(stats_.foreignDatagrams)) {
            log::linef("[Receiver] Ignored a datagram from {} (not the connected sender; {} so far)",
                       from_.address().to_string(), stats_.foreignDatagrams);
        }
        return;
    }
    auto datagram = parseCursorDatagram(std::span<const std::uint8_t>(buffer_.data(), length));
    if (!datagram) {
        ++stats_.malformedDatagrams;
        if (worthALine(stats_.malformedDatagrams)) {
            log::linef("[Receiver] Malformed datagram: {} ({} so far)", datagram.error().description(),
                       stats_.malformedDatagrams);
        }
        return;
    }
    stats_.applyDatagram(*datagram, arrival);
}

} // namespace pravex::receiver
