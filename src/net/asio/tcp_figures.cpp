/*
 * Takes one TCP_INFO snapshot of a socket and copies out the figures the kernel filled in, leaving
 * the others zero.
 */
#include "net/asio/tcp_figures.hpp"

#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstddef>

namespace pravex::net {

// IPPROTO_TCP, whose headers clash with the kernel's tcp.h.
constexpr int kTcpLevel = 6;

TcpFigures tcpFigures(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, kTcpLevel, TCP_INFO, &info, &length) != 0) return {};
    TcpFigures figures;
    // Each field is checked by itself, since an older kernel returns a structure that ends
    // earlier.
    if (length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        figures.acknowledgedBytes = info.tcpi_bytes_acked;
    }
    // tcpi_rtt lies earlier in the structure, so this length covers both.
    if (length >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt) {
        figures.roundTripMicroseconds = info.tcpi_rtt;
        figures.minimumRoundTripMicroseconds = info.tcpi_min_rtt;
    }
    if (length >= offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) {
        figures.deliveryRateBitsPerSecond = info.tcpi_delivery_rate * 8;
    }
    return figures;
}

} // namespace pravex::net
