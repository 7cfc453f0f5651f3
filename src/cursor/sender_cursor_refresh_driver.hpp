#pragma once
// Gives cursor tracking a steady heartbeat in step with the virtual
// display's refresh. Its preferred source is a display link bound to the
// screen that shows the display; when there is none it falls back to a
// repeating timer on the main queue, and while on the timer it tries to bind
// the display link again at most once a second. A display link, once bound,
// stays until stop(). Each delivered tick calls onRefresh on the main queue;
// display-link ticks that arrive while one is still queued for delivery are
// folded into it.
//
// Threads: every operation, the timer and the deliveries run on the main
// queue. Display-link ticks come from the refresh platform's own thread and
// only take the lock and queue a delivery. The lock guards the counts, the
// mode and the queued-delivery flag; no callback runs while it is held.
// Queued deliveries and timer handlers hold the driver weakly: create it with
// create().

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/main_queue.hpp"
#include "cursor/cursor_refresh_platform.hpp"

namespace pravex {

class SenderCursorRefreshDriver : public std::enable_shared_from_this<SenderCursorRefreshDriver> {
public:
    enum class DriverMode { inactive, displayLink, fallbackTimer };
    static constexpr std::uint64_t kRebindIntervalNanoseconds = 1'000'000'000;

    static std::shared_ptr<SenderCursorRefreshDriver> create(MainQueue& mainQueue,
                                                             std::shared_ptr<CursorRefreshPlatform> platform);
    struct Key {
        explicit Key() = default;
    };
    SenderCursorRefreshDriver(Key, MainQueue& mainQueue, std::shared_ptr<CursorRefreshPlatform> platform);
    ~SenderCursorRefreshDriver();

    std::function<void()> onRefresh;
    std::function<void(DriverMode)> onDriverModeChange;

    // True when a display link was bound.
    bool startDisplayLink(std::uint32_t displayID);
    void startFallbackTimer(std::int64_t framesPerSecond);
    void stop();

    // Set by the owner after stop() and before starting a source.
    std::optional<std::uint32_t> requestedDisplayID;

    std::uint64_t rawCallbackCount() const;
    std::uint64_t rawSourceCallbackCount() const;
    DriverMode driverMode() const;
    bool hasDisplayLink() const { return displayLink_ != nullptr; }
    std::optional<std::uint32_t> displayLinkScreenID() const { return displayLinkScreenID_; }

private:
    // A display-link tick, from the platform's thread.
    void scheduleRefresh(std::uint64_t linkGeneration);
    void handleFallbackTick();
    void attemptDisplayLinkRebindIfNeeded();
    void cancelFallbackTimer();
    void setMode(DriverMode mode);

    MainQueue& mainQueue_;
    std::shared_ptr<CursorRefreshPlatform> platform_;
    std::unique_ptr<CursorDisplayLink> displayLink_;
    std::optional<std::uint32_t> displayLinkScreenID_;
    std::shared_ptr<TaskTimer> fallbackTimer_;
    std::uint64_t lastDisplayLinkRebindAttemptNanoseconds_ = 0;
    // Tells ticks of the current display link and timer from late ones of
    // those already stopped.
    std::uint64_t timerGeneration_ = 0;

    mutable std::mutex stateLock_;
    std::uint64_t linkGeneration_ = 0;
    bool refreshScheduled_ = false;
    std::uint64_t rawCallbackCountStorage_ = 0;
    std::uint64_t rawSourceCallbackCountStorage_ = 0;
    DriverMode driverModeStorage_ = DriverMode::inactive;
};

// "inactive", "display-link", "timer".
std::string_view toString(SenderCursorRefreshDriver::DriverMode mode);

} // namespace pravex
