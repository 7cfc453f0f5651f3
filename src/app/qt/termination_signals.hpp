#pragma once
// SIGINT, SIGTERM and SIGHUP for the desktop application: Ctrl+C in a
// terminal, `kill` and the end of the login session. A signal handler may do
// almost nothing, so the handler only writes the signal's number into a pipe;
// the Qt event loop reads it and calls onSignal, where the application quits
// the way its menu does (the session is stopped and the virtual display
// released before the process ends).
//
// Threads: onSignal runs on the main queue (the Qt event loop). One instance
// at a time; while it lives it owns the three signals' dispositions, and it
// gives back the previous ones when it goes.

#include <csignal>
#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace pravex {

class TerminationSignals final : public QObject {
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe could not be made: the signals then keep their
    // default action (the process ends at once).
    bool installed() const { return installed_; }

    // Given the signal's number, once per signal received.
    std::function<void(int)> onSignal;

private:
    void readSignals();

    bool installed_ = false;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previous_[3] = {};
};

} // namespace pravex
