#pragma once
// Software updates in the desktop application. One controller per run owns
// the PravexUpdater (decided once, from the build's update configuration)
// with its two switches kept in the application's preferences file, and
// the update views: every "Check for Updates…" item, the settings window
// and the update window.
//
// The update window comes up when the user asks for a check, and by itself
// when a scheduled check finds a newer version; a scheduled check that
// fails or finds nothing new stays quiet. Installing a verified Debian
// package into a Debian-package install hands it to PackageKit where
// PackageKit runs (the window says how that went); any other package's
// folder opens in the desktop's file manager.
//
// Threads: the main queue (the Qt event loop) only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include "base/task_queue.hpp"
#include "update/pravex_updater.hpp"

class QAction;
class QSettings;

namespace pravex {

class PackageKitInstaller;
class UpdaterSettingsView;
class UpdateStatusWindow;

class UpdateController {
public:
    // switches: where the two automatic-update switches are kept.
    // certificateAuthorities: trusted for the update servers; empty means
    // the system's own.
    UpdateController(TaskQueue& mainQueue, std::unique_ptr<update::UpdateSettingsStore> switches,
                     const update::UpdateConfiguration& configuration, std::filesystem::path downloadFolder,
                     update::Version currentVersion, QList<QSslCertificate> certificateAuthorities = {},
                     update::InstallTarget target = {});
    // This build's configuration, version and target as it runs, the
    // switches kept in the preferences file at preferencesFile, packages
    // saved into the default download folder.
    static std::unique_ptr<UpdateController> fromBuild(TaskQueue& mainQueue, const QString& preferencesFile);
    ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Absent when updating is not configured.
    update::Updater* updater() const { return pravexUpdater_->updater(); }
    const std::optional<std::string>& configurationError() const { return pravexUpdater_->configurationError(); }

    // Wires a "Check for Updates…" item: enabled exactly when a check can
    // start now (never when updating is not configured); choosing it checks.
    // The items may outlive the controller: they are disabled, and the
    // items it added removed, when it goes.
    void bindCheckForUpdatesAction(QAction& action);
    // Wires the application menu's "Check for Updates…" item as above and
    // puts "Settings…" (the settings window) right after it in its menus.
    void attachToApplicationMenu(QAction& checkForUpdates);

    // A check asked for by the user: starts it when allowed and shows the
    // update window.
    void checkForUpdates();
    void showSettings();
    void showUpdateWindow();

    // Made on first use.
    UpdaterSettingsView& settingsView();
    // Absent when updating is not configured.
    UpdateStatusWindow* updateWindow();

    // Installing: opens folder (the verified package's) for the user. The
    // default opens it in the desktop's file manager.
    std::function<void(const std::filesystem::path& folder)> openFolder;
    // Where Debian packages are installed; fromBuild() uses the system
    // bus's PackageKit. Without one, Debian packages are installed by hand
    // with the command the window shows. Set before the update window is
    // first shown.
    void setPackageKit(std::unique_ptr<PackageKitInstaller> installer);

private:
    void updaterChanged();
    void install(const std::filesystem::path& package);
    bool packageKitAvailable();

    TaskQueue& queue_;
    std::unique_ptr<QSettings> preferences_;
    std::unique_ptr<update::UpdateSettingsStore> switches_;
    std::unique_ptr<update::PravexUpdater> pravexUpdater_;
    std::unique_ptr<PackageKitInstaller> packageKit_;
    std::optional<bool> packageKitAvailable_;
    std::shared_ptr<void> observation_;
    update::UpdatePhase lastPhase_ = update::UpdatePhase::idle;
    std::unique_ptr<UpdaterSettingsView> settingsView_;
    std::unique_ptr<UpdateStatusWindow> updateWindow_;
    std::vector<QPointer<QAction>> boundActions_;
    std::vector<QPointer<QObject>> bindings_;
    std::vector<QPointer<QAction>> addedActions_;
};

} // namespace pravex
