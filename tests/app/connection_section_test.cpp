// The connection section: "Connect & Stream" / "Stop", Return and Escape,
// and the state, detail and last error through a session's life.

#include "app/qt/main_window/connection_section.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/main_window_fixture.hpp"

namespace pravex {
namespace {

class ConnectionSectionTest : public testing::MainWindowTest {};

// The headline, detail and button through a session's life.
TEST_F(ConnectionSectionTest, ConnectionGroupFollowsTheSessionState) {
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

TEST_F(ConnectionSectionTest, WiredPathChangesTheDetailText) {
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
TEST_F(ConnectionSectionTest, AFailedSessionShowsItsLastErrorUntilTheNextConnect) {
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

TEST_F(ConnectionSectionTest, ReturnConnectsAndEscapeStops) {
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

// An error's text may come from the network: it is shown as the text it is,
// never as markup.
TEST_F(ConnectionSectionTest, TheLastErrorIsShownAsPlainText) {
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

// The section on its own: the button and the keys ask for what the state
// allows, and nothing else.
TEST(ConnectionSectionAlone, TheButtonAndTheKeysFollowTheState) {
    testing::testApplication();
    ConnectionSection section;
    section.show();
    QApplication::setActiveWindow(&section);
    int connects = 0, stops = 0;
    section.onConnect = [&] { ++connects; };
    section.onStop = [&] { ++stops; };
    auto* button = section.findChild<QPushButton*>("action");
    ASSERT_NE(button, nullptr);
    auto press = [&](Qt::Key key) { QTest::keyClick(&section, key); };

    section.setState({false, false, "Idle", "No wired path detected", "-"});
    EXPECT_EQ(button->text(), kConnectButtonText);
    EXPECT_FALSE(button->isEnabled()) << "no target";
    press(Qt::Key_Return);
    press(Qt::Key_Escape);
    EXPECT_EQ(connects + stops, 0);

    section.setState({false, true, "Idle", "No wired path detected", "-"});
    EXPECT_TRUE(button->isEnabled());
    button->click();
    press(Qt::Key_Return);
    press(Qt::Key_Enter);
    press(Qt::Key_Escape);
    EXPECT_EQ(connects, 3);
    EXPECT_EQ(stops, 0);

    section.setState({true, false, "Connecting", "Wireless via TCP", "-"});
    EXPECT_EQ(button->text(), kStopButtonText);
    EXPECT_TRUE(button->isEnabled()) << "a session can always be stopped";
    button->click();
    press(Qt::Key_Escape);
    press(Qt::Key_Return);
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(connects, 3);
    EXPECT_EQ(section.findChild<QLabel*>("headline")->text(), "Connecting");
    EXPECT_EQ(section.findChild<QLabel*>("detail")->text(), "Wireless via TCP");
    EXPECT_FALSE(section.findChild<QLabel*>("lastError")->isVisible());

    section.setState({false, true, "Idle", "No wired path detected", "Refused"});
    EXPECT_TRUE(section.findChild<QLabel*>("lastError")->isVisible());
    EXPECT_EQ(section.findChild<QLabel*>("lastError")->text(), "Last Error: Refused");
}

} // namespace
} // namespace pravex
