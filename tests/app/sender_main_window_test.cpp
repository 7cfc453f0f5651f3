// The main window as a whole: the defaults it starts from, what it stores
// and hands to the coordinator when connecting, its settings across a
// restart, how often it follows the coordinator, and its menus. The tests of
// one section are in that section's test file.

#include "app/qt/sender_main_window.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

#include "app/main_window_fixture.hpp"
#include "update/configuration.hpp"

namespace pravex {
namespace {

using testing::MainWindowTest;

TEST_F(MainWindowTest, WithNothingStoredStartsFromTheDefaults) {
    open();
    EXPECT_EQ(find<QLineEdit>("receiverHost")->text(), "");
    EXPECT_EQ(find<QLineEdit>("port")->text(), "50999");
    EXPECT_TRUE(find<QRadioButton>("matchReceiver")->isChecked());
    EXPECT_FALSE(find<QWidget>("preset")->isVisibleTo(window.get()));
    EXPECT_TRUE(find<QRadioButton>("automatic")->isChecked());
    EXPECT_FALSE(find<QCheckBox>("sideCursorOverlay")->isChecked());
    EXPECT_TRUE(find<QCheckBox>("mirrorCursorShapes")->isChecked());
    EXPECT_FALSE(find<QCheckBox>("mirrorCursorShapes")->isEnabled());
    EXPECT_EQ(text("startupMode"), "Configured startup mode: Match Receiver");
    EXPECT_EQ(coordinator->preferredDisplayPreset().id(), "3840x2160-nonHiDPI");
    EXPECT_EQ(action()->text(), "Connect && Stream");
    EXPECT_FALSE(action()->isEnabled()) << "no host yet";
    EXPECT_EQ(text("headline"), "Idle");
    EXPECT_EQ(text("detail"), "No wired path detected");
    EXPECT_FALSE(visible("lastError"));
}

TEST_F(MainWindowTest, ConnectUsesTheTrimmedHostAndStoresTheTarget) {
    open();
    type("receiverHost", "  10.0.0.2 ");
    type("port", "+6000");
    action()->click();
    queue.drain();
    EXPECT_EQ(coordinator->desiredHosts(), std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(coordinator->desiredPort(), 6000);
    EXPECT_EQ(coordinator->state().kind, SessionState::Kind::connecting);
    const SenderSettings stored = SettingsStore(settingsPath()).load();
    EXPECT_EQ(stored.lastReceiverHost, "10.0.0.2");
    EXPECT_EQ(stored.lastReceiverPort, "6000");
}

TEST_F(MainWindowTest, SettingsSurviveARestartOfTheWindow) {
    open();
    find<QRadioButton>("fixedPreset")->click();
    find<QRadioButton>("adaptiveUpscale")->click();
    find<QCheckBox>("sideCursorOverlay")->click();
    type("receiverHost", "receiver.local");
    type("port", "6001");
    action()->click();
    queue.drain();
    action()->click();
    window.reset();
    store.reset();

    // A new process: a fresh coordinator and store over the same file.
    makeCoordinator();
    store = std::make_unique<SettingsStore>(settingsPath());
    open();
    EXPECT_EQ(find<QLineEdit>("receiverHost")->text(), "receiver.local");
    EXPECT_EQ(find<QLineEdit>("port")->text(), "6001");
    EXPECT_TRUE(find<QRadioButton>("fixedPreset")->isChecked());
    EXPECT_TRUE(find<QRadioButton>("adaptiveUpscale")->isChecked());
    EXPECT_TRUE(find<QCheckBox>("sideCursorOverlay")->isChecked());
    EXPECT_EQ(coordinator->displayResolutionPreference(), Resolution::fixedPreset);
    EXPECT_EQ(coordinator->streamingPipelinePreference(), Pipeline::adaptiveUpscale);
    EXPECT_TRUE(coordinator->useReceiverSideCursorOverlay());
    EXPECT_EQ(text("resolvedPipeline"), "Resolved for this computer: Adaptive Upscale");
}

TEST_F(MainWindowTest, AnOlderPresetIdentifierIsRewrittenWhenTheWindowAppears) {
    store->setText(SettingsKey::fixedDisplayPreset, "2560x1440");
    store->setText(SettingsKey::displayResolutionPreference, "fixedPreset");
    open();
    EXPECT_EQ(coordinator->preferredDisplayPreset().id(), "2560x1440-nonHiDPI");
    EXPECT_EQ(find<QComboBox>("preset")->currentData().toString(), "2560x1440-nonHiDPI");
    store->sync();
    EXPECT_EQ(SettingsStore(settingsPath()).load().fixedDisplayPreset, "2560x1440-nonHiDPI");
}

// The coordinator reports a change several times per sent frame; the window
// follows at a few refreshes a second, and still shows the latest state.
TEST_F(MainWindowTest, ABurstOfChangesGivesAFewRefreshesASecond) {
    open();
    type("receiverHost", "10.0.0.2");
    action()->click();
    transportReady(true);
    ack(true);
    settle();
    const std::uint64_t before = window->refreshCount();
    for (int frame = 0; frame < 60; ++frame) {
        coordinator->onChange();
        queue.advance(std::chrono::microseconds(16667));
    }
    const std::uint64_t refreshes = window->refreshCount() - before;
    EXPECT_GE(refreshes, 3u);
    EXPECT_LE(refreshes, 5u) << "60 changes in a second";

    // A change shows within one interval.
    coordinator->stopSession();
    EXPECT_EQ(text("headline"), "Connected") << "not yet";
    settle();
    EXPECT_EQ(text("headline"), "Idle");
    EXPECT_EQ(action()->text(), "Connect && Stream");
}

TEST_F(MainWindowTest, HelpMenuShowsTheVersion) {
    open();
    auto* about = find<QAction>("about");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "About Pravex");
    EXPECT_EQ(aboutTitleText(), "Pravex " + update::currentVersionText());
    EXPECT_FALSE(update::currentVersionText().empty());
}

} // namespace
} // namespace pravex
