// The updater's schedule and switches, in virtual time. The feed address is
// http, so each check is refused at once without any transfer: the checks
// started are what these tests count.

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "base/main_queue.hpp"
#include "qt_application.hpp"
#include "update/updater.hpp"

using namespace std::chrono_literals;

namespace pravex::update {
namespace {

// Each test builds its updater as a local, so it is destroyed before the queue and settings store
// it was built on, which belong to the fixture.
class UpdaterSchedule : public ::testing::Test {
protected:
    void SetUp() override { test::ensureQtApplication(); }
    std::unique_ptr<Updater> makeUpdater() {
        UpdaterOptions options;
        options.feedUrl = "http://127.0.0.1:9/feed.json";
        options.currentVersion = *Version::parse("1.0");
        options.downloadFolder = dir.filePath("downloads").toStdString();
        return std::make_unique<Updater>(options, queue, settings);
    }
    ManualMainQueue queue;
    MemoryUpdateSettingsStore settings;
    QTemporaryDir dir;
};

TEST_F(UpdaterSchedule, ChecksShortlyAfterStartThenEveryDay) {
    auto updater = makeUpdater();
    updater->start();
    // The first check is due 10 s after the start: nothing may run at 9 s, and one more second
    // brings it.
    queue.advance(9s);
    EXPECT_EQ(updater->checksStarted(), 0);
    queue.advance(1s);
    EXPECT_EQ(updater->checksStarted(), 1);
    EXPECT_EQ(updater->status().phase, UpdatePhase::failed);
    EXPECT_NE(updater->status().message.find("not an https address"), std::string::npos);
    // A refused check must not stop the schedule. The second check is due 24 h after the first, so
    // this stops one second short of it.
    queue.advance(24h - 1s);
    EXPECT_EQ(updater->checksStarted(), 1);
    queue.advance(1s);
    EXPECT_EQ(updater->checksStarted(), 2);
    // One advance across two periods has to run both checks, taking the count from 2 to 4.
    queue.advance(48h);
    EXPECT_EQ(updater->checksStarted(), 4);
    updater->start(); // a second start adds no second schedule
    // Another schedule would add checks of its own here and push the count past 5.
    queue.advance(24h);
    EXPECT_EQ(updater->checksStarted(), 5);
}

TEST_F(UpdaterSchedule, AutomaticChecksSwitchGatesOnlyTheScheduledChecks) {
    settings.setAutomaticallyChecksForUpdates(false);
    auto updater = makeUpdater();
    updater->start();
    // The checks due at 10 s and at 24 h 10 s both fall in this span, and both must be held back
    // by the switch.
    queue.advance(48h);
    EXPECT_EQ(updater->checksStarted(), 0);
    // A check asked for directly ignores the switch.
    updater->checkForUpdates();
    EXPECT_EQ(updater->checksStarted(), 1);
    updater->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(settings.automaticallyChecksForUpdates());
    // With checks due at 10 s and every 24 h after it, the span from 48 h to 72 h holds just one,
    // at 48 h 10 s, so the count goes from 1 to 2.
    queue.advance(24h);
    EXPECT_EQ(updater->checksStarted(), 2);
}

TEST_F(UpdaterSchedule, ScheduleOutlivingTheUpdaterDoesNothing) {
    auto updater = makeUpdater();
    updater->start();
    // The first check is still waiting in the queue, so its callback runs after the updater is
    // gone.
    updater.reset();
    queue.advance(10s);
    queue.advance(48h);
    // An empty queue shows that the leftover callback did not schedule itself again.
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(UpdaterSchedule, SwitchesAreStoredBesideTheApplicationKeys) {
    QSettings store(dir.filePath("prefs.ini"), QSettings::IniFormat);
    store.setValue("useSideCursorOverlay", true);
    QSettingsUpdateSettingsStore switches(store);
    // Keys that were never written read as the defaults: checks on, downloads off.
    EXPECT_TRUE(switches.automaticallyChecksForUpdates());
    EXPECT_FALSE(switches.automaticallyDownloadsUpdates());
    switches.setAutomaticallyChecksForUpdates(false);
    switches.setAutomaticallyDownloadsUpdates(true);
    store.sync();

    QSettings reread(dir.filePath("prefs.ini"), QSettings::IniFormat);
    // Reading the raw keys pins their names; renaming one would lose the choices users have
    // stored.
    EXPECT_EQ(reread.value("automaticallyChecksForUpdates").toBool(), false);
    EXPECT_EQ(reread.value("automaticallyDownloadsUpdates").toBool(), true);
    EXPECT_EQ(reread.value("useSideCursorOverlay").toBool(), true);
    QSettingsUpdateSettingsStore again(reread);
    EXPECT_FALSE(again.automaticallyChecksForUpdates());
    EXPECT_TRUE(again.automaticallyDownloadsUpdates());
}

TEST_F(UpdaterSchedule, ChangesOfTheSwitchesAreAnnounced) {
    auto updater = makeUpdater();
    int changes = 0;
    updater->onChange = [&] { ++changes; };
    updater->setAutomaticallyDownloadsUpdates(true);
    // The queue is never advanced, so the announcement has to come from within the setter.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(updater->automaticallyDownloadsUpdates());
}

} // namespace
} // namespace pravex::update
