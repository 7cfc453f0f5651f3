// The receivers section's manual endpoint: which host and port name a
// target. The discovered receivers' rows are in receiver_list_test.cpp.

#include "app/qt/main_window/receivers_section.hpp"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "app/main_window_fixture.hpp"
#include <QTemporaryDir>

namespace pravex {
namespace {

class ReceiversSectionTest : public testing::MainWindowTest {};

TEST_F(ReceiversSectionTest, ManualEndpointDecidesWhetherConnectIsPossible) {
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

// The section on its own, without discovery: the stored endpoint is the
// target, and an edit tells the frame.
TEST(ReceiversSectionAlone, WithoutDiscoveryTheManualEndpointIsTheTarget) {
    testing::testApplication();
    QTemporaryDir dir;
    SettingsStore store(dir.filePath("Pravex.ini"));
    store.setText(SettingsKey::lastReceiverHost, "receiver.local");
    store.setText(SettingsKey::lastReceiverPort, "6001");
    ReceiversSection section(nullptr, store);
    section.startBrowsing(); // nothing to browse
    EXPECT_EQ(section.resolvedConnectionTarget(), (std::pair<std::string, std::uint16_t>{"receiver.local", 6001}));
    EXPECT_TRUE(section.alternateHosts("receiver.local").empty());
    EXPECT_FALSE(section.selectedReceiver().has_value());
    EXPECT_TRUE(section.findChild<QWidget*>("searching")->isVisibleTo(&section));

    int changes = 0;
    section.onTargetChanged = [&] { ++changes; };
    section.findChild<QLineEdit*>("port")->setText("port");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(section.resolvedConnectionTarget().has_value());
    section.stopBrowsing();
}

} // namespace
} // namespace pravex
