/*
 * Sends heartbeats on a repeating timer, watches for a receiver that has gone silent, and smooths
 * the latency figures taken from received heartbeats. start() arms the sending and checking
 * timers, and received() renews the time that checkTimeout() measures from. The telemetry timer is
 * separate: stop() leaves it running, and it ends when it is replaced or the object is destroyed.
 */
#include "session/session_heartbeat.hpp"

#include <cmath>

#include "session/published_field.hpp"

namespace pravex {

namespace {

// Exponential smoothing; the first sample is stored as it is, and a
// non-finite sample keeps the previous value (0 when there is none).
double smoothed(const std::optional<double>& previous, double sample, double alpha) {
    if (!std::isfinite(sample)) return previous.value_or(0);
    if (!previous) return sample;
    // With alpha 0.2, a previous value of 10 and a sample of 20 give 0.2 * 20 + 0.8 * 10 = 12.
    return alpha * sample + (1.0 - alpha) * *previous;
}

} // namespace

SessionHeartbeat::SessionHeartbeat(MainQueue& mainQueue, Hooks hooks)
    : mainQueue_(mainQueue), hooks_(std::move(hooks)) {}

SessionHeartbeat::~SessionHeartbeat() {
    for (auto* timer : {&heartbeatTimer_, &timeoutTimer_, &telemetryTimer_}) {
        if (*timer) (*timer)->invalidate();
    }
}

template <class F> std::function<void()> SessionHeartbeat::whileAlive(F work) {
    // The callback holds a weak reference to a shared raw pointer, hence the double dereference.
    // Once that pointer is released, a callback that still fires finds nothing and returns.
    return [weak = std::weak_ptr<SessionHeartbeat*>(self_), work = std::move(work)] {
        if (auto self = weak.lock()) work(**self);
    };
}

void SessionHeartbeat::start() {
    // Silence is counted from the start, so a time left from an earlier session cannot trigger the
    // timeout at the first check.
    lastHeardAt_ = now();
    // Ends timers from an earlier start, which would otherwise run beside the new ones.
    stop();
    heartbeatTimer_ = mainQueue_.scheduleRepeating(kInterval, whileAlive([](SessionHeartbeat& self) {
                                                       // The timers outlive a user's connect from a failed session;
                                                       // until the new connection is ready and its hello queued, a
                                                       // heartbeat would go out ahead of the hello.
                                                       if (self.hooks_.maySendHeartbeat()) self.hooks_.sendHeartbeat();
                                                   }));
    timeoutTimer_ =
        mainQueue_.scheduleRepeating(kInterval, whileAlive([](SessionHeartbeat& self) { self.checkTimeout(); }));
}

void SessionHeartbeat::stop() {
    if (heartbeatTimer_) heartbeatTimer_->invalidate();
    if (timeoutTimer_) timeoutTimer_->invalidate();
    heartbeatTimer_.reset();
    timeoutTimer_.reset();
}

void SessionHeartbeat::startTelemetryTick() {
    if (telemetryTimer_) telemetryTimer_->invalidate();
    telemetryTimer_ = mainQueue_.scheduleRepeating(
        kTelemetryInterval, whileAlive([](SessionHeartbeat& self) { self.hooks_.telemetryTick(); }));
}

void SessionHeartbeat::received(const HeartbeatPayload& heartbeat) {
    // Every heartbeat counts as a sign of life, even one that yields no latency figures below.
    lastHeardAt_ = now();
    updateLatencyMetrics(heartbeat, now());
}

void SessionHeartbeat::checkTimeout() {
    if (!hooks_.watchesReceiver()) return;
    if (!lastHeardAt_) return;
    // The monotonic clock: a step of the wall clock neither drops a healthy
    // session nor hides a silent receiver.
    const std::uint64_t at = now();
    // The first comparison guards the unsigned subtraction, which would wrap to a huge value if
    // the stored time were later. Silence of exactly the limit is still accepted. The report
    // repeats at each tick while the silence lasts and the receiver is watched.
    if (at > *lastHeardAt_ && at - *lastHeardAt_ > kTimeoutNanoseconds) {
        hooks_.receiverSilent(std::string(kTimeoutReason));
    }
}

void SessionHeartbeat::updateLatencyMetrics(const HeartbeatPayload& heartbeat,
                                            std::uint64_t localReceiveTimestampNanoseconds) {
    auto evaluation = NetworkProtocol::evaluateSenderHeartbeat(heartbeat, localReceiveTimestampNanoseconds);
    if (!evaluation) return;
    publish(roundTripMilliseconds_,
            std::optional<double>(smoothed(roundTripMilliseconds_, evaluation->roundTripMilliseconds, 0.2)),
            hooks_.changed);
    // A missing sample keeps the last figure and does not call changed.
    auto update = [this](std::optional<double>& field, const std::optional<double>& sample, double alpha) {
        if (sample) publish(field, std::optional<double>(smoothed(field, *sample, alpha)), hooks_.changed);
    };
    // A smaller weight gives a steadier figure: on a step from 40 to 60, 0.15 moves to 43 and 0.18
    // to 43.6.
    update(estimatedDisplayLatencyMilliseconds_, evaluation->estimatedDisplayLatencyMilliseconds, 0.15);
    update(captureToEncodeLatencyMilliseconds_, evaluation->captureToEncodeLatencyMilliseconds, 0.18);
    update(encodeToReceiveLatencyMilliseconds_, evaluation->encodeToReceiveLatencyMilliseconds, 0.18);
    update(receiveToRenderLatencyMilliseconds_, evaluation->receiveToRenderLatencyMilliseconds, 0.18);
}

void SessionHeartbeat::clearLatencyFields() {
    // Once emptied, a field takes its next sample unsmoothed, so old figures do not colour new
    // ones.
    for (auto* field :
         {&roundTripMilliseconds_, &estimatedDisplayLatencyMilliseconds_, &captureToEncodeLatencyMilliseconds_,
          &encodeToReceiveLatencyMilliseconds_, &receiveToRenderLatencyMilliseconds_}) {
        publish(*field, std::optional<double>(), hooks_.changed);
    }
}

} // namespace pravex
