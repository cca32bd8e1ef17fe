/*
 * Runs the file side of direct transfers against real temporary folders: choosing a free name,
 * receiving into a ".pelkpart" partial, resuming from a saved record, and opening or picking a
 * file to share. A sink is created, started, written to and told which offset is verified; it then
 * ends by finish, pause or discard. The record function gets the target and the verified offset,
 * and a later sink built from that record continues the same partial. The last test joins these
 * parts with a sender and a receiver over memory channels.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "memory_transfer.h"
#include "p2p/p2p_files.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

// An ASSERT in a helper returns from the helper alone; the calling test goes on with the failure
// recorded.
void touch(const QString& path, const QByteArray& bytes = {}) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// The marker text keeps a file that can't be opened apart from an empty one.
QByteArray content(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct NameCase {
  QStringList existing;
  QString name;
  QString expected;
};

// A name is taken if either the file or its ".pelkpart" exists, so two running downloads can't
// share a target. The number goes before the last extension only, which turns "a.tar.gz" into
// "a.tar (1).gz".
TEST(P2pFiles, UniqueNames) {
  const NameCase rows[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"report.pdf.pelkpart"}, "report.pdf", "report (1).pdf"},
      {{"notes", "notes (1)"}, "notes", "notes (2)"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
  };
  for (const auto& row : rows) {
    QTemporaryDir dir;
    for (const QString& e : row.existing) touch(dir.filePath(e));
    EXPECT_EQ(uniqueDownloadPath(dir.path(), row.name), dir.filePath(row.expected)) << row.name.toStdString();
  }
}

// The returned function points back at this object, which therefore has to outlive each sink that
// may still call it.
struct Recorded {
  std::vector<Json> records;
  RecordFn fn() {
    return [this](const Json& r) { records.push_back(r); };
  }
};

TEST(P2pFiles, SameNameTwiceGetsNumberedPrivatePartials) {
  QTemporaryDir dir;
  Recorded rec;
  // Creating the sink already makes the partial, before start(). That reserves the name: the
  // second sink finds photo.jpg.pelkpart and moves on to photo (1).jpg.
  auto first = runTask(receiveSink(dir.path(), "photo.jpg", rec.fn(), std::nullopt));
  auto second = runTask(receiveSink(dir.path(), "photo.jpg", rec.fn(), std::nullopt));
  EXPECT_TRUE(QFileInfo::exists(dir.filePath("photo.jpg.pelkpart")));
  const QFileInfo partial(dir.filePath("photo (1).jpg.pelkpart"));
  ASSERT_TRUE(partial.exists());
  // Only the owner may read or write the partial while it is incomplete.
  EXPECT_FALSE(partial.permissions() & (QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup |
                                        QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                        QFile::ExeOther));
  EXPECT_EQ(runTask(second->start()), 0);
  ASSERT_FALSE(rec.records.empty());
  // The record names the final file, without the partial's suffix, and starts at 0.
  EXPECT_EQ(rec.records.back().dump(),
            Json({{"target", dir.filePath("photo (1).jpg").toStdString()}, {"verified", 0}}).dump());
  // Unsafe names are cleaned first.
  auto third = runTask(receiveSink(dir.path(), "../../etc/passwd", rec.fn(), std::nullopt));
  runTask(third->start());
  runTask(third->finish());
  ASSERT_TRUE(third->savedPath());
  // The parent folder is compared, since the exact cleaned name doesn't matter here: the "../"
  // steps must not lead out of the download folder.
  EXPECT_EQ(QFileInfo(*third->savedPath()).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
}

struct ResumeCase {
  const char* name;
  bool partialExists;
  qint64 partialLength;
  // Held as Json so that rows can carry a string or a fraction, as a damaged record might.
  Json verified;
  qint64 expectedOffset;
  bool sameTarget;
};

TEST(P2pFiles, ResumeFromRecord) {
  // A stored offset counts only if it is a number the partial can cover: 20 with 10 bytes on disk
  // restarts at 0, and so does the text "5". A fraction is cut down, 4.9 to 4.
  const ResumeCase rows[] = {
      {"resumes", true, 10, 5, 5, true},
      {"partial gone", false, 0, 5, 0, false},
      {"partial shorter than verified", true, 10, 20, 0, true},
      {"verified not a number", true, 10, "5", 0, true},
      {"verified fractional", true, 10, 4.9, 4, true},
  };
  for (const auto& row : rows) {
    QTemporaryDir dir;
    const QString target = dir.filePath("movie.mkv");
    if (row.partialExists) touch(target + ".pelkpart", QByteArray(row.partialLength, 'v'));
    Recorded rec;
    const Json record = {{"target", target.toStdString()}, {"verified", row.verified}};
    auto sink = runTask(receiveSink(dir.path(), "movie.mkv", rec.fn(), record));
    EXPECT_EQ(runTask(sink->start()), row.expectedOffset) << row.name;
    const QString expectedTarget = row.sameTarget ? target : dir.filePath("movie.mkv");
    EXPECT_EQ(QString::fromStdString(rec.records.back()["target"].get<std::string>()), expectedTarget) << row.name;
    // The partial is cut to the offset that start() returned, so 10 bytes with 5 verified become 5
    // and unverified bytes are received again.
    EXPECT_EQ(QFileInfo(expectedTarget + ".pelkpart").size(), row.expectedOffset) << row.name;
    runTask(sink->pause());
  }
}

TEST(P2pFiles, FinishNeverReplacesAFileMadeMeanwhile) {
  QTemporaryDir dir;
  auto sink = runTask(receiveSink(dir.path(), "report.pdf", {}, std::nullopt));
  runTask(sink->start());
  runTask(sink->write("new bytes"));
  runTask(sink->verified(9));
  // Both names appear after the sink has settled on report.pdf, so finish() has to look for a free
  // name once more and ends at "report (2).pdf".
  touch(dir.filePath("report.pdf"), "someone else's");
  touch(dir.filePath("report (1).pdf"), "another");
  runTask(sink->finish());
  ASSERT_TRUE(sink->savedPath());
  EXPECT_EQ(*sink->savedPath(), dir.filePath("report (2).pdf"));
  EXPECT_EQ(content(dir.filePath("report.pdf")), "someone else's");
  EXPECT_EQ(content(dir.filePath("report (2).pdf")), "new bytes");
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("report.pdf.pelkpart")));
  // A received file must not come out executable for anyone.
  EXPECT_FALSE(QFileInfo(*sink->savedPath()).permissions() &
               (QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther));
}

TEST(P2pFiles, PausedSinkRefusesWritesAndDiscardDeletes) {
  QTemporaryDir dir;
  Recorded rec;
  auto sink = runTask(receiveSink(dir.path(), "a.bin", rec.fn(), std::nullopt));
  runTask(sink->start());
  runTask(sink->write("12345"));
  runTask(sink->verified(5));
  // The record names 5 once the sync on a worker ended, with no further call.
  ASSERT_TRUE(testing::waitUntil([&] { return rec.records.back()["verified"] == 5; }));
  // Queued in call order: the write after the pause fails, the start after it resumes at 5.
  auto paused = testing::launch(sink->pause());
  // Launched without waiting for the pause, so this tests the order of the queue and not just the
  // state after a finished pause.
  auto late = testing::launch(sink->write("x"));
  auto again = testing::launch(sink->start());
  ASSERT_TRUE(testing::waitUntil([&] { return paused->done && late->done && again->done; }));
  EXPECT_EQ(late->errorText(), "Скачивание остановлено");
  ASSERT_TRUE(late->errorAs<TransferException>());
  // The retry mark lets a caller tell a stopped download from a final failure.
  EXPECT_TRUE(late->errorAs<TransferException>()->retry());
  EXPECT_FALSE(again->error);
  // The refused "x" left nothing behind in the partial.
  EXPECT_EQ(content(dir.filePath("a.bin.pelkpart")), "12345");
  runTask(sink->discard());
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("a.bin.pelkpart")));
}

// The size on disk must equal the offered one: for 10 bytes, both 9 and 11 give no source. A
// missing path and a folder are refused too.
TEST(P2pFiles, OpenShareOnlyForTheOfferedLength) {
  QTemporaryDir dir;
  const QString path = dir.filePath("s.bin");
  touch(path, "0123456789");
  auto source = runTask(openShare(path, 10));
  ASSERT_TRUE(source);
  EXPECT_EQ(runTask(source->read(3, 4)), "3456");
  // A read past the end returns what is there, here 2 of the 4 bytes asked for.
  EXPECT_EQ(runTask(source->read(8, 4)), "89");
  EXPECT_FALSE(runTask(openShare(path, 9)));
  EXPECT_FALSE(runTask(openShare(path, 11)));
  EXPECT_FALSE(runTask(openShare(dir.filePath("gone"), 10)));
  EXPECT_FALSE(runTask(openShare(dir.path(), 0)));
}

TEST(P2pFiles, PickShare) {
  QTemporaryDir dir;
  touch(dir.filePath("photo.jpg"), "jpeg");
  QString title;
  auto choose = [&](QString path) {
    return [&title, path](QString t) -> QCoro::Task<QString> {
      title = t;
      co_return path;
    };
  };
  const auto picked = runTask(pickShare(choose(dir.filePath("photo.jpg"))));
  EXPECT_EQ(title, "Файл — передать напрямую");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "photo.jpg");
  EXPECT_EQ(picked->size, 4);
  // The content is just the four letters "jpeg", so the type has to come from the file name.
  EXPECT_EQ(picked->mime, "image/jpeg");
  // An empty path means that nothing was chosen, and gives no share.
  EXPECT_FALSE(runTask(pickShare(choose(QString()))));
}

// A file moves file to file, is cut off, and the next attempt continues in the same partial.
TEST(P2pFiles, TransferResumesInTheSamePartialFile) {
  QTemporaryDir dir;
  // One full block of 16777216 bytes plus a short tail, so that the cut can fall after a verified
  // block.
  QByteArray data(16777216 + 70000, Qt::Uninitialized);
  for (qsizetype i = 0; i < data.size(); ++i) data[i] = char((i * 7919) >> 3);
  const QString sourcePath = dir.filePath("source.bin");
  touch(sourcePath, data);
  // A folder of its own, so the received source.bin doesn't collide with the one being sent and
  // keeps its name.
  QDir().mkpath(dir.filePath("in"));
  Json saved;
  auto sink = runTask(receiveSink(dir.filePath("in"), "source.bin", [&](const Json& r) { saved = r; }, std::nullopt));
  {
    // The sender goes away after the first block.
    auto [a, b] = testing::MemoryChannel::pair();
    FileReceiver receiver(b, sink, data.size(), TransferProtocol::dataChannel, true);
    auto received = testing::launch(receiver.run());
    // The receiver speaks first; its request has to be out before the blocks are fed.
    ASSERT_TRUE(testing::waitUntil([&] { return !b->sent.empty(); }));
    testing::feedBlock(*b, data.left(16777216), 0);
    // These 1000 bytes come without their digest message, so they don't move the verified offset.
    b->feedBytes(data.mid(16777216, 1000));
    b->incoming.close();
    ASSERT_TRUE(testing::waitUntil([&] { return received->done; }));
    EXPECT_EQ(received->errorText(), "Связь с отправителем прервалась");
  }
  EXPECT_EQ(saved["verified"], 16777216);
  // After a restart: a new sink from the saved record.
  auto resumed = runTask(receiveSink(dir.filePath("in"), "source.bin", {}, saved));
  auto [a, b] = testing::MemoryChannel::pair();
  auto source = runTask(openShare(sourcePath, data.size()));
  ASSERT_TRUE(source);
  FileSender sender(a, source, TransferProtocol::dataChannel);
  FileReceiver receiver(b, resumed, data.size(), TransferProtocol::dataChannel, true);
  auto sent = testing::launch(sender.run());
  runTask(receiver.run());
  ASSERT_TRUE(testing::waitUntil([&] { return sent->done; }));
  EXPECT_FALSE(sent->error);
  // The request starts at the second block, so the first is not sent again.
  EXPECT_EQ(b->sent.front().text, R"({"t":"get","o":16777216,"zip":"gzip-chunks-v1"})");
  ASSERT_TRUE(resumed->savedPath());
  EXPECT_EQ(*resumed->savedPath(), dir.filePath("in/source.bin"));
  // Compared inside EXPECT_TRUE so that a failure doesn't print 16 MiB of bytes.
  EXPECT_TRUE(content(*resumed->savedPath()) == data);
}

}  // namespace
}  // namespace pelk
