#pragma once
// Time sources. Logic that depends on elapsed time takes a Clock so that
// tests can drive it (see ManualMainQueue).

#include <cstdint>

namespace pravex {

// Monotonic uptime (CLOCK_MONOTONIC) in nanoseconds.
std::uint64_t uptimeNanoseconds();
// Wall-clock time in seconds since the Unix epoch.
double wallSeconds();

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t uptimeNanoseconds() const = 0;
    virtual double wallSeconds() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t uptimeNanoseconds() const override { return pravex::uptimeNanoseconds(); }
    double wallSeconds() const override { return pravex::wallSeconds(); }
    static const SystemClock& shared();
};

} // namespace pravex
