#include "app/qt/sender_main_window.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include "app/qt_test_application.hpp"
#include "session/coordinator_fixture.hpp"
#include "update/configuration.hpp"

namespace pravex {
namespace {

using Resolution = SenderSessionCoordinator::DisplayResolutionPreference;
using Pipeline = NetworkProtocol::StreamingPipelinePreference;

// The main window over a coordinator with fake services on the manual main
// queue, driven through its controls on the offscreen platform.
class MainWindowTest : public testing::CoordinatorTest {
protected:
    void SetUp() override {
        testing::testApplication();
        CoordinatorTest::SetUp();
        store = std::make_unique<SettingsStore>(settingsPath());
    }
    void TearDown() override {
        window.reset();
        CoordinatorTest::TearDown();
    }
    QString settingsPath() const { return dir.filePath("Pravex.ini"); }

    SenderMainWindow& open() {
        window = std::make_unique<SenderMainWindow>(coordinator, queue, *store);
        window->show();
        queue.drain();
        return *window;
    }
    // The window follows the coordinator's own changes a moment later.
    void settle() { queue.advance(SenderMainWindow::kRefreshInterval); }
    template <class W> W* find(const char* name) {
        auto* widget = window->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString text(const char* name) { return find<QLabel>(name)->text(); }
    bool visible(const char* name) { return find<QWidget>(name)->isVisible(); }
    QPushButton* action() { return find<QPushButton>("action"); }
    void type(const char* field, const QString& value) { find<QLineEdit>(field)->setText(value); }

    QTemporaryDir dir;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<SenderMainWindow> window;
};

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

TEST_F(MainWindowTest, ManualEndpointDecidesWhetherConnectIsPossible) {
    open();
    const struct {
        const char* host;
        const char* port;
        bool enabled;
    } cases[] = {
        {"  10.0.0.2 ", "50999", true}, {"10.0.0.2", "+50999", true}, {"10.0.0.2", "0", true},
        {"10.0.0.2", "65535", true},    {"", "50999", false},         {" \t\n", "50999", false},
        {"10.0.0.2", " 50999", false},  {"10.0.0.2", "70000", false}, {"10.0.0.2", "", false},
        {"10.0.0.2", "-1", false},      {"10.0.0.2", "50a", false},   {"10.0.0.2", "++1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("host \"") + c.host + "\" port \"" + c.port + "\"");
        type("receiverHost", c.host);
        type("port", c.port);
        EXPECT_EQ(action()->isEnabled(), c.enabled);
        EXPECT_EQ(window->resolvedConnectionTarget().has_value(), c.enabled);
    }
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

// The headline, detail and button through a session's life.
TEST_F(MainWindowTest, ConnectionGroupFollowsTheSessionState) {
    open();
    type("receiverHost", "10.0.0.2");
    action()->click();
    queue.drain();
    EXPECT_EQ(text("headline"), "Connecting");
    EXPECT_EQ(text("detail"), "Wireless via TCP");
    EXPECT_EQ(action()->text(), "Stop");
    EXPECT_TRUE(action()->isEnabled());
    EXPECT_TRUE(find<QLabel>("startupMode")->isVisible());

    transportReady(true);
    settle();
    EXPECT_EQ(coordinator->state().kind, SessionState::Kind::waitingForAck);
    EXPECT_EQ(text("headline"), "Connecting");

    ack(true);
    settle();
    EXPECT_EQ(coordinator->state().kind, SessionState::Kind::running);
    EXPECT_EQ(text("headline"), "Connected");
    EXPECT_EQ(action()->text(), "Stop");

    // The side overlay adds its datagram path to the detail.
    find<QCheckBox>("sideCursorOverlay")->click();
    queue.drain();
    EXPECT_EQ(text("detail"), "Wireless via TCP + Cursor UDP");

    action()->click();
    queue.drain();
    EXPECT_EQ(coordinator->state().kind, SessionState::Kind::idle);
    EXPECT_EQ(text("headline"), "Idle");
    EXPECT_EQ(action()->text(), "Connect && Stream");
}

TEST_F(MainWindowTest, WiredPathChangesTheDetailText) {
    open();
    ASSERT_TRUE(pathMonitor->started());
    pathMonitor->deliver({true, {{"eth0", NetworkInterfaceType::wiredEthernet}}});
    queue.drain();
    settle();
    EXPECT_EQ(text("detail"), "Ready on wired network");
    type("receiverHost", "10.0.0.2");
    action()->click();
    queue.drain();
    EXPECT_EQ(text("detail"), "Wired via TCP");
}

// A refused session fails, and the close of its connection that follows
// returns the state to idle at once; the last error stays on screen.
TEST_F(MainWindowTest, AFailedSessionShowsItsLastErrorUntilTheNextConnect) {
    open();
    type("receiverHost", "10.0.0.2");
    action()->click();
    queue.drain();
    transportReady(true);
    // What the window shows while the state is failed, looked at right then.
    std::optional<std::pair<QString, QString>> whileFailed;
    auto windowsOnChange = coordinator->onChange;
    coordinator->onChange = [&] {
        if (!whileFailed && coordinator->state().is(SessionState::Kind::failed)) {
            window->refreshFromCoordinator();
            whileFailed = {text("headline"), text("detail")};
        }
        windowsOnChange();
    };
    receive(NetworkProtocol::MessageType::helloAck, HelloAckPayload{}, 1);
    settle();
    ASSERT_TRUE(whileFailed.has_value());
    EXPECT_EQ(whileFailed->first, "Connection Failed");
    EXPECT_EQ(whileFailed->second, "Wireless or no wired path detected");
    EXPECT_TRUE(visible("lastError"));
    EXPECT_EQ(text("lastError").toStdString(), "Last Error: " + *coordinator->lastErrorMessage());
    EXPECT_EQ(action()->text(), "Connect && Stream");

    action()->click();
    queue.drain();
    EXPECT_EQ(text("headline"), "Connecting");
    EXPECT_FALSE(visible("lastError"));
}

TEST_F(MainWindowTest, ReturnConnectsAndEscapeStops) {
    open();
    QApplication::setActiveWindow(window.get());
    type("receiverHost", "10.0.0.2");
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_EQ(coordinator->state().kind, SessionState::Kind::idle);
    QTest::keyClick(window.get(), Qt::Key_Return);
    queue.drain();
    EXPECT_EQ(coordinator->state().kind, SessionState::Kind::connecting);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    queue.drain();
    EXPECT_EQ(coordinator->state().kind, SessionState::Kind::idle);
}

TEST_F(MainWindowTest, ResolutionControlsAreStoredAndPassedOn) {
    open();
    find<QRadioButton>("fixedPreset")->click();
    EXPECT_EQ(coordinator->displayResolutionPreference(), Resolution::fixedPreset);
    EXPECT_TRUE(find<QComboBox>("preset")->isVisible());
    EXPECT_EQ(find<QComboBox>("preset")->currentData().toString(), "3840x2160-nonHiDPI");

    auto* picker = find<QComboBox>("preset");
    picker->setCurrentIndex(picker->findData("2560x1440-nonHiDPI"));
    EXPECT_EQ(coordinator->preferredDisplayPreset().id(), "2560x1440-nonHiDPI");
    EXPECT_EQ(text("startupMode").toStdString(),
              "Configured startup mode: Fixed " + VirtualDisplayPreset::preset("2560x1440-nonHiDPI")->label());
    EXPECT_FALSE(find<QWidget>("advancedSelection")->isVisibleTo(window.get()));

    // A preset only the advanced list has.
    std::optional<VirtualDisplayPreset> advanced;
    for (const auto& p : VirtualDisplayPreset::allPresets()) {
        const auto& standard = VirtualDisplayPreset::standardPresets();
        if (std::find(standard.begin(), standard.end(), p) == standard.end()) {
            advanced = p;
            break;
        }
    }
    ASSERT_TRUE(advanced);
    find<QPushButton>("advancedResolutions")->click();
    auto* all = find<QComboBox>("allPresets");
    ASSERT_TRUE(all->isVisible());
    all->setCurrentIndex(all->findData(QString::fromStdString(advanced->id())));
    EXPECT_EQ(coordinator->preferredDisplayPreset().id(), advanced->id());
    EXPECT_TRUE(visible("advancedSelection"));
    EXPECT_EQ(text("advancedSelection").toStdString(), "Selected advanced preset: " + advanced->label());
    EXPECT_EQ(find<QComboBox>("preset")->currentIndex(), -1);

    const SenderSettings stored = SettingsStore(settingsPath()).load();
    EXPECT_EQ(stored.displayResolutionPreference, Resolution::fixedPreset);
    EXPECT_EQ(stored.fixedDisplayPreset, advanced->id());
}

TEST_F(MainWindowTest, CursorTogglesStoreTheirValueAndExplainThemselves) {
    open();
    auto* overlay = find<QCheckBox>("sideCursorOverlay");
    auto* mirror = find<QCheckBox>("mirrorCursorShapes");
    EXPECT_EQ(text("overlayNote"),
              "Captures the desktop cursor directly inside the video stream and skips the side cursor path.");
    EXPECT_EQ(text("mirrorNote"), "Cursor shape mirroring only applies when Side Cursor Overlay is enabled.");

    overlay->click();
    EXPECT_TRUE(coordinator->useReceiverSideCursorOverlay());
    EXPECT_TRUE(mirror->isEnabled());
    EXPECT_EQ(text("overlayNote"),
              "Uses the receiver-side cursor overlay path. Native cursor capture is disabled in the video stream.");
    EXPECT_EQ(text("mirrorNote"), "Also mirrors cursor shapes like I-beam, resize arrows, and pointing hands.");

    mirror->click();
    EXPECT_FALSE(coordinator->useDynamicCursorAppearanceMirroring());
    EXPECT_EQ(text("mirrorNote"), "Cursor shape mirroring is off, so the receiver stays on the default arrow cursor.");

    // Switched off, the overlay disables shape mirroring, which keeps its value.
    overlay->click();
    EXPECT_FALSE(mirror->isEnabled());
    EXPECT_FALSE(mirror->isChecked());
    const SenderSettings stored = SettingsStore(settingsPath()).load();
    EXPECT_FALSE(stored.useSideCursorOverlay);
    EXPECT_FALSE(stored.useDynamicCursorAppearanceMirroring);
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

// While streaming, the live modes list keeps the row the user picked and
// where the user scrolled to, frame after frame.
TEST_F(MainWindowTest, LiveModesKeepTheirSelectionAndScrollWhileStreaming) {
    for (int width = 1280; width <= 3840; width += 160)
        display->modes.push_back({width, width * 9 / 16, width, width * 9 / 16, 1.0, 60.0});
    open();
    find<QRadioButton>("fixedPreset")->click();
    find<QPushButton>("advancedResolutions")->click();
    type("receiverHost", "10.0.0.2");
    action()->click();
    transportReady(true);
    ack(true);
    queue.advance(std::chrono::milliseconds(600));
    settle();
    auto* modes = find<QListWidget>("liveModes");
    ASSERT_TRUE(modes->isVisible());
    ASSERT_EQ(modes->count(), static_cast<int>(display->modes.size()));
    modes->setFixedHeight(80);
    QApplication::processEvents();
    modes->setCurrentRow(12);
    QListWidgetItem* picked = modes->currentItem();
    modes->scrollToItem(picked);
    const int scrolled = modes->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0) << "the list is long enough to scroll";

    for (int frame = 0; frame < 60; ++frame) {
        coordinator->onChange();
        queue.advance(std::chrono::microseconds(16667));
    }
    settle();
    QApplication::processEvents();
    EXPECT_EQ(modes->count(), static_cast<int>(display->modes.size()));
    EXPECT_EQ(modes->currentRow(), 12);
    EXPECT_EQ(modes->currentItem(), picked);
    EXPECT_EQ(modes->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(modes->item(0)->text().toStdString(), display->modes.front().label());
}

// An error's text may come from the network: it is shown as the text it is,
// never as markup.
TEST_F(MainWindowTest, TheLastErrorIsShownAsPlainText) {
    open();
    type("receiverHost", "10.0.0.2");
    action()->click();
    transportError("<b>Busy</b> <a href='x'>here</a>");
    settle();
    ASSERT_TRUE(visible("lastError"));
    auto* label = find<QLabel>("lastError");
    EXPECT_NE(label->text().indexOf("<b>Busy</b>"), -1) << label->text().toStdString();
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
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
