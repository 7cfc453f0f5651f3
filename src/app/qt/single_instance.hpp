#pragma once
// One desktop application per user and settings file on this machine: a
// later launch asks the running one to bring its main window forward, and
// ends. The meeting point is a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR): private to the user, local to the machine (a home
// folder on a network share is neither) and short enough for a socket's
// path. Its name carries a digest of the settings file's path, so that two
// configurations (a test's, the user's) each get their own application.
//
// When the socket cannot be had, the application still runs, and says in
// one line that a second start will run a second instance.
//
// Threads: the main queue (the Qt event loop) only.

#include <functional>
#include <memory>

#include <QString>

class QLocalServer;

namespace pravex {

class SingleInstance {
public:
    // The socket for `settingsFile` inside `runtimeFolder`; empty when there
    // is no runtime folder.
    static QString socketPath(const QString& runtimeFolder, const QString& settingsFile);
    // The user's runtime folder as Qt finds it (XDG_RUNTIME_DIR, checked to
    // be the user's own and private); empty when there is none.
    static QString runtimeFolder();

    explicit SingleInstance(QString socketPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const QString& path() const { return path_; }

    // Asks a running instance to come forward; true when one took the request.
    bool raiseRunningInstance();
    // Starts taking requests from later launches; onRaise runs for each. False,
    // after a diagnostic line that says why and what follows, when the socket
    // cannot be had.
    bool listen(std::function<void()> onRaise);

private:
    QString path_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> onRaise_;
};

} // namespace pravex
