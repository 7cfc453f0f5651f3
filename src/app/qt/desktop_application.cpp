#include "app/qt/desktop_application.hpp"

#include <iostream>

#include <QApplication>

#include "app/qt/qt_main_queue.hpp"
#include "app/qt/sender_main_window.hpp"
#include "app/qt/sender_settings.hpp"
#include "session/linux/linux_platform_environment.hpp"

namespace pravex {

int runDesktopApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Pravex");
    QApplication::setOrganizationName("Pravex");
    const QStringList leftover = QApplication::arguments().mid(1);
    if (!leftover.isEmpty()) {
        std::cerr << "pravex: unknown argument " << leftover.front().toStdString() << " (see pravex --help)"
                  << std::endl;
        return 2;
    }

    // The coordinator lives until the process ends: its queue and
    // environment outlive it as statics.
    static QtMainQueue mainQueue;
    static LinuxPlatformEnvironment environment;
    SenderRuntime::configure(mainQueue, environment);
    auto coordinator = SenderRuntime::coordinator();

    SettingsStore settings;
    SenderMainWindow window(coordinator, settings);
    window.show();
    const int code = QApplication::exec();
    coordinator->onChange = nullptr;
    coordinator->stopSession();
    settings.sync();
    return code;
}

} // namespace pravex
