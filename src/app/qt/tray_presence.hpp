#pragma once
// Whether the desktop offers a tray (a notification area) for the
// application's icon. A panel may start after the application does, or go
// away and come back, so the answer is asked again every kCheckInterval and
// whenever the application is about to act on it (the main window closing:
// with a tray the application stays, without one it quits).
//
// Threads: the main queue it is given (the Qt event loop; the manual one in
// tests). Owned by the application; onChange may be empty.

#include <chrono>
#include <functional>
#include <memory>

#include "base/main_queue.hpp"

namespace pravex {

class TrayPresence {
public:
    static constexpr std::chrono::seconds kCheckInterval{3};

    // isAvailable asks the desktop (QSystemTrayIcon::isSystemTrayAvailable).
    TrayPresence(MainQueue& mainQueue, std::function<bool()> isAvailable);
    ~TrayPresence();
    TrayPresence(const TrayPresence&) = delete;
    TrayPresence& operator=(const TrayPresence&) = delete;

    // Asks now, tells onChange the answer, and keeps asking every interval.
    void start();
    // Asks now; tells onChange when the answer changed. Returns the answer.
    bool check();
    bool available() const { return available_; }

    // Given the new answer: at start, then at every change.
    std::function<void(bool available)> onChange;

private:
    MainQueue& mainQueue_;
    std::function<bool()> isAvailable_;
    bool available_ = false;
    std::shared_ptr<TaskTimer> timer_;
};

} // namespace pravex
