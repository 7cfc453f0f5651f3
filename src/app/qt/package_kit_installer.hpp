#pragma once
// Installing a verified Debian package through PackageKit, the system's
// package service on the system bus: one transaction, InstallFiles, with
// the package's absolute path. PackageKit asks the user for the right to
// install (polkit) and resolves the package's dependencies itself.
//
// Threads: the main queue (the Qt event loop) only. Completions arrive
// there too, exactly once per install(), and never after the installer is
// gone.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace pravex {

class PackageKitInstaller : public QObject {
    Q_OBJECT
public:
    // bus: where PackageKit is looked for (the system bus by default; tests
    // pass a private one).
    explicit PackageKitInstaller(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    ~PackageKitInstaller() override;

    // True when PackageKit runs, or the bus can start it.
    bool available() const;

    // Hands package to PackageKit. done gets nothing when the package was
    // installed, else the reason in words. A second install() while one
    // runs is refused at once with a reason.
    using Completion = std::function<void(std::optional<std::string> failure)>;
    void install(const std::filesystem::path& package, Completion done);
    bool installing() const { return static_cast<bool>(done_); }

private Q_SLOTS:
    void transactionErrorCode(uint code, const QString& details);
    void transactionFinished(uint exit, uint runtime);

private:
    void finish(std::optional<std::string> failure);
    void disconnectTransaction();

    QDBusConnection bus_;
    QString transactionPath_;
    std::optional<std::string> lastError_;
    Completion done_;
};

} // namespace pravex
