// The module loader opens only files that nobody but the user (or root) could have put or
// changed: the file and every folder above it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "modules.h"

using namespace pelk;

namespace {

constexpr uid_t kNobody = 65534;

// The test module copied to `folder` as lib<name>.so, with the file's mode.
QString placeModule(const QString& folder, const QString& name, mode_t mode = 0644) {
  const QString path = QDir(folder).filePath(QStringLiteral("lib%1.so").arg(name));
  EXPECT_TRUE(QFile::copy(QStringLiteral(PELK_TEST_MODULE), path));
  ::chmod(QFile::encodeName(path).constData(), mode);
  return path;
}

void setMode(const QString& path, mode_t mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0); }

// Gives the path to another user; false where the test may not (not run as root).
bool giveAway(const QString& path) { return ::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0; }

class ModuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    setMode(root.path(), 0700);
    folder = root.filePath(QStringLiteral("modules"));
    ASSERT_TRUE(QDir().mkpath(folder));
    setMode(folder, 0755);
    qputenv("PELK_MODULE_DIR", QFile::encodeName(folder));
    setLogSink([this](const QString& line) { log << line; });
  }
  void TearDown() override {
    setLogSink({});
    qunsetenv("PELK_MODULE_DIR");
  }

  QTemporaryDir root;
  QString folder;
  QStringList log;
};

TEST_F(ModuleFolderTest, AModuleOfTheUserOpens) {
  placeModule(folder, QStringLiteral("pelk_test_own"));
  QString error;
  auto answer = modules::function<int (*)()>(QStringLiteral("pelk_test_own"), "pelk_test_answer", &error);
  ASSERT_TRUE(answer) << error.toStdString();
  EXPECT_EQ(answer(), 42);
  EXPECT_TRUE(log.isEmpty());
}

TEST_F(ModuleFolderTest, AModuleOthersCouldHavePutOrChangedIsRefused) {
  struct Case {
    const char* what;
    std::function<bool(const QString& file)> spoil;  // false: cannot be arranged here
    QString why;                                      // the end of the log line
  };
  const Case cases[] = {
      {"a folder anyone may write", [&](const QString&) { return ::chmod(QFile::encodeName(folder).constData(), 0777) == 0; },
       QStringLiteral(": открыт на запись другим")},
      {"a folder its group may write",
       [&](const QString&) { return ::chmod(QFile::encodeName(folder).constData(), 0775) == 0; },
       QStringLiteral(": открыт на запись другим")},
      {"a folder higher up anyone may write",
       [&](const QString&) { return ::chmod(QFile::encodeName(root.path()).constData(), 0777) == 0; },
       QStringLiteral(": открыт на запись другим")},
      {"a file anyone may write",
       [](const QString& file) { return ::chmod(QFile::encodeName(file).constData(), 0666) == 0; },
       QStringLiteral(": открыт на запись другим")},
      {"a file of another user", [](const QString& file) { return giveAway(file); },
       QStringLiteral(": владелец — другой пользователь")},
      {"a folder of another user", [&](const QString&) { return giveAway(folder); },
       QStringLiteral(": владелец — другой пользователь")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file name of its own each time: nothing is taken from what an earlier case opened.
    const QString name = QStringLiteral("pelk_test_%1").arg(++n);
    const QString file = placeModule(folder, name);
    if (!c.spoil(file)) {
      SUCCEED() << "only root can arrange this: " << c.what;
      continue;
    }
    log.clear();
    QString error;
    EXPECT_EQ(modules::resolve(name, "pelk_test_answer", &error), nullptr);
    EXPECT_EQ(error, QStringLiteral("модуль %1 отклонён").arg(name));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("модуль %1 отклонён: ").arg(name))) << log[0].toStdString();
    EXPECT_TRUE(log[0].endsWith(c.why)) << log[0].toStdString();
    // Put right, the same file opens.
    ::chown(QFile::encodeName(folder).constData(), ::getuid(), ::getgid());
    ::chown(QFile::encodeName(file).constData(), ::getuid(), ::getgid());
    setMode(root.path(), 0700);
    setMode(folder, 0755);
    setMode(file, 0644);
    EXPECT_NE(modules::resolve(name, "pelk_test_answer", &error), nullptr) << error.toStdString();
  }
}

// A folder with the sticky bit (as /tmp is) lets others add only entries of their own: a
// folder of the user inside it is still the user's alone.
TEST_F(ModuleFolderTest, AFolderOfTheUserInsideAStickySharedFolderIsTrusted) {
  setMode(root.path(), 01777);
  const QString file = placeModule(folder, QStringLiteral("pelk_test_sticky"));
  EXPECT_EQ(modules::untrusted(file), QString());
  EXPECT_TRUE(modules::resolve(QStringLiteral("pelk_test_sticky"), "pelk_test_answer"));
  // The module's own folder may be such a folder too; the module itself may not be open.
  setMode(folder, 01777);
  EXPECT_EQ(modules::untrusted(file), QString());
  setMode(file, 0666);
  EXPECT_TRUE(modules::untrusted(file).endsWith(QStringLiteral(": открыт на запись другим")));
}

TEST(ModuleFolders, TheBuildFolderIsSearchedOnlyWhenNamed) {
  qunsetenv("PELK_MODULE_DIR");
  // The suites' main() names the build's module folder; the program's never does.
  const QStringList named = modules::folders();
  ASSERT_EQ(named.size(), 2);
  EXPECT_EQ(named[0], QCoreApplication::applicationDirPath());
  modules::setBuildFolder({});
  EXPECT_EQ(modules::folders(), QStringList{QCoreApplication::applicationDirPath()});
  modules::setBuildFolder(named[1]);
  // A chosen folder is searched alone.
  qputenv("PELK_MODULE_DIR", "/opt/pelk-modules");
  EXPECT_EQ(modules::folders(), QStringList{QStringLiteral("/opt/pelk-modules")});
  qunsetenv("PELK_MODULE_DIR");
}

}  // namespace
