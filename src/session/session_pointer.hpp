#pragma once
// The pointer beside the video: while the session runs with the receiver
// drawing the pointer (the side overlay), its positions go out through the
// motion sampler, woken by input events and by the refresh driver (display
// link, or a 60 Hz timer when there is none), and its picture goes over the
// stream when it changes. Also the pointer pipeline's health (restarts when
// the sampler stalls, and every two minutes) and its per-second rates.
//
// Threads: every operation and callback runs on the main queue. Input
// wake-ups arrive on the pointer platform's queue and hop to the main queue.
//
// States: not tracking, or tracking one display (trackedDisplayID()).
// start() while tracking starts over; stop() may be called at any time.
//
// Calls back, synchronously on the main queue, none of them null:
// sessionState and displayScale when it needs them, datagramTarget when
// tracking starts (an empty host keeps the pointer's states on the stream),
// changed after every assignment of a published figure.
//
// Nullability: services.cursorImagePlatform may be null; then no pictures
// are sent and only positions go out. Every other service is required.
//
// Lifetime: destruction removes the input monitor; a wake-up, refresh tick
// or health step that comes later does nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/main_queue.hpp"
#include "cursor/cursor_appearance.hpp"
#include "cursor/cursor_pipeline_health.hpp"
#include "cursor/sender_cursor_refresh_driver.hpp"
#include "session/sender_session_services.hpp"
#include "session/session_state.hpp"

namespace pravex {

class SessionPointer {
public:
    static constexpr std::int64_t kFramesPerSecond = 60;

    // The published rates, in the order they are computed.
    enum class Rate : std::size_t {
        displayLinkCallbacks,
        refreshSourceCallbacks,
        refreshTicks,
        pollRequests,
        pollExecutions,
        pollCoalesced,
        packetsSuppressed,
        packetsSent,
        count
    };

    struct Hooks {
        std::function<const SessionState&()> sessionState;
        // Pixels per point of the display's active mode (1 when unknown).
        std::function<double()> displayScale;
        // Where the pointer's datagrams go.
        std::function<std::pair<std::string, std::uint16_t>()> datagramTarget;
        std::function<void()> changed;
    };

    SessionPointer(MainQueue& mainQueue, const SenderSessionServices& services, Hooks hooks);
    ~SessionPointer();
    SessionPointer(const SessionPointer&) = delete;
    SessionPointer& operator=(const SessionPointer&) = delete;

    // --- settings; each returns whether it changed
    bool setUseSideOverlay(bool enabled);
    bool setMirrorAppearance(bool enabled);
    bool usesSideOverlay() const { return useSideOverlay_; }
    bool mirrorsAppearance() const { return mirrorAppearance_; }

    // --- tracking
    void start(std::uint32_t displayID);
    // sendHiddenState: tell the receiver the pointer is gone (when connected).
    void stop(bool sendHiddenState);
    // Tracked and sent beside the video, or left to capture, which draws it in.
    void followOverlayChoice(std::uint32_t displayID);
    // Sends the pointer's picture over the stream when it changed.
    void pollAppearance(std::uint32_t displayID);
    // The receiver did not get the last picture: the next check sends it again.
    void forgetSentPicture();
    // The display's active mode changed: the sampler and the pictures follow its scale.
    void updateDisplayScale();

    // --- health and figures
    // The pointer's half of the telemetry tick: its rates, then its health.
    void refreshTelemetry();
    void resetRates();
    // The session is being torn down: the periodic restart timer goes, whatever the state.
    void cancelRefreshTimer();
    // Session stop: restarts are counted afresh.
    void resetForSessionStop();

    const std::optional<std::uint32_t>& trackedDisplayID() const { return trackedDisplayID_; }
    const std::string& driverMode() const { return driverMode_; }
    std::uint64_t refreshTickCountTotal() const { return refreshTickCountTotal_; }
    std::uint64_t picturesSentCount() const { return appearance_ ? appearance_->picturesSentCount() : 0; }
    const std::optional<double>& rate(Rate rate) const { return rates_[static_cast<std::size_t>(rate)]; }
    const CursorPipelineHealth& health() const { return *health_; }
    SenderCursorRefreshDriver& refreshDriver() { return *refreshDriver_; }

private:
    bool overlayActive() const;
    void resetTrackingState();
    void installInputMonitor(std::uint32_t displayID);
    void removeInputMonitor();
    // An input event or a refresh tick for the display being tracked.
    void wake(std::uint32_t displayID);
    void handleRefresh();
    void updateRates(const SenderCursorMotionSampler::DebugSnapshot& snapshot);
    std::uint64_t now() const { return mainQueue_.clock().uptimeNanoseconds(); }

    MainQueue& mainQueue_;
    const SenderSessionServices& services_;
    Hooks hooks_;
    bool useSideOverlay_ = false;
    bool mirrorAppearance_ = true;
    std::shared_ptr<SenderCursorRefreshDriver> refreshDriver_;
    std::optional<std::uint32_t> trackedDisplayID_;
    bool inputMonitorInstalled_ = false;
    std::uint64_t refreshTickCountTotal_ = 0;
    std::string driverMode_ = "inactive";
    // Null without a picture platform.
    std::unique_ptr<CursorAppearanceTracker> appearance_;
    std::unique_ptr<CursorPipelineHealth> health_;
    std::array<std::optional<double>, static_cast<std::size_t>(Rate::count)> rates_;
    std::array<CursorRateWindow, static_cast<std::size_t>(Rate::count)> rateWindows_;
    // Wake-ups and driver callbacks hold this weakly and do nothing once it is gone.
    std::shared_ptr<SessionPointer*> self_ = std::make_shared<SessionPointer*>(this);
};

} // namespace pravex
