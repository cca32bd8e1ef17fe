// main() of the widget suites: a QApplication on the offscreen platform, then GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

#include "modules.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The program finds its modules beside itself; a suite in another folder of the build
  // tree finds them in the build's module folder.
  pelk::modules::setBuildFolder(QStringLiteral(PELK_MODULE_BUILD_DIR));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
