// The updater against a local HTTPS server: a good update reaches "ready to
// install" with a verified file; every bad one is refused with its message
// and leaves nothing behind.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <thread>

#include "base/main_queue.hpp"
#include "qt_application.hpp"
#include "test_https_server.hpp"
#include "update/updater.hpp"
#include "update_test_keys.hpp"

using namespace std::chrono_literals;

namespace pravex::update {
namespace {

// The literal is split after \x7f because the E that follows would otherwise be read as another
// hex digit. One line is 41 bytes, so the package has 12300.
const QByteArray kPackage = QByteArray("\x7f"
                                       "ELF pretend AppImage of the next Pravex\n")
                                .repeated(300);
const char* kFileName = "Pravex-2.0.0-x86_64.AppImage";

std::string b64(std::span<const std::uint8_t> bytes) { return base64::encode(bytes); }

// The fixture joins a local HTTPS server, a temporary folder, a hand-driven queue and settings in
// memory. A test publishes an offer, makes an updater, starts a check and lets settle() turn the
// Qt loop; the server and the updater share that loop, so neither moves without it.
class UpdaterNetwork : public ::testing::Test {
public:
    void SetUp() override {
        test::ensureQtApplication();
        pki = &test::TestPki::shared();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with
        // missing certificates.
        ASSERT_TRUE(pki->ok) << "the test certificates and key could not be made with openssl";
        reset();
    }

    // A fresh server and download folder.
    void reset() {
        // The new server has another port, no routes and an empty request list. Offers and
        // addresses made before a reset therefore no longer fit.
        server = std::make_unique<test::TestHttpsServer>(*pki);
        root = std::make_unique<QTemporaryDir>();
        downloads = std::filesystem::path(root->path().toStdString()) / "downloads";
        // Puts every setting back to its default, so a test that needs other values sets them
        // after the reset.
        settings = MemoryUpdateSettingsStore{};
    }

    // The offer of package (kPackage) at path, signed with the test key.
    nlohmann::json offer(const std::string& version = "2.0.0", const QByteArray& package = kPackage,
                         const std::string& path = "/files/package") {
        // The address contains the current server's port. The signature here covers the package's
        // bytes; the feed gets its own in feed().
        return {{"version", version},
                {"url", server->url(path)},
                {"fileName", kFileName},
                {"length", package.size()},
                {"sha256", test::sha256Hex(package.toStdString())},
                {"signature", b64(pki->sign(package))}};
    }
    QByteArray feed(const nlohmann::json& offerJson) {
        const std::string text = offerJson.dump();
        // The very text that was signed is what gets encoded. Dumping the offer a second time for
        // one of the two would tie the signature to the formatting.
        nlohmann::json doc = {{"feed", b64(test::bytesOf(text))},
                              {"signature", b64(pki->sign(QByteArray::fromStdString(text)))}};
        return QByteArray::fromStdString(doc.dump());
    }
    // The package route serves kPackage whatever the offer says. A later route() call for the same
    // path replaces the entry, which is how the tests below bend one part of a good update.
    void publish(const nlohmann::json& offerJson) {
        server->route("/feed.json", {"200 OK", {}, feed(offerJson), {}});
        server->route("/files/package", {"200 OK", {}, kPackage, {}});
    }

    std::unique_ptr<Updater> makeUpdater(std::string feedUrl = "", bool trustTestAuthority = true,
                                         PackageVerifier verifier = {}) {
        UpdaterOptions options;
        options.verifyPackage = std::move(verifier);
        // An empty address stands for this fixture's own server.
        options.feedUrl = feedUrl.empty() ? server->url("/feed.json") : feedUrl;
        options.publicKey = pki->signingPublicKey;
        options.currentVersion = *Version::parse("1.0.0");
        options.downloadFolder = downloads;
        // Without this the test authority is unknown to the updater, and the server's certificate
        // leads to nothing it accepts.
        if (trustTestAuthority) options.certificateAuthorities = {pki->authority};
        auto updater = std::make_unique<Updater>(options, queue, settings);
        // Records the path instead of installing, so a test can see whether and with what file the
        // handover took place.
        updater->onInstall = [this](const std::filesystem::path& p) { installed.push_back(p); };
        return updater;
    }

    // Runs the Qt event loop until the updater is idle again.
    static void settle(Updater& updater) {
        // The assertion at the end leaves only this function, not the test that called it, which
        // is why callers go on to check the phase themselves.
        QDeadlineTimer deadline(30000);
        while (!updater.canCheckForUpdates() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        ASSERT_TRUE(updater.canCheckForUpdates()) << "the updater did not finish";
    }

    // Every file and folder under the test's root, relative to it.
    std::vector<std::string> filesUnderRoot() const {
        std::vector<std::string> out;
        // Hidden and system entries are included, so a leftover partial file or a dangling link is
        // found as well.
        QDirIterator it(root->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out.push_back(QDir(root->path()).relativeFilePath(it.next()).toStdString());
        // The order of a directory listing is not defined; sorting lets tests compare with a fixed
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    const test::TestPki* pki = nullptr;
    std::unique_ptr<test::TestHttpsServer> server;
    std::unique_ptr<QTemporaryDir> root;
    std::filesystem::path downloads;
    ManualMainQueue queue;
    MemoryUpdateSettingsStore settings;
    std::vector<std::filesystem::path> installed;
};

TEST_F(UpdaterNetwork, GoodUpdateIsOfferedDownloadedVerifiedAndHandedOver) {
    publish(offer());
    auto updater = makeUpdater();
    std::vector<bool> canCheck;
    updater->onChange = [&] { canCheck.push_back(updater->canCheckForUpdates()); };

    updater->checkForUpdates();
    // The phase changes within the call itself, before the event loop has turned.
    EXPECT_EQ(updater->status().phase, UpdatePhase::checking);
    EXPECT_FALSE(updater->canCheckForUpdates());
    updater->checkForUpdates(); // ignored while one runs
    EXPECT_EQ(updater->checksStarted(), 1);
    settle(*updater);
    ASSERT_EQ(updater->status().phase, UpdatePhase::updateAvailable) << updater->status().message;
    EXPECT_EQ(updater->status().offeredVersion, std::optional<std::string>("2.0.0"));
    EXPECT_EQ(updater->status().message, "Pravex 2.0.0 is available.");
    EXPECT_TRUE(filesUnderRoot().empty()) << "nothing is written before the download";

    // Automatic download is off by default, so the package is fetched only after this call.
    updater->downloadUpdate();
    EXPECT_EQ(updater->status().phase, UpdatePhase::downloading);
    EXPECT_FALSE(updater->canCheckForUpdates());
    settle(*updater);
    ASSERT_EQ(updater->status().phase, UpdatePhase::readyToInstall) << updater->status().message;
    EXPECT_EQ(updater->status().message, "Pravex 2.0.0 is ready to install.");
    EXPECT_EQ(updater->status().packagePath, downloads / kFileName);
    // The folder and the finished file are all there is: no partial file stays beside it.
    EXPECT_EQ(filesUnderRoot(), (std::vector<std::string>{"downloads", std::string("downloads/") + kFileName}));
    QFile saved(QString::fromStdString((downloads / kFileName).string()));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), kPackage);
    // An AppImage is started directly, so its owner must be allowed to execute it.
    EXPECT_TRUE(saved.permissions() & QFileDevice::ExeOwner);
    // Two rounds of busy and idle, the first for the check and the second for the download.
    EXPECT_EQ(canCheck, (std::vector<bool>{false, true, false, true}));

    updater->install();
    EXPECT_EQ(installed, (std::vector<std::filesystem::path>{downloads / kFileName}));
    // The feed was asked for once, which also shows that the second checkForUpdates() sent
    // nothing.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/feed.json", "/files/package"}));
}

TEST_F(UpdaterNetwork, ScheduledCheckDownloadsByItselfWhenAutomaticDownloadIsOn) {
    settings.setAutomaticallyDownloadsUpdates(true);
    publish(offer());
    auto updater = makeUpdater();
    updater->start();
    // start() only schedules. The check begins when the hand-driven clock moves on.
    queue.advance(10s);
    EXPECT_EQ(updater->status().phase, UpdatePhase::checking);
    // One settle() covers the check and the download: the updater does not turn idle between them,
    // or the phase would still be updateAvailable here.
    settle(*updater);
    EXPECT_EQ(updater->status().phase, UpdatePhase::readyToInstall) << updater->status().message;
    EXPECT_TRUE(installed.empty()) << "installing waits for the user";
}

TEST_F(UpdaterNetwork, WithAutomaticChecksOffACheckAskedForOffersButDoesNotDownload) {
    // The download switch is greyed out while automatic checks are off; the
    // value it keeps meanwhile must not act.
    settings.setAutomaticallyChecksForUpdates(false);
    // Set together with checks off, which the settings form would not allow but stored settings
    // can hold.
    settings.setAutomaticallyDownloadsUpdates(true);
    publish(offer());
    auto updater = makeUpdater();
    updater->checkForUpdates();
    settle(*updater);
    EXPECT_EQ(updater->status().phase, UpdatePhase::updateAvailable) << updater->status().message;
    // The list of requests is the proof: the package was never asked for.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/feed.json"}));
    EXPECT_TRUE(filesUnderRoot().empty());

    // Automatic checks on again: the kept value counts again.
    updater->setAutomaticallyChecksForUpdates(true);
    updater->checkForUpdates();
    settle(*updater);
    EXPECT_EQ(updater->status().phase, UpdatePhase::readyToInstall) << updater->status().message;
    // The recorder keeps the first round's request, so the list holds both checks and the one
    // download.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/feed.json", "/feed.json", "/files/package"}));
}

TEST_F(UpdaterNetwork, PackageIsWrittenToDiskAsItArrives) {
    // Several MiB that the server sends in two parts: the second only once
    // the first is seen on disk in the download folder.
    QByteArray big(8 * 1024 * 1024, Qt::Uninitialized);
    // Bytes differ along the file, so a lost or misplaced part shows in the comparison. For i = 1
    // the value is 7919 >> 5 = 247; for i = 2 it is 494, stored as its low byte 238.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 5);
    // 6 of the 8 MiB go out at first. The release below asks for half of that, 3 MiB, on disk.
    constexpr std::size_t kHeld = 6 * 1024 * 1024;
    bool seenOnDisk = false;
    // Looks at every file in the folder, because the name used during the download is not assumed.
    // While the folder does not exist, the error code ends the loop at once and the size is 0.
    auto largestFileSize = [this] {
        std::uintmax_t largest = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads, ec))
            if (entry.is_regular_file(ec)) largest = std::max(largest, entry.file_size(ec));
        return largest;
    };
    server->route("/feed.json", {"200 OK", {}, feed(offer("2.0.0", big, "/files/big")), {}});
    test::Response held{"200 OK", {}, big, {}};
    held.holdAfter = kHeld;
    // The server's timer calls this on the same event loop as the test, so a plain bool is enough.
    held.release = [&] {
        // Most of what was sent: some may still be on its way.
        if (largestFileSize() >= kHeld / 2) seenOnDisk = true;
        return seenOnDisk;
    };
    server->route("/files/big", held);
    settings.setAutomaticallyDownloadsUpdates(true);
    auto updater = makeUpdater();
    updater->checkForUpdates();
    settle(*updater);
    ASSERT_EQ(updater->status().phase, UpdatePhase::readyToInstall) << updater->status().message;
    // The phase alone would not prove this: the server sends the rest after about ten seconds
    // anyway, and the update would still succeed.
    EXPECT_TRUE(seenOnDisk) << "the package was held back until the whole of it had arrived";
    EXPECT_EQ(filesUnderRoot(), (std::vector<std::string>{"downloads", std::string("downloads/") + kFileName}));
    QFile saved(QString::fromStdString((downloads / kFileName).string()));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE, so a mismatch does not print 8 MiB of bytes.
    EXPECT_TRUE(saved.readAll() == big);
}

TEST_F(UpdaterNetwork, PackageIsVerifiedOffTheMainThreadWhileTheMainLoopTurns) {
    publish(offer());
    settings.setAutomaticallyDownloadsUpdates(true);
    const std::thread::id mainThread = std::this_thread::get_id();
    // Both flags are shared between the verifying thread and the main loop, so they are atomic.
    std::atomic<bool> verifying{false};
    std::atomic<bool> tickedWhileVerifying{false};
    // The ticker fires only while the main loop turns, and notes a tick only during the
    // verification.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (verifying) tickedWhileVerifying = true;
    });
    ticker.start(5);
    // The verifier writes these three plain variables on its own thread. They are read only after
    // settle() has seen the updater finish.
    std::thread::id verifiedOn;
    std::uintmax_t sizeSeen = 0;
    bool sawTick = false;
    auto verifier = [&](const std::filesystem::path& file, const UpdateOffer& o, const PublicKey& key) {
        verifiedOn = std::this_thread::get_id();
        sizeSeen = std::filesystem::file_size(file);
        // Holds the verification until the main loop has turned: it never
        // does if the verification blocks it.
        verifying = true;
        // If the verification blocked the main loop, no tick could come. The deadline then ends
        // the wait after five seconds and the test fails instead of hanging.
        QDeadlineTimer deadline(5000);
        while (!tickedWhileVerifying && !deadline.hasExpired())
            std::this_thread::sleep_for(1ms);
        sawTick = tickedWhileVerifying;
        verifying = false;
        // The real check still decides, so the update can reach readyToInstall.
        return checkPackageFile(file, o, key);
    };
    auto updater = makeUpdater("", true, verifier);
    updater->checkForUpdates();
    settle(*updater);
    ASSERT_EQ(updater->status().phase, UpdatePhase::readyToInstall) << updater->status().message;
    EXPECT_NE(verifiedOn, mainThread);
    EXPECT_TRUE(sawTick) << "the main loop stood still while the package was verified";
    EXPECT_EQ(sizeSeen, static_cast<std::uintmax_t>(kPackage.size())) << "the whole package is on disk when verified";
}

TEST_F(UpdaterNetwork, UpdaterGoneWhileVerifyingLeavesNothingBehind) {
    publish(offer());
    settings.setAutomaticallyDownloadsUpdates(true);
    // Declared before the updater because the verifier refers to both flags from another thread;
    // they have to outlive it.
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    auto updater =
        makeUpdater("", true, [&](const std::filesystem::path& file, const UpdateOffer& o, const PublicKey& key) {
            started = true;
            QDeadlineTimer deadline(5000);
            while (!release && !deadline.hasExpired())
                std::this_thread::sleep_for(1ms);
            return checkPackageFile(file, o, key);
        });
    updater->checkForUpdates();
    QDeadlineTimer deadline(30000);
    // settle() would not do here: the updater stays busy for as long as the verifier is held, so
    // the loop stops at started instead.
    while (!started && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    ASSERT_TRUE(started);
    // Set before the updater goes, because its destruction waits for the verifier, which would
    // otherwise hold on until its own deadline.
    release = true;
    updater.reset(); // waits for the verification; its result reaches nothing
    // Gives a result that was still posted to the loop the chance to arrive, so that any effect of
    // it would show in the folder.
    QCoreApplication::processEvents();
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(filesUnderRoot().empty()) << filesUnderRoot().front();
}

TEST_F(UpdaterNetwork, LinkAtThePackageNameIsReplacedNotWrittenThrough) {
    publish(offer());
    const auto outside = std::filesystem::path(root->path().toStdString()) / "outside.txt";
    {
        // The inner block closes the file, so its content is on disk before the updater runs.
        QFile f(QString::fromStdString(outside.string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("untouched");
    }
    // The link needs an existing folder, so the folder is made here ahead of the updater.
    std::filesystem::create_directories(downloads);
    std::filesystem::create_symlink(outside, downloads / kFileName);
    settings.setAutomaticallyDownloadsUpdates(true);
    auto updater = makeUpdater();
    updater->checkForUpdates();
    settle(*updater);
    ASSERT_EQ(updater->status().phase, UpdatePhase::readyToInstall) << updater->status().message;
    // This has to be checked on its own: file_size() follows links and would not tell a link from
    // a file.
    EXPECT_FALSE(std::filesystem::is_symlink(downloads / kFileName));
    EXPECT_EQ(std::filesystem::file_size(downloads / kFileName), static_cast<std::uintmax_t>(kPackage.size()));
    QFile f(QString::fromStdString(outside.string()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("untouched"));
}

TEST_F(UpdaterNetwork, RedirectWithinTheSameServerIsFollowed) {
    publish(offer());
    // Replaces the feed route that publish() set. The Location has only a path, so host, port and
    // scheme stay the same.
    server->route("/feed.json", {"302 Found", {"Location: /v2/feed.json"}, {}, {}});
    server->route("/v2/feed.json", {"200 OK", {}, feed(offer()), {}});
    auto updater = makeUpdater();
    updater->checkForUpdates();
    settle(*updater);
    EXPECT_EQ(updater->status().phase, UpdatePhase::updateAvailable) << updater->status().message;
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/feed.json", "/v2/feed.json"}));
}

// Each case starts from a good update and spoils one thing. The loop at the end then expects the
// given phase and message, an empty folder and no handover to install. Automatic download is on
// throughout, so a case that gets past the feed goes on to the package without a further call.
TEST_F(UpdaterNetwork, BadUpdatesAreRefusedAndLeaveNothingBehind) {
    struct Setup {
        // Left empty, it stands for the fixture's own feed address.
        std::string feedUrl;
        bool trustTestAuthority = true;
        PackageVerifier verifier;
    };
    // The message is searched for as a part of the whole text, because some messages contain a
    // port that changes with every server. A null neverRequested skips the check of the request
    // list.
    struct Case {
        const char* name;
        std::function<void(UpdaterNetwork&, Setup&)> prepare;
        UpdatePhase phase;
        const char* message;
        // A path the updater must never ask for.
        const char* neverRequested = nullptr;
    };
    const Case cases[] = {
        {"feed signed by another key",
         [](UpdaterNetwork& t, Setup&) {
             test::SigningKey other;
             std::string text = t.offer().dump();
             // The document is well formed and its signature is a real one, only made with another
             // key, so nothing but the key can be the cause of the refusal.
             nlohmann::json doc = {{"feed", b64(test::bytesOf(text))}, {"signature", other.signBase64(text)}};
             t.publish(t.offer());
             t.server->route("/feed.json", {"200 OK", {}, QByteArray::fromStdString(doc.dump()), {}});
         },
         UpdatePhase::failed, "The update feed was refused: its signature does not match", "/files/package"},
        {"package with a bad signature",
         [](UpdaterNetwork& t, Setup&) {
             auto o = t.offer();
             // The right key over other bytes: the feed passes and the refusal comes at the
             // package.
             o["signature"] = b64(t.pki->sign("something else"));
             t.publish(o);
         },
         UpdatePhase::failed, "The package was refused: its signature does not match"},
        {"package changed on the server",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             QByteArray changed = kPackage;
             // Turns the n of "pretend" into X. The length stays as offered, so a size check alone
             // would not notice.
             changed[10] = 'X';
             t.server->route("/files/package", {"200 OK", {}, changed, {}});
         },
         UpdatePhase::failed, "The package was refused: its signature does not match"},
        {"downgrade", [](UpdaterNetwork& t, Setup&) { t.publish(t.offer("0.9.5")); }, UpdatePhase::upToDate,
         "Pravex 1.0.0 is up to date: the feed offers version 0.9.5, which is not newer.", "/files/package"},
        {"same version", [](UpdaterNetwork& t, Setup&) { t.publish(t.offer("1.0")); }, UpdatePhase::upToDate,
         "which is not newer", "/files/package"},
        {"truncated feed",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             QByteArray whole = t.feed(t.offer());
             // Half the feed is sent under the full length, so the connection closes before the
             // response is complete.
             t.server->route("/feed.json", {"200 OK", {}, whole.left(whole.size() / 2), whole.size()});
         },
         UpdatePhase::failed, "feed.json failed: Connection closed", "/files/package"},
        {"feed cut short but complete as a response",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             QByteArray whole = t.feed(t.offer());
             // Here the length matches the shortened body. HTTP sees a complete answer, and only
             // the reading of the document can fail.
             t.server->route("/feed.json", {"200 OK", {}, whole.left(whole.size() - 3), {}});
         },
         UpdatePhase::failed, "The update feed was refused: it is not a feed document", "/files/package"},
        {"oversized feed",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             // Spaces after a JSON document are allowed, so the feed stays valid and only its size
             // is wrong: the padding alone, 70000 bytes, is above 65536.
             t.server->route("/feed.json", {"200 OK", {}, t.feed(t.offer()) + QByteArray(70000, ' '), {}});
         },
         UpdatePhase::failed, "is larger than the 65536 bytes expected", "/files/package"},
        {"oversized package",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             // Four bytes more than the signed offer states.
             t.server->route("/files/package", {"200 OK", {}, kPackage + "more", {}});
         },
         UpdatePhase::failed, "is larger than the"},
        {"package damaged on disk before it is verified",
         [](UpdaterNetwork& t, Setup& s) {
             t.publish(t.offer());
             // What is verified is the file: a byte changed in it is seen.
             s.verifier = [](const std::filesystem::path& file, const UpdateOffer& o, const PublicKey& key) {
                 // Overwrites byte 10 in place, so the file keeps its length. Closing it writes
                 // the change out before checkPackageFile reads the file.
                 QFile f(QString::fromStdString(file.string()));
                 if (f.open(QIODevice::ReadWrite) && f.seek(10)) f.write("X");
                 f.close();
                 return checkPackageFile(file, o, key);
             };
         },
         UpdatePhase::failed, "The package was refused: its signature does not match"},
        {"package shorter than the feed says",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             // The response itself is complete, with a matching length of 100, so the shortfall
             // from 12300 is found only by comparing with the offer.
             t.server->route("/files/package", {"200 OK", {}, kPackage.left(100), {}});
         },
         UpdatePhase::failed, "The package was refused: it is 100 bytes long"},
        {"feed redirects to another host",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             // localhost is this same machine under another host name: the
             // certificate is valid for it, so only the host rule stops it.
             t.server->route("/feed.json",
                             {"302 Found", {"Location: " + t.server->url("/elsewhere.json", "localhost")}, {}, {}});
             // The target holds a good feed, so following the redirect would succeed and show both
             // in the phase and in the request list.
             t.server->route("/elsewhere.json", {"200 OK", {}, t.feed(t.offer()), {}});
         },
         UpdatePhase::failed, "redirects to another host or to an http address (https://localhost:", "/elsewhere.json"},
        {"package redirects to another host",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             t.server->route("/files/package",
                             {"302 Found", {"Location: " + t.server->url("/elsewhere", "localhost")}, {}, {}});
             // The right package waits at the target, so only the refusal of the redirect can make
             // this case fail as expected.
             t.server->route("/elsewhere", {"200 OK", {}, kPackage, {}});
         },
         UpdatePhase::failed, "redirects to another host or to an http address (https://localhost:", "/elsewhere"},
        {"redirect to http on the same host",
         [](UpdaterNetwork& t, Setup&) {
             t.publish(t.offer());
             // Host and port are unchanged; the scheme is the one difference.
             std::string plain = "http://127.0.0.1:" + std::to_string(t.server->port()) + "/feed.json";
             t.server->route("/feed.json", {"302 Found", {"Location: " + plain}, {}, {}});
         },
         UpdatePhase::failed, "redirects to another host or to an http address"},
        {"http feed address",
         [](UpdaterNetwork& t, Setup& s) {
             t.publish(t.offer());
             s.feedUrl = "http://127.0.0.1:" + std::to_string(t.server->port()) + "/feed.json";
         },
         UpdatePhase::failed, "not an https address", "/feed.json"},
        {"http package address",
         [](UpdaterNetwork& t, Setup&) {
             auto o = t.offer();
             // Changed before publish() signs the feed, so the signature is valid and the address
             // itself has to be refused.
             o["url"] = "http://127.0.0.1:" + std::to_string(t.server->port()) + "/files/package";
             t.publish(o);
         },
         UpdatePhase::failed, "the package address is not an https address", "/files/package"},
        {"file name with path parts",
         [](UpdaterNetwork& t, Setup&) {
             auto o = t.offer();
             // Joined to the download folder, this name would lead to the folder above it. It is
             // signed like any other offer, so the signature does not stop it.
             o["fileName"] = "../Pravex.AppImage";
             t.publish(o);
         },
         UpdatePhase::failed, "not a plain file name", "/files/package"},
        {"unreachable server",
         [](UpdaterNetwork&, Setup& s) {
             // The listener ends with this function, so the port is closed again when the updater
             // calls.
             QTcpServer closed;
             closed.listen(QHostAddress::LocalHost, 0);
             s.feedUrl = "https://127.0.0.1:" + std::to_string(closed.serverPort()) + "/feed.json";
         },
         UpdatePhase::failed, "failed: Connection refused"},
        {"server not vouched for by a trusted authority",
         [](UpdaterNetwork& t, Setup& s) {
             t.publish(t.offer());
             // The TLS handshake fails before any HTTP request is sent, which is why even the feed
             // path must be absent from the list.
             s.trustTestAuthority = false;
         },
         UpdatePhase::failed, "The download from", "/feed.json"},
        {"feed missing on the server", [](UpdaterNetwork&, Setup&) {}, UpdatePhase::failed,
         "server replied: Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Has to come after reset(), which puts the settings back to their defaults.
        settings.setAutomaticallyDownloadsUpdates(true);
        Setup setup;
        // Runs before the updater is made because it fills in setup and the routes. A case that
        // does nothing here leaves the server without routes, so the feed is answered with 404.
        c.prepare(*this, setup);
        auto updater = makeUpdater(setup.feedUrl, setup.trustTestAuthority, setup.verifier);
        updater->checkForUpdates();
        settle(*updater);
        EXPECT_EQ(updater->status().phase, c.phase);
        EXPECT_NE(updater->status().message.find(c.message), std::string::npos) << updater->status().message;
        EXPECT_TRUE(updater->status().packagePath.empty());
        EXPECT_TRUE(filesUnderRoot().empty()) << filesUnderRoot().front();
        if (c.neverRequested) {
            const auto& asked = server->requests();
            EXPECT_EQ(std::find(asked.begin(), asked.end(), c.neverRequested), asked.end());
        }
        // Asking for the install after a refusal must hand nothing over. The list is not cleared
        // between cases, so it has to stay empty through all of them.
        updater->install();
        EXPECT_TRUE(installed.empty());
    }
}

} // namespace
} // namespace pravex::update
