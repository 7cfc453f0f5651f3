#pragma once
// The delivery rate the kernel measures for a TCP socket. Apart from the
// connection because the kernel's tcp_info, which has the field, cannot be
// included beside the C library's.

#include <cstdint>

namespace pravex::net {

// Bits per second acknowledged lately on socket fd; 0 when the kernel does
// not say (not TCP, too old, not measured yet).
std::uint64_t tcpDeliveryRateBitsPerSecond(int fd);

} // namespace pravex::net
