/*
 * Runs an update from check to saved package: the feed is fetched and its signature checked, an
 * offer is chosen, and its package is streamed to a temporary file, verified on a thread and
 * renamed into place. Transfers and the verification report back on the event loop. busy_ stays
 * true from the start of a check or download to its end, so only one runs at a time and offer_ and
 * partial_ are not replaced under it. Failures go through fail, which cleans up and clears busy_;
 * setStatus tells the observers of each step.
 */
#include "update/updater.hpp"

#include <algorithm>
#include <system_error>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <QUrl>

namespace pravex::update {
namespace {

bool isHttps(const QUrl& url) { return url.isValid() && url.scheme().toLower() == "https" && !url.host().isEmpty(); }

std::string text(const QString& s) { return s.toStdString(); }

} // namespace

Updater::Updater(UpdaterOptions options, TaskQueue& mainQueue, UpdateSettingsStore& settings)
    : options_(std::move(options)), queue_(mainQueue), settings_(settings), context_(std::make_unique<QObject>()),
      network_(std::make_unique<QNetworkAccessManager>()) {}

// The order matters: the thread holds a plain pointer to context_, so it is joined before context_
// goes, and context_ goes before network_ so that replies ending with it reach no handler.
Updater::~Updater() {
    if (timer_) timer_->invalidate();
    // The verification posts its result to context_: it ends first.
    if (verification_.joinable()) verification_.join();
    // Transfers still running end without calling back into this object.
    context_.reset();
    network_.reset();
    // A result still queued for context_ was dropped with it, so even a package that passed but
    // was not yet renamed is removed here. One already kept is untouched, since keepPackage let go
    // of it.
    discardPackage();
}

void Updater::start() {
    // A second call would set up a second schedule beside the first.
    if (started_) return;
    started_ = true;
    std::weak_ptr<int> alive = alive_;
    queue_.asyncAfter(options_.firstCheckDelay, [this, alive] {
        if (!alive.lock()) return;
        automaticCheck();
        // The repeating timer is made only after the first check, so with the defaults the checks
        // come about 10 seconds after start and then every 24 hours from there.
        timer_ = queue_.scheduleRepeating(options_.checkInterval, [this, alive] {
            if (alive.lock()) automaticCheck();
        });
    });
}

bool Updater::canCheckForUpdates() const { return !busy_; }

void Updater::checkForUpdates() { beginCheck(); }

void Updater::automaticCheck() {
    // The switch is read at each tick, so turning it on or off needs no change to the schedule.
    if (settings_.automaticallyChecksForUpdates()) beginCheck();
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
    settings_.setAutomaticallyChecksForUpdates(on);
    changed();
}

void Updater::setAutomaticallyDownloadsUpdates(bool on) {
    settings_.setAutomaticallyDownloadsUpdates(on);
    changed();
}

void Updater::beginCheck() {
    if (busy_) return;
    busy_ = true;
    ++checksStarted_;
    // The old offer is forgotten before the new feed is known. A package saved earlier stays on
    // disk, but the new status no longer points to it.
    offer_.reset();
    setStatus({UpdatePhase::checking, "Checking for updates…", std::nullopt, {}});
    if (!isHttps(QUrl(QString::fromStdString(options_.feedUrl)))) {
        fail("The update feed address is not an https address, so it was not fetched.");
        return;
    }
    // Shared by the two callbacks, which both run after this function has returned. fetch keeps it
    // within kMaxFeedBytes.
    auto body = std::make_shared<QByteArray>();
    fetch(
        options_.feedUrl, kMaxFeedBytes,
        [body](const QByteArray& part) -> std::optional<std::string> {
            body->append(part);
            return std::nullopt;
        },
        [this, body] { feedArrived(*body); });
}

// Streams address into sink and ends in either done or fail, unless the updater is destroyed
// first. Callers set busy_ beforehand and need no error handling of their own.
void Updater::fetch(const std::string& address, std::uint64_t limit, Sink sink, std::function<void()> done) {
    const QUrl url(QString::fromStdString(address));
    if (!isHttps(url)) {
        fail("The address " + address + " is not an https address, so it was not fetched.");
        return;
    }
    QNetworkRequest request(url);
    // With this policy Qt follows a redirect only after redirectAllowed is emitted, which lets the
    // handler below judge each hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(static_cast<int>(options_.transferTimeout.count()));
    // A cached answer could hide a newer feed.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    if (!options_.certificateAuthorities.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // This replaces the system's authorities for the request; it does not add to them.
        ssl.setCaCertificates(options_.certificateAuthorities);
        request.setSslConfiguration(ssl);
    }
    QNetworkReply* reply = network_->get(request);
    auto refusal = std::make_shared<std::optional<std::string>>();
    auto refuse = [reply, refusal](std::string why) {
        // Stored before the abort, which can emit finished at once; that handler then reports this
        // reason and not Qt's text for a cancelled transfer. The first reason wins.
        if (!*refusal) *refusal = std::move(why);
        reply->abort();
    };
    const std::string tooLarge = "The download from " + address + " was refused: it is larger than the " +
                                 std::to_string(limit) + " bytes expected.";
    // Each part goes to the sink as it arrives; nothing here keeps it.
    auto received = std::make_shared<std::uint64_t>(0);
    auto take = [reply, received, limit, refusal, refuse, tooLarge, sink = std::move(sink)] {
        if (*refusal) return;
        const QByteArray part = reply->readAll();
        *received += static_cast<std::uint64_t>(part.size());
        // Counted before the sink sees the part: with a limit of 65536, 60000 bytes followed by
        // 6000 make 66000, and the second part is refused unsaved. Exactly the limit passes. A
        // package that is too short is left to the verifier.
        if (*received > limit) {
            refuse(tooLarge);
        } else if (auto why = sink(part)) {
            refuse(std::move(*why));
        }
    };

    // Each hop is compared with the address first asked for, not with the hop before it. port(443)
    // fills in the default, so an address without a port matches one that says :443.
    QObject::connect(reply, &QNetworkReply::redirected, context_.get(), [reply, url, refuse](const QUrl& target) {
        // A redirect may move within the same server, never to another one.
        if (isHttps(target) && target.host().compare(url.host(), Qt::CaseInsensitive) == 0 &&
            target.port(443) == url.port(443)) {
            emit reply->redirectAllowed();
        } else {
            refuse("The download from " + text(url.toString()) +
                   " was refused: it redirects to another host or to an http address (" + text(target.toString()) +
                   ").");
        }
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context_.get(), [reply, limit, refuse, tooLarge] {
        QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Refuses early when the server announces too much. The header may be missing, so the
        // count in take still decides.
        if (length.isValid() && length.toULongLong() > limit) refuse(tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, context_.get(), take);
    QObject::connect(
        reply, &QNetworkReply::finished, context_.get(), [this, reply, take, refusal, address, done = std::move(done)] {
            reply->deleteLater();
            // Fetches what arrived since the last readyRead. This may itself cause a refusal, so
            // refusal is tested again afterwards.
            if (!*refusal && reply->error() == QNetworkReply::NoError) take();
            if (*refusal) {
                fail(**refusal);
                return;
            }
            if (reply->error() != QNetworkReply::NoError) {
                fail("The download from " + address + " failed: " + text(reply->errorString()) + ".");
                return;
            }
            int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Other codes, such as 204 or 206, are no error to Qt but do not bring the whole
            // document.
            if (code != 200) {
                fail("The download from " + address + " failed: the server answered " + std::to_string(code) + ".");
                return;
            }
            done();
        });
}

void Updater::feedArrived(const QByteArray& body) {
    auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(body.constData()), static_cast<std::size_t>(body.size()));
    FeedOffersResult result = readFeedOffers(bytes, options_.publicKey);
    if (auto* why = std::get_if<std::string>(&result)) {
        fail(*why);
        return;
    }
    const auto& offers = std::get<std::vector<UpdateOffer>>(result);
    // Cleared before any status below is set, so observers already find that a new check may
    // start.
    busy_ = false;
    // The first offer's version stands for the whole feed, and readFeedOffers promises at least
    // one offer. An equal version counts as up to date.
    if (offers.front().version <= options_.currentVersion) {
        setStatus({UpdatePhase::upToDate,
                   "Pravex " + options_.currentVersion.text() + " is up to date: the feed offers version " +
                       offers.front().version.text() + ", which is not newer.",
                   std::nullopt,
                   {}});
        return;
    }
    auto chosen = chooseOffer(offers, options_.architecture, options_.installKind);
    if (!chosen) {
        std::string what = options_.installKind == PackageKind::deb        ? "Debian package"
                           : options_.installKind == PackageKind::appimage ? "AppImage"
                                                                           : "package";
        // The message names the architecture as the feed does: on x86_64, a Debian install reads
        // "no Debian package for amd64".
        fail("The update feed offers version " + offers.front().version.text() + " but no " + what + " for " +
             (options_.installKind == PackageKind::deb ? debianArchitecture(options_.architecture)
                                                       : options_.architecture) +
             ".");
        return;
    }
    std::string version = chosen->version.text();
    offer_ = std::move(*chosen);
    setStatus({UpdatePhase::updateAvailable, "Pravex " + version + " is available.", version, {}, offer_->kind});
    // The download switch is greyed out while automatic checks are off, and
    // then has no effect: the value it keeps counts again once they are on.
    if (settings_.automaticallyChecksForUpdates() && settings_.automaticallyDownloadsUpdates()) downloadUpdate();
}

void Updater::downloadUpdate() {
    // An observer may call this from the updateAvailable status itself; the automatic call that
    // follows in feedArrived then finds busy_ set and returns.
    if (busy_ || status_.phase != UpdatePhase::updateAvailable || !offer_) return;
    busy_ = true;
    setStatus({UpdatePhase::downloading,
               "Downloading Pravex " + offer_->version.text() + "…",
               offer_->version.text(),
               {},
               offer_->kind});
    if (auto why = openPackageFile()) {
        fail(*why);
        return;
    }
    // The limit is the length from the signed offer, so a server cannot fill the disk beyond it.
    fetch(
        offer_->url, offer_->length,
        [this](const QByteArray& part) -> std::optional<std::string> {
            // A short write, as on a full disk, stops the transfer at once.
            if (!partial_ || partial_->write(part) != part.size())
                return "The package could not be saved: " +
                       (partial_ ? text(partial_->errorString()) : std::string("the file is gone")) + ".";
            return std::nullopt;
        },
        [this] { packageArrived(); });
}

std::optional<std::string> Updater::openPackageFile() {
    namespace fs = std::filesystem;
    // The name is a plain file name (the feed reader refused any other);
    // the check here keeps that promise local.
    if (!isPlainFileName(offer_->fileName) || fs::path(offer_->fileName).has_parent_path())
        return std::string("The package could not be saved: its file name is not a plain file name.");
    std::error_code ec;
    // Asked before the folder is created, since afterwards the answer would always be yes. It
    // decides whether discardPackage may remove the folder again.
    const bool existed = fs::is_directory(options_.downloadFolder, ec);
    fs::create_directories(options_.downloadFolder, ec);
    if (ec) return "The package could not be saved: the download folder could not be made (" + ec.message() + ").";
    madeFolder_ = !existed;
    // Hidden until verified; only this user may read or write it.
    const fs::path pattern = options_.downloadFolder / ("." + offer_->fileName + ".part-XXXXXX");
    // Placed beside its final name, not in the system's temporary folder, so that keepPackage can
    // rename it within one file system. Qt replaces the XXXXXX with characters that make the name
    // unique.
    partial_ = std::make_unique<QTemporaryFile>(QString::fromStdString(pattern.string()));
    if (!partial_->open()) return "The package could not be saved: " + text(partial_->errorString()) + ".";
    // Asking for the name gives the file one at once (Qt may start it
    // unnamed): it is then seen in the folder as it grows.
    if (partial_->fileName().isEmpty()) return std::string("The package could not be saved: it has no file name.");
    return std::nullopt;
}

void Updater::packageArrived() {
    // The verifier opens the file by its name, so data still in Qt's buffer must be written out
    // first; a late write error shows up here.
    if (!partial_ || !partial_->flush()) {
        fail("The package could not be saved: " +
             (partial_ ? text(partial_->errorString()) : std::string("the file is gone")) + ".");
        return;
    }
    partial_->close();
    // Assigning to a std::thread that is still joinable would end the program.
    if (verification_.joinable()) verification_.join(); // the last one, long done
    PackageVerifier verify = options_.verifyPackage ? options_.verifyPackage : PackageVerifier(checkPackageFile);
    // The thread works on copies of the file name, offer and key and reads no member; this is used
    // only in the function posted back to the event loop.
    verification_ =
        std::thread([this, verify = std::move(verify), file = std::filesystem::path(partial_->fileName().toStdString()),
                     offer = *offer_, key = options_.publicKey, context = context_.get()] {
            std::optional<std::string> refusal = verify(file, offer, key);
            // Back on the Qt event loop; the destructor waits for this thread
            // before context goes.
            QMetaObject::invokeMethod(
                context, [this, refusal = std::move(refusal)] { packageVerified(refusal); }, Qt::QueuedConnection);
        });
}

// Runs on the event loop with busy_ still set, so offer_ is the one that was verified.
void Updater::packageVerified(const std::optional<std::string>& refusal) {
    if (refusal) {
        fail(*refusal);
        return;
    }
    if (auto why = keepPackage()) {
        fail(*why);
        return;
    }
    busy_ = false;
    std::string version = offer_->version.text();
    setStatus({UpdatePhase::readyToInstall, "Pravex " + version + " is ready to install.", version,
               options_.downloadFolder / offer_->fileName, offer_->kind});
}

std::optional<std::string> Updater::keepPackage() {
    namespace fs = std::filesystem;
    if (!partial_) return std::string("The package could not be saved: the file is gone.");
    const fs::path from = partial_->fileName().toStdString();
    const fs::path target = options_.downloadFolder / offer_->fileName;
    // An AppImage runs as it is; a Debian package is only read.
    const auto readable =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const auto runnable = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // Permissions are set under the hidden name, so the package never appears under its final name
    // without them.
    if (!partial_->setPermissions(offer_->kind == PackageKind::deb ? readable : readable | runnable))
        return "The package could not be saved: " + text(partial_->errorString()) + ".";
    // rename replaces whatever has the name, a link included, and never
    // writes through it.
    std::error_code ec;
    fs::rename(from, target, ec);
    // The temporary file is still owned by partial_ here, so the caller's fail removes it.
    if (ec) return "The package could not be saved as " + target.string() + ": " + ec.message() + ".";
    // QTemporaryFile knows nothing of the rename and would otherwise try to remove its old name
    // when destroyed.
    partial_->setAutoRemove(false);
    partial_.reset();
    // The folder now holds a kept package, so a later failure has no claim on it.
    madeFolder_ = false;
    return std::nullopt;
}

// Does nothing when no download is open, so fail can call it at any stage. The file goes first,
// because only an empty folder can be removed.
void Updater::discardPackage() {
    if (partial_) {
        partial_->remove();
        partial_.reset();
    }
    if (madeFolder_) {
        // Only when empty: whatever else is there stays.
        std::error_code ec;
        std::filesystem::remove(options_.downloadFolder, ec);
        madeFolder_ = false;
    }
}

void Updater::install() {
    // The phase does not change, so the same package can be handed over again.
    if (status_.phase == UpdatePhase::readyToInstall && onInstall) onInstall(status_.packagePath);
}

// Cleanup and busy_ come before the status, so an observer may start a new check from its
// callback. offer_ may remain, but downloadUpdate refuses it in this phase.
void Updater::fail(std::string message) {
    discardPackage();
    busy_ = false;
    setStatus({UpdatePhase::failed, std::move(message), std::nullopt, {}});
}

void Updater::setStatus(UpdateStatus status) {
    status_ = std::move(status);
    changed();
}

void Updater::changed() {
    if (onChange) onChange();
    // An observer may drop its own handle, or another's: each is looked up
    // again before it is called.
    std::vector<int> ids;
    // Only the observers present now are called; one added during the round waits for the next
    // change.
    for (const auto& entry : observers_)
        ids.push_back(entry.first);
    for (int id : ids) {
        auto it = std::find_if(observers_.begin(), observers_.end(), [id](const auto& e) { return e.first == id; });
        if (it == observers_.end()) continue;
        // Called through a copy, because an observer that drops its handle erases its own entry
        // from the list.
        auto observer = it->second;
        observer();
    }
}

std::shared_ptr<void> Updater::observe(std::function<void()> observer) {
    // Numbers are not reused, so an old handle can never remove a later observer.
    int id = nextObserver_++;
    observers_.emplace_back(id, std::move(observer));
    std::weak_ptr<int> alive = alive_;
    // The pointer is null on purpose and tests as false; what counts is the deleter, which still
    // runs when the last copy goes. The alive test lets a handle outlive the updater.
    return std::shared_ptr<void>(nullptr, [this, alive, id](void*) {
        if (!alive.lock()) return;
        std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
    });
}

} // namespace pravex::update
