/*
 * Joins the updater to the desktop: menu actions and windows call in, and the updater calls back
 * through onInstall and an observer. A check asked for by the user starts the updater and then
 * shows the update window; a phase change seen by the observer can show that window too.
 * Installing goes either to PackageKit, whose result is passed to the window, or to the openFolder
 * callback. Windows are built on first use, and the destructor takes everything down in a fixed
 * order because callbacks hold plain pointers to the controller and its window.
 */
#include "app/qt/update_controller.hpp"

#include <cstdlib>

#include <QAction>
#include <QDesktopServices>
#include <QMenu>
#include <QSettings>
#include <QUrl>

#include "app/qt/package_kit_installer.hpp"
#include "app/qt/update_views.hpp"

namespace pravex {

namespace {

// show() alone leaves a window that is already open behind the others, so it is also raised and
// given the focus.
void bringForward(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace

// The updater is built on *switches_, so the store is moved into its member first; switches_ is
// also declared before pravexUpdater_ and therefore destroyed after it. Without a configured
// updater no callback is hooked up, so install() and updaterChanged() can rely on updater() not
// being null.
UpdateController::UpdateController(TaskQueue& mainQueue, std::unique_ptr<update::UpdateSettingsStore> switches,
                                   const update::UpdateConfiguration& configuration,
                                   std::filesystem::path downloadFolder, update::Version currentVersion,
                                   QList<QSslCertificate> certificateAuthorities, update::InstallTarget target)
    : queue_(mainQueue), switches_(std::move(switches)) {
    openFolder = [](const std::filesystem::path& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    };
    pravexUpdater_ = std::make_unique<update::PravexUpdater>(configuration, mainQueue, *switches_,
                                                             std::move(downloadFolder), std::move(currentVersion),
                                                             std::move(certificateAuthorities), std::move(target));
    if (update::Updater* updater = pravexUpdater_->updater()) {
        updater->onInstall = [this](const std::filesystem::path& package) { install(package); };
        observation_ = updater->observe([this] { updaterChanged(); });
    }
}

std::unique_ptr<UpdateController> UpdateController::fromBuild(TaskQueue& mainQueue, const QString& preferencesFile) {
    auto preferences = std::make_unique<QSettings>(preferencesFile, QSettings::IniFormat);
    auto switches = std::make_unique<update::QSettingsUpdateSettingsStore>(*preferences);
    auto version = update::Version::parse(update::currentVersionText());
    // A version text that does not parse is replaced by version 0, so the updater still has
    // something to compare with. APPIMAGE is set by the AppImage runtime and is null in other
    // installs.
    auto controller = std::make_unique<UpdateController>(
        mainQueue, std::move(switches), update::buildConfiguration(), update::PravexUpdater::defaultDownloadFolder(),
        version ? *version : *update::Version::parse("0"), QList<QSslCertificate>{},
        update::runningInstallTarget(update::buildInstallTarget(), std::getenv("APPIMAGE")));
    // The switch store was built on this QSettings object, so the controller must keep it.
    // preferences_ is declared before switches_ and so outlives it.
    controller->preferences_ = std::move(preferences);
    controller->setPackageKit(std::make_unique<PackageKitInstaller>());
    return controller;
}

UpdateController::~UpdateController() {
    // Bindings go first: a live one could enable its action again after the next loop has disabled
    // it. The QPointers are null for whatever was already deleted along with its action or menu,
    // and deleting null does nothing.
    for (auto& binding : bindings_)
        delete binding.data();
    for (auto& action : boundActions_)
        if (action) action->setEnabled(false);
    // These belong to their menus, which may live on, and their triggered handler captures this
    // controller, so they must not stay behind.
    for (auto& action : addedActions_)
        delete action.data();
    // The windows and the observation go before the updater they watch; an
    // installation under way reports to nobody.
    packageKit_.reset();
    updateWindow_.reset();
    settingsView_.reset();
    observation_.reset();
}

void UpdateController::bindCheckForUpdatesAction(QAction& action) {
    bindings_.emplace_back(pravex::bindCheckForUpdatesAction(action, updater(), queue_, [this] { checkForUpdates(); }));
    boundActions_.emplace_back(&action);
    // With updating off the item stays disabled; the tool tip and status tip give the reason.
    if (const auto& why = configurationError()) {
        action.setToolTip(QString::fromStdString(*why));
        action.setStatusTip(QString::fromStdString(*why));
    }
}

void UpdateController::attachToApplicationMenu(QAction& checkForUpdates) {
    bindCheckForUpdatesAction(checkForUpdates);
    // An action can sit in several menus, and in other widgets such as tool bars; each menu gets
    // its own settings action, the rest are skipped.
    for (QObject* owner : checkForUpdates.associatedObjects()) {
        auto* menu = qobject_cast<QMenu*>(owner);
        if (!menu) continue;
        const QList<QAction*> actions = menu->actions();
        const auto at = actions.indexOf(&checkForUpdates);
        // insertAction() inserts before a given action, so the one following is looked up. With
        // the check item at index 2 of 5, before is the action at index 3; with it last, before is
        // null and the new item is appended.
        QAction* before = at + 1 < actions.size() ? actions[at + 1] : nullptr;
        auto* settings = new QAction(QString::fromUtf8(kSettingsMenuTitle), menu);
        settings->setObjectName("updateSettings");
        settings->setMenuRole(QAction::PreferencesRole);
        settings->setShortcut(QKeySequence::Preferences);
        QObject::connect(settings, &QAction::triggered, menu, [this] { showSettings(); });
        menu->insertAction(before, settings);
        addedActions_.emplace_back(settings);
    }
}

void UpdateController::checkForUpdates() {
    update::Updater* updater = this->updater();
    // When no check can start, the window does not come up either.
    if (!updater || !updater->canCheckForUpdates()) return;
    updater->checkForUpdates();
    showUpdateWindow();
}

void UpdateController::showSettings() { bringForward(settingsView()); }

void UpdateController::showUpdateWindow() {
    if (UpdateStatusWindow* window = updateWindow()) bringForward(*window);
}

// Works without an updater as well: the view then gets a null updater and the reason, whereas
// updateWindow() has nothing to follow and returns null.
UpdaterSettingsView& UpdateController::settingsView() {
    if (!settingsView_)
        settingsView_ = std::make_unique<UpdaterSettingsView>(updater(), configurationError(), queue_,
                                                              [this] { checkForUpdates(); });
    return *settingsView_;
}

UpdateStatusWindow* UpdateController::updateWindow() {
    if (!updater()) return nullptr;
    if (!updateWindow_) updateWindow_ = std::make_unique<UpdateStatusWindow>(*updater(), packageKitAvailable());
    return updateWindow_.get();
}

void UpdateController::setPackageKit(std::unique_ptr<PackageKitInstaller> installer) {
    packageKit_ = std::move(installer);
    // Forgets the answer given for the previous installer. An update window that already exists
    // keeps the value it was constructed with.
    packageKitAvailable_.reset();
}

bool UpdateController::packageKitAvailable() {
    // Asked once: the answer decides what the window offers.
    if (!packageKitAvailable_) packageKitAvailable_ = packageKit_ && packageKit_->available();
    return *packageKitAvailable_;
}

void UpdateController::install(const std::filesystem::path& package) {
    const update::Updater* updater = this->updater();
    // All three must hold: this install is a Debian one, the downloaded package is too, and
    // PackageKit answers. Otherwise the package's folder is opened, so /a/b/new.deb opens /a/b.
    const bool byPackageKit = updater->installKind() == update::PackageKind::deb &&
                              updater->status().packageKind == update::PackageKind::deb && packageKitAvailable();
    if (!byPackageKit) {
        if (openFolder) openFolder(package.parent_path());
        return;
    }
    // A repeated request during an installation is dropped, leaving the shown state alone.
    if (packageKit_->installing()) return;
    UpdateStatusWindow* window = updateWindow();
    window->setInstallState(UpdateStatusWindow::InstallState::underWay);
    // The callback holds a bare window pointer, which is why the destructor resets packageKit_
    // before updateWindow_. An empty failure means success.
    packageKit_->install(package, [window](std::optional<std::string> failure) {
        if (failure)
            window->setInstallState(UpdateStatusWindow::InstallState::failed, QString::fromStdString(*failure));
        else
            window->setInstallState(UpdateStatusWindow::InstallState::installed);
    });
}

void UpdateController::updaterChanged() {
    const update::UpdatePhase phase = updater()->status().phase;
    // Observers can be called without a phase change. Comparing phases keeps a window the user
    // closed during updateAvailable from popping up again until the phase has moved on.
    if (phase == lastPhase_) return;
    lastPhase_ = phase;
    // A newer version, found or made ready by a scheduled check, is offered
    // without being asked for; nothing else interrupts the user.
    if (phase == update::UpdatePhase::updateAvailable || phase == update::UpdatePhase::readyToInstall)
        showUpdateWindow();
}

} // namespace pravex
