/*
 * Tests the sink that keeps encrypted parts on disk between fetch attempts. Each part lies in its
 * scope's folder as "<id>.part", next to a ".verified" file with the offset from which a later
 * sink may resume. Starting a sink also prunes old or excess parts, while parts in use stay. The
 * offset file is written some time after verified() returns, so tests wait for it to appear or end
 * the sink first. The last test interrupts a whole fetch and completes it with a second sink.
 */
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "memory_transfer.h"
#include "p2p/replica_sink.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

using pelk::testing::kMiB;
const QString kScope = QStringLiteral("scope1");

// 32 lower-case hex digits padded with zeros: 10 gives 31 zeros and an "a".
QString idOf(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

// A temporary root with the folder layout the sink uses; it lets a test plant parts as if earlier
// runs had left them. The folder goes away with this object.
struct Parts {
  QTemporaryDir root;
  QString folder() const { return root.filePath("encrypted-parts/" + kScope); }
  QString part(int n) const { return folder() + "/" + idOf(n) + ".part"; }
  // A sparse part of the given length, last modified ageMs ago.
  void make(int n, qint64 length, qint64 ageMs, std::optional<QByteArray> verified = {}) const {
    QDir().mkpath(folder());
    QFile f(part(n));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Resizing writes no data, so where the file system has sparse files, parts of hundreds of MiB
    // cost almost no space.
    ASSERT_TRUE(f.resize(length));
    // Set after the resize, which would otherwise renew the modification time.
    f.setFileTime(QDateTime::currentDateTimeUtc().addMSecs(-ageMs), QFileDevice::FileModificationTime);
    f.close();
    if (verified) {
      QFile v(part(n) + ".verified");
      ASSERT_TRUE(v.open(QIODevice::WriteOnly));
      v.write(*verified);
    }
  }
  std::shared_ptr<ReplicaSink> sink(int n, qint64 size) const {
    return ReplicaSink::create(kScope, idOf(n), size, root.path());
  }
};

constexpr qint64 kDay = 86400000;

struct PruneCase {
  const char* name;
  std::vector<std::pair<qint64, qint64>> parts;  // length, age
  std::vector<bool> kept;
};

// Two limits apply: an age of one week, then 1 GiB in total with the oldest removed first. 800 +
// 700 MiB is over 1024, so the older 800 goes; 512 + 512 is exactly 1024 and stays. The week row
// leaves a minute of slack below the limit for the time the test itself takes.
TEST(ReplicaSink, PruningOnStart) {
  const PruneCase rows[] = {
      {"old one goes", {{600 * kMiB, 8 * kDay}, {500 * kMiB, 2 * kDay}, {100 * kMiB, kDay}}, {false, true, true}},
      {"over 1 GiB oldest first", {{800 * kMiB, kDay + 3600000}, {700 * kMiB, kDay}}, {false, true}},
      {"exactly 1 GiB stays", {{512 * kMiB, kDay}, {512 * kMiB, 2 * kDay}}, {true, true}},
      {"a week old goes", {{1, 7 * kDay + 1000}, {1, 7 * kDay - 60000}}, {false, true}},
  };
  for (const auto& row : rows) {
    Parts p;
    // Part numbers start at 1 while the vectors start at 0, hence the i + 1 here and below.
    for (size_t i = 0; i < row.parts.size(); ++i) p.make(int(i + 1), row.parts[i].first, row.parts[i].second, "0");
    auto sink = p.sink(99, 10);
    // Part 99 is new and resumes nothing; its start is what triggers the pruning.
    EXPECT_EQ(runTask(sink->start()), 0);
    for (size_t i = 0; i < row.parts.size(); ++i) {
      EXPECT_EQ(QFileInfo::exists(p.part(int(i + 1))), row.kept[i]) << row.name << " part " << i;
      // The offset file has to share the fate of its part; left alone it would describe bytes that
      // no longer exist.
      EXPECT_EQ(QFileInfo::exists(p.part(int(i + 1)) + ".verified"), row.kept[i]) << row.name << " part " << i;
    }
    EXPECT_TRUE(QFileInfo::exists(p.part(99)));
    runTask(sink->pause());
  }
}

TEST(ReplicaSink, RunningPartIsNeverPrunedOrCleared) {
  Parts p;
  auto running = p.sink(1, 10);
  runTask(running->start());
  runTask(running->write("abc"));
  p.make(2, 5, 30 * kDay);
  QFile::setPermissions(p.part(1), QFile::ReadOwner | QFile::WriteOwner);
  {
    QFile f(p.part(1));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Makes the running part as old as part 2, so being in use is all that sets it apart when the
    // next start prunes.
    f.setFileTime(QDateTime::currentDateTimeUtc().addDays(-30), QFileDevice::FileModificationTime);
  }
  auto other = p.sink(3, 10);
  runTask(other->start());
  EXPECT_TRUE(QFileInfo::exists(p.part(1)));
  EXPECT_FALSE(QFileInfo::exists(p.part(2)));
  runTask(clearReplicaParts(kScope, p.root.path()));
  EXPECT_TRUE(QFileInfo::exists(p.part(1)));
  // The pause ends the use of the part, after which the same clearing call may remove it.
  runTask(running->pause());
  runTask(other->pause());
  runTask(clearReplicaParts(kScope, p.root.path()));
  EXPECT_FALSE(QFileInfo::exists(p.part(1)));
  EXPECT_FALSE(QFileInfo::exists(p.part(3)));
}

struct OffsetCase {
  const char* name;
  // No value means that no offset file is made, unlike one with unusable text.
  std::optional<QByteArray> offsetText;
  qint64 partLength;
  qint64 size;
  qint64 expected;
};

// An offset counts if it is a multiple of 16777216 or equals the full size, and neither the part
// nor the size is smaller. So 1000 is accepted for a file of 1000 bytes but not for one of 3000,
// and 33554432 (32 MiB) fails against a size of 30 MiB. Anything unusable means a restart at 0,
// not an error.
TEST(ReplicaSink, ResumeOffsetFromTheOffsetFile) {
  const OffsetCase rows[] = {
      {"block kept", "16777216", 20 * kMiB, 40 * kMiB, 16777216},
      {"part shorter", "16777216", 10 * kMiB, 40 * kMiB, 0},
      {"whole file, off the grid", "1000", 1000, 1000, 1000},
      {"off the grid", "1000", 2000, 3000, 0},
      {"past the size", "33554432", 40 * kMiB, 30 * kMiB, 0},
      {"negative", "-16777216", 20 * kMiB, 40 * kMiB, 0},
      {"not a number", "16 MiB", 20 * kMiB, 40 * kMiB, 0},
      {"too long", "1677721600000000000000000", 20 * kMiB, 40 * kMiB, 0},
      {"missing", std::nullopt, 20 * kMiB, 40 * kMiB, 0},
  };
  for (const auto& row : rows) {
    Parts p;
    p.make(1, row.partLength, 0, row.offsetText);
    auto sink = p.sink(1, row.size);
    EXPECT_EQ(runTask(sink->start()), row.expected) << row.name;
    // The part is cut to the accepted offset: 20 MiB shrink to 16, and a refused offset empties
    // the part.
    EXPECT_EQ(QFileInfo(p.part(1)).size(), row.expected) << row.name;
    runTask(sink->pause());
  }
}

TEST(ReplicaSink, MalformedIdTouchesNoFile) {
  // A path that climbs out of the folder, hex digits in upper case, and lengths of 31 and 33: an
  // id has to be exactly 32 lower-case hex digits, as it becomes a file name.
  for (const QString& id : {QStringLiteral("../../../etc/passwd"), idOf(1).toUpper().replace('0', 'A'),
                           idOf(1).left(31), idOf(1) + "0"}) {
    QTemporaryDir root;
    // Creating the sink accepts the id; the refusal comes from start().
    auto sink = ReplicaSink::create(kScope, id, 10, root.path());
    try {
      runTask(sink->start());
      FAIL() << id.toStdString();
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), "Неверный файл");
    }
    EXPECT_TRUE(QDir(root.filePath("encrypted-parts/" + kScope)).isEmpty());
  }
}

TEST(ReplicaSink, ClearLeavesOtherNames) {
  Parts p;
  p.make(1, 3, 0, "0");
  QDir().mkpath(p.folder());
  // Near misses of the part pattern: a plain name, an upper-case id, a further suffix and a longer
  // extension. Clearing must match the whole name and not just its beginning.
  const QStringList others{"notes.txt", QString(32, QLatin1Char('A')) + ".part", idOf(3) + ".part.bak", idOf(4) + ".partial"};
  for (const QString& name : others) {
    QFile f(p.folder() + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  runTask(clearReplicaParts(kScope, p.root.path()));
  EXPECT_FALSE(QFileInfo::exists(p.part(1)));
  EXPECT_FALSE(QFileInfo::exists(p.part(1) + ".verified"));
  for (const QString& name : others) EXPECT_TRUE(QFileInfo::exists(p.folder() + "/" + name)) << name.toStdString();
  // A scope that has no folder is nothing to clear, and must not throw.
  runTask(clearReplicaParts("no-such-scope", p.root.path()));
}

TEST(ReplicaSink, OffsetFileFollowsTheSyncAndDiscardWaitsForIt) {
  Parts p;
  auto sink = p.sink(2, 10);
  runTask(sink->start());
  runTask(sink->write("12345"));
  runTask(sink->verified(5));
  // Written but not verified, so the offset file is still expected to say 5.
  runTask(sink->write("67890"));
  const auto offsetFile = [&] {
    QFile f(p.part(2) + ".verified");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  ASSERT_TRUE(testing::waitUntil([&] { return offsetFile() == "5"; }));
  // Discarded while the last sync may still run: nothing comes back after the delete.
  runTask(sink->verified(10));
  // Discard has to let a pending sync end before it deletes; a late write of the offset file would
  // otherwise bring it back.
  runTask(sink->discard());
  EXPECT_FALSE(QFileInfo::exists(p.part(2)));
  EXPECT_FALSE(QFileInfo::exists(p.part(2) + ".verified"));
}

unsigned modeOf(const QString& path) {
  struct stat st {};
  // A path that can't be read gives 0, which fails the comparison with any expected mode.
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The parts sit in the profile: closed to other users whatever the umask.
TEST(ReplicaSink, PartsAndTheirFoldersAreClosedToOthers) {
  // With this umask, plain creation would leave folders at 0755 and files at 0644, readable by
  // others. The umask belongs to the whole process, so the old one is put back afterwards.
  const mode_t before = ::umask(022);
  Parts p;
  auto sink = p.sink(4, 10);
  runTask(sink->start());
  runTask(sink->write("12345"));
  runTask(sink->verified(5));
  // The offset file has to exist before its mode can be checked, and verified() returns without
  // waiting for it.
  ASSERT_TRUE(testing::waitUntil([&] { return QFileInfo::exists(p.part(4) + ".verified"); }));
  runTask(sink->pause());
  ::umask(before);
  EXPECT_EQ(modeOf(p.root.filePath("encrypted-parts")), 0700u);
  EXPECT_EQ(modeOf(p.folder()), 0700u);
  EXPECT_EQ(modeOf(p.part(4)), 0600u);
  EXPECT_EQ(modeOf(p.part(4) + ".verified"), 0600u);
}

// Blocks verified one after another without waiting: the offset file ends at the last one.
TEST(ReplicaSink, OffsetFileReachesTheLastOfQuickBlocks) {
  Parts p;
  const QByteArray block(5 << 20, 'r');
  auto sink = p.sink(3, 4 * block.size());
  runTask(sink->start());
  // None of these calls is awaited on its own, so syncs can pile up behind each other.
  std::vector<std::shared_ptr<testing::Launched>> calls;
  for (int i = 1; i <= 4; ++i) {
    calls.push_back(testing::launch(sink->write(block)));
    calls.push_back(testing::launch(sink->verified(qint64(i) * block.size())));
  }
  // Queued last; once it is done, the writes before it are through and the offset file must be
  // final.
  calls.push_back(testing::launch(sink->pause()));
  ASSERT_TRUE(testing::waitUntil([&] { return calls.back()->done; }));
  for (const auto& call : calls) EXPECT_FALSE(call->error) << call->errorText().toStdString();
  QFile offset(p.part(3) + ".verified");
  ASSERT_TRUE(offset.open(QIODevice::ReadOnly));
  // 4 blocks of 5 MiB, 20971520, and not the offset of an earlier sync that ended late.
  EXPECT_EQ(offset.readAll(), QByteArray::number(4 * block.size()));
}

TEST(ReplicaSink, FetchResumesFromTheVerifiedBlockAndGivesTheBlob) {
  Parts p;
  // One full block and 5000 bytes, so the cut leaves exactly one verified block.
  QByteArray blob(16777216 + 5000, Qt::Uninitialized);
  for (qsizetype i = 0; i < blob.size(); ++i) blob[i] = char(i * 31 + (i >> 11));
  {
    auto sink = p.sink(7, blob.size());
    auto [a, b] = testing::MemoryChannel::pair();
    FileReceiver receiver(b, sink, blob.size(), TransferProtocol::dataChannel, true);
    auto received = testing::launch(receiver.run());
    ASSERT_TRUE(testing::waitUntil([&] { return !b->sent.empty(); }));
    testing::feedBlock(*b, blob.left(16777216), 0);
    // 100 bytes with no digest message: written perhaps, but never verified.
    b->feedBytes(blob.mid(16777216, 100));
    b->incoming.close();
    ASSERT_TRUE(testing::waitUntil([&] { return received->done; }));
    // Checked without waiting: when the receiver's run has ended, even by an interruption, the
    // offset must be on disk.
    EXPECT_EQ(QFile(p.part(7) + ".verified").open(QIODevice::ReadOnly), true);
  }
  QFile offset(p.part(7) + ".verified");
  ASSERT_TRUE(offset.open(QIODevice::ReadOnly));
  EXPECT_EQ(offset.readAll(), "16777216");
  // A new sink for the same id knows nothing but the files, as after a restart.
  auto sink = p.sink(7, blob.size());
  auto [a, b] = testing::MemoryChannel::pair();
  FileSender sender(a, std::make_shared<testing::MemorySource>(blob), TransferProtocol::dataChannel, {}, false);
  FileReceiver receiver(b, sink, blob.size(), TransferProtocol::dataChannel, true);
  auto sent = testing::launch(sender.run());
  runTask(receiver.run());
  ASSERT_TRUE(testing::waitUntil([&] { return sent->done; }));
  EXPECT_FALSE(sent->error);
  EXPECT_EQ(b->sent.front().text, R"({"t":"get","o":16777216,"zip":"gzip-chunks-v1"})");
  // A part is not a file saved for the user, so there is no path to report; the content is taken
  // through bytes() before the discard deletes it.
  EXPECT_FALSE(sink->savedPath());
  EXPECT_TRUE(runTask(sink->bytes()) == blob);
  runTask(sink->discard());
  EXPECT_FALSE(QFileInfo::exists(p.part(7)));
  EXPECT_FALSE(QFileInfo::exists(p.part(7) + ".verified"));
}

}  // namespace
}  // namespace pelk
