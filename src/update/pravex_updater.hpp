#pragma once
// The application's layer over the updater: whether updating is on at all in
// this build, and the observable state of the update controls (the
// "Check for Updates…" button and the settings' two switches). The windows
// themselves belong to the application; they read and drive these objects.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task_queue.hpp"
#include "update/configuration.hpp"
#include "update/update_settings.hpp"
#include "update/updater.hpp"

namespace pravex::update {

inline constexpr std::string_view kCheckForUpdatesTitle = "Check for Updates…";

// How the update window offers a saved package for installing.
struct InstallPresentation {
    // The Install button: it hands the package over (a Debian package to
    // PackageKit; an AppImage's folder to the user).
    bool installButton = false;
    // Otherwise the command that installs the package, for a terminal.
    std::string command;
};

// Installed from a Debian package and with PackageKit running, a Debian
// package gets the Install button; else its "sudo apt install" command. An
// AppImage run as one gets the Install button; else the command that
// starts it. A plain build (installKind none) never gets the button.
InstallPresentation installPresentation(PackageKind installKind, PackageKind packageKind,
                                        const std::filesystem::path& package, bool packageKitAvailable);
// text in single quotes for a POSIX shell, each quote inside escaped.
std::string shellQuoted(std::string_view text);

// One per application. Decided once, at construction: with a valid
// configuration the updater is made and started at once; otherwise there is
// none and configurationError says why, for the whole run.
class PravexUpdater {
public:
    // certificateAuthorities: those trusted for the feed and package servers;
    // empty means the system's own.
    PravexUpdater(const UpdateConfiguration& configuration, TaskQueue& mainQueue, UpdateSettingsStore& settings,
                  std::filesystem::path downloadFolder, Version currentVersion,
                  QList<QSslCertificate> certificateAuthorities = {}, InstallTarget target = {});
    // From this build's values, saving into defaultDownloadFolder(), for
    // this build's target as it runs ($APPIMAGE).
    static std::unique_ptr<PravexUpdater> fromBuild(TaskQueue& mainQueue, UpdateSettingsStore& settings);
    // "Pravex Updates" in the user's download folder.
    static std::filesystem::path defaultDownloadFolder();

    // Absent when updating is not configured.
    Updater* updater() const { return updater_.get(); }
    const std::optional<std::string>& configurationError() const { return configurationError_; }

private:
    std::unique_ptr<Updater> updater_;
    std::optional<std::string> configurationError_;
};

// Whether the check button may be pressed now. Without an updater it stays
// false. With one it follows the updater's flag, each value delivered on
// the main queue.
class CheckForUpdatesViewModel {
public:
    CheckForUpdatesViewModel(Updater* updater, TaskQueue& mainQueue);
    ~CheckForUpdatesViewModel();
    CheckForUpdatesViewModel(const CheckForUpdatesViewModel&) = delete;
    CheckForUpdatesViewModel& operator=(const CheckForUpdatesViewModel&) = delete;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // The button's action: a check asked for by the user, when allowed.
    void checkForUpdates();

    std::function<void()> onChange;

private:
    void deliver(bool value);
    Updater* updater_;
    TaskQueue& queue_;
    bool canCheckForUpdates_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<void> observation_;
};

// The settings' update section: two switches, each starting from the
// updater's setting (off without an updater) and written back on change.
class UpdaterSettingsModel {
public:
    UpdaterSettingsModel(Updater* updater, std::optional<std::string> configurationError);

    bool automaticallyChecksForUpdates() const { return checks_; }
    bool automaticallyDownloadsUpdates() const { return downloads_; }
    bool checkSwitchEnabled() const { return updater_ != nullptr; }
    // Off while automatic checking is off; its value is kept meanwhile.
    bool downloadSwitchEnabled() const { return updater_ != nullptr && checks_; }
    void setAutomaticallyChecksForUpdates(bool on);
    void setAutomaticallyDownloadsUpdates(bool on);

    // Shown, with kNotConfiguredNote, only when present.
    const std::optional<std::string>& configurationError() const { return configurationError_; }

private:
    Updater* updater_;
    std::optional<std::string> configurationError_;
    bool checks_ = false;
    bool downloads_ = false;
};

} // namespace pravex::update
