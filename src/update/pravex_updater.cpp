/*
 * Connects the updater to the application. PravexUpdater decides in its constructor whether an
 * Updater exists at all; the two view models take a plain pointer to it, which they do not own and
 * which may be null. CheckForUpdatesViewModel learns of changes through an observer and passes
 * them on through the main queue, while UpdaterSettingsModel copies the switches once and writes
 * changes back. The free functions turn a package's kind and path into an Install button or a
 * shell command.
 */
#include "update/pravex_updater.hpp"

#include <cstdlib>

#include <QStandardPaths>

namespace pravex::update {

PravexUpdater::PravexUpdater(const UpdateConfiguration& configuration, TaskQueue& mainQueue,
                             UpdateSettingsStore& settings, std::filesystem::path downloadFolder,
                             Version currentVersion, QList<QSslCertificate> certificateAuthorities,
                             InstallTarget target) {
    // Guards the dereferences below. On this path updater_ stays null and configurationError_
    // always gets a text, the general one if the configuration gives none.
    if (!configuration.enabled() || !configuration.feedUrl || !configuration.publicKey) {
        configurationError_ = configuration.configurationError.value_or(std::string(kNotConfiguredMessage));
        return;
    }
    UpdaterOptions options;
    options.feedUrl = *configuration.feedUrl;
    options.publicKey = *configuration.publicKey;
    options.currentVersion = std::move(currentVersion);
    options.downloadFolder = std::move(downloadFolder);
    options.certificateAuthorities = std::move(certificateAuthorities);
    options.architecture = std::move(target.architecture);
    options.installKind = target.kind;
    updater_ = std::make_unique<Updater>(std::move(options), mainQueue, settings);
    updater_->start();
}

std::unique_ptr<PravexUpdater> PravexUpdater::fromBuild(TaskQueue& mainQueue, UpdateSettingsStore& settings) {
    auto version = Version::parse(currentVersionText());
    // A version text that does not parse counts as 0, so any higher version in the feed is newer.
    return std::make_unique<PravexUpdater>(buildConfiguration(), mainQueue, settings, defaultDownloadFolder(),
                                           version ? *version : *Version::parse("0"), QList<QSslCertificate>{},
                                           runningInstallTarget(buildInstallTarget(), std::getenv("APPIMAGE")));
}

std::string shellQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

InstallPresentation installPresentation(PackageKind installKind, PackageKind packageKind,
                                        const std::filesystem::path& package, bool packageKitAvailable) {
    // apt takes a file by a path with a slash in it; the saved path is absolute.
    const std::string path = std::filesystem::absolute(package).lexically_normal().string();
    switch (packageKind) {
    case PackageKind::deb:
        if (installKind == PackageKind::deb && packageKitAvailable) return {true, {}};
        return {false, "sudo apt install " + shellQuoted(path)};
    case PackageKind::appimage:
        if (installKind == PackageKind::appimage) return {true, {}};
        return {false, "chmod +x " + shellQuoted(path) + " && " + shellQuoted(path)};
    // Such a package gets neither a button nor a command.
    case PackageKind::none:
        break;
    }
    return {};
}

std::filesystem::path PravexUpdater::defaultDownloadFolder() {
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Falls back to the home folder when Qt knows no download folder. Nothing is created here; the
    // updater makes the folder when a download starts.
    if (downloads.isEmpty()) downloads = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    return std::filesystem::path(downloads.toStdString()) / "Pravex Updates";
}

CheckForUpdatesViewModel::CheckForUpdatesViewModel(Updater* updater, TaskQueue& mainQueue)
    : updater_(updater), queue_(mainQueue) {
    if (!updater_) return;
    canCheckForUpdates_ = updater_->canCheckForUpdates();
    std::weak_ptr<int> alive = alive_;
    // The flag is read when the updater reports a change, but delivered later from the queue. By
    // then this object may be gone, so the queued task tests alive before it touches any member.
    auto post = [this, alive] {
        bool value = updater_->canCheckForUpdates();
        queue_.async([this, alive, value] {
            if (alive.lock()) deliver(value);
        });
    };
    observation_ = updater_->observe(post);
    post(); // the current value, through the queue like every later one
}

CheckForUpdatesViewModel::~CheckForUpdatesViewModel() { observation_.reset(); }

void CheckForUpdatesViewModel::deliver(bool value) {
    // The updater also reports changes of status text and switches, so the same value often
    // arrives again; onChange runs only for a real change.
    if (value == canCheckForUpdates_) return;
    canCheckForUpdates_ = value;
    if (onChange) onChange();
}

void CheckForUpdatesViewModel::checkForUpdates() {
    // The copy here can lag behind the updater by one queued delivery; a press in that gap is
    // ignored by the updater while it is busy.
    if (updater_ && canCheckForUpdates_) updater_->checkForUpdates();
}

UpdaterSettingsModel::UpdaterSettingsModel(Updater* updater, std::optional<std::string> configurationError)
    : updater_(updater), configurationError_(std::move(configurationError)) {
    if (updater_) {
        checks_ = updater_->automaticallyChecksForUpdates();
        downloads_ = updater_->automaticallyDownloadsUpdates();
    }
}

void UpdaterSettingsModel::setAutomaticallyChecksForUpdates(bool on) {
    if (!checkSwitchEnabled()) return;
    // Set before the updater is told, because that call notifies observers, and they may read this
    // model.
    checks_ = on;
    updater_->setAutomaticallyChecksForUpdates(on);
}

void UpdaterSettingsModel::setAutomaticallyDownloadsUpdates(bool on) {
    if (!downloadSwitchEnabled()) return;
    downloads_ = on;
    updater_->setAutomaticallyDownloadsUpdates(on);
}

} // namespace pravex::update
