// The application's layer: configuration decides whether there is an
// updater; the button and the switches follow it.

#include "update/pravex_updater.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTemporaryDir>

#include "base/main_queue.hpp"
#include "qt_application.hpp"
#include "update_test_keys.hpp"

using namespace std::chrono_literals;

namespace pravex::update {
namespace {

// The fixture gives each test its own key pair, a hand-driven queue and settings held in memory.
// Scheduled work and change deliveries run only when a test calls advance() or drain(), while
// network results need the Qt event loop, so most tests turn both by hand and in a fixed order.
class PravexUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        // A loopback port with nothing listening: a check there is under
        // way until the Qt event loop sees the refusal.
        QTcpServer closed;
        // Port 0 lets the system pick a free port. The number has to be read while the socket
        // still listens, since closed gives the port up when SetUp returns.
        closed.listen(QHostAddress::LocalHost, 0);
        feedUrl = "https://127.0.0.1:" + std::to_string(closed.serverPort()) + "/feed.json";
    }
    // Both values go through evaluateConfiguration, so a test chooses between a working updater
    // and none by what it passes here. The running version is 1.0.
    std::unique_ptr<PravexUpdater> make(std::optional<std::string> feed, std::optional<std::string> key) {
        return std::make_unique<PravexUpdater>(evaluateConfiguration(feed, key), queue, settings,
                                               dir.filePath("downloads").toStdString(), *Version::parse("1.0"));
    }
    std::string key() const { return base64::encode(signer.publicKey); }
    static void finish(Updater& updater) {
        // Running out of the 30 seconds is not reported here. The caller notices it by the phase
        // or the count it checks next.
        QDeadlineTimer deadline(30000);
        while (!updater.canCheckForUpdates() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }

    test::SigningKey signer;
    std::string feedUrl;
    // The queue and the settings are handed to the updater made in a test body. As fixture members
    // they outlive it.
    ManualMainQueue queue;
    MemoryUpdateSettingsStore settings;
    QTemporaryDir dir;
};

TEST_F(PravexUpdaterTest, WithoutConfigurationEveryControlIsOffForTheRun) {
    // The key is a real one, so the placeholder address alone is enough to leave the program
    // without an updater.
    auto app = make(std::string(kPlaceholderFeedUrl), key());
    EXPECT_EQ(app->updater(), nullptr);
    EXPECT_EQ(app->configurationError(), std::string(kNotConfiguredMessage));

    CheckForUpdatesViewModel button(app->updater(), queue);
    UpdaterSettingsModel form(app->updater(), app->configurationError());
    // Two simulated days go by, which would bring out a check scheduled by mistake.
    queue.advance(48h);
    EXPECT_FALSE(button.canCheckForUpdates());
    button.checkForUpdates(); // does nothing, and does not crash
    EXPECT_FALSE(form.automaticallyChecksForUpdates());
    EXPECT_FALSE(form.automaticallyDownloadsUpdates());
    EXPECT_FALSE(form.checkSwitchEnabled());
    EXPECT_FALSE(form.downloadSwitchEnabled());
    // Without an updater the setter changes nothing: the switch still reads false afterwards.
    form.setAutomaticallyChecksForUpdates(true);
    EXPECT_FALSE(form.automaticallyChecksForUpdates());
    EXPECT_TRUE(form.configurationError());
    EXPECT_EQ(queue.pendingCount(), 0u) << "nothing is scheduled without an updater";
}

TEST_F(PravexUpdaterTest, ConfiguredUpdaterStartsItsScheduleAtOnce) {
    auto app = make(feedUrl, key());
    ASSERT_NE(app->updater(), nullptr);
    EXPECT_FALSE(app->configurationError());
    // Nothing here calls start(), so a check counted after ten simulated seconds shows that
    // building the object began the schedule.
    queue.advance(10s);
    EXPECT_EQ(app->updater()->checksStarted(), 1);
    // The queue only starts the check. Its outcome, the refused connection, comes through the Qt
    // event loop.
    finish(*app->updater());
    EXPECT_EQ(app->updater()->status().phase, UpdatePhase::failed);
}

TEST_F(PravexUpdaterTest, ButtonIsOffWhileACheckRunsAndChangesArriveOnTheMainQueue) {
    // With automatic checks off, the one check counted below can only come from the button.
    settings.setAutomaticallyChecksForUpdates(false);
    auto app = make(feedUrl, key());
    CheckForUpdatesViewModel button(app->updater(), queue);
    std::vector<bool> seen;
    button.onChange = [&] { seen.push_back(button.canCheckForUpdates()); };
    // Delivers whatever is already waiting. The list compared at the end has no entry for this
    // step, so it brings no change of state.
    queue.drain();
    EXPECT_TRUE(button.canCheckForUpdates());

    // The updater changes at once, but the button keeps its old answer until the queue is drained.
    button.checkForUpdates();
    EXPECT_FALSE(app->updater()->canCheckForUpdates());
    EXPECT_TRUE(button.canCheckForUpdates()) << "delivered through the main queue, not at once";
    queue.drain();
    EXPECT_FALSE(button.canCheckForUpdates());
    button.checkForUpdates(); // disabled: no second check
    EXPECT_EQ(app->updater()->checksStarted(), 1);

    // The end of the check follows the same path: the Qt loop brings the refusal, and only the
    // drain after it turns the button on.
    finish(*app->updater());
    queue.drain();
    EXPECT_TRUE(button.canCheckForUpdates());
    // One entry for the start of the check and one for its end. The ignored second click adds
    // none.
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(PravexUpdaterTest, ViewModelGoneBeforeItsDeliveryIsHarmless) {
    settings.setAutomaticallyChecksForUpdates(false);
    auto app = make(feedUrl, key());
    // This second view model stays alive throughout, to show that removing one does not cost the
    // other its deliveries.
    CheckForUpdatesViewModel other(app->updater(), queue);
    std::vector<bool> seenByOther;
    other.onChange = [&] { seenByOther.push_back(other.canCheckForUpdates()); };
    auto button = std::make_unique<CheckForUpdatesViewModel>(app->updater(), queue);
    bool goneCalled = false;
    button->onChange = [&] { goneCalled = true; };
    queue.drain();

    app->updater()->checkForUpdates();
    EXPECT_GT(queue.pendingCount(), 0u) << "the change is on its way to both view models";
    // The view model is destroyed between the posting of its delivery and the drain that runs it,
    // so the queued work must not touch it any more.
    button.reset();
    queue.drain();
    EXPECT_FALSE(goneCalled);
    EXPECT_EQ(seenByOther, (std::vector<bool>{false}));

    // Later changes reach only the one still there: the gone one's
    // observation ended with it (the schedule's first check is pending too).
    const std::size_t pending = queue.pendingCount();
    finish(*app->updater());
    // The end of the check posts one delivery for each view model still observing. If only the
    // scheduled check is waiting, 1 becomes 2; it would be 3 had the destroyed model's observation
    // stayed.
    EXPECT_EQ(queue.pendingCount(), pending + 1);
    queue.drain();
    EXPECT_FALSE(goneCalled);
    EXPECT_EQ(seenByOther, (std::vector<bool>{false, true}));
    EXPECT_EQ(app->updater()->status().phase, UpdatePhase::failed);
}

TEST_F(PravexUpdaterTest, TurningChecksOffDisablesTheDownloadSwitchButKeepsItsValue) {
    // Set before the updater is made. Automatic checks are not set, so the expectations below also
    // pin down that they are on by default.
    settings.setAutomaticallyDownloadsUpdates(true);
    auto app = make(feedUrl, key());
    UpdaterSettingsModel form(app->updater(), app->configurationError());
    EXPECT_TRUE(form.automaticallyChecksForUpdates());
    EXPECT_TRUE(form.automaticallyDownloadsUpdates());
    EXPECT_TRUE(form.downloadSwitchEnabled());

    form.setAutomaticallyChecksForUpdates(false);
    // The form's change reaches the stored settings at once, without a drain.
    EXPECT_FALSE(settings.automaticallyChecksForUpdates());
    EXPECT_FALSE(form.downloadSwitchEnabled());
    EXPECT_TRUE(form.automaticallyDownloadsUpdates());
    EXPECT_TRUE(settings.automaticallyDownloadsUpdates());
    form.setAutomaticallyDownloadsUpdates(false); // disabled: ignored
    EXPECT_TRUE(settings.automaticallyDownloadsUpdates());

    // The order matters: checks have to be on again before the download switch is obeyed. The same
    // call that was ignored above now takes effect.
    form.setAutomaticallyChecksForUpdates(true);
    form.setAutomaticallyDownloadsUpdates(false);
    EXPECT_FALSE(settings.automaticallyDownloadsUpdates());
}

// Install or the command, by how this program was installed, the kind of the
// saved package and whether PackageKit runs.
TEST(InstallPresentation, InstallButtonOnlyWhereThePackageFitsTheInstallAndCanBeHandedOver) {
    // The folder name contains a space, so the expected commands are right only if the path is
    // quoted.
    const std::filesystem::path deb = "/home/ann/Downloads/Pravex Updates/pravex_0.2.0_amd64.deb";
    const std::filesystem::path appImage = "/home/ann/Downloads/Pravex Updates/Pravex-0.2.0-x86_64.AppImage";
    const std::string aptCommand = "sudo apt install '/home/ann/Downloads/Pravex Updates/pravex_0.2.0_amd64.deb'";
    // The path appears twice and is quoted each time: first to make the file executable, then to
    // run it.
    const std::string runCommand = "chmod +x '/home/ann/Downloads/Pravex Updates/Pravex-0.2.0-x86_64.AppImage' && "
                                   "'/home/ann/Downloads/Pravex Updates/Pravex-0.2.0-x86_64.AppImage'";
    // In every row below either the button is expected or a command is, never both. An empty
    // command goes with the button.
    struct Case {
        PackageKind installed;
        PackageKind package;
        bool packageKit;
        bool button;
        std::string command;
    };
    // A deb over a deb install gets the button only while PackageKit runs, but an AppImage over an
    // AppImage gets it even without. A package of another kind than the install, or no known
    // install, leads to the command even with PackageKit on.
    const Case cases[] = {
        {PackageKind::deb, PackageKind::deb, true, true, ""},
        {PackageKind::deb, PackageKind::deb, false, false, aptCommand},
        {PackageKind::none, PackageKind::deb, true, false, aptCommand},
        {PackageKind::none, PackageKind::deb, false, false, aptCommand},
        {PackageKind::appimage, PackageKind::deb, true, false, aptCommand},
        {PackageKind::appimage, PackageKind::appimage, false, true, ""},
        {PackageKind::none, PackageKind::appimage, true, false, runCommand},
    };
    for (const auto& c : cases) {
        auto shown =
            installPresentation(c.installed, c.package, c.package == PackageKind::deb ? deb : appImage, c.packageKit);
        const std::string label = std::string(packageKindName(c.installed)) + " installed, " +
                                  std::string(packageKindName(c.package)) + " saved, PackageKit " +
                                  (c.packageKit ? "on" : "off");
        EXPECT_EQ(shown.installButton, c.button) << label;
        EXPECT_EQ(shown.command, c.command) << label;
    }
}

TEST(InstallPresentation, QuotesAPathWithQuotesForTheShell) {
    // Inside single quotes the shell expands nothing, so $(here) stays as text. A single quote has
    // to end the quoting, follow as \' and open it again: it's becomes 'it'\''s'.
    EXPECT_EQ(shellQuoted("/tmp/it's $(here)/p.deb"), R"('/tmp/it'\''s $(here)/p.deb')");
    auto shown = installPresentation(PackageKind::none, PackageKind::deb, "/tmp/a'b/p.deb", false);
    EXPECT_EQ(shown.command, R"(sudo apt install '/tmp/a'\''b/p.deb')");
}

} // namespace
} // namespace pravex::update
