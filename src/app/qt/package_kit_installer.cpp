/*
 * Installs a local package through PackageKit over D-Bus. install() asks for a transaction,
 * subscribes to its signals on the object path in the reply and then sends the package path; these
 * calls do not block. The end comes from the Finished signal or from a failed call, and both lead
 * to finish(), which unsubscribes and passes on either nothing, for success, or a sentence for the
 * user. done_ also marks an installation as under way.
 */
#include "app/qt/package_kit_installer.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QStringList>

namespace pravex {

namespace {

const QString kService = QStringLiteral("org.freedesktop.PackageKit");
const QString kPath = QStringLiteral("/org/freedesktop/PackageKit");
const QString kInterface = QStringLiteral("org.freedesktop.PackageKit");
const QString kTransactionInterface = QStringLiteral("org.freedesktop.PackageKit.Transaction");
// PackageKit's exit values.
constexpr uint kExitSuccess = 1;
constexpr uint kExitCancelled = 3;
// No transaction flags: the package is not from a signed repository (we
// verified its signature ourselves), so "only trusted" would refuse it.
constexpr qulonglong kNoFlags = 0;

} // namespace

PackageKitInstaller::PackageKitInstaller(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {}

// Destroying the installer during a transaction drops the completion uncalled and does not cancel
// the transaction.
PackageKitInstaller::~PackageKitInstaller() { disconnectTransaction(); }

bool PackageKitInstaller::available() const {
    if (!bus_.isConnected()) return false;
    QDBusConnectionInterface* names = bus_.interface();
    if (!names) return false;
    // PackageKit may not be running until it is first called, so a name the bus can activate
    // counts as available too. Both queries wait for the bus to answer.
    if (names->isServiceRegistered(kService).value()) return true;
    const QDBusReply<QStringList> activatable = names->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(kService);
}

void PackageKitInstaller::install(const std::filesystem::path& package, Completion done) {
    // The second caller is refused through its own completion, and the first one's state stays
    // untouched.
    if (done_) {
        if (done) done("An installation is already under way.");
        return;
    }
    done_ = std::move(done);
    lastError_.reset();
    // PackageKit is another process with its own working directory, so the path must be absolute.
    // From /home/u, "a/../b.deb" becomes /home/u/b.deb.
    const QString path = QString::fromStdString(std::filesystem::absolute(package).lexically_normal().string());
    QDBusMessage create = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CreateTransaction");
    // The watcher is a child of this object, so a reply that comes after the installer is gone
    // runs no handler.
    auto* created = new QDBusPendingCallWatcher(bus_.asyncCall(create), this);
    connect(created, &QDBusPendingCallWatcher::finished, this, [this, path](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *call;
        if (reply.isError()) {
            finish("PackageKit could not start an installation: " + reply.error().message().toStdString());
            return;
        }
        transactionPath_ = reply.value().path();
        // Signals first, so that a quick transaction's end is not missed.
        bus_.connect(kService, transactionPath_, kTransactionInterface, "ErrorCode", this,
                     SLOT(transactionErrorCode(uint, QString)));
        bus_.connect(kService, transactionPath_, kTransactionInterface, "Finished", this,
                     SLOT(transactionFinished(uint, uint)));
        QDBusMessage installFiles =
            QDBusMessage::createMethodCall(kService, transactionPath_, kTransactionInterface, "InstallFiles");
        // The argument types make up the D-Bus signature, an unsigned 64-bit number and a string
        // list; a plain int would not match the method.
        installFiles << QVariant::fromValue(kNoFlags) << QStringList{path};
        auto* started = new QDBusPendingCallWatcher(bus_.asyncCall(installFiles), this);
        connect(started, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            QDBusPendingReply<> reply = *call;
            // A good reply does not mean the package is installed, so only an error ends things
            // here; success waits for Finished.
            if (reply.isError()) finish("PackageKit refused the package: " + reply.error().message().toStdString());
        });
    });
}

// Only kept for transactionFinished(), which decides the outcome. Of several errors the last one
// stays.
void PackageKitInstaller::transactionErrorCode(uint, const QString& details) { lastError_ = details.toStdString(); }

void PackageKitInstaller::transactionFinished(uint exit, uint) {
    if (exit == kExitSuccess) {
        finish(std::nullopt);
        return;
    }
    if (lastError_ && !lastError_->empty()) {
        finish("The package was not installed: " + *lastError_);
        return;
    }
    finish(exit == kExitCancelled ? "The installation was cancelled." : "The package was not installed.");
}

void PackageKitInstaller::finish(std::optional<std::string> failure) {
    disconnectTransaction();
    // done_ is emptied before the call, so the completion may start the next installation itself,
    // and a second end, such as Finished after a failed call, reports nothing.
    if (Completion done = std::exchange(done_, nullptr)) done(std::move(failure));
}

void PackageKitInstaller::disconnectTransaction() {
    // Empty when CreateTransaction failed or the signals are already disconnected.
    if (transactionPath_.isEmpty()) return;
    // Qt finds the subscription by these arguments, so they must match those given to connect().
    bus_.disconnect(kService, transactionPath_, kTransactionInterface, "ErrorCode", this,
                    SLOT(transactionErrorCode(uint, QString)));
    bus_.disconnect(kService, transactionPath_, kTransactionInterface, "Finished", this,
                    SLOT(transactionFinished(uint, uint)));
    transactionPath_.clear();
}

} // namespace pravex
