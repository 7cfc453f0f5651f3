#include "app/qt/sender_stats_window.hpp"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QPointer>

#include "app/qt_test_application.hpp"
#include "session/coordinator_fixture.hpp"

namespace pravex {
namespace {

using namespace std::chrono_literals;

// The statistics window over a coordinator with fake services, its timer on
// the manual main queue, on the offscreen platform (one screen, whose display
// ID the test decides).
class StatsWindowTest : public testing::CoordinatorTest {
protected:
    void SetUp() override {
        testing::testApplication();
        CoordinatorTest::SetUp();
    }
    void TearDown() override {
        window.reset();
        CoordinatorTest::TearDown();
    }

    SenderStatsWindow& open() {
        window = std::make_unique<SenderStatsWindow>(coordinator, queue, [this](const QScreen*) { return screenID; });
        window->show();
        queue.drain();
        return *window;
    }
    // The texts of a group's lines, in order.
    QStringList lines(const char* group) const {
        QStringList out;
        for (auto* label : window->findChild<QGroupBox*>(group)->findChildren<QLabel*>())
            out << label->text();
        return out;
    }
    QLabel* line(const QString& text) const {
        for (auto* label : window->findChildren<QLabel*>())
            if (label->text() == text) return label;
        return nullptr;
    }

    std::optional<std::uint32_t> screenID = 1;
    std::unique_ptr<SenderStatsWindow> window;
};

TEST_F(StatsWindowTest, BeforeAnySessionShowsIdleFiguresInTwoGroups) {
    pathMonitor->deliver({true, {{"wlan0", NetworkInterfaceType::wifi}}});
    queue.drain();
    open();
    EXPECT_EQ(window->windowTitle(), "Stats for Nerds");
    const QStringList status = lines("status");
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status.front(), "State: idle");
    EXPECT_EQ(status.back(), "Receive -> Render: -");
    for (const char* expected :
         {"Connection: not_connected", "Sent Frames: 0", "TCP Video Frames Dropped: 0", "Cursor UDP Pending Packets: 0",
          "Cursor Refresh Driver Mode: inactive", "Cursor Poll Requests: -", "Send Rate: -", "Heartbeat RTT: -"})
        EXPECT_TRUE(status.contains(expected)) << expected;

    const QStringList diagnostics = lines("diagnostics");
    ASSERT_FALSE(diagnostics.isEmpty());
    EXPECT_EQ(diagnostics.front(), "Configured Endpoint: -");
    for (const char* expected : {"Video Transport: TCP", "Negotiated Display: 2560x1440", "Wired Path: not available",
                                 "Cursor Mode: Native Cursor Capture"})
        EXPECT_TRUE(diagnostics.contains(expected)) << expected;
    EXPECT_EQ(diagnostics.back(), "Local Interfaces: none detected");

    // The warning follows the wired-path line, in orange.
    const QString warning = "No wired route currently available. Verify Thunderbolt Bridge and cable link.";
    const auto wired = diagnostics.indexOf("Wired Path: not available");
    ASSERT_GE(wired, 0);
    ASSERT_LT(wired + 1, diagnostics.size());
    EXPECT_EQ(diagnostics[wired + 1], warning);
    EXPECT_TRUE(line(warning)->styleSheet().contains("color")) << "the warning stands out";
    EXPECT_TRUE(line("Local Interfaces: none detected")->styleSheet().contains("color")) << "secondary";
    EXPECT_TRUE(line("Wired Path: not available")->styleSheet().isEmpty());
}

TEST_F(StatsWindowTest, AWiredPathShowsNoWarning) {
    pathMonitor->deliver({true, {{"en5", NetworkInterfaceType::other}}});
    queue.drain();
    open();
    EXPECT_TRUE(lines("diagnostics").contains("Wired Path: available"));
    EXPECT_EQ(line("No wired route currently available. Verify Thunderbolt Bridge and cable link."), nullptr);
}

// Nothing but the two-second timer (and showing the window) refreshes it.
TEST_F(StatsWindowTest, FiguresRefreshEveryTwoSecondsWhileShown) {
    open();
    connect();
    EXPECT_EQ(lines("status").front(), "State: idle") << "the window does not observe the coordinator";
    queue.advance(1900ms);
    EXPECT_EQ(lines("status").front(), "State: idle");
    queue.advance(100ms);
    EXPECT_EQ(lines("status").front(), "State: connecting");

    transportReady(true);
    ack(true, metrics(1512, 982, 2));
    queue.advance(2s);
    EXPECT_EQ(lines("status").front(), "State: streaming");
    EXPECT_TRUE(lines("status").contains("Connection: success"));
    EXPECT_TRUE(lines("diagnostics").contains("Configured Endpoint: 10.0.0.2:50999 [TCP]"));

    // Hidden, it stops; shown again, it refreshes at once.
    window->hide();
    coordinator->stopSession();
    queue.advance(4s);
    EXPECT_EQ(lines("status").front(), "State: streaming");
    window->show();
    queue.drain();
    EXPECT_EQ(lines("status").front(), "State: idle");
    EXPECT_TRUE(lines("status").contains("Connection: not_connected"));
}

// A refresh writes the lines it has: a line the user selected stays that
// same line, selected, while its figure changes under it.
TEST_F(StatsWindowTest, ASelectedFigureStaysSelectedAcrossRefreshes) {
    open();
    QPointer<QLabel> state = line("State: idle");
    QPointer<QLabel> transport = line("Video Transport: TCP");
    ASSERT_TRUE(state && transport);
    transport->setSelection(0, transport->text().size());
    state->setSelection(0, 5); // "State"
    ASSERT_TRUE(transport->hasSelectedText());

    connect();
    queue.advance(2s);
    ASSERT_TRUE(state && transport) << "the lines were made anew";
    EXPECT_EQ(state->text(), "State: connecting");
    EXPECT_EQ(state->selectedText(), "State");
    EXPECT_EQ(transport->selectedText(), "Video Transport: TCP");
    EXPECT_EQ(line("State: connecting"), state.data());
}

// The lines carry text from the network (the state line holds a receiver's
// refusal reason): every line is plain text, never markup.
TEST_F(StatsWindowTest, EveryLineIsPlainText) {
    open();
    connect();
    transportReady(true);
    ack(true, metrics(1512, 982, 2));
    queue.advance(2s);
    const auto labels = window->findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    for (auto* label : labels)
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

TEST_F(StatsWindowTest, WithoutACoordinatorShowsTheEmptySnapshot) {
    window = std::make_unique<SenderStatsWindow>(nullptr, queue, [](const QScreen*) { return std::nullopt; });
    window->show();
    queue.advance(2s);
    EXPECT_EQ(lines("status").front(), "State: idle");
    EXPECT_TRUE(lines("diagnostics").contains("Wired Path: unknown"));
}

// The offscreen platform has a single screen: the window is never moved when
// that screen is not the streamed display, nor when it is and there is no
// other screen to go to.
TEST_F(StatsWindowTest, StaysWhereItIsWithoutAnotherScreenOrOffTheStreamedDisplay) {
    const struct {
        std::uint32_t virtualDisplay;
        std::optional<std::uint32_t> screen;
    } cases[] = {{0, 1}, {7, 1}, {7, std::nullopt}, {7, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "virtual display " << c.virtualDisplay << " screen "
                                          << (c.screen ? std::to_string(*c.screen) : "none"));
        display->id = c.virtualDisplay;
        screenID = c.screen;
        open();
        window->move(40, 50);
        logs.clear();
        window->moveWindowOffCapturedDisplayIfNeeded();
        EXPECT_EQ(window->pos(), QPoint(40, 50));
        EXPECT_EQ(logs.count("[Sender] Moved stats window"), 0u);
        window.reset();
    }
}

} // namespace
} // namespace pravex
