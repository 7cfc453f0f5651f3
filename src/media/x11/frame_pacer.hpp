#pragma once
// When the capture stream grabs: one tick per minimum frame interval, on a
// fixed schedule so that the rate does not drift with the time a grab takes.
// After a stall longer than an interval (a slow grab, the machine busy) the
// schedule restarts from now instead of catching up in a burst. Pure time
// arithmetic; the stream's thread does the waiting.

#include <chrono>

#include "media/capture_platform.hpp"

namespace pravex::x11 {

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    // A non-positive interval means 60 ticks a second.
    FramePacer(CaptureTime minimumFrameInterval, Clock::time_point start)
        : interval_(intervalFor(minimumFrameInterval)), next_(start) {}

    static Clock::duration intervalFor(CaptureTime minimumFrameInterval) {
        double seconds = minimumFrameInterval.seconds();
        if (!(seconds > 0)) seconds = 1.0 / 60.0;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    Clock::duration interval() const { return interval_; }
    // When the next tick is due; the first one is due at the start.
    Clock::time_point nextTick() const { return next_; }
    // A tick runs at now: schedules the one after it.
    void tick(Clock::time_point now) {
        next_ += interval_;
        if (next_ < now) next_ = now + interval_;
    }

private:
    Clock::duration interval_;
    Clock::time_point next_;
};

} // namespace pravex::x11
