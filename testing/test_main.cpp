// main() of every non-widget suite: a Qt application for the event loop, then GoogleTest.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "modules.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The program finds its modules beside itself; a suite in another folder of the build
  // tree finds them in the build's module folder.
  pelk::modules::setBuildFolder(QStringLiteral(PELK_MODULE_BUILD_DIR));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
