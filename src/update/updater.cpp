#include "update/updater.hpp"

#include <algorithm>
#include <system_error>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QUrl>

namespace pravex::update {
namespace {

bool isHttps(const QUrl& url) { return url.isValid() && url.scheme().toLower() == "https" && !url.host().isEmpty(); }

std::string text(const QString& s) { return s.toStdString(); }

} // namespace

Updater::Updater(UpdaterOptions options, TaskQueue& mainQueue, UpdateSettingsStore& settings)
    : options_(std::move(options)), queue_(mainQueue), settings_(settings), context_(std::make_unique<QObject>()),
      network_(std::make_unique<QNetworkAccessManager>()) {}

Updater::~Updater() {
    if (timer_) timer_->invalidate();
    // Transfers still running end without calling back into this object.
    context_.reset();
    network_.reset();
}

void Updater::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<int> alive = alive_;
    queue_.asyncAfter(options_.firstCheckDelay, [this, alive] {
        if (!alive.lock()) return;
        automaticCheck();
        timer_ = queue_.scheduleRepeating(options_.checkInterval, [this, alive] {
            if (alive.lock()) automaticCheck();
        });
    });
}

bool Updater::canCheckForUpdates() const { return !busy_; }

void Updater::checkForUpdates() { beginCheck(); }

void Updater::automaticCheck() {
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
    offer_.reset();
    setStatus({UpdatePhase::checking, "Checking for updates…", std::nullopt, {}});
    if (!isHttps(QUrl(QString::fromStdString(options_.feedUrl)))) {
        fail("The update feed address is not an https address, so it was not fetched.");
        return;
    }
    fetch(options_.feedUrl, kMaxFeedBytes, [this](QByteArray body) { feedArrived(body); });
}

void Updater::fetch(const std::string& address, std::uint64_t limit, std::function<void(QByteArray)> done) {
    const QUrl url(QString::fromStdString(address));
    if (!isHttps(url)) {
        fail("The address " + address + " is not an https address, so it was not fetched.");
        return;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(static_cast<int>(options_.transferTimeout.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    if (!options_.certificateAuthorities.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(options_.certificateAuthorities);
        request.setSslConfiguration(ssl);
    }
    QNetworkReply* reply = network_->get(request);
    auto refusal = std::make_shared<std::optional<std::string>>();
    auto body = std::make_shared<QByteArray>();
    auto refuse = [reply, refusal](std::string why) {
        if (!*refusal) *refusal = std::move(why);
        reply->abort();
    };
    const std::string tooLarge = "The download from " + address + " was refused: it is larger than the " +
                                 std::to_string(limit) + " bytes expected.";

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
        if (length.isValid() && length.toULongLong() > limit) refuse(tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, context_.get(), [reply, body, limit, refuse, tooLarge] {
        body->append(reply->readAll());
        if (static_cast<std::uint64_t>(body->size()) > limit) refuse(tooLarge);
    });
    QObject::connect(
        reply, &QNetworkReply::finished, context_.get(), [this, reply, body, refusal, address, done = std::move(done)] {
            reply->deleteLater();
            if (*refusal) {
                fail(**refusal);
                return;
            }
            if (reply->error() != QNetworkReply::NoError) {
                fail("The download from " + address + " failed: " + text(reply->errorString()) + ".");
                return;
            }
            int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (code != 200) {
                fail("The download from " + address + " failed: the server answered " + std::to_string(code) + ".");
                return;
            }
            body->append(reply->readAll());
            done(*body);
        });
}

void Updater::feedArrived(const QByteArray& body) {
    auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(body.constData()), static_cast<std::size_t>(body.size()));
    FeedResult result = readFeed(bytes, options_.publicKey);
    if (auto* why = std::get_if<std::string>(&result)) {
        fail(*why);
        return;
    }
    UpdateOffer offer = std::get<UpdateOffer>(std::move(result));
    busy_ = false;
    if (offer.version <= options_.currentVersion) {
        setStatus({UpdatePhase::upToDate,
                   "Pravex " + options_.currentVersion.text() + " is up to date: the feed offers version " +
                       offer.version.text() + ", which is not newer.",
                   std::nullopt,
                   {}});
        return;
    }
    std::string version = offer.version.text();
    offer_ = std::move(offer);
    setStatus({UpdatePhase::updateAvailable, "Pravex " + version + " is available.", version, {}});
    if (settings_.automaticallyDownloadsUpdates()) downloadUpdate();
}

void Updater::downloadUpdate() {
    if (busy_ || status_.phase != UpdatePhase::updateAvailable || !offer_) return;
    busy_ = true;
    setStatus(
        {UpdatePhase::downloading, "Downloading Pravex " + offer_->version.text() + "…", offer_->version.text(), {}});
    fetch(offer_->url, offer_->length, [this](QByteArray body) { packageArrived(body); });
}

void Updater::packageArrived(const QByteArray& body) {
    auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(body.constData()), static_cast<std::size_t>(body.size()));
    if (auto why = checkPackage(bytes, *offer_, options_.publicKey)) {
        fail(*why);
        return;
    }
    if (auto why = store(body)) {
        fail(*why);
        return;
    }
    busy_ = false;
    std::string version = offer_->version.text();
    setStatus({UpdatePhase::readyToInstall, "Pravex " + version + " is ready to install.", version,
               options_.downloadFolder / offer_->fileName});
}

std::optional<std::string> Updater::store(const QByteArray& body) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(options_.downloadFolder, ec);
    if (ec) return "The package could not be saved: the download folder could not be made (" + ec.message() + ").";
    // The name is a plain file name (the feed reader refused any other);
    // the check here keeps that promise local.
    if (!isPlainFileName(offer_->fileName) || fs::path(offer_->fileName).has_parent_path())
        return std::string("The package could not be saved: its file name is not a plain file name.");
    fs::path target = options_.downloadFolder / offer_->fileName;
    // A link left at that name is replaced, never written through.
    if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
    QSaveFile file(QString::fromStdString(target.string()));
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
        return "The package could not be saved: " + text(file.errorString()) + ".";
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                        QFileDevice::ExeOther);
    if (!file.commit()) return "The package could not be saved: " + text(file.errorString()) + ".";
    return std::nullopt;
}

void Updater::install() {
    if (status_.phase == UpdatePhase::readyToInstall && onInstall) onInstall(status_.packagePath);
}

void Updater::fail(std::string message) {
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
    for (const auto& entry : observers_)
        ids.push_back(entry.first);
    for (int id : ids) {
        auto it = std::find_if(observers_.begin(), observers_.end(), [id](const auto& e) { return e.first == id; });
        if (it == observers_.end()) continue;
        auto observer = it->second;
        observer();
    }
}

std::shared_ptr<void> Updater::observe(std::function<void()> observer) {
    int id = nextObserver_++;
    observers_.emplace_back(id, std::move(observer));
    std::weak_ptr<int> alive = alive_;
    return std::shared_ptr<void>(nullptr, [this, alive, id](void*) {
        if (!alive.lock()) return;
        std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
    });
}

} // namespace pravex::update
