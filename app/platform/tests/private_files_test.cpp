#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/pref_store.h"
#include "platform/private_files.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

// The usual umask, which would leave new files readable by everyone.
struct Umask022 {
  mode_t old = ::umask(022);
  ~Umask022() { ::umask(old); }
};

unsigned modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(PrivateFiles, PreferencesAndTheirFolderAreClosedToOthers) {
  Umask022 umask;
  QTemporaryDir root;
  const QString profile = root.filePath(QStringLiteral("a/profile"));
  const QString path = profile + QStringLiteral("/prefs.json");
  auto store = PrefStore::open(path);
  runTask(store->set(QStringLiteral("draft"), "текст черновика"));
  EXPECT_EQ(modeOf(root.filePath(QStringLiteral("a"))), 0700u);
  EXPECT_EQ(modeOf(profile), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  // A profile left open by an older version is closed on the next write.
  ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ReadOther));
  ::chmod(QFile::encodeName(profile).constData(), 0755);
  ASSERT_EQ(modeOf(path), 0644u);
  auto again = PrefStore::open(path);
  runTask(again->set(QStringLiteral("draft"), "другой"));
  EXPECT_EQ(modeOf(profile), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(PrivateFiles, ExistingFolderOfOursIsClosedAndFilesOpenedForWritingToo) {
  Umask022 umask;
  QTemporaryDir root;
  const QString dir = root.filePath(QStringLiteral("cache"));
  ASSERT_TRUE(QDir().mkpath(dir));
  ASSERT_EQ(modeOf(dir), 0755u);
  EXPECT_TRUE(makePrivateDir(dir));
  EXPECT_EQ(modeOf(dir), 0700u);

  QFile file(dir + QStringLiteral("/x"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  EXPECT_EQ(modeOf(file.fileName()), 0644u);
  EXPECT_TRUE(makePrivate(file));
  EXPECT_EQ(modeOf(file.fileName()), 0600u);

  // A file where a folder should be is a failure, not a folder.
  EXPECT_FALSE(makePrivateDir(file.fileName()));
}

}  // namespace
}  // namespace pelk
