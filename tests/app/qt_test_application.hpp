#pragma once
// One QApplication for a whole test program, on the offscreen platform (no
// window system, no session bus).

#include <cstdlib>

#include <QApplication>

namespace pravex::testing {

inline QApplication& testApplication() {
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *application;
}

} // namespace pravex::testing
