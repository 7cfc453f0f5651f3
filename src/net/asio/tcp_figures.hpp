#pragma once
// What the kernel measures of a TCP socket's sending (TCP_INFO). Apart from
// the connection because the kernel's tcp_info, which has these fields,
// cannot be included beside the C library's.

#include <cstdint>

namespace pravex::net {

struct TcpFigures {
    // The rate the peer lately acknowledged bytes at; 0 before it is known.
    std::uint64_t deliveryRateBitsPerSecond = 0;
    // Every byte the peer has acknowledged since the connection began.
    std::uint64_t acknowledgedBytes = 0;
    // The smoothed round trip and the least one seen; 0 when unknown. What
    // the first exceeds the second by is the time the path queues.
    std::uint32_t roundTripMicroseconds = 0;
    std::uint32_t minimumRoundTripMicroseconds = 0;
};

// All zero when the kernel does not say (not TCP, too old).
TcpFigures tcpFigures(int fd);

} // namespace pravex::net
