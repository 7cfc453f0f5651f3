#include "app/qt/desktop_application.hpp"

#include <cstdlib>
#include <iostream>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMenu>
#include <QScreen>
#include <QMessageBox>
#include <QTimer>
#include <QSystemTrayIcon>

#include "app/qt/app_icon.hpp"
#include "app/qt/qt_main_queue.hpp"
#include "app/qt/sender_main_window.hpp"
#include "app/qt/sender_settings.hpp"
#include "app/qt/sender_stats_window.hpp"
#include "app/qt/single_instance.hpp"
#include "app/qt/termination_signals.hpp"
#include "app/qt/tray_presence.hpp"
#include "app/qt/update_controller.hpp"
#include "base/log.hpp"
#include "session/linux/linux_platform_environment.hpp"

namespace pravex {

namespace {

void bringForward(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

// Runs `check` when the watched window is about to close, before Qt decides
// whether that was the last window keeping the application open.
class CloseWatcher final : public QObject {
public:
    CloseWatcher(QObject* parent, std::function<void()> check) : QObject(parent), check_(std::move(check)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) check_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> check_;
};

} // namespace

int runDesktopApplication(int argc, char** argv) {
    // Without a desktop of a kind we can stream there is nothing to do: say
    // why, where a user started from the application list sees it too (in
    // a dialog, where Qt has a screen to show one on).
    auto desktop = chooseDesktop();
    if (!desktop.backends) {
        log::errorLine("[Sender] " + desktop.choice.reason);
        const auto& facts = desktop.facts;
        if (facts.display.empty() && facts.waylandDisplay.empty() && !std::getenv("QT_QPA_PLATFORM")) return 1;
    }
    QApplication application(argc, argv);
    // Ctrl+C, kill and the end of the login session quit as the menu does:
    // the session stops and the virtual display goes before the process.
    TerminationSignals terminationSignals;
    terminationSignals.onSignal = [](int signal) {
        log::linef("[Sender] Stopping on signal {}", signal);
        QApplication::quit();
    };
    QApplication::setApplicationName("Pravex");
    QApplication::setOrganizationName("Pravex");
    QApplication::setWindowIcon(applicationIcon());
    // Ties the windows to the installed desktop entry (and icon) of this ID.
    QGuiApplication::setDesktopFileName(kApplicationID);
    const QStringList leftover = QApplication::arguments().mid(1);
    if (!leftover.isEmpty()) {
        std::cerr << "pravex: unknown argument " << leftover.front().toStdString() << " (see pravex --help)"
                  << std::endl;
        return 2;
    }
    SingleInstance instance(
        SingleInstance::socketPath(SingleInstance::runtimeFolder(), SettingsStore::defaultFilePath()));
    if (instance.raiseRunningInstance()) {
        std::cout << "[Sender] Pravex is already running; its window was brought forward" << std::endl;
        return 0;
    }

    if (!desktop.backends) {
        QMessageBox::critical(nullptr, "Pravex", QString::fromStdString(desktop.choice.reason));
        return 1;
    }
    log::line("[Sender] Desktop: " + desktop.choice.reason);

    // The coordinator lives until the process ends: its queue and
    // environment outlive it as statics.
    static QtMainQueue mainQueue;
    const DesktopFacilities facilities = desktop.choice.facilities;
    static LinuxPlatformEnvironment environment(std::move(desktop.backends));
    SenderRuntime::configure(mainQueue, environment);
    auto coordinator = SenderRuntime::coordinator();

    // Which display a screen shows: on X11 the screen's RandR monitor says;
    // elsewhere the screen's name (on GNOME, the monitor's connector).
    ScreenDisplayIDFunction screenDisplayID = x11ScreenDisplayID;
    if (facilities != DesktopFacilities::x11) {
        screenDisplayID = [](const QScreen* screen) -> std::optional<std::uint32_t> {
            if (!screen) return std::nullopt;
            return environment.desktop().displayOfScreenNamed(screen->name().toStdString());
        };
    }

    SettingsStore settings;
    SenderMainWindow window(coordinator, mainQueue, settings, SenderRuntime::discoveryService());
    // One statistics window, made when first asked for and kept when closed.
    std::unique_ptr<SenderStatsWindow> statsWindow;
    window.onOpenStatsWindow = [&] {
        if (!statsWindow) {
            statsWindow = std::make_unique<SenderStatsWindow>(coordinator, mainQueue, screenDisplayID);
            // Only the main window keeps the application open.
            statsWindow->setAttribute(Qt::WA_QuitOnClose, false);
        }
        bringForward(*statsWindow);
    };
    auto updates = UpdateController::fromBuild(mainQueue, SettingsStore::defaultFilePath());
    if (auto* item = window.findChild<QAction*>("checkForUpdates")) updates->attachToApplicationMenu(*item);

    instance.listen([&] { bringForward(window); });

    // With a tray the application outlives its window, and the tray brings
    // it back; without one, closing the main window quits. A panel may come
    // (or go) after the start, so the tray follows it.
    std::unique_ptr<QSystemTrayIcon> tray;
    QMenu trayMenu;
    QObject::connect(trayMenu.addAction("Open Pravex"), &QAction::triggered, &window, [&] { bringForward(window); });
    updates->bindCheckForUpdatesAction(*trayMenu.addAction(QString::fromUtf8("Check for Updates\u2026")));
    QObject::connect(trayMenu.addAction("About Pravex"), &QAction::triggered, &window, [&] { window.showAbout(); });
    trayMenu.addSeparator();
    QObject::connect(trayMenu.addAction("Quit Pravex"), &QAction::triggered, &application, &QApplication::quit);
    TrayPresence trayPresence(mainQueue, [] { return QSystemTrayIcon::isSystemTrayAvailable(); });
    trayPresence.onChange = [&](bool available) {
        log::line(available ? "[Sender] A tray is available: closing the window keeps Pravex running there"
                            : "[Sender] No tray: closing the window quits Pravex");
        QApplication::setQuitOnLastWindowClosed(!available);
        if (!available) {
            if (!tray) return;
            tray.reset();
            // Nothing else would bring a hidden window back.
            if (!window.isVisible()) bringForward(window);
            return;
        }
        if (tray) return;
        tray = std::make_unique<QSystemTrayIcon>(applicationIcon());
        tray->setToolTip("Pravex");
        tray->setContextMenu(&trayMenu);
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, &window,
                         [&](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) bringForward(window);
                         });
        tray->show();
    };
    trayPresence.start();
    window.installEventFilter(new CloseWatcher(&window, [&] { trayPresence.check(); }));

    window.show();
    const int code = QApplication::exec();
    terminationSignals.onSignal = nullptr; // a second Ctrl+C waits for the teardown too
    tray.reset();
    statsWindow.reset();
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
