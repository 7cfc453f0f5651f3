/*
 * Asks the kernel through TCP_INFO for a socket's delivery rate, converted from bytes to bits per
 * second.
 */
#include "net/asio/tcp_delivery_rate.hpp"

#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstddef>

namespace pravex::net {

// IPPROTO_TCP, whose headers clash with the kernel's tcp.h.
constexpr int kTcpLevel = 6;

std::uint64_t tcpDeliveryRateBitsPerSecond(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, kTcpLevel, TCP_INFO, &info, &length) != 0) return 0;
    // An older kernel fills in a shorter structure; length tells whether it reached this field.
    if (length < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) return 0;
    return info.tcpi_delivery_rate * 8;
}

} // namespace pravex::net
