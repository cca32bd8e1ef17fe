// The message fonts on a machine without font packages: fontconfig is given a configuration
// that names no font folder, so every family the program shows comes from its own resources.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QTemporaryDir>

#include "appearance/chat_fonts.h"
#include "chat/message_text.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

bool waitForFamily(const QString& family) {
  QDeadlineTimer deadline(20000);
  while (!QFontDatabase::families().contains(family) && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return QFontDatabase::families().contains(family);
}

}  // namespace

// Before any font file was asked for: the code font comes from the first code run itself.
TEST(BareFonts, CodeTextAsksForTheCodeFontAndIsMonospaced) {
  ASSERT_FALSE(QFontDatabase::families().contains("JetBrains Mono")) << "the machine's fonts are not hidden";
  MessageText narrow(QStringLiteral("`iiiiiiii`"));
  MessageText wide(QStringLiteral("`MMMMMMMM`"));
  ASSERT_TRUE(narrow.usesCode());
  ASSERT_TRUE(waitForFamily("JetBrains Mono")) << "the code font was never loaded";
  // The texts made before the font was there lay out again in it.
  narrow.setLook(narrow.look());
  wide.setLook(wide.look());
  const double a = narrow.layout(2000).width(), b = wide.layout(2000).width();
  EXPECT_GT(a, 0);
  EXPECT_NEAR(a, b, 0.5);
}

TEST(BareFonts, EveryFontWithFilesLoadsFromTheProgramsResources) {
  ASSERT_FALSE(QFontDatabase::families().contains("Nunito")) << "the machine's fonts are not hidden";
  for (ChatFont font : ChatFonts::available()) {
    const QStringList weights = ChatFonts::weights(font);
    if (weights.isEmpty()) continue;
    const QString family = ChatStyle{.font = font}.fontFamily();
    SCOPED_TRACE(family.toStdString());
    for (const QString& w : weights) EXPECT_TRUE(QFile::exists(ChatFonts::assetPath(font, w))) << w.toStdString();
    runTask(ChatFonts::ensure(font));
    EXPECT_TRUE(QFontDatabase::families().contains(family));
    EXPECT_EQ(QFontInfo(QFont(family)).family(), family);
    EXPECT_GE(QFontDatabase::styles(family).size(), weights.size());
  }
}

int main(int argc, char** argv) {
  // Must be in place before the toolkit reads its font database.
  QTemporaryDir dir;
  QFile conf(dir.filePath("fonts.conf"));
  if (!conf.open(QIODevice::WriteOnly)) return 2;
  conf.write(QStringLiteral("<?xml version=\"1.0\"?>\n<fontconfig><cachedir>%1</cachedir></fontconfig>\n")
                 .arg(dir.filePath("cache"))
                 .toUtf8());
  conf.close();
  qputenv("FONTCONFIG_FILE", QFile::encodeName(conf.fileName()));
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
