/*
 * Runs WallpaperStore on a real temporary directory and checks how it names, caches, evicts and
 * deletes files. Every test but the last builds a Fixture, whose store reaches the disk through a
 * folder that counts its calls, so a test can tell an answer from memory from one that was read.
 * Store calls are tasks, and runTask gives their result. The counters add up over a whole test, so
 * an expected number includes the calls made before it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>

#include "run_task.h"
#include "state/wallpaper_store.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// The real folder, counting what reaches the disk.
class CountingFolder : public WallpaperFolder {
 public:
  using WallpaperFolder::WallpaperFolder;
  std::optional<QByteArray> getBytes(const QString& name) override {
    ++reads;
    return WallpaperFolder::getBytes(name);
  }
  std::optional<qint64> size(const QString& name) override {
    ++sizes;
    return WallpaperFolder::size(name);
  }
  std::atomic<int> reads{0}, sizes{0};
};

// Members are built in this order, each from the one before, and destroyed in reverse, so the
// store goes before its directory does. The folder itself does not exist until something writes to
// it.
struct Fixture {
  QTemporaryDir dir;
  QString folder = dir.filePath("app/wallpapers");
  std::shared_ptr<CountingFolder> files = std::make_shared<CountingFolder>(folder);
  WallpaperStore store{files};

  // Puts a file on disk behind the store's back, so nothing of it is cached and no counter moves.
  QString write(const QString& name, const QByteArray& bytes) {
    QDir().mkpath(folder);
    QFile f(QDir(folder).filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return name;
  }
};

const QString kName = QStringLiteral("0123456789abcdef01234567.jpg");

}  // namespace

TEST(WallpaperStore, SaveNamesByTypeAndServesFromMemory) {
  Fixture f;
  struct Case {
    const char* mime;
    const char* ext;
  };
  // The last entry of the first two rows aside, note the fallbacks: an unlisted video type becomes
  // mp4, and a type that is neither picture nor video becomes jpg.
  const Case cases[] = {{"image/png", "png"},        {"image/gif", "gif"},        {"image/webp", "webp"},
                        {"video/mp4", "mp4"},        {"video/webm", "webm"},      {"video/quicktime", "mov"},
                        {"video/x-matroska", "mp4"}, {"image/jpeg", "jpg"},       {"audio/mpeg", "jpg"}};
  for (const Case& c : cases) {
    const QString name = runTask(f.store.save("bytes of " + QByteArray(c.mime), c.mime));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{24}\\." + QString(c.ext) + "$").match(name).hasMatch()) << name.toStdString();
    EXPECT_TRUE(WallpaperStore::validId(name));
    EXPECT_EQ(runTask(f.store.load(name)), "bytes of " + QByteArray(c.mime));
    QFile onDisk(QDir(f.folder).filePath(name));
    ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
    EXPECT_EQ(onDisk.readAll(), "bytes of " + QByteArray(c.mime));
  }
  // Nine saves and nine loads without a read: save() itself fills the cache.
  EXPECT_EQ(f.files->reads, 0);
}

TEST(WallpaperStore, InvalidNamesTouchNothing) {
  Fixture f;
  // Each name breaks one rule: capitals, a path step, too long or too short an extension, 23
  // digits, a trailing newline, no extension. The newline matters because a plain $ in a regular
  // expression also matches just before it.
  for (const char* name : {"0123456789ABCDEF01234567.jpg", "../23456789abcdef01234567.jpg",
                           "0123456789abcdef01234567.jpegxx", "0123456789abcdef01234567.j", "0123456789abcdef0123456.jpg",
                           "0123456789abcdef01234567.jpg\n", "0123456789abcdef01234567"}) {
    EXPECT_FALSE(runTask(f.store.load(name))) << name;
    runTask(f.store.remove(name));
  }
  EXPECT_EQ(f.files->reads + f.files->sizes, 0);
}

TEST(WallpaperStore, MissingFileIsCachedUntilRemoved) {
  Fixture f;
  EXPECT_FALSE(runTask(f.store.load(kName)));
  EXPECT_FALSE(runTask(f.store.load(kName)));
  EXPECT_EQ(f.files->sizes, 1);
  // Also forgets the remembered miss, which would otherwise hide the file written next.
  runTask(f.store.remove(kName));  // already gone: fine
  f.write(kName, "now here");
  EXPECT_EQ(runTask(f.store.load(kName)), QByteArray("now here"));
  EXPECT_EQ(f.files->reads, 1);
}

TEST(WallpaperStore, ConcurrentLoadsShareOneRead) {
  Fixture f;
  f.write(kName, QByteArray(1 << 20, 'x'));
  // Both loads start before either result is awaited, so the second has to join the first.
  auto a = f.store.load(kName);
  auto b = f.store.load(kName);
  EXPECT_EQ(runTask(std::move(a))->size(), 1 << 20);
  EXPECT_EQ(runTask(std::move(b))->size(), 1 << 20);
  EXPECT_EQ(f.files->reads, 1);
}

TEST(WallpaperStore, RemoveDropsTheEntryFirstAndTheFolderComesBack) {
  Fixture f;
  const QString name = runTask(f.store.save("one", "image/png"));
  runTask(f.store.remove(name));
  EXPECT_FALSE(QFile::exists(QDir(f.folder).filePath(name)));
  EXPECT_FALSE(runTask(f.store.load(name)));
  EXPECT_EQ(f.files->sizes, 1);  // went to the disk again

  ASSERT_TRUE(QDir(f.folder).removeRecursively());
  const QString again = runTask(f.store.save("two", "image/png"));
  EXPECT_TRUE(QFile::exists(QDir(f.folder).filePath(again)));
  EXPECT_EQ(QFileInfo(f.folder).permissions() & QFileDevice::ReadOther, 0);
}

TEST(WallpaperStore, FileAbove128MiBIsNeverRead) {
  Fixture f;
  f.write(kName, {});
  QFile sparse(QDir(f.folder).filePath(kName));
  // Grows the file to 200 MiB without writing data. Zero reads then show that the size alone
  // turned it away.
  ASSERT_TRUE(sparse.resize(200LL << 20));
  EXPECT_FALSE(runTask(f.store.load(kName)));
  EXPECT_EQ(f.files->reads, 0);
}

TEST(WallpaperStore, CacheStaysWithinItsBoundLeastRecentOut) {
  Fixture f;
  // The same bytes are saved each time, yet three saves count as 60 MiB, so equal content still
  // gets separate entries.
  const QByteArray chunk(20 << 20, 'a');
  QStringList names;
  for (int i = 0; i < 3; ++i) names << runTask(f.store.save(chunk, "image/png"));
  EXPECT_EQ(f.store.cachedBytes(), 60LL << 20);
  EXPECT_TRUE(runTask(f.store.load(names[0])));  // the first is now the most recent
  // A fourth chunk would make 80 MiB. After the load above, names[1] is the oldest entry and has
  // to go.
  names << runTask(f.store.save(chunk, "image/png"));
  EXPECT_LE(f.store.cachedBytes(), WallpaperStore::kCacheBytes);
  EXPECT_EQ(f.files->reads, 0);
  EXPECT_TRUE(runTask(f.store.load(names[0])));
  EXPECT_EQ(f.files->reads, 0);
  EXPECT_TRUE(runTask(f.store.load(names[1])));  // evicted: read again
  EXPECT_EQ(f.files->reads, 1);
  EXPECT_LE(f.store.cachedBytes(), WallpaperStore::kCacheBytes);

  // A file larger than the whole cache is handed out and not kept.
  const QString big = runTask(f.store.save(QByteArray(70 << 20, 'b'), "image/png"));
  EXPECT_LE(f.store.cachedBytes(), WallpaperStore::kCacheBytes);
  EXPECT_EQ(runTask(f.store.load(big))->size(), 70 << 20);
  // One read for names[1] and one for the big file, which save() did not keep.
  EXPECT_EQ(f.files->reads, 2);
}

TEST(WallpaperStore, WriteFailureReachesTheCaller) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  WallpaperStore store(dir.filePath("file/wallpapers"));  // a folder under a file cannot be made
  EXPECT_THROW(runTask(store.save("x", "image/png")), PelkError);
  EXPECT_EQ(store.cachedBytes(), 0);
}
