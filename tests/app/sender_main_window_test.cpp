#include "app/qt/sender_main_window.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/qt_test_application.hpp"
#include "session/coordinator_fixture.hpp"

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
        window = std::make_unique<SenderMainWindow>(coordinator, *store);
        window->show();
        queue.drain();
        return *window;
    }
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
    EXPECT_EQ(coordinator->state().kind, SessionState::Kind::waitingForAck);
    EXPECT_EQ(text("headline"), "Connecting");

    ack(true);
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
    EXPECT_EQ(text("detail"), "Ready on wired network");
    type("receiverHost", "10.0.0.2");
    action()->click();
    queue.drain();
    EXPECT_EQ(text("detail"), "Wired via TCP");
}

TEST_F(MainWindowTest, AFailedSessionShowsItsLastErrorUntilTheNextConnect) {
    open();
    type("receiverHost", "10.0.0.2");
    action()->click();
    queue.drain();
    transportReady(true);
    receive(NetworkProtocol::MessageType::helloAck, HelloAckPayload{}, 1);
    ASSERT_EQ(coordinator->state().kind, SessionState::Kind::failed);
    EXPECT_EQ(text("headline"), "Connection Failed");
    EXPECT_EQ(text("detail"), "Wireless or no wired path detected");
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

} // namespace
} // namespace pravex
