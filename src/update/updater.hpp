#pragma once
// Checks the signed update feed, downloads a newer package, verifies it and
// hands it over for installing. Lives on the main thread (the Qt event loop
// runs its transfers); its schedule runs on the main TaskQueue, so that
// tests drive it in virtual time.
//
// Nothing is written before a download has passed every check, and then
// only the one package file, inside the download folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
class QUrl;

namespace pravex::update {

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
};

enum class UpdatePhase { idle, checking, upToDate, updateAvailable, downloading, readyToInstall, failed };

struct UpdateStatus {
    UpdatePhase phase = UpdatePhase::idle;
    // What the views show for the phase: why a check failed, what is on offer.
    std::string message;
    std::optional<std::string> offeredVersion;
    // The verified package, in readyToInstall.
    std::filesystem::path packagePath;
};

class Updater {
public:
    Updater(UpdaterOptions options, TaskQueue& mainQueue, UpdateSettingsStore& settings);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Starts the schedule: a check shortly after start, then one per
    // interval, each only while automatic checks are on.
    void start();

    // False while a check or download runs.
    bool canCheckForUpdates() const;
    // A check the user asked for; ignored while one runs.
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
    struct Transfer;
    void automaticCheck();
    void beginCheck();
    void fetch(const std::string& url, std::uint64_t limit, std::function<void(QByteArray)> done);
    void feedArrived(const QByteArray& body);
    void packageArrived(const QByteArray& body);
    void fail(std::string message);
    void setStatus(UpdateStatus status);
    void changed();
    std::optional<std::string> store(const QByteArray& body);

    UpdaterOptions options_;
    TaskQueue& queue_;
    UpdateSettingsStore& settings_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<TaskTimer> timer_;
    std::optional<UpdateOffer> offer_;
    UpdateStatus status_;
    bool busy_ = false;
    bool started_ = false;
    int checksStarted_ = 0;
    std::vector<std::pair<int, std::function<void()>>> observers_;
    int nextObserver_ = 0;
};

} // namespace pravex::update
