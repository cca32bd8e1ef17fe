// The system share queue in a profile folder: records, answers to "pending" and "ack", and
// what a desktop entry passes as arguments.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <sys/stat.h>

#include "platform/share_queue.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// Each test gets a new profile folder for the queue and a separate folder for the files being
// shared. The helpers go through invoke(), the same entry point the channel's callers use.
class ShareQueueTest : public ::testing::Test {
 protected:
  QString write(const QString& name, const QByteArray& bytes = "x") {
    const QString path = files.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  // With nothing queued the reply is an invalid QVariant, which toMap() turns into an empty map.
  QVariantMap pending() { return runTask(queue.invoke(QStringLiteral("pending"), {})).toMap(); }
  void ack(const QString& id) { runTask(queue.invoke(QStringLiteral("ack"), {{QStringLiteral("id"), id}})); }

  QTemporaryDir profile, files;
  // Declared after profile because its folder is computed from the profile path, and so also
  // destroyed before that folder is removed.
  ShareQueue queue{ShareQueue::folderIn(profile.path())};
};

TEST_F(ShareQueueTest, SharesComeOutOldestFirstUntilAcknowledged) {
  // An empty queue answers with an invalid value rather than an empty record.
  EXPECT_FALSE(runTask(queue.invoke(QStringLiteral("pending"), {})).isValid());
  const QString a = write(QStringLiteral("отчёт.pdf"));
  const QString b = write(QStringLiteral("b.png"));
  ASSERT_TRUE(queue.enqueue({a, b}));
  ASSERT_TRUE(queue.enqueue({}, QStringLiteral("**текст** \\ как есть")));
  // A share with neither files nor text is refused and leaves no record, so the two shares above
  // remain the whole queue.
  EXPECT_FALSE(queue.enqueue({}, {}));

  QVariantMap first = pending();
  ASSERT_EQ(first.value(QStringLiteral("files")).toList().size(), 2);
  const QVariantMap file = first.value(QStringLiteral("files")).toList().front().toMap();
  EXPECT_EQ(file.value(QStringLiteral("name")).toString(), QStringLiteral("отчёт.pdf"));
  EXPECT_EQ(file.value(QStringLiteral("path")).toString(), a);
  EXPECT_FALSE(first.contains(QStringLiteral("error")));
  // Not removed by asking.
  EXPECT_EQ(pending().value(QStringLiteral("id")), first.value(QStringLiteral("id")));

  // The acknowledgement is what removes the oldest record and lets the next one come up.
  ack(first.value(QStringLiteral("id")).toString());
  const QVariantMap second = pending();
  EXPECT_NE(second.value(QStringLiteral("id")), first.value(QStringLiteral("id")));
  EXPECT_EQ(second.value(QStringLiteral("text")).toString(), QStringLiteral("**текст** \\ как есть"));
  EXPECT_TRUE(second.value(QStringLiteral("files")).toList().isEmpty());
  ack(second.value(QStringLiteral("id")).toString());
  EXPECT_TRUE(queue.ids().isEmpty());
  // Records are the user's alone.
  EXPECT_EQ(QFileInfo(queue.dir()).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFileDevice::Permissions());
}

TEST_F(ShareQueueTest, ARecordThatCannotBeTakenInIsAnsweredAsAnError) {
  struct Case {
    const char* what;
    // Queues a share and, where the case needs it, damages it afterwards. The loop acknowledges
    // each answer, so every case starts from an empty queue and pending() sees its record first.
    std::function<void()> spoil;
    QString error;
  };
  const QString gone = write(QStringLiteral("gone.txt"));
  QDir(files.path()).mkdir(QStringLiteral("папка"));
  const std::vector<Case> cases = {
      {"file deleted after queueing", [&] { queue.enqueue({gone}); QFile::remove(gone); },
       QStringLiteral("Файл «gone.txt» больше недоступен.")},
      {"folder", [&] { queue.enqueue({files.filePath(QStringLiteral("папка"))}); },
       QStringLiteral("Не удалось прочитать файлы. Папки целиком пока не поддерживаются.")},
      {"unreadable record", [&] {
         // The new record is the last id, and its file is that id plus ".share". Overwriting it
         // with broken JSON leaves the id listed but its content unreadable.
         queue.enqueue({}, QStringLiteral("x"));
         QFile f(QDir(queue.dir()).filePath(queue.ids().back() + QStringLiteral(".share")));
         ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
         f.write("{not json");
       },
       QStringLiteral("Не удалось прочитать отправку.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    const QVariantMap answer = pending();
    // The file was there when it was queued, so the error can come only from a check made when the
    // share is asked for.
    EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), c.error);
    // Acknowledging it unblocks the queue.
    ack(answer.value(QStringLiteral("id")).toString());
    EXPECT_TRUE(queue.ids().isEmpty());
  }
}

// What a share names is what is sent: a link is shown and sent as its target, and hidden
// files (or files in a hidden folder of the home) and anything but a regular file are refused.
TEST_F(ShareQueueTest, ALinkIsTakenAsItsTargetAndHiddenOrSpecialFilesAreRefused) {
  const QByteArray home = qgetenv("HOME");
  // The shared files' folder becomes the home, which makes .ssh a hidden folder of the home.
  qputenv("HOME", files.path().toUtf8());
  QDir(files.path()).mkpath(QStringLiteral(".ssh"));
  const QString key = write(QStringLiteral(".ssh/id_ed25519"), "secret");
  const QString report = write(QStringLiteral("report.pdf"));
  ASSERT_TRUE(QFile::link(report, files.filePath(QStringLiteral("cat.jpg"))));
  ASSERT_TRUE(QFile::link(key, files.filePath(QStringLiteral("kitten.jpg"))));
  const QString fifo = files.filePath(QStringLiteral("pipe.txt"));
  // Opening a pipe for reading blocks until something writes to it, so it has to be refused by its
  // type and not by trying to read it.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  write(QStringLiteral(".env"));

  ASSERT_TRUE(queue.handOver({files.filePath(QStringLiteral("cat.jpg"))}));
  QVariantMap answer = pending();
  const QVariantList listed = answer.value(QStringLiteral("files")).toList();
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed.front().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("report.pdf"));
  // Compared with the canonical path because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(listed.front().toMap().value(QStringLiteral("path")).toString(), QFileInfo(report).canonicalFilePath());
  ack(answer.value(QStringLiteral("id")).toString());

  struct Case {
    const char* what;
    QString path;
    QString error;
  };
  // The kitten.jpg row expects the name id_ed25519 in its error: the link is followed first, and
  // the hidden check then applies to the target.
  const Case cases[] = {
      {"a link into a hidden folder", files.filePath(QStringLiteral("kitten.jpg")),
       QStringLiteral("Файл «id_ed25519» скрытый — такие файлы не отправляются.")},
      {"a file in a hidden folder", key, QStringLiteral("Файл «id_ed25519» скрытый — такие файлы не отправляются.")},
      {"a hidden file", files.filePath(QStringLiteral(".env")),
       QStringLiteral("Файл «.env» скрытый — такие файлы не отправляются.")},
      {"a pipe", fifo, QStringLiteral("«pipe.txt» — не обычный файл, такие не отправляются.")},
  };
  // The home as it is, and reached through a link (a home that is, or lies under, a link).
  QTemporaryDir linked;
  const QString homeLink = linked.filePath(QStringLiteral("home"));
  ASSERT_TRUE(QFile::link(files.path(), homeLink));
  // In the second round HOME is a link while the key's path still starts with the real folder.
  // Comparing the two as text would miss the match, so both have to be resolved first.
  for (const QString& homePath : {files.path(), homeLink}) {
    qputenv("HOME", homePath.toUtf8());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " with the home at " + homePath.toStdString());
      // A hand-over succeeds even for a file that will be refused; the refusal arrives as the
      // error of the pending answer, which then carries no file list.
      ASSERT_TRUE(queue.handOver({c.path}));
      answer = pending();
      EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), c.error);
      EXPECT_FALSE(answer.contains(QStringLiteral("files")));
      ack(answer.value(QStringLiteral("id")).toString());
    }
  }
  qputenv("HOME", home);
}

// An id shaped like a path, an empty one, an unknown one and a number in place of text all raise
// ChannelError, and neither the outside file nor the queued record is touched.
TEST_F(ShareQueueTest, AcknowledgeTakesOnlyTheQueuesOwnIds) {
  const QString outside = write(QStringLiteral("victim.share"));
  ASSERT_TRUE(queue.enqueue({}, QStringLiteral("x")));
  // completeBaseName() cuts off ".share", the suffix record files carry, so the first id is
  // "../../victim".
  for (const QString& id : {QStringLiteral("../../") + QFileInfo(outside).completeBaseName(), QString(), QStringLiteral("s1")}) {
    EXPECT_THROW(ack(id), ChannelError) << id.toStdString();
  }
  EXPECT_THROW(runTask(queue.invoke(QStringLiteral("ack"), {{QStringLiteral("id"), 5}})), ChannelError);
  EXPECT_TRUE(QFile::exists(outside));
  EXPECT_EQ(queue.ids().size(), 1);
  // An unknown method is reported with a different error type from a bad argument.
  EXPECT_THROW(runTask(queue.invoke(QStringLiteral("other"), {})), ChannelMissing);
}

TEST_F(ShareQueueTest, AHandOverQueuesAbsolutePathsAndAnnouncesItself) {
  int announced = 0;
  // Counts the announcements; the connection is direct, so the count is up to date as soon as
  // handOver() returns.
  QObject::connect(&queue, &ShareChannel::handedOver, [&] { ++announced; });
  const QString a = write(QStringLiteral("a.txt"));
  // The relative path is dropped and not resolved, and the remaining file is still queued, so the
  // call reports success.
  EXPECT_TRUE(queue.handOver({a, QStringLiteral("relative.txt")}));
  EXPECT_EQ(announced, 1);
  const QVariantList listed = pending().value(QStringLiteral("files")).toList();
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed.front().toMap().value(QStringLiteral("path")).toString(), a);
  // An empty hand-over still brings the program forward.
  EXPECT_FALSE(queue.handOver({}));
  EXPECT_EQ(announced, 2);
}

// A relative name is resolved against the folder passed as the second argument, and a file URL
// becomes a plain path. The option, the web address and the name with no file behind it are left
// out, so two of the five arguments remain.
TEST(ShareArguments, LocalFilesOnlyAsAbsolutePaths) {
  QTemporaryDir dir;
  // Opening a temporary QFile for writing creates the empty file, which is closed at the end of
  // the statement.
  QFile(dir.filePath(QStringLiteral("a b.txt"))).open(QIODevice::WriteOnly);
  QFile(dir.filePath(QStringLiteral("c.txt"))).open(QIODevice::WriteOnly);
  const QStringList args = {QStringLiteral("a b.txt"),
                            QUrl::fromLocalFile(dir.filePath(QStringLiteral("c.txt"))).toString(),
                            QStringLiteral("--option"),
                            QStringLiteral("https://example.com/x.txt"),
                            QStringLiteral("missing.txt")};
  EXPECT_EQ(shareArguments(args, dir.path()),
            (QStringList{dir.filePath(QStringLiteral("a b.txt")), dir.filePath(QStringLiteral("c.txt"))}));
}

// A trailing slash makes no difference to the name, while another folder gives another name. The
// letter before the 16 hex digits matters because a part of a D-Bus name may not begin with a
// digit.
TEST(ShareBusName, OnePerProfileAndAValidBusName) {
  const QString a = shareBusName(QStringLiteral("/home/u/.local/share/Pelk"));
  EXPECT_EQ(a, shareBusName(QStringLiteral("/home/u/.local/share/Pelk/")));
  EXPECT_NE(a, shareBusName(QStringLiteral("/tmp/other")));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^org\\.pelk\\.Pelk\\.p[0-9a-f]{16}$")).match(a).hasMatch());
}

}  // namespace
