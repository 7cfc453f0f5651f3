#include "app/qt/desktop_application.hpp"

#include <iostream>

#include <QAction>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/qt/app_icon.hpp"
#include "app/qt/qt_main_queue.hpp"
#include "app/qt/sender_main_window.hpp"
#include "app/qt/sender_settings.hpp"
#include "app/qt/update_controller.hpp"
#include "session/linux/linux_platform_environment.hpp"

namespace pravex {

namespace {

// One application per settings file (so per user): a later launch asks the
// running one to bring its main window forward, and ends. The socket lives
// beside the settings, where only the user can reach it.
QString instanceName() {
    const QFileInfo settingsFile(SettingsStore::defaultFilePath());
    QDir().mkpath(settingsFile.absolutePath());
    return settingsFile.absolutePath() + "/instance.socket";
}

bool raiseRunningInstance() {
    QLocalSocket socket;
    socket.connectToServer(instanceName());
    if (!socket.waitForConnected(500)) return false;
    socket.write("raise\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

void bringForward(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace

int runDesktopApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Pravex");
    QApplication::setOrganizationName("Pravex");
    QApplication::setWindowIcon(applicationIcon());
    const QStringList leftover = QApplication::arguments().mid(1);
    if (!leftover.isEmpty()) {
        std::cerr << "pravex: unknown argument " << leftover.front().toStdString() << " (see pravex --help)"
                  << std::endl;
        return 2;
    }
    if (raiseRunningInstance()) {
        std::cout << "[Sender] Pravex is already running; its window was brought forward" << std::endl;
        return 0;
    }

    // The coordinator lives until the process ends: its queue and
    // environment outlive it as statics.
    static QtMainQueue mainQueue;
    static LinuxPlatformEnvironment environment;
    SenderRuntime::configure(mainQueue, environment);
    auto coordinator = SenderRuntime::coordinator();

    SettingsStore settings;
    SenderMainWindow window(coordinator, settings);
    auto updates = UpdateController::fromBuild(mainQueue, SettingsStore::defaultFilePath());
    if (auto* item = window.findChild<QAction*>("checkForUpdates")) updates->attachToApplicationMenu(*item);

    QLocalServer instanceServer;
    QLocalServer::removeServer(instanceName()); // left behind by a crashed run
    instanceServer.setSocketOptions(QLocalServer::UserAccessOption);
    if (instanceServer.listen(instanceName())) {
        QObject::connect(&instanceServer, &QLocalServer::newConnection, &window, [&] {
            while (QLocalSocket* peer = instanceServer.nextPendingConnection()) {
                QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                bringForward(window);
            }
        });
    }

    // With a tray the application outlives its window, and the tray brings
    // it back; without one, closing the main window quits.
    std::unique_ptr<QSystemTrayIcon> tray;
    QMenu trayMenu;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        QApplication::setQuitOnLastWindowClosed(false);
        tray = std::make_unique<QSystemTrayIcon>(applicationIcon());
        tray->setToolTip("Pravex");
        QObject::connect(trayMenu.addAction("Open Pravex"), &QAction::triggered, &window,
                         [&] { bringForward(window); });
        updates->bindCheckForUpdatesAction(*trayMenu.addAction(QString::fromUtf8("Check for Updates\u2026")));
        trayMenu.addSeparator();
        QObject::connect(trayMenu.addAction("Quit Pravex"), &QAction::triggered, &application, &QApplication::quit);
        tray->setContextMenu(&trayMenu);
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, &window,
                         [&](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) bringForward(window);
                         });
        tray->show();
    }

    window.show();
    const int code = QApplication::exec();
    coordinator->onChange = nullptr;
    const auto state = coordinator->state().kind;
    coordinator->stopSession();
    if (state != SessionState::Kind::idle && state != SessionState::Kind::failed) {
        // Time for the services to finish their teardown (the virtual display
        // is removed a moment after it is released) before the process ends.
        QEventLoop grace;
        QTimer::singleShot(2300, &grace, &QEventLoop::quit);
        grace.exec();
    }
    settings.sync();
    return code;
}

} // namespace pravex
