#pragma once
// Key frames asked for outside the encoder's own interval, so that the
// receiver can decode again after a loss: when the receiver asks for one,
// and when the stream transport dropped frames. Requests closer together
// than the caller's minimum interval are folded into the one before.
//
// Threads: the main queue; the clock is the main queue's monotonic clock.
// State: the time of the last request, or none (forget() returns to none,
// at every connect, reconnect and stop).
// Calls: EncoderServiceInterface::scheduleKeyFrame() when a request is due.
// The encoder and the queue are references and must outlive this object.

#include <cstdint>
#include <optional>

#include "base/main_queue.hpp"
#include "media/encoder_service_interface.hpp"

namespace pravex {

class KeyFrameRecovery {
public:
    KeyFrameRecovery(MainQueue& mainQueue, EncoderServiceInterface& encoder)
        : mainQueue_(mainQueue), encoder_(encoder) {}

    // Asks the encoder for a key frame unless one was asked for less than
    // minimumIntervalSeconds ago (0: always).
    void requestIfDue(double minimumIntervalSeconds);
    // The stream transport's running total of dropped video frames grew.
    void framesDropped() { requestIfDue(kAfterDroppedFramesInterval); }
    void forget() { lastRequestAt_.reset(); }

    static constexpr double kAfterDroppedFramesInterval = 1.0;

private:
    MainQueue& mainQueue_;
    EncoderServiceInterface& encoder_;
    // Uptime nanoseconds.
    std::optional<std::uint64_t> lastRequestAt_;
};

} // namespace pravex
