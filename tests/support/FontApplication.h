// Drawing text with Qt's fonts needs an application: one for the whole test
// program, off screen. For the test programs that link Qt's GUI module.
#pragma once

#include <QGuiApplication>

namespace testing_support {

inline void ensureFontApplication() {
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    if (QGuiApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication application(argc, argv);
}

}  // namespace testing_support
