#pragma once
// Checks the signed update feed, downloads a newer package, verifies it and
// hands it over for installing. Lives on the main thread (the Qt event loop
// runs its transfers); its schedule runs on the main TaskQueue, so that
// tests drive it in virtual time.
//
// A package goes to a hidden temporary file in the download folder as it
// arrives, so memory does not grow with it. It is verified from that file on
// a thread of its own, the result coming back on the Qt event loop; only a
// package that passed every check is renamed to its file name, and one that
// failed is removed. The main thread never reads the package.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>

#include "base/task_queue.hpp"
#include "update/feed.hpp"
#include "update/update_settings.hpp"
#include "update/version.hpp"

class QNetworkAccessManager;
class QNetworkReply;
class QObject;
class QTemporaryFile;
class QUrl;

namespace pravex::update {

// Checks a downloaded package file against its offer: the text saying why it
// was refused, or nothing. Called on the verification thread, never on the
// main one.
using PackageVerifier = std::function<std::optional<std::string>(const std::filesystem::path& file,
                                                                 const UpdateOffer& offer, const PublicKey& key)>;

struct UpdaterOptions {
    std::string feedUrl;
    PublicKey publicKey{};
    Version currentVersion = *Version::parse("0");
    std::filesystem::path downloadFolder;
    // Authorities trusted for the feed and package servers; empty means the
    // system's own.
    QList<QSslCertificate> certificateAuthorities;
    std::chrono::nanoseconds firstCheckDelay = std::chrono::seconds(10);
    std::chrono::nanoseconds checkInterval = std::chrono::hours(24);
    // A transfer that stalls this long fails.
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(60);
    // Empty means checkPackageFile.
    PackageVerifier verifyPackage;
    // The machine this program runs on (x86_64, aarch64, ...) and how it was
    // installed: they choose the feed's package.
    std::string architecture = "x86_64";
    PackageKind installKind = PackageKind::appimage;
};

enum class UpdatePhase { idle, checking, upToDate, updateAvailable, downloading, readyToInstall, failed };

struct UpdateStatus {
    UpdatePhase phase = UpdatePhase::idle;
    // What the views show for the phase: why a check failed, what is on offer.
    std::string message;
    std::optional<std::string> offeredVersion;
    // The verified package, in readyToInstall.
    std::filesystem::path packagePath;
    // The kind of the package on offer (or saved).
    PackageKind packageKind = PackageKind::none;
};

class Updater {
public:
    Updater(UpdaterOptions options, TaskQueue& mainQueue, UpdateSettingsStore& settings);
    // Waits for a verification under way (the largest package takes a
    // second or two) and removes a package not yet verified.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Starts the schedule: a check shortly after start, then one per
    // interval, each only while automatic checks are on.
    void start();

    // False while a check or download (with its verification) runs.
    bool canCheckForUpdates() const;
    // A check the user asked for; ignored while one runs. A newer version
    // is downloaded by itself only while both switches are on: the download
    // switch has no effect while automatic checks are off.
    void checkForUpdates();
    // Downloads the offered package (in updateAvailable).
    void downloadUpdate();
    // Hands the verified package to onInstall (in readyToInstall).
    void install();

    bool automaticallyChecksForUpdates() const { return settings_.automaticallyChecksForUpdates(); }
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyDownloadsUpdates() const { return settings_.automaticallyDownloadsUpdates(); }
    void setAutomaticallyDownloadsUpdates(bool on);

    const UpdateStatus& status() const { return status_; }
    // The version running now, that an offer must exceed.
    const Version& currentVersion() const { return options_.currentVersion; }
    // How this program was installed.
    PackageKind installKind() const { return options_.installKind; }
    // Number of checks started (automatic and asked for).
    int checksStarted() const { return checksStarted_; }

    // Called on every change of status, of canCheckForUpdates or of a switch.
    std::function<void()> onChange;
    // Further observers of the same changes (the views), each for as long
    // as the returned handle is held.
    [[nodiscard]] std::shared_ptr<void> observe(std::function<void()> observer);
    // Installing: the verified package handed over (the application opens
    // its folder for the user). Unset, install() does nothing.
    std::function<void(const std::filesystem::path&)> onInstall;

private:
    // Takes each part of a transfer as it arrives: the text saying why the
    // transfer must stop, or nothing.
    using Sink = std::function<std::optional<std::string>(const QByteArray& part)>;
    void automaticCheck();
    void beginCheck();
    void fetch(const std::string& url, std::uint64_t limit, Sink sink, std::function<void()> done);
    void feedArrived(const QByteArray& body);
    std::optional<std::string> openPackageFile();
    void packageArrived();
    void packageVerified(const std::optional<std::string>& refusal);
    std::optional<std::string> keepPackage();
    void discardPackage();
    void fail(std::string message);
    void setStatus(UpdateStatus status);
    void changed();

    UpdaterOptions options_;
    TaskQueue& queue_;
    UpdateSettingsStore& settings_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<TaskTimer> timer_;
    // The package as it arrives, until it is verified and renamed.
    std::unique_ptr<QTemporaryFile> partial_;
    // The download folder was made for that package (and goes with it).
    bool madeFolder_ = false;
    std::thread verification_;
    std::optional<UpdateOffer> offer_;
    UpdateStatus status_;
    bool busy_ = false;
    bool started_ = false;
    int checksStarted_ = 0;
    std::vector<std::pair<int, std::function<void()>>> observers_;
    int nextObserver_ = 0;
};

} // namespace pravex::update
