#pragma once
// The main queue of the desktop application: the Qt event loop of the
// thread that creates it (the GUI thread). Work posted from any thread runs
// there, in order, between the window system's events.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <QObject>

#include "base/main_queue.hpp"

namespace pravex {

class QtMainQueue final : public MainQueue {
public:
    // Must be created on the thread that runs the Qt event loop, after the
    // QCoreApplication; it must outlive the event loop's last run.
    QtMainQueue();
    ~QtMainQueue() override;

    void async(std::function<void()> work) override;
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    std::shared_ptr<TaskTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                 std::function<void()> handler) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return SystemClock::shared(); }

private:
    struct Repeating;
    // Runs work on the event loop's thread once the uptime reaches dueNanoseconds.
    void runAt(std::uint64_t dueNanoseconds, std::function<void()> work);
    void scheduleTick(std::shared_ptr<Repeating> state);

    // The object whose thread runs the work; deleted with the queue, which
    // drops the work still waiting for it.
    std::unique_ptr<QObject> context_;
    std::thread::id thread_;
};

} // namespace pravex
