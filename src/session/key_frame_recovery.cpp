#include "session/key_frame_recovery.hpp"

namespace pravex {

void KeyFrameRecovery::requestIfDue(double minimumIntervalSeconds) {
    const std::uint64_t now = mainQueue_.clock().uptimeNanoseconds();
    // A clock that reads earlier than the last request (it cannot, being
    // monotonic, but a fake may) does not hold requests back.
    if (lastRequestAt_ && now >= *lastRequestAt_ &&
        static_cast<double>(now - *lastRequestAt_) < minimumIntervalSeconds * 1e9) {
        return;
    }
    lastRequestAt_ = now;
    encoder_.scheduleKeyFrame();
}

} // namespace pravex
