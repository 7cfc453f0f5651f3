#pragma once
// Self-repair and per-second figures of the pointer pipeline, on the main
// queue.
//
// Refresh: a full restart of pointer tracking for the tracked display, done
// when the motion sampler has executed no poll for a second ("poll-stall",
// at most one per kPollStallCooldownNanoseconds, kPollStallDelayNanoseconds
// after it is noticed) and every kPeriodicRefreshInterval ("periodic", not
// held back by that cooldown) while the session runs with the side overlay.
// One refresh is pending at a time; starting or stopping tracking clears the
// pending flag (clearPending).
//
// Rates: counts over windows of at least a second, restarted when they
// complete; the first call only opens a window, and a counter that went
// backwards gives 0 for that window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task_queue.hpp"

namespace pravex {

class CursorRateWindow {
public:
    static constexpr std::uint64_t kWindowNanoseconds = 1'000'000'000;

    // The rate per second of the window that this call completes, else none.
    std::optional<double> update(std::uint64_t totalCount, std::uint64_t nowNanoseconds);
    void reset() {
        startNanoseconds_.reset();
        countSnapshot_ = 0;
    }

private:
    std::optional<std::uint64_t> startNanoseconds_;
    std::uint64_t countSnapshot_ = 0;
};

class CursorPipelineHealth {
public:
    static constexpr std::chrono::seconds kPeriodicRefreshInterval{120};
    static constexpr std::uint64_t kPollStallNanoseconds = 1'000'000'000;
    static constexpr std::uint64_t kPollStallCooldownNanoseconds = 30'000'000'000;
    static constexpr std::uint64_t kPollStallDelayNanoseconds = 150'000'000;

    struct Hooks {
        // The session is running with the side overlay on.
        std::function<bool()> overlayActive;
        // The virtual display's ID; 0 when there is none.
        std::function<std::uint32_t()> displayID;
        // Restarts pointer tracking for that display.
        std::function<void(std::uint32_t displayID)> restartTracking;
    };

    // Every call, and every delayed step, runs on mainQueue.
    CursorPipelineHealth(TaskQueue& mainQueue, Hooks hooks);
    ~CursorPipelineHealth();
    CursorPipelineHealth(const CursorPipelineHealth&) = delete;
    CursorPipelineHealth& operator=(const CursorPipelineHealth&) = delete;

    // Creates the periodic timer while the overlay is active, drops it otherwise.
    void updatePeriodicTimer();
    bool hasPeriodicTimer() const { return periodicTimer_ != nullptr; }
    // Drops the timer whatever the state: the session is being torn down.
    void cancelPeriodicTimer();

    // Schedules one refresh after delay unless one is pending, the overlay
    // is not active, or earliest + cooldown (both non-zero) is still ahead
    // of now. Returns whether it scheduled; onScheduled gets now.
    bool scheduleRefresh(std::string reason, std::uint64_t earliestNanoseconds, std::uint64_t cooldownNanoseconds,
                         std::uint64_t delayNanoseconds, std::uint64_t nowNanoseconds,
                         std::function<void(std::uint64_t)> onScheduled = {});
    // Restarts tracking now, when the overlay is active and a display exists.
    void refresh(const std::string& reason);
    // On each telemetry tick: schedules a poll-stall refresh when the
    // sampler's last executed poll (0 = none yet) is a second old or older.
    void evaluate(std::uint64_t lastExecutedPollTimestampNanoseconds);

    void clearPending() { refreshScheduled_ = false; }
    bool refreshPending() const { return refreshScheduled_; }
    // Session stop: the count starts again, and the cooldown with it.
    void resetForSessionStop();
    std::uint64_t refreshCount() const { return refreshCount_; }

private:
    std::uint64_t now() const { return queue_.clock().uptimeNanoseconds(); }

    TaskQueue& queue_;
    Hooks hooks_;
    std::shared_ptr<TaskTimer> periodicTimer_;
    bool refreshScheduled_ = false;
    std::uint64_t lastPollStallRefreshNanoseconds_ = 0;
    std::uint64_t refreshCount_ = 0;
    // Delayed steps and timer ticks hold this weakly and do nothing once it is gone.
    std::shared_ptr<CursorPipelineHealth*> self_ = std::make_shared<CursorPipelineHealth*>(this);
};

} // namespace pravex
