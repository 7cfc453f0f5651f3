#pragma once
// The session's virtual display and the capture of it: making the display
// when the receiver accepted the session (again every 2 s while none can be
// made), reading its modes 250 ms later and applying the preferred one,
// starting capture 350 ms after that, changing modes and restarting capture
// at the user's request, and noticing when the display goes away.
//
// Threads: every operation, delayed step and callback runs on the main
// queue. Every delayed step holds the SessionIdentity of the session it was
// made for and does nothing once that session has ended, or while the
// session does not run.
//
// States: no display; waiting for a display (the receiver accepted, none
// could be made: the session state is failed with the reason, the
// connection stays and creation is tried again); a display (sessionDisplayID()
// non-zero) whose modes and capture follow by the delayed steps.
//
// Calls back, synchronously on the main queue, none of them null:
// sessionState, setSessionState, showError, maintainsConnection and the
// display choices (requestedSize, fixedPreset, usesHiDPI,
// preferredStartupMode, pipelineMode, capturesPointer) when it needs them;
// displayReady after a display was made; activeModeChanged after the active
// mode was read; displayLost when the session's display went away;
// changed after every assignment of a published figure.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/main_queue.hpp"
#include "protocol/network_protocol.hpp"
#include "session/sender_session_services.hpp"
#include "session/session_identity.hpp"
#include "session/session_state.hpp"

namespace pravex {

class SessionDisplayAndCapture {
public:
    static constexpr double kDisplayRefreshRate = 60.0;
    static constexpr std::int64_t kCaptureFramesPerSecond = 60;
    static constexpr std::chrono::seconds kDisplayRetryDelay{2};
    static constexpr std::chrono::milliseconds kModeReadDelay{250};
    static constexpr std::chrono::milliseconds kCaptureStartDelay{350};
    static constexpr std::chrono::milliseconds kModeSettleDelay{400};
    static constexpr std::chrono::milliseconds kCursorModeCaptureRestartDelay{150};

    struct Hooks {
        std::function<const SessionState&()> sessionState;
        std::function<void(SessionState)> setSessionState;
        // Sets, or with none clears, the error shown to the user.
        std::function<void(std::optional<std::string>)> showError;
        std::function<bool()> maintainsConnection;
        // The display to make: its pixel size, whether it is the user's fixed
        // preset (else the receiver's size), and whether it is HiDPI.
        std::function<std::pair<std::int64_t, std::int64_t>()> requestedSize;
        std::function<bool()> fixedPreset;
        std::function<bool()> usesHiDPI;
        std::function<std::optional<VirtualDisplayMode>(const std::vector<VirtualDisplayMode>&)> preferredStartupMode;
        std::function<NetworkProtocol::StreamingPipelineMode()> pipelineMode;
        // Whether capture draws the pointer in (it does unless the receiver draws it).
        std::function<bool()> capturesPointer;
        std::function<void(std::uint32_t displayID)> displayReady;
        std::function<void()> activeModeChanged;
        std::function<void(const std::string& reason)> displayLost;
        // Capture started at a new full size (before any scale).
        std::function<void(std::int64_t width, std::int64_t height)> captureStarted;
        // The share of capture's own size to deliver (at most 1).
        std::function<double()> captureScale;
        std::function<void()> changed;
    };

    SessionDisplayAndCapture(MainQueue& mainQueue, const SenderSessionServices& services,
                             const SessionSequence& sessions, Hooks hooks);

    // Makes the session's display and schedules its modes and capture; when
    // none can be made, fails with the reason and tries again in 2 s.
    void createDisplay();
    // The display service reports that a display went away.
    void handleTermination(std::uint32_t displayID, const std::string& reason);
    // A session no longer waits for a display (it ended, or it starts over).
    void stopWaitingForDisplay() { waitingForDisplay_ = false; }
    bool waitingForDisplay() const { return waitingForDisplay_; }

    // The user's display choice changed: applies the preferred mode when it
    // is not the active one, and restarts capture once it settled.
    void applyPreferredModeIfRunning();
    void changeMode(const VirtualDisplayMode& mode);
    // Capture starts again, 150 ms after it stopped, with or without the
    // pointer drawn in.
    void restartCaptureForCursorMode();
    // Capture starts again at once, at captureScale() of its size; the
    // encoder switches to the new size once it is empty.
    void restartCaptureAtScale();
    // Capture reported an error; one that makes it send test frames is
    // shown as the capture problem.
    void captureFailed(const Error& error);

    void stopCapture();
    // Capture stops and the display goes.
    void tearDown();
    void forgetModes();

    std::uint32_t sessionDisplayID() const { return sessionDisplayID_; }
    const std::vector<VirtualDisplayMode>& availableModes() const { return availableModes_; }
    const std::optional<VirtualDisplayMode>& activeMode() const { return activeMode_; }
    const std::optional<std::string>& captureProblem() const { return captureProblem_; }

private:
    bool running() const { return hooks_.sessionState().is(SessionState::Kind::running); }
    void startCapture(std::int64_t width, std::int64_t height);
    void readModes(SessionIdentity session, std::uint32_t displayID, std::int64_t width, std::int64_t height,
                   bool fixed);
    void startSessionCapture(std::uint32_t displayID, std::int64_t width, std::int64_t height);

    MainQueue& mainQueue_;
    const SenderSessionServices& services_;
    const SessionSequence& sessions_;
    Hooks hooks_;
    // The display made for the running session; 0 when none.
    std::uint32_t sessionDisplayID_ = 0;
    bool waitingForDisplay_ = false;
    std::vector<VirtualDisplayMode> availableModes_;
    std::optional<VirtualDisplayMode> activeMode_;
    // The size capture last started at, before any scale; none until it
    // starts in a session.
    std::optional<std::pair<std::int64_t, std::int64_t>> captureSize_;
    // Why capture sends test frames instead of the display; none while it
    // captures the display (or has not started).
    std::optional<std::string> captureProblem_;
};

} // namespace pravex
