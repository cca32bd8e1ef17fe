/*
 * Tests the preferences through real files in a temporary folder, where opening the file again
 * stands for a new start of the program, and checks how AppConfig turns typed server text into an
 * address. The fixture's open() uses the same path each time, so what one Prefs object has written
 * is what the next one reads. The cases include defaults, values of the wrong type, a damaged file
 * and a save cut short.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gmock/gmock.h>

#include "config/config.h"
#include "data/prefs.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

class PrefsTest : public ::testing::Test {
 protected:
  QString path() const { return dir.filePath(QStringLiteral("prefs.json")); }
  std::shared_ptr<Prefs> open() { return runTask(Prefs::open(path())); }

  // A new folder for each test, removed with the fixture, so no test sees another's file.
  QTemporaryDir dir;
};

TEST_F(PrefsTest, FreshStoreGivesDefaults) {
  auto p = open();
  EXPECT_EQ(p->server(), std::nullopt);
  EXPECT_EQ(p->themeMode(), "system");
  EXPECT_EQ(p->uiScale(), 1.0);
  EXPECT_EQ(p->listWidth(), std::nullopt);
  EXPECT_EQ(p->alarmRules(), "[]");
  EXPECT_EQ(p->voiceRate(), 1.0);
  EXPECT_EQ(p->autoDownloadVideoMb(), 15);
  EXPECT_EQ(p->mediaCacheGb(), 10);
  EXPECT_EQ(p->lockAfter(), 300);
  EXPECT_EQ(p->lockIterations(), 60000);
  EXPECT_EQ(p->lockUntil(), 0);
  EXPECT_EQ(p->lockFails(), 0);
  // The flags that default to true; the two that default to false follow below.
  for (bool v : {p->keepAlive(), p->closeToTray(), p->notifyMessages(), p->notifySound(), p->notifyPreview(),
                 p->autoplayVideos(), p->autoplayCircles(), p->shareMedia()}) {
    EXPECT_TRUE(v);
  }
  EXPECT_FALSE(p->photoOriginal());
  EXPECT_FALSE(p->lockBio());
  EXPECT_FALSE(QFile::exists(path()));  // nothing written by reading
}

TEST_F(PrefsTest, ValuesSurviveARestartAndNullRemoves) {
  {
    auto p = open();
    // The tasks of these setters are dropped without awaiting; flush() is what gets the values to
    // disk before the second open.
    p->setThemeMode(QStringLiteral("dark"));
    p->setUiScale(1.25);
    p->setMessageSound(QStringLiteral("bell"));
    p->setMediaCacheGb(-1);
    p->setShareMedia(false);
    p->setRuntimeConfig(QStringLiteral("https://a.example:8443"), QStringLiteral("{\"v\":1}"));
    runTask(p->store().flush());
  }
  auto p = open();
  EXPECT_EQ(p->themeMode(), "dark");
  EXPECT_EQ(p->uiScale(), 1.25);
  EXPECT_EQ(p->messageSound(), "bell");
  EXPECT_EQ(p->mediaCacheGb(), -1);
  EXPECT_FALSE(p->shareMedia());
  EXPECT_EQ(p->runtimeConfig(QStringLiteral("https://a.example:8443")), "{\"v\":1}");

  runTask(p->setMessageSound(std::nullopt));
  EXPECT_EQ(p->messageSound(), std::nullopt);
  // Opening the file again proves that the removal reached it, not just the object in memory.
  EXPECT_FALSE(open()->messageSound());
}

TEST_F(PrefsTest, KeyFamilies) {
  const QString server = QStringLiteral("https://host.example:8443/x");
  EXPECT_EQ(Prefs::runtimeConfigKey(server), "runtime.config.https%3A%2F%2Fhost.example%3A8443%2Fx");
  EXPECT_EQ(Prefs::runtimeNoticeKey(QStringLiteral("a b!~*'()")), "runtime.notice.a%20b!~*'()");
  EXPECT_EQ(Prefs::personalContactsKey(server, 42), "personal.contacts.https://host.example:8443/x|42");
  EXPECT_EQ(Prefs::decorationDraftKey(server, 0), "profile.decor.draft.https://host.example:8443/x|0");
  EXPECT_EQ(Prefs::deviceStateKey(7), "e2e.7");
  EXPECT_EQ(Prefs::downloadRecordsKey(QStringLiteral("abc")), "download.records.abc");

  // Keys with "/" and "://" are kept whole in the file.
  auto p = open();
  runTask(p->setPersonalContacts(server, 42, QStringLiteral("{}")));
  EXPECT_EQ(open()->personalContacts(server, 42), "{}");
}

TEST_F(PrefsTest, WrongTypeReadsAsDefault) {
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Valid JSON with a wrong type in each place: text for a number, a number for a flag, a fraction
  // for a whole number, a number for text.
  f.write(R"({"uiScale":"big","closeToTray":1,"lockAfter":2.5,"themeMode":3})");
  f.close();
  auto p = open();
  EXPECT_EQ(p->uiScale(), 1.0);
  EXPECT_TRUE(p->closeToTray());
  EXPECT_EQ(p->lockAfter(), 300);
  EXPECT_EQ(p->themeMode(), "system");
}

TEST_F(PrefsTest, DamagedFileIsKeptAside) {
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("{\"themeMode\": \"dark\", tr");
  f.close();
  auto p = open();
  EXPECT_EQ(p->themeMode(), "system");
  const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("prefs.json.damaged-*")});
  ASSERT_EQ(aside.size(), 1);
  QFile kept(dir.filePath(aside.first()));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "{\"themeMode\": \"dark\", tr");
  // A store that began with a damaged file must still be able to save.
  runTask(p->setThemeMode(QStringLiteral("light")));
  EXPECT_EQ(open()->themeMode(), "light");
}

TEST_F(PrefsTest, CrashDuringSaveLeavesTheOldFile) {
  {
    auto p = open();
    runTask(p->setThemeMode(QStringLiteral("dark")));
  }
  // What a save cut off before its rename leaves behind: a half-written temporary file.
  QFile partial(path() + QStringLiteral(".saving"));
  ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
  partial.write("{\"themeMode\": \"li");
  partial.close();

  auto p = open();
  EXPECT_EQ(p->themeMode(), "dark");
  // The next save has to get past the leftover temporary file, keep the old themeMode and leave no
  // ".saving" behind.
  runTask(p->setUiScale(2.0));
  auto again = open();
  EXPECT_EQ(again->themeMode(), "dark");
  EXPECT_EQ(again->uiScale(), 2.0);
  EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".saving")));
}

TEST(AppConfigTest, NormalizeServer) {
  const std::pair<QString, QString> cases[] = {
      {"", AppConfig::defaultServer()},
      {"   \t", AppConfig::defaultServer()},
      {" chat.example:8443/ ", "https://chat.example:8443"},
      {"http://10.0.0.5:8080///", "http://10.0.0.5:8080"},
      {"host/path?next=https://x", "host/path?next=https://x"},
      {"https://Host.Example/Path", "https://Host.Example/Path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AppConfig::normalizeServer(in), want) << in.toStdString();
  EXPECT_EQ(AppConfig::initialServer(std::nullopt), AppConfig::defaultServer());
  // A given server comes back as it is: "x" gains no scheme here.
  EXPECT_EQ(AppConfig::initialServer(QStringLiteral("x")), "x");
  EXPECT_TRUE(AppConfig::defaultServer().startsWith("https://"));
}

TEST(AppConfigTest, MissingDevCaIsNothing) {
  EXPECT_EQ(runTask(AppConfig::loadDevCa()), std::nullopt);
}

}  // namespace
}  // namespace pelk
