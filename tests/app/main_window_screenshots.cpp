// Screenshots of the main window idle, streaming and failed (with two
// receivers found on the network), and of the statistics window while
// streaming, at 1× and 2×, as PNG files. `app_screenshots DIR` writes them into DIR; run by ctest
// without a directory, it writes them to a temporary one and checks them.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMenuBar>
#include <QScrollArea>
#include <QTemporaryDir>

#include "app/qt/sender_main_window.hpp"
#include "app/qt/sender_stats_window.hpp"
#include "app/qt_test_application.hpp"
#include "session/coordinator_fixture.hpp"
#include "support/fake_dns_service_browser.hpp"

namespace pravex {
namespace {

// The directory named on the command line. The function hands out a reference to its static, so
// main() can assign it before the tests start and SetUp() reads the same string. It stays empty
// when no argument was given.
QString& outputDirectory() {
    static QString directory;
    return directory;
}

// Puts the main window over a coordinator with two receivers announced. A test brings the session
// into the state it wants and passes a file name to expectSaved(), which has shoot() draw and
// write the pictures and then reads them back.
class MainWindowScreenshots : public testing::CoordinatorTest {
protected:
    void SetUp() override {
        testing::testApplication();
        CoordinatorTest::SetUp();
        if (outputDirectory().isEmpty()) {
            // Made per test and deleted together with the fixture, so the pictures are gone
            // afterwards unless a directory was named.
            scratch = std::make_unique<QTemporaryDir>();
            directory = scratch->path();
        } else {
            directory = outputDirectory();
            // Also creates missing parent directories. If the directory cannot be made, the
            // failure shows up in shoot(), where saving the image fails.
            QDir().mkpath(directory);
        }
        store = std::make_unique<SettingsStore>(settingsDir.filePath("Pravex.ini"));
        // The fake browser moves into the service, but it is built on the shared state in browser,
        // which the fixture keeps. That is how announce() can still raise events on it.
        discovery = ReceiverDiscoveryService::create(std::make_unique<testing::FakeDnsServiceBrowser>(browser));
        window = std::make_unique<SenderMainWindow>(coordinator, queue, *store, discovery);
        window->resize(900, 720);
        window->show();
        queue.drain();
        window->findChild<QLineEdit*>("receiverHost")->setText("10.0.0.2");
        // Studio advertises three paths and its address is also the first of them; Lounge has one
        // address and no path options. The two rows therefore differ in the pictures.
        announce("Studio", "169.254.3.4",
                 TxtRecord{{"displayName", "Desk display"},
                           {"deviceFamily", "imac"},
                           {"preferredHost", "169.254.3.4"},
                           {"pathOptions", "thunderboltBridge=169.254.3.4,wiredEthernet=10.0.0.5,wifi=192.168.1.9"}});
        announce("Lounge", "192.168.1.40", TxtRecord{{"deviceFamily", "macbookAir"}});
    }
    // The windows were built over the coordinator and the queue, so they go before the base class
    // does its own teardown.
    void TearDown() override {
        statsWindow.reset();
        window.reset();
        CoordinatorTest::TearDown();
    }

    void announce(const std::string& name, const std::string& address, TxtRecord txt) {
        const DnsServiceName service{name, "_tessaly._tcp.", "local."};
        // A receiver is reported in two steps, found and then resolved, and both carry the same
        // service name, which is what ties the address to the find.
        browser->events.didFind(service, false);
        ResolvedDnsService resolved;
        resolved.service = service;
        resolved.port = 50999;
        resolved.addresses = {address};
        resolved.txtRecord = std::move(txt);
        browser->events.didResolve(resolved);
    }

    // Writes name@1x.png and name@2x.png; returns the two pictures.
    std::pair<QImage, QImage> shoot(const QString& name, QWidget* widget = nullptr) {
        // No widget means the main window. The default argument cannot name it, because window is
        // a member that is set during SetUp().
        if (!widget) widget = window.get();
        // Let the layouts follow the last changes before drawing.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // The main window grows to show its whole content (at least its
        // default size), so that the connection's state is in the picture.
        if (widget == window.get()) {
            // The cast is unchecked: the main window's central widget has to be a QScrollArea.
            // Whoever changes that must change this line too.
            auto* scroll = static_cast<QScrollArea*>(window->centralWidget());
            const int height = scroll->widget()->sizeHint().height() + window->menuBar()->sizeHint().height() + 4;
            // Content 900 high with a menu bar of 22 gives 900 + 22 + 4 = 926, which is used;
            // content 600 high gives 626, and the height stays at 720.
            window->resize(900, std::max(720, height));
            // The resize posts new layout work, so the events are run a second time before the
            // widget's size is read below.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        std::pair<QImage, QImage> images;
        for (int scale : {1, 2}) {
            QImage image(widget->size() * scale, QImage::Format_ARGB32_Premultiplied);
            // With the ratio set, painting goes in the widget's own coordinates and fills the
            // larger image. A 900 by 720 window gives 1800 by 1440 pixels at 2×; without the ratio
            // it would cover just the top left quarter.
            image.setDevicePixelRatio(scale);
            // A new QImage holds uninitialised pixels, so the window colour is laid down before
            // the widget is drawn over it.
            image.fill(widget->palette().window().color());
            widget->render(&image);
            const QString path = QDir(directory).filePath(QString("%1@%2x.png").arg(name).arg(scale));
            EXPECT_TRUE(image.save(path)) << path.toStdString();
            (scale == 1 ? images.first : images.second) = image;
        }
        return images;
    }

    // Checks the files as well as the pictures in memory. A PNG that is missing or unreadable
    // loads as a null image of size 0 by 0, which fails the size comparison.
    void expectSaved(const QString& name, QWidget* widget = nullptr) {
        if (!widget) widget = window.get();
        auto [one, two] = shoot(name, widget);
        EXPECT_EQ(two.size(), one.size() * 2);
        for (int scale : {1, 2}) {
            QImage read(QDir(directory).filePath(QString("%1@%2x.png").arg(name).arg(scale)));
            // The widget's size is taken after shoot(), which may have made the main window
            // taller.
            EXPECT_EQ(read.size(), widget->size() * scale);
        }
    }

    std::unique_ptr<QTemporaryDir> scratch;
    // Kept apart from the picture directory, so the settings file does not land among the PNG
    // files.
    QTemporaryDir settingsDir;
    QString directory;
    std::unique_ptr<SettingsStore> store;
    std::shared_ptr<testing::FakeDnsServiceBrowser::State> browser =
        std::make_shared<testing::FakeDnsServiceBrowser::State>();
    std::shared_ptr<ReceiverDiscoveryService> discovery;
    std::unique_ptr<SenderMainWindow> window;
    std::unique_ptr<SenderStatsWindow> statsWindow;
};

TEST_F(MainWindowScreenshots, Idle) { expectSaved("main-window-idle"); }

TEST_F(MainWindowScreenshots, Streaming) {
    window->connectToReceiver();
    queue.drain();
    transportReady(true);
    ack(true, metrics(1512, 982, 2));
    queue.advance(std::chrono::milliseconds(600));
    // Stops the test here if the session did not get this far, rather than saving a picture of
    // another state under this name.
    ASSERT_EQ(coordinator->state().kind, SessionState::Kind::running);
    expectSaved("main-window-streaming");
}

TEST_F(MainWindowScreenshots, StatsWindowStreaming) {
    pathMonitor->deliver({true, {{"en5", NetworkInterfaceType::other}}});
    window->connectToReceiver();
    queue.drain();
    transportReady(true);
    ack(true, metrics(1512, 982, 2));
    queue.advance(std::chrono::milliseconds(600));
    // The time handed in lies 1'840'000 ns, or 1.84 ms, before the queue's present time. The
    // queue's clock is moved by hand, so this distance is the same on every run.
    receive(NetworkProtocol::MessageType::heartbeat, heartbeatAnswer(queue.nowNanoseconds() - 1'840'000, 1'840'000));
    ASSERT_EQ(coordinator->state().kind, SessionState::Kind::running);
    statsWindow = std::make_unique<SenderStatsWindow>(coordinator, queue, [](const QScreen*) { return std::nullopt; });
    statsWindow->show();
    queue.drain();
    expectSaved("stats-window-streaming", statsWindow.get());
}

TEST_F(MainWindowScreenshots, Failed) {
    window->connectToReceiver();
    queue.drain();
    transportReady(true);
    // The failed state lasts until the refused connection's close: shot then.
    bool shot = false;
    // The handler already in place is kept and called at the end of the new one, so that it still
    // hears of changes while the test listens in.
    auto windowsOnChange = coordinator->onChange;
    coordinator->onChange = [&] {
        if (!shot && coordinator->state().is(SessionState::Kind::failed)) {
            // Set before the picture is taken: shoot() runs the event loop, and a change reported
            // from there would otherwise start a second shot inside the first.
            shot = true;
            // The window follows the coordinator with a delay, so without this call the picture
            // would still show the state before the failure.
            window->refreshFromCoordinator();
            expectSaved("main-window-failed");
        }
        windowsOnChange();
    };
    receive(NetworkProtocol::MessageType::helloAck, HelloAckPayload{}, 1);
    EXPECT_TRUE(shot);
}

} // namespace
} // namespace pravex

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own flags out of argv, so what is left at index 1 is
    // the directory.
    if (argc > 1) pravex::outputDirectory() = QString::fromLocal8Bit(argv[1]);
    return RUN_ALL_TESTS();
}
