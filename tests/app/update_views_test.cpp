// The application's update views on the offscreen platform, driven through
// their controls against a loopback HTTPS server with a test certificate
// authority and signing key.

#include "app/qt/update_controller.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

#include "app/fake_package_kit.hpp"
#include "app/qt/package_kit_installer.hpp"
#include "app/qt/qt_main_queue.hpp"
#include "app/qt/sender_main_window.hpp"
#include "app/qt/update_views.hpp"
#include "app/qt_test_application.hpp"
#include "base/main_queue.hpp"
#include "session/coordinator_fixture.hpp"
#include "test_https_server.hpp"
#include "update_test_keys.hpp"

using namespace std::chrono_literals;

namespace pravex {
namespace {

using update::UpdatePhase;

// Drives an UpdateController through its menu item, windows and buttons while its updater fetches
// a signed feed and a package from a local server. A typical test publishes a feed, makes a
// controller on the ManualMainQueue, and then alternates between that queue, which runs posted and
// timed work, and settle(), which lets the Qt event loop carry the network traffic. Two tests use
// RecordingQueue instead, to see what is scheduled on the real Qt queue. Queues and switches are
// held by reference, so a controller has to go before them. The package literal is split after
// \x7f because the hex escape would otherwise take the E as a digit.
const QByteArray kPackage = QByteArray("\x7f"
                                       "ELF the next Pravex\n")
                                .repeated(200);
const char* kFileName = "Pravex-2.0.0-x86_64.AppImage";
const QString kCheckTitle = QString::fromUtf8("Check for Updates\u2026");

std::string b64(std::span<const std::uint8_t> bytes) { return base64::encode(bytes); }

// Stands for a store whose values the test reads back.
class SharedSwitches final : public update::UpdateSettingsStore {
public:
    // The controller owns this wrapper, while the values stay in the fixture's store. The store
    // therefore has to outlive the wrapper, and the values survive when a test replaces its
    // controller.
    explicit SharedSwitches(update::MemoryUpdateSettingsStore& store) : store_(store) {}
    bool automaticallyChecksForUpdates() const override { return store_.automaticallyChecksForUpdates(); }
    void setAutomaticallyChecksForUpdates(bool on) override { store_.setAutomaticallyChecksForUpdates(on); }
    bool automaticallyDownloadsUpdates() const override { return store_.automaticallyDownloadsUpdates(); }
    void setAutomaticallyDownloadsUpdates(bool on) override { store_.setAutomaticallyDownloadsUpdates(on); }

private:
    update::MemoryUpdateSettingsStore& store_;
};

// The members are public because the refusal cases reach them through a plain UpdateViewsTest
// reference, which a derived test class could not do with protected ones.
class UpdateViewsTest : public ::testing::Test {
public:
    // The application comes before the menu, a widget.
    UpdateViewsTest() : application_(testing::testApplication()) {}
    void SetUp() override {
        pki = &update::test::TestPki::shared();
        ASSERT_TRUE(pki->ok) << "the test certificates and key could not be made with openssl";
        server = std::make_unique<update::test::TestHttpsServer>(*pki);
        // The folder is only named here, not made. Tests rely on root staying empty until
        // something is downloaded.
        downloads = std::filesystem::path(root.path().toStdString()) / "downloads";
        // The application menu as the main window builds it.
        checkAction = menu.addAction(kCheckTitle);
        // The separator and the Quit item are there so that a test can see where the controller
        // puts its Settings item: directly after the check item.
        menu.addSeparator();
        menu.addAction("Quit Pravex");
    }
    // The controller is destroyed while the menu, the queue and the switches it works with still
    // exist.
    void TearDown() override { controller.reset(); }

    // Builds the form of feed that offers a single package. Length, hash and signature are all
    // computed from kPackage (21 bytes repeated 200 times, so 4200), which makes the offer valid
    // until a test overwrites a field. The address is that of the current server, so an offer has
    // to be made after the server it is meant for.
    nlohmann::json offer(const std::string& version = "2.0.0") {
        return {{"version", version},
                {"url", server->url("/files/package")},
                {"fileName", kFileName},
                {"length", kPackage.size()},
                {"sha256", update::test::sha256Hex(kPackage.toStdString())},
                {"signature", b64(pki->sign(kPackage))}};
    }
    // One entry of a feed's package list: the offer's package for an
    // architecture and install kind, saved as fileName.
    nlohmann::json packageEntry(const char* architecture, const char* kind, const std::string& fileName) {
        nlohmann::json entry = offer();
        // In a feed with a package list the version stands once beside the list, not in each
        // entry.
        entry.erase("version");
        entry["architecture"] = architecture;
        entry["kind"] = kind;
        entry["fileName"] = fileName;
        return entry;
    }
    // The offer is serialised once, and the same text is both encoded and signed. Signing a second
    // dump would tie the signature to bytes other than those sent.
    QByteArray feed(const nlohmann::json& offerJson) {
        const std::string text = offerJson.dump();
        nlohmann::json doc = {{"feed", b64(update::test::bytesOf(text))},
                              {"signature", b64(pki->sign(QByteArray::fromStdString(text)))}};
        return QByteArray::fromStdString(doc.dump());
    }
    // The package is served even when the feed is meant to be refused, so an empty download folder
    // cannot be put down to a missing file.
    void publish(const nlohmann::json& offerJson) {
        server->route("/feed.json", {"200 OK", {}, feed(offerJson), {}});
        server->route("/files/package", {"200 OK", {}, kPackage, {}});
    }

    UpdateController& make(std::optional<std::string> feedUrl, std::optional<std::string> key,
                           TaskQueue* onQueue = nullptr, update::InstallTarget target = {}) {
        // On a repeated call the new controller is built first, and the assignment then destroys
        // the old one. The menu item is attached only after that, so the old controller's
        // clean-up, which disables the item, cannot undo the new attachment.
        controller = std::make_unique<UpdateController>(
            onQueue ? *onQueue : queue, std::make_unique<SharedSwitches>(switches),
            update::evaluateConfiguration(feedUrl, key), downloads, *update::Version::parse("1.0.0"),
            QList<QSslCertificate>{pki->authority}, std::move(target));
        // Replaces the opening of a folder with a record of its path, so a test can compare it and
        // no file manager starts.
        controller->openFolder = [this](const std::filesystem::path& folder) { opened.push_back(folder); };
        controller->attachToApplicationMenu(*checkAction);
        return *controller;
    }
    // With the default target the updater looks for an AppImage for x86_64, as the message in the
    // "no package for this program" case shows.
    UpdateController& makeConfigured(update::InstallTarget target = {}) {
        return make(server->url("/feed.json"), base64::encode(pki->signingPublicKey), nullptr, std::move(target));
    }

    // Runs the Qt event loop until the updater is idle again, then what it
    // posted to the main queue.
    void settle() {
        // Needs a controller with an updater, which an unconfigured one does not have. It also
        // relies on the updater being busy by the time the starting call returns; otherwise the
        // loop would end before any work was done.
        update::Updater& updater = *controller->updater();
        QDeadlineTimer deadline(30000);
        while (!updater.canCheckForUpdates() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // The 30-second deadline turns a stuck transfer into a failure. The assertion leaves only
        // this helper, so the calling test goes on.
        ASSERT_TRUE(updater.canCheckForUpdates()) << "the updater did not finish";
        queue.drain();
    }

    // Finds a widget by type and object name. A null parent and a missing child both record a
    // failure with the name and give null.
    template <class W> W* in(QWidget* parent, const char* name) {
        auto* widget = parent ? parent->findChild<W*>(name) : nullptr;
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    UpdateStatusWindow* window() { return controller->updateWindow(); }
    QString message() { return in<QLabel>(window(), "updateMessage")->text(); }
    // isHidden() tells whether the button itself was hidden. isVisible() would also be false
    // whenever the surrounding window is not on screen.
    bool shown(const char* button) { return !in<QPushButton>(window(), button)->isHidden(); }
    void click(const char* button) { in<QPushButton>(window(), button)->click(); }

    // Hidden and system entries, folders and subfolders all count, so an empty result means that
    // neither a partial file nor the downloads folder exists.
    std::vector<std::string> downloadedFiles() const {
        std::vector<std::string> out;
        QDirIterator it(root.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out.push_back(QDir(root.path()).relativeFilePath(it.next()).toStdString());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are built from here down and destroyed in reverse. The application thus exists
    // before the menu, and the controller, declared after the queue, the switches and the menu, is
    // gone before them.
    QApplication& application_;
    const update::test::TestPki* pki = nullptr;
    std::unique_ptr<update::test::TestHttpsServer> server;
    QTemporaryDir root;
    std::filesystem::path downloads;
    ManualMainQueue queue;
    update::MemoryUpdateSettingsStore switches;
    QMenu menu;
    QAction* checkAction = nullptr;
    std::unique_ptr<UpdateController> controller;
    std::vector<std::filesystem::path> opened;
};

TEST_F(UpdateViewsTest, GoodUpdateFromTheMenuReachesReadyToInstallAndInstallOpensItsFolder) {
    publish(offer());
    makeConfigured();
    // Runs what the controller posted while it was made and attached, without moving the clock on
    // to the first scheduled check.
    queue.drain();
    ASSERT_TRUE(checkAction->isEnabled());
    std::vector<QString> items;
    for (QAction* a : menu.actions())
        items.push_back(a->text());
    // The empty text is the separator. The Settings item stands between it and the check item.
    EXPECT_EQ(items, (std::vector<QString>{kCheckTitle, QString::fromUtf8("Settings\u2026"), "", "Quit Pravex"}));

    checkAction->trigger();
    ASSERT_NE(window(), nullptr);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(message(), QString::fromUtf8("Checking for updates\u2026"));
    EXPECT_FALSE(shown("download"));
    queue.drain();
    EXPECT_FALSE(checkAction->isEnabled()) << "no second check while one runs";

    settle();
    EXPECT_EQ(message(), "Pravex 2.0.0 is available.");
    EXPECT_TRUE(shown("download"));
    EXPECT_FALSE(shown("install"));
    EXPECT_TRUE(checkAction->isEnabled());
    EXPECT_TRUE(downloadedFiles().empty()) << "nothing is written before the download";

    click("download");
    EXPECT_EQ(message(), QString::fromUtf8("Downloading Pravex 2.0.0\u2026"));
    EXPECT_FALSE(shown("download"));
    settle();
    EXPECT_EQ(message(), "Pravex 2.0.0 is ready to install.");
    EXPECT_TRUE(shown("install"));
    EXPECT_FALSE(shown("download"));
    const std::filesystem::path saved = downloads / kFileName;
    EXPECT_TRUE(in<QLabel>(window(), "updateDetail")->text().contains(QString::fromStdString(saved.string())));
    QFile file(QString::fromStdString(saved.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compares the whole content, since the right name alone would not show that the package
    // arrived complete.
    EXPECT_EQ(file.readAll(), kPackage);

    // The longer text of this phase is shown whole, not clipped.
    QLabel* detail = in<QLabel>(window(), "updateDetail");
    // heightForWidth() gives the height the wrapped text needs at the label's present width; a
    // smaller label would cut lines off.
    EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
    EXPECT_TRUE(opened.empty());
    click("install");
    // The folder is recorded, not the package, and exactly once.
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{downloads}));
}

// A feed with a Debian package and an AppImage for x86_64: the package that
// fits how this program was installed is downloaded, and the window offers
// Install only where it can hand the package over; otherwise it shows the
// command that installs the saved file.
TEST_F(UpdateViewsTest, ThePackageThatFitsTheInstallIsOfferedWithInstallOrItsCommand) {
    const std::string debName = "pravex_2.0.0_amd64.deb";
    // The Debian package comes first, so the AppImage case cannot pass by taking the first entry
    // of the list.
    const nlohmann::json packages = {
        {"version", "2.0.0"},
        {"packages",
         {packageEntry("amd64", "deb", debName), packageEntry("x86_64", "appimage", std::string(kFileName))}}};
    struct Case {
        const char* name;
        update::PackageKind installed;
        std::string savedAs;
        bool installButton;
    };
    const Case cases[] = {
        // A plain build: its package, with the command, never the button.
        {"plain build", update::PackageKind::none, debName, false},
        // Installed from a Debian package, without PackageKit to hand it to.
        {"Debian package", update::PackageKind::deb, debName, false},
        {"AppImage", update::PackageKind::appimage, std::string(kFileName), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.reset();
        // The first two cases save under the same name, so a file left by one would satisfy the
        // next one's check. The controller goes first, as it works in this folder.
        std::filesystem::remove_all(downloads);
        publish(packages);
        // The program's architecture is x86_64 in each case, while the Debian entry says amd64.
        // The first two cases pass only if the two names are matched.
        makeConfigured({"x86_64", c.installed});
        queue.drain();
        controller->checkForUpdates();
        settle();
        ASSERT_EQ(message(), "Pravex 2.0.0 is available.");
        click("download");
        settle();
        ASSERT_EQ(message(), "Pravex 2.0.0 is ready to install.");
        const std::filesystem::path saved = downloads / c.savedAs;
        EXPECT_TRUE(std::filesystem::is_regular_file(saved));
        EXPECT_EQ(shown("install"), c.installButton);
        QLabel* command = in<QLabel>(window(), "installCommand");
        // Exactly one of the two is offered: the button or the command.
        EXPECT_EQ(!command->isHidden(), !c.installButton);
        if (!c.installButton) {
            // The single quotes keep the path one shell word even if the temporary folder's name
            // contains a space.
            EXPECT_EQ(command->text().toStdString(), "sudo apt install '" + saved.string() + "'");
            EXPECT_TRUE(in<QLabel>(window(), "updateDetail")->text().contains("run this command in a terminal"));
        }
    }
}

// A Debian install with PackageKit on the bus: "Install" hands the saved
// package over, and the window says how that went; after a failure the
// command that installs it by hand takes the button's place.
TEST_F(UpdateViewsTest, ADebianInstallHandsThePackageToPackageKitAndSaysHowItWent) {
    struct Case {
        const char* name;
        testing::Answer answer;
        QString says;
        bool commandShown;
    };
    // The default answer stands for success. The other carries an error text, which has to
    // reappear in the window after the fixed words "The package was not installed:".
    const Case cases[] = {
        {"installed", {}, "The new version is installed. Quit Pravex and start it again to use it.", false},
        {"failed",
         {{}, "Dependency libfoo1 cannot be satisfied", 2},
         "The package was not installed: Dependency libfoo1 cannot be satisfied",
         true},
    };
    const std::string debName = "pravex_2.0.0_amd64.deb";
    const nlohmann::json deb = packageEntry("amd64", "deb", debName);
    // A bus of the test's own keeps the fake service apart from any PackageKit on the machine. It
    // outlives the loop, while both connections to it are made anew in each pass.
    testing::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.reset();
        std::filesystem::remove_all(downloads);
        publish({{"version", "2.0.0"}, {"packages", {deb}}});
        // Service and client use separately named connections, so their calls really cross the
        // bus.
        QDBusConnection service = QDBusConnection::connectToBus(bus.address(), "service");
        testing::FakePackageKit packageKit(service, c.answer);
        // SubPath lets the one fake object answer for the paths below this one as well. The object
        // is registered before the service name is claimed, so whoever finds the name also finds
        // the object.
        ASSERT_TRUE(
            service.registerVirtualObject("/org/freedesktop/PackageKit", &packageKit, QDBusConnection::SubPath));
        ASSERT_TRUE(service.registerService("org.freedesktop.PackageKit"));
        makeConfigured({"x86_64", update::PackageKind::deb});
        // This is what sets the case apart from the Debian one in the test above: the target is
        // the same, but with an installer to hand the package to, the window shows the button and
        // not the command.
        controller->setPackageKit(
            std::make_unique<PackageKitInstaller>(QDBusConnection::connectToBus(bus.address(), "client")));
        queue.drain();
        controller->checkForUpdates();
        settle();
        click("download");
        settle();
        ASSERT_EQ(message(), "Pravex 2.0.0 is ready to install.");
        ASSERT_TRUE(shown("install"));
        click("install");
        QLabel* state = in<QLabel>(window(), "installState");
        QDeadlineTimer deadline(10000);
        // settle() watches the updater, which has already finished; here the answer arrives over
        // D-Bus. An empty text and one that starts with "Installing" are both passing states, so
        // the loop waits for something else, for at most ten seconds.
        while ((state->text().isEmpty() || state->text().startsWith("Installing")) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(state->text(), c.says);
        // The list holds one path, so the package was handed over once and from where it was
        // saved.
        EXPECT_EQ(packageKit.files, QStringList{QString::fromStdString((downloads / debName).string())});
        EXPECT_FALSE(shown("install"));
        EXPECT_EQ(!in<QLabel>(window(), "installCommand")->isHidden(), c.commandShown);
        // The controller owns the installer, which uses the client connection, so it goes before
        // that connection is closed. Both names are given up because the next pass uses them
        // again.
        controller.reset();
        QDBusConnection::disconnectFromBus("client");
        testing::releaseAndDisconnect("service");
    }
}

TEST_F(UpdateViewsTest, RefusedUpdatesShowTheirMessageAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        // Called only once the pass has its own server, because offer() writes that server's
        // address into the feed.
        std::function<void(UpdateViewsTest&)> prepare;
        // The offer is downloaded before the refusal.
        bool download;
        std::string message;
    };
    const Case cases[] = {
        {"feed signed by another key",
         [](UpdateViewsTest& t) {
             update::test::SigningKey other;
             const std::string text = t.offer().dump();
             nlohmann::json doc = {{"feed", b64(update::test::bytesOf(text))}, {"signature", other.signBase64(text)}};
             // publish() sets both routes, and the next line replaces the feed with the wrongly
             // signed one. In the opposite order the good feed would win.
             t.publish(t.offer());
             t.server->route("/feed.json", {"200 OK", {}, QByteArray::fromStdString(doc.dump()), {}});
         },
         false, "The update feed was refused: its signature does not match the update signing key."},
        {"package signed by another key",
         [](UpdateViewsTest& t) {
             update::test::SigningKey other;
             auto o = t.offer();
             // The signature covers the right bytes but comes from another key. Hash and length
             // still match, and publish() signs the feed itself correctly, so the refusal can come
             // only after the download.
             o["signature"] = other.signBase64(kPackage.toStdString());
             t.publish(o);
         },
         true, "The package was refused: its signature does not match the update signing key."},
        {"older version", [](UpdateViewsTest& t) { t.publish(t.offer("0.9")); }, false,
         "Pravex 1.0.0 is up to date: the feed offers version 0.9, which is not newer."},
        {"no package for this program",
         [](UpdateViewsTest& t) {
             auto deb = t.offer();
             deb.erase("version");
             deb["architecture"] = "amd64";
             deb["kind"] = "deb";
             deb["fileName"] = "pravex_2.0.0_amd64.deb";
             // A well-formed and correctly signed list whose one entry is of a kind this program
             // cannot use.
             t.publish({{"version", "2.0.0"}, {"packages", {deb}}});
         },
         false, "The update feed offers version 2.0.0 but no AppImage for x86_64."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server carries no routes over from the case before.
        server = std::make_unique<update::test::TestHttpsServer>(*pki);
        c.prepare(*this);
        makeConfigured();
        queue.drain();
        checkAction->trigger();
        settle();
        if (c.download) {
            ASSERT_TRUE(shown("download"));
            click("download");
            settle();
        }
        EXPECT_EQ(message().toStdString(), c.message);
        EXPECT_TRUE(window()->isVisible());
        EXPECT_FALSE(shown("download"));
        EXPECT_FALSE(shown("install"));
        EXPECT_TRUE(checkAction->isEnabled()) << "a new check may start";
        // Nothing is cleaned up between the cases, so this also holds for the earlier ones. A
        // refused package must leave neither a file nor its folder.
        EXPECT_TRUE(downloadedFiles().empty());
        EXPECT_TRUE(opened.empty());
    }
}

TEST_F(UpdateViewsTest, WithoutConfigurationEveryControlIsOffAndTheSettingsSayWhy) {
    // A well-formed key, so that in the http case the scheme of the address is the only thing
    // wrong.
    const std::string key = base64::encode(update::test::SigningKey().publicKey);
    struct Case {
        const char* name;
        std::optional<std::string> feed;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"the shipped placeholders", std::string(update::kPlaceholderFeedUrl),
         std::string(update::kPlaceholderPublicKey)},
        {"an http feed", std::string("http://updates.example.org/feed.json"), key},
        {"no key", std::string("https://updates.example.org/feed.json"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.feed, c.key);
        // Two days would cover the check ten seconds after the start and the daily ones that
        // follow it.
        queue.advance(48h);
        EXPECT_EQ(controller->updater(), nullptr);
        EXPECT_EQ(queue.pendingCount(), 0u) << "nothing is scheduled";
        EXPECT_FALSE(checkAction->isEnabled());
        // A disabled action ignores trigger(), so the direct call after it tests the controller's
        // own guard.
        checkAction->trigger();
        controller->checkForUpdates();
        EXPECT_EQ(controller->updateWindow(), nullptr);

        controller->showSettings();
        QWidget* settings = &controller->settingsView();
        EXPECT_TRUE(settings->isVisible());
        EXPECT_EQ(settings->width(), 420);
        auto* checks = in<QCheckBox>(settings, "automaticallyChecksForUpdates");
        auto* downloadsSwitch = in<QCheckBox>(settings, "automaticallyDownloadsUpdates");
        auto* button = in<QPushButton>(settings, "checkForUpdates");
        EXPECT_EQ(checks->text(), "Automatically check for updates");
        EXPECT_EQ(downloadsSwitch->text(), "Automatically download updates");
        EXPECT_EQ(button->text(), kCheckTitle);
        // The boxes show what is in effect, not what is stored: the stored value is still true at
        // the end of the pass.
        EXPECT_FALSE(checks->isChecked());
        EXPECT_FALSE(checks->isEnabled());
        EXPECT_FALSE(downloadsSwitch->isChecked());
        EXPECT_FALSE(downloadsSwitch->isEnabled());
        EXPECT_FALSE(button->isEnabled());
        EXPECT_EQ(in<QGroupBox>(settings, "updatesSection")->title(), "Updates");
        auto* section = in<QGroupBox>(settings, "configurationSection");
        EXPECT_EQ(section->title(), "Configuration");
        EXPECT_TRUE(section->isVisible());
        const QString why = in<QLabel>(settings, "configurationError")->text();
        EXPECT_TRUE(why.startsWith("Updates are not configured")) << why.toStdString();
        EXPECT_EQ(why.toStdString(), update::kNotConfiguredMessage);
        EXPECT_EQ(in<QLabel>(settings, "configurationNote")->text().toStdString(), update::kNotConfiguredNote);
        EXPECT_EQ(checkAction->toolTip().toStdString(), update::kNotConfiguredMessage);
        EXPECT_EQ(switches.automaticallyChecksForUpdates(), true) << "the stored switch is left alone";
    }
}

TEST_F(UpdateViewsTest, SettingsSwitchesFollowAndWriteTheUpdaterSettings) {
    switches.setAutomaticallyDownloadsUpdates(true);
    // Version 0.5 is older than the running one, so the check below ends with a message and leaves
    // nothing to download.
    publish(offer("0.5"));
    makeConfigured();
    queue.drain();
    QWidget* settings = &controller->settingsView();
    settings->show();
    // With a valid configuration this section is not created at all, rather than just hidden.
    EXPECT_EQ(settings->findChild<QGroupBox*>("configurationSection"), nullptr);
    auto* checks = in<QCheckBox>(settings, "automaticallyChecksForUpdates");
    auto* downloadsSwitch = in<QCheckBox>(settings, "automaticallyDownloadsUpdates");
    auto* button = in<QPushButton>(settings, "checkForUpdates");
    EXPECT_TRUE(checks->isChecked());
    EXPECT_TRUE(downloadsSwitch->isChecked());
    EXPECT_TRUE(downloadsSwitch->isEnabled());
    EXPECT_TRUE(button->isEnabled());

    checks->click();
    EXPECT_FALSE(switches.automaticallyChecksForUpdates());
    EXPECT_FALSE(downloadsSwitch->isEnabled()) << "no automatic download without automatic checks";
    EXPECT_TRUE(downloadsSwitch->isChecked()) << "its value is kept";
    EXPECT_TRUE(switches.automaticallyDownloadsUpdates());
    downloadsSwitch->click(); // disabled: no change
    EXPECT_TRUE(switches.automaticallyDownloadsUpdates());
    checks->click();
    EXPECT_TRUE(switches.automaticallyChecksForUpdates());
    downloadsSwitch->click();
    EXPECT_FALSE(switches.automaticallyDownloadsUpdates());
    EXPECT_FALSE(downloadsSwitch->isChecked());

    // The button checks as the menu item does, and shows the update window.
    button->click();
    ASSERT_NE(window(), nullptr);
    EXPECT_TRUE(window()->isVisible());
    queue.drain();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(checkAction->isEnabled());
    settle();
    EXPECT_TRUE(button->isEnabled());
    // Only the button's check is counted. drain() does not move the clock, so the one scheduled
    // for ten seconds after the start has not run.
    EXPECT_EQ(controller->updater()->checksStarted(), 1);
    EXPECT_EQ(message(), "Pravex 1.0.0 is up to date: the feed offers version 0.5, which is not newer.");
}

TEST_F(UpdateViewsTest, GreyedOutDownloadSwitchDoesNotDownloadWhatACheckFinds) {
    switches.setAutomaticallyDownloadsUpdates(true);
    publish(offer());
    makeConfigured();
    queue.drain();
    QWidget* settings = &controller->settingsView();
    settings->show();
    auto* checks = in<QCheckBox>(settings, "automaticallyChecksForUpdates");
    auto* downloadsSwitch = in<QCheckBox>(settings, "automaticallyDownloadsUpdates");
    // Turning the checks off leaves the download switch checked and its stored value true, so the
    // updater must not go by the stored download value alone.
    checks->click();
    ASSERT_FALSE(downloadsSwitch->isEnabled());
    ASSERT_TRUE(downloadsSwitch->isChecked());

    in<QPushButton>(settings, "checkForUpdates")->click();
    settle();
    EXPECT_EQ(message(), "Pravex 2.0.0 is available.");
    EXPECT_TRUE(shown("download")) << "offered, for the user to download";
    // The request list shows that the package was never asked for, which an empty folder alone
    // could not prove.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/feed.json"}));
    EXPECT_TRUE(downloadedFiles().empty());
}

TEST_F(UpdateViewsTest, ScheduledCheckShortlyAfterStartAndDailyBringsANewVersionForward) {
    switches.setAutomaticallyDownloadsUpdates(true);
    publish(offer());
    makeConfigured();
    update::Updater& updater = *controller->updater();
    // The two steps pin the limit: nothing after 9.999 seconds, and the check at exactly 10.
    queue.advance(10s - 1ms);
    EXPECT_EQ(updater.checksStarted(), 0);
    queue.advance(1ms);
    EXPECT_EQ(updater.checksStarted(), 1);
    EXPECT_FALSE(window()->isVisible()) << "a scheduled check does not interrupt while it runs";
    // One call covers both the check and the automatic download, because the updater stays busy
    // from one to the other.
    settle();
    ASSERT_EQ(updater.status().phase, UpdatePhase::readyToInstall) << updater.status().message;
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(message(), "Pravex 2.0.0 is ready to install.");
    EXPECT_TRUE(shown("install"));

    // Closed so that its being visible later can only mean that it was shown again.
    window()->close();
    // The day is counted from the first check, which ran at 10 seconds, so the second is due 24
    // hours and 10 seconds after the start.
    queue.advance(24h - 1ms);
    EXPECT_EQ(updater.checksStarted(), 1);
    queue.advance(1ms);
    EXPECT_EQ(updater.checksStarted(), 2);
    settle();
    EXPECT_TRUE(window()->isVisible()) << "offered again by the next day's check";
}

// Offering 1.0 to version 1.0.0 counts as nothing newer. Both results are read from the updater's
// status, since the window has to stay closed.
TEST_F(UpdateViewsTest, ScheduledCheckThatFailsOrFindsNothingStaysQuiet) {
    publish(offer("1.0"));
    makeConfigured();
    queue.advance(10s);
    settle();
    EXPECT_EQ(controller->updater()->status().phase, UpdatePhase::upToDate);
    EXPECT_FALSE(window()->isVisible());

    server.reset(); // nothing listens any more
    queue.advance(24h);
    settle();
    EXPECT_EQ(controller->updater()->status().phase, UpdatePhase::failed);
    EXPECT_FALSE(window()->isVisible());
    EXPECT_TRUE(checkAction->isEnabled());
}

// Records what is asked of the Qt main queue. Delayed work is held back,
// to be run on the Qt event loop when the test says its time has come.
class RecordingQueue final : public TaskQueue {
public:
    explicit RecordingQueue(QtMainQueue& inner) : inner_(inner) {}
    void async(std::function<void()> work) override { inner_.async(std::move(work)); }
    // Keeping the work back spares the test the real ten seconds and lets it read the delay that
    // was asked for.
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
        delays.push_back(delay);
        held.push_back(std::move(work));
    }
    std::shared_ptr<TaskTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                 std::function<void()> handler) override {
        intervals.push_back(interval);
        // The handler is copied here before it is moved into the inner queue. The real timer runs
        // as well, but its interval is far longer than the test.
        ticks.push_back(handler);
        return inner_.scheduleRepeating(interval, std::move(handler));
    }
    bool isCurrent() const override { return inner_.isCurrent(); }
    const Clock& clock() const override { return inner_.clock(); }
    // Runs the held work on the Qt event loop, as if its delay had passed.
    void release() {
        for (auto& work : held)
            inner_.async(std::move(work));
        held.clear();
    }

    std::vector<std::chrono::nanoseconds> delays;
    std::vector<std::function<void()>> held;
    std::vector<std::chrono::nanoseconds> intervals;
    std::vector<std::function<void()>> ticks;

private:
    // Held by reference, so the Qt queue has to outlive this wrapper.
    QtMainQueue& inner_;
};

TEST_F(UpdateViewsTest, OnTheQtMainQueueTheFirstCheckComesSoonAfterStartThenEveryDay) {
    publish(offer("1.0"));
    QtMainQueue qtQueue;
    RecordingQueue recording(qtQueue);
    make(server->url("/feed.json"), base64::encode(pki->signingPublicKey), &recording);
    update::Updater& updater = *controller->updater();
    EXPECT_EQ(recording.delays, (std::vector<std::chrono::nanoseconds>{10s}));
    EXPECT_TRUE(recording.intervals.empty()) << "the daily timer starts with the first check";

    recording.release();
    // One deadline of 30 seconds is shared by the three waits below.
    QDeadlineTimer deadline(30000);
    // release() only posts the work, so the event loop has to turn before the check starts.
    // settle() would not do here: it drains the fixture's manual queue, which this controller does
    // not use.
    while (updater.checksStarted() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(updater.checksStarted(), 1);
    EXPECT_EQ(recording.intervals, (std::vector<std::chrono::nanoseconds>{24h}));
    while (!updater.canCheckForUpdates() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(updater.status().phase, UpdatePhase::upToDate) << updater.status().message;

    ASSERT_EQ(recording.ticks.size(), 1u);
    // Called directly and not through the event loop, so the count can be read on the next line.
    recording.ticks.front()(); // the day has passed
    EXPECT_EQ(updater.checksStarted(), 2);
    // Lets the second check finish before its controller is destroyed.
    while (!updater.canCheckForUpdates() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    controller.reset(); // before the queues it was given
}

TEST_F(UpdateViewsTest, FromTheBuildFollowsItsConfiguration) {
    QtMainQueue qtQueue;
    RecordingQueue recording(qtQueue);
    // The settings file lies in the temporary folder, so the user's own is not touched. The
    // controller is declared after both queues and is therefore destroyed before them.
    auto fromBuild = UpdateController::fromBuild(recording, root.filePath("Pravex.ini"));
    fromBuild->attachToApplicationMenu(*checkAction);
    const update::UpdateConfiguration built = update::buildConfiguration();
    EXPECT_EQ(fromBuild->configurationError(), built.configurationError);
    // What is expected depends on how the program was configured when it was built, so the test
    // covers both outcomes.
    if (built.enabled()) {
        EXPECT_NE(fromBuild->updater(), nullptr);
        EXPECT_EQ(recording.delays, (std::vector<std::chrono::nanoseconds>{10s}));
    } else {
        // The shipped placeholders.
        EXPECT_EQ(fromBuild->updater(), nullptr);
        EXPECT_EQ(fromBuild->configurationError(), std::string(update::kNotConfiguredMessage));
        EXPECT_FALSE(checkAction->isEnabled());
        EXPECT_TRUE(recording.delays.empty());
        EXPECT_TRUE(recording.intervals.empty());
    }
}

TEST_F(UpdateViewsTest, MenuItemsOutlivingTheControllerAreLeftInert) {
    publish(offer());
    makeConfigured();
    queue.drain();
    ASSERT_TRUE(checkAction->isEnabled());
    // Check, Settings, separator and Quit make four; three remain once the controller is gone.
    ASSERT_EQ(menu.actions().size(), 4);
    controller.reset();
    EXPECT_FALSE(checkAction->isEnabled());
    EXPECT_EQ(menu.actions().size(), 3) << "Settings\u2026 goes with the controller";
    // The item belongs to the menu and lives on. It is enabled by hand because a disabled action
    // would ignore trigger() and the test would show nothing.
    checkAction->setEnabled(true);
    checkAction->trigger(); // reaches nothing that is gone
    queue.drain();
    EXPECT_TRUE(server->requests().empty());
}

// The item the application hands to the controller is the main window's.
class MainWindowUpdateItem : public testing::CoordinatorTest {};

TEST_F(MainWindowUpdateItem, TheControllerTakesOverTheMainWindowsCheckItem) {
    testing::testApplication();
    QTemporaryDir dir;
    SettingsStore store(dir.filePath("Pravex.ini"));
    SenderMainWindow window(coordinator, queue, store);
    auto* item = window.findChild<QAction*>("checkForUpdates");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), kCheckTitle);
    EXPECT_FALSE(item->isEnabled());

    // The address only has to pass the configuration check. The manual clock never moves, so the
    // first scheduled check does not come and nothing is fetched.
    UpdateController controller(queue, std::make_unique<update::MemoryUpdateSettingsStore>(),
                                update::evaluateConfiguration(std::string("https://127.0.0.1:9/feed.json"),
                                                              base64::encode(update::test::SigningKey().publicKey)),
                                dir.filePath("downloads").toStdString(), *update::Version::parse("1.0"));
    controller.attachToApplicationMenu(*item);
    queue.drain();
    EXPECT_TRUE(item->isEnabled());
    std::vector<QString> items;
    // An action knows the objects it was added to. Keeping only the menus among them finds the
    // main window's menu without needing its name.
    for (QObject* owner : item->associatedObjects())
        if (auto* menu = qobject_cast<QMenu*>(owner))
            for (QAction* a : menu->actions())
                items.push_back(a->text());
    // Asserted because the two lines after it index into the list.
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0], kCheckTitle);
    EXPECT_EQ(items[1], QString::fromUtf8("Settings\u2026"));
}

} // namespace
} // namespace pravex
