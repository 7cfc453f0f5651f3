#pragma once
// The statistics window, "Stats for Nerds": the coordinator's figures as
// plain text lines in two groups, "Status" and "Diagnostics". It does not
// observe the coordinator: it takes a fresh SenderStatsSnapshot when it is
// shown and every two seconds while it stays shown. After each refresh it
// checks where it is, and when it finds itself on the virtual display being
// streamed it moves to another screen, so that it never shows up in the
// stream it describes. Where the desktop places windows itself (Wayland: a
// program cannot move its own windows), it stays, and a notice at its top
// asks the user to move it.
//
// Threads: the main queue (the Qt event loop) only; its timer runs on the
// main queue it is given (the manual one in tests).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <QWidget>

#include "app/qt/screen_display_id.hpp"
#include "base/main_queue.hpp"
#include "session/sender_stats_snapshot.hpp"

class QGroupBox;
class QLabel;
class QVBoxLayout;
class QScreen;

namespace pravex {

class SenderSessionCoordinator;

inline constexpr const char* kStatsWindowTitle = "Stats for Nerds";

class SenderStatsWindow final : public QWidget {
public:
    static constexpr std::chrono::seconds kRefreshInterval{2};

    // coordinator may be null: the window then shows the empty snapshot.
    SenderStatsWindow(std::shared_ptr<SenderSessionCoordinator> coordinator, MainQueue& mainQueue,
                      ScreenDisplayIDFunction screenDisplayID = x11ScreenDisplayID, QWidget* parent = nullptr);
    ~SenderStatsWindow() override;

    const SenderStatsSnapshot& snapshot() const { return snapshot_; }
    // Takes a new snapshot, shows it and queues the placement check.
    void refresh();

    // When the window is on the streamed virtual display, centres it on the
    // visible area of another screen (keeping its size) and says so; where
    // windows cannot be placed, shows the notice instead (and hides it once
    // the window is elsewhere).
    void moveWindowOffCapturedDisplayIfNeeded();
    // Whether this program may place its windows: false on Wayland. Tests
    // set it.
    void setCanPlaceWindows(bool canPlace) { canPlaceWindows_ = canPlace; }
    // The notice, for tests; hidden while the window is not on the
    // streamed display.
    const QLabel* placementNotice() const { return placementNotice_; }
    // The screen to move to: that of the first other visible window of the
    // application not on the display `avoiding`, else the first screen
    // that is not that display; null when there is none.
    QScreen* preferredLocalScreen(std::uint32_t avoiding) const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showSnapshot();
    bool isOnDisplay(const QWindow* window, std::uint32_t id) const;

    std::shared_ptr<SenderSessionCoordinator> coordinator_;
    MainQueue& mainQueue_;
    ScreenDisplayIDFunction screenDisplayID_;
    SenderStatsSnapshot snapshot_;
    std::shared_ptr<TaskTimer> refreshTimer_;
    // Cleared when the window goes, so that queued placement checks and
    // timer ticks that outlive it do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    bool canPlaceWindows_ = true;
    QLabel* placementNotice_ = nullptr;
    QGroupBox* statusGroup_ = nullptr;
    QGroupBox* diagnosticsGroup_ = nullptr;
    QVBoxLayout* statusLines_ = nullptr;
    QVBoxLayout* diagnosticsLines_ = nullptr;
};

} // namespace pravex
