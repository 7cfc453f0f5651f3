#pragma once
// The one QCoreApplication of the update tests (Qt's network classes need
// it), made on first use on the test thread.

#include <QCoreApplication>

namespace pravex::update::test {

inline void ensureQtApplication() {
    static int argc = 1;
    static char name[] = "update_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

} // namespace pravex::update::test
