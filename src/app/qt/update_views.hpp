#pragma once
// The update views of the desktop application: the "Check for Updates…"
// items (menu actions and the settings window's button), the settings window
// with the two automatic-update switches, and the window that follows a
// check through to the verified package.
//
// Threads: the main queue (the Qt event loop) only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "base/task_queue.hpp"
#include "update/pravex_updater.hpp"

class QAction;
class QCheckBox;
class QLabel;
class QPushButton;

namespace pravex {

inline constexpr const char* kSettingsWindowTitle = "Pravex Settings";
inline constexpr const char* kSettingsMenuTitle = "Settings\u2026";
inline constexpr const char* kUpdatesSectionTitle = "Updates";
inline constexpr const char* kConfigurationSectionTitle = "Configuration";
inline constexpr const char* kAutomaticallyChecksTitle = "Automatically check for updates";
inline constexpr const char* kAutomaticallyDownloadsTitle = "Automatically download updates";
inline constexpr const char* kUpdateWindowTitle = "Software Update";
inline constexpr const char* kDownloadButtonTitle = "Download";
inline constexpr const char* kInstallButtonTitle = "Install";
inline constexpr const char* kCloseButtonTitle = "Close";

// Keeps action enabled exactly while updater can start a check (never
// without an updater); triggering it calls check. Returns the binding, a
// child of the action: deleting it ends the binding.
QObject* bindCheckForUpdatesAction(QAction& action, update::Updater* updater, TaskQueue& mainQueue,
                                   std::function<void()> check);

// The settings window: section "Updates" with the two switches and the
// check button, and, only when updating is off, section "Configuration"
// saying why. The switches start from the updater's settings (off without
// an updater) and write each change back.
class UpdaterSettingsView final : public QWidget {
public:
    // check: what the button does (the controller's check, which also shows
    // the update window).
    UpdaterSettingsView(update::Updater* updater, std::optional<std::string> configurationError, TaskQueue& mainQueue,
                        std::function<void()> check, QWidget* parent = nullptr);
    ~UpdaterSettingsView() override;

private:
    void refresh();

    update::UpdaterSettingsModel model_;
    update::CheckForUpdatesViewModel checkModel_;
    std::function<void()> check_;
    QCheckBox* automaticallyChecks_ = nullptr;
    QCheckBox* automaticallyDownloads_ = nullptr;
    QPushButton* checkButton_ = nullptr;
};

// Follows the updater's status: the message of the phase, "Download" while
// a newer version is on offer, and once its package is verified and saved,
// where it was saved and either "Install" or the command that installs it
// (update::installPresentation decides).
class UpdateStatusWindow final : public QWidget {
public:
    // packageKitAvailable: whether PackageKit runs, to install a Debian
    // package with.
    explicit UpdateStatusWindow(update::Updater& updater, bool packageKitAvailable = false, QWidget* parent = nullptr);
    ~UpdateStatusWindow() override;

    void refresh();

    // What became of the package handed to the system's package manager:
    // under way (Install waits), installed, or failed with reason (the
    // command that installs it by hand is shown then). Kept until another
    // phase begins.
    enum class InstallState { none, underWay, installed, failed };
    void setInstallState(InstallState state, const QString& reason = {});

private:
    update::Updater& updater_;
    std::shared_ptr<void> observation_;
    QLabel* message_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* command_ = nullptr;
    QLabel* installState_ = nullptr;
    bool packageKitAvailable_ = false;
    InstallState state_ = InstallState::none;
    QString stateReason_;
    update::UpdatePhase shownPhase_ = update::UpdatePhase::idle;
    QPushButton* download_ = nullptr;
    QPushButton* install_ = nullptr;
};

} // namespace pravex
