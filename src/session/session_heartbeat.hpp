#pragma once
// The session's clocks: a heartbeat to the receiver every second, a check
// every second that the receiver has not been silent for more than 5 s,
// the round trip and latencies read from the receiver's answers, and the
// 250 ms telemetry tick that refreshes the transports' and the pointer's
// figures.
//
// Threads: every operation, timer tick and callback runs on the main queue.
//
// States: stopped, or beating (start() to stop(); start() while beating
// starts over). The telemetry tick is separate: startTelemetryTick() once,
// and it runs until this object is destroyed.
//
// Calls back, all synchronously on the main queue, none of them null:
// maySendHeartbeat/sendHeartbeat on each heartbeat tick; watchesReceiver
// and, when the receiver has been silent too long, receiverSilent on each
// check; telemetryTick every 250 ms; changed after every assignment of a
// published figure.
//
// Lifetime: destruction stops every timer; a tick already queued does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/main_queue.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

class SessionHeartbeat {
public:
    static constexpr std::chrono::seconds kInterval{1};
    static constexpr std::uint64_t kTimeoutNanoseconds = 5'000'000'000;
    static constexpr std::chrono::milliseconds kTelemetryInterval{250};
    static constexpr std::string_view kTimeoutReason = "heartbeat timeout";

    struct Hooks {
        // Whether a heartbeat may go out now: not ahead of a new connection's hello.
        std::function<bool()> maySendHeartbeat;
        std::function<void()> sendHeartbeat;
        // Whether the receiver's silence ends the session now.
        std::function<bool()> watchesReceiver;
        // The receiver has been silent for more than 5 s; reason is kTimeoutReason.
        std::function<void(const std::string& reason)> receiverSilent;
        std::function<void()> telemetryTick;
        std::function<void()> changed;
    };

    SessionHeartbeat(MainQueue& mainQueue, Hooks hooks);
    ~SessionHeartbeat();
    SessionHeartbeat(const SessionHeartbeat&) = delete;
    SessionHeartbeat& operator=(const SessionHeartbeat&) = delete;

    // The receiver answered the hello: counts as heard from now, and both
    // timers start.
    void start();
    void stop();
    bool isBeating() const { return heartbeatTimer_ != nullptr; }
    void startTelemetryTick();

    // A heartbeat from the receiver: heard from now, and its figures read.
    void received(const HeartbeatPayload& heartbeat);
    void checkTimeout();
    void updateLatencyMetrics(const HeartbeatPayload& heartbeat, std::uint64_t localReceiveTimestampNanoseconds);
    void clearLatencyFields();

    const std::optional<double>& roundTripMilliseconds() const { return roundTripMilliseconds_; }
    const std::optional<double>& estimatedDisplayLatencyMilliseconds() const {
        return estimatedDisplayLatencyMilliseconds_;
    }
    const std::optional<double>& captureToEncodeLatencyMilliseconds() const {
        return captureToEncodeLatencyMilliseconds_;
    }
    const std::optional<double>& encodeToReceiveLatencyMilliseconds() const {
        return encodeToReceiveLatencyMilliseconds_;
    }
    const std::optional<double>& receiveToRenderLatencyMilliseconds() const {
        return receiveToRenderLatencyMilliseconds_;
    }

private:
    std::uint64_t now() const { return mainQueue_.clock().uptimeNanoseconds(); }
    template <class F> std::function<void()> whileAlive(F work);

    MainQueue& mainQueue_;
    Hooks hooks_;
    std::shared_ptr<TaskTimer> heartbeatTimer_;
    std::shared_ptr<TaskTimer> timeoutTimer_;
    std::shared_ptr<TaskTimer> telemetryTimer_;
    // Uptime nanoseconds; none until the receiver answered the first hello.
    std::optional<std::uint64_t> lastHeardAt_;
    std::optional<double> roundTripMilliseconds_;
    std::optional<double> estimatedDisplayLatencyMilliseconds_;
    std::optional<double> captureToEncodeLatencyMilliseconds_;
    std::optional<double> encodeToReceiveLatencyMilliseconds_;
    std::optional<double> receiveToRenderLatencyMilliseconds_;
    // Timer ticks hold this weakly and do nothing once it is gone.
    std::shared_ptr<SessionHeartbeat*> self_ = std::make_shared<SessionHeartbeat*>(this);
};

} // namespace pravex
