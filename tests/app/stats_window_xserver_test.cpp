// The statistics window on a private X server (scripts/xserver) with two
// virtual displays made by the program's own display bridge: Qt names each
// screen after its RandR monitor, so a screen's display ID is the monitor's
// name atom, and the window leaves the streamed display for another screen.

#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "app/qt/screen_display_id.hpp"
#include "app/qt/sender_stats_window.hpp"
#include "display/virtual_display_service.hpp"
#include "display/x11/x11_virtual_monitor_platform.hpp"
#include "session/coordinator_fixture.hpp"
#include "support/private_x_server.hpp"

namespace pravex {
namespace {

const std::string kScript = std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver";

// One server, two virtual displays and one QApplication (on xcb) for the suite.
class StatsWindowOnXServer : public testing::CoordinatorTest {
protected:
    static void SetUpTestSuite() {
        display_ = testing::startPrivateXServer(kScript, &why_);
        if (display_.empty()) return;
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        bridge_ = makeX11VirtualDisplayBridge(display_, {.terminationCheckInterval = std::chrono::nanoseconds(0)});
        streamed_ = std::make_unique<VirtualDisplayService>(bridge_);
        other_ = std::make_unique<VirtualDisplayService>(bridge_);
        streamedID_ = streamed_->createDisplay(1280, 720, 60, false);
        otherID_ = other_->createDisplay(1024, 768, 60, false);
        static int argc = 1;
        static char name[] = "stats_window_xserver_test";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        // Qt's connection goes before the server does.
        delete application_;
        application_ = nullptr;
        streamed_.reset();
        other_.reset();
        bridge_.reset();
        testing::stopPrivateXServer(kScript, display_);
    }
    void SetUp() override {
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(why_);
        ASSERT_NE(streamedID_, 0u);
        ASSERT_NE(otherID_, 0u);
        CoordinatorTest::SetUp();
        // The coordinator streams the first virtual display.
        display->id = streamedID_;
    }
    void TearDown() override {
        window.reset();
        mainWindow.reset();
        CoordinatorTest::TearDown();
    }

    static QScreen* screenOf(std::uint32_t id) {
        for (QScreen* screen : QGuiApplication::screens())
            if (x11ScreenDisplayID(screen) == id) return screen;
        return nullptr;
    }
    // Shows a window in the middle of a screen and waits until the server
    // has placed it there.
    static void showOn(QWidget& widget, QScreen* screen) {
        widget.move(screen->geometry().topLeft() + QPoint(20, 20));
        widget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
        ASSERT_TRUE(QTest::qWaitFor([&] { return widget.windowHandle()->screen() == screen; }, 5000))
            << "on " << widget.windowHandle()->screen()->name().toStdString();
    }
    static void expectCentredOn(const QWidget& widget, QScreen* screen) {
        const QPoint centre = widget.frameGeometry().center();
        const QPoint expected = screen->availableGeometry().center();
        EXPECT_LE((centre - expected).manhattanLength(), 2)
            << "centre " << centre.x() << "," << centre.y() << " expected " << expected.x() << "," << expected.y();
        EXPECT_EQ(widget.size(), QSize(460, 720)) << "the size is kept";
    }

    std::unique_ptr<SenderStatsWindow> makeWindow() { return std::make_unique<SenderStatsWindow>(coordinator, queue); }

    static inline std::string display_, why_;
    static inline std::shared_ptr<PlatformVirtualDisplayBridge> bridge_;
    static inline std::unique_ptr<VirtualDisplayService> streamed_, other_;
    static inline std::uint32_t streamedID_ = 0, otherID_ = 0;
    static inline QApplication* application_ = nullptr;

    std::unique_ptr<SenderStatsWindow> window;
    std::unique_ptr<QWidget> mainWindow;
};

TEST_F(StatsWindowOnXServer, EachScreenIsKnownByItsMonitorsNameAtom) {
    const auto screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 3) << "the server's own monitor and the two virtual displays";
    QScreen* streamed = screenOf(streamedID_);
    QScreen* other = screenOf(otherID_);
    ASSERT_NE(streamed, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(streamed->geometry().size(), QSize(1280, 720));
    EXPECT_EQ(other->geometry().size(), QSize(1024, 768));
    const auto physical = x11ScreenDisplayID(screens.front());
    ASSERT_TRUE(physical.has_value()) << screens.front()->name().toStdString();
    EXPECT_NE(*physical, streamedID_);
    EXPECT_NE(*physical, otherID_);
}

TEST_F(StatsWindowOnXServer, OpenedOnTheStreamedDisplayItMovesToAnotherVisibleWindowsScreen) {
    mainWindow = std::make_unique<QWidget>();
    mainWindow->resize(300, 200);
    showOn(*mainWindow, screenOf(otherID_));

    window = makeWindow();
    showOn(*window, screenOf(streamedID_));
    logs.clear();
    queue.drain(); // the placement check the refresh at showing queued
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->windowHandle()->screen() == screenOf(otherID_); }, 5000));
    expectCentredOn(*window, screenOf(otherID_));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[Sender] Moved stats window off captured display " +
                                                     std::to_string(streamedID_)});

    // Dragged back, it leaves again at the next refresh.
    showOn(*window, screenOf(streamedID_));
    queue.advance(SenderStatsWindow::kRefreshInterval);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->windowHandle()->screen() == screenOf(otherID_); }, 5000));
}

TEST_F(StatsWindowOnXServer, WithNoOtherWindowItGoesToTheFirstScreenThatIsNotStreamed) {
    window = makeWindow();
    showOn(*window, screenOf(streamedID_));
    queue.drain();
    QScreen* first = QGuiApplication::screens().front();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->windowHandle()->screen() == first; }, 5000));
    expectCentredOn(*window, first);
}

TEST_F(StatsWindowOnXServer, ElsewhereOrWithoutAVirtualDisplayItStays) {
    window = makeWindow();
    showOn(*window, screenOf(otherID_));
    const QPoint where = window->pos();
    logs.clear();
    queue.advance(SenderStatsWindow::kRefreshInterval);
    EXPECT_EQ(window->pos(), where);

    display->id = 0;
    showOn(*window, screenOf(streamedID_));
    const QPoint onStreamed = window->pos();
    queue.advance(SenderStatsWindow::kRefreshInterval);
    QTest::qWait(100);
    EXPECT_EQ(window->pos(), onStreamed);
    EXPECT_EQ(logs.count("[Sender] Moved stats window"), 0u);
}

// Where the desktop places windows (Wayland), the window cannot leave the
// streamed display: it stays where it is and asks to be moved, once.
TEST_F(StatsWindowOnXServer, WhereWindowsCannotBePlacedItStaysOnTheStreamedDisplayAndAsksToBeMoved) {
    window = makeWindow();
    window->setCanPlaceWindows(false);
    showOn(*window, screenOf(streamedID_));
    const QPoint where = window->pos();
    logs.clear();
    queue.drain();
    queue.advance(SenderStatsWindow::kRefreshInterval);
    QTest::qWait(100);
    EXPECT_EQ(window->pos(), where);
    EXPECT_EQ(window->windowHandle()->screen(), screenOf(streamedID_));
    EXPECT_TRUE(window->placementNotice()->isVisible());
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"[Sender] Stats window is on captured display " + std::to_string(streamedID_) +
                                       "; this desktop lets only the user move it"});

    // Moved by the user, it drops the notice.
    showOn(*window, screenOf(otherID_));
    queue.advance(SenderStatsWindow::kRefreshInterval);
    EXPECT_FALSE(window->placementNotice()->isVisible());
}

} // namespace
} // namespace pravex
