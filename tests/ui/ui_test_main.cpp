// The GUI tests' entry: GoogleTest inside a QApplication, on the offscreen
// platform unless another is asked for.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName("Obscurion");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
