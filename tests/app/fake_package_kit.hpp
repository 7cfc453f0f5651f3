#pragma once
// A stand-in PackageKit on a message bus of the test's own: it records what
// InstallFiles was given and answers as told.

#include <csignal>
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>

#include "support/test_processes.hpp"

namespace pravex::testing {

// A message bus of the test's own, ended with the test.
class PrivateBus {
public:
    PrivateBus() {
        // The address, then the process id, a line each.
        const QStringList lines =
            QString::fromStdString(runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1"))
                .split('\n');
        if (lines.size() != 2) return;
        address_ = lines[0].trimmed();
        pid_ = lines[1].trimmed().toInt();
    }
    ~PrivateBus() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    const QString& address() const { return address_; }

private:
    QString address_;
    int pid_ = 0;
};

// How the stand-in answers InstallFiles.
struct Answer {
    std::optional<QString> installFilesError; // a D-Bus error name
    std::optional<QString> errorDetails;      // an ErrorCode signal before Finished
    uint exit = 1;                            // Finished's exit value
};

class FakePackageKit final : public QDBusVirtualObject {
public:
    FakePackageKit(QDBusConnection bus, Answer answer) : bus_(bus), answer_(std::move(answer)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == "CreateTransaction") {
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kTransaction))));
            return true;
        }
        if (message.member() == "InstallFiles" && message.path() == kTransaction) {
            flags = message.arguments().value(0).toULongLong();
            files = message.arguments().value(1).toStringList();
            if (answer_.installFilesError) {
                connection.send(message.createErrorReply(*answer_.installFilesError, "Not authorized"));
                return true;
            }
            connection.send(message.createReply());
            const QString interface = "org.freedesktop.PackageKit.Transaction";
            if (answer_.errorDetails) {
                QDBusMessage error = QDBusMessage::createSignal(kTransaction, interface, "ErrorCode");
                error << 7u << *answer_.errorDetails;
                bus_.send(error);
            }
            QDBusMessage finished = QDBusMessage::createSignal(kTransaction, interface, "Finished");
            finished << answer_.exit << 10u;
            bus_.send(finished);
            return true;
        }
        return false;
    }

    static inline const QString kTransaction = "/org/freedesktop/PackageKit/17";
    qulonglong flags = ~0ull;
    QStringList files;

private:
    QDBusConnection bus_;
    Answer answer_;
};

// Gives up the PackageKit name at once (the bus answers before this
// returns), then the connection: closing alone lets the name go only when
// the bus gets round to it, and the next stand-in could not have it yet.
inline void releaseAndDisconnect(const QString& connectionName) {
    QDBusConnection connection(connectionName);
    if (connection.isConnected()) connection.unregisterService("org.freedesktop.PackageKit");
    QDBusConnection::disconnectFromBus(connectionName);
}

} // namespace pravex::testing
