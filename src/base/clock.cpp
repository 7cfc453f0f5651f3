/*
 * Reads the system's monotonic and real-time clocks and offers both through one shared
 * SystemClock.
 */
#include "base/clock.hpp"

#include <ctime>

namespace pravex {

std::uint64_t uptimeNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const SystemClock& SystemClock::shared() {
    // Built on first use; the language makes this initialisation thread-safe.
    static const SystemClock clock;
    return clock;
}

} // namespace pravex
