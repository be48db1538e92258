#pragma once
// main() of a Qt Test suite of the desktop program: the offscreen platform unless one is set, the engine's
// start-up and the previews dialog, as the program starts them.
#include <QApplication>
#include <QTest>

#include "app/app_startup.h"

#define TVX_APP_TEST_MAIN(TestClass)                              \
    int main(int argc, char** argv) {                             \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))       \
            qputenv("QT_QPA_PLATFORM", "offscreen");              \
        QApplication app(argc, argv);                             \
        StartApplication(app);                                    \
        TestClass tc;                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                \
        return QTest::qExec(&tc, argc, argv);                     \
    }
