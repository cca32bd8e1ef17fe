// Attachments through the chats model: a real media service on each side, uploads to the
// test server, the size at which an upload from memory turns into a stream, failures,
// retries, cancelling and discarding.
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>

#include "server_media.h"
#include "chats_fixture.h"

namespace pelk::test {
namespace {

using pelk::testing::launch;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

// Deterministic bytes that differ from file to file.
QByteArray fileBytes(qint64 size, int seed) {
  QByteArray out(size, Qt::Uninitialized);
  // The shift term breaks the 256-byte period that i * 31 alone would have. With seed 1, byte 0 is
  // 101, byte 1 is 132 and byte 512 is 102 instead of 101 again.
  for (qint64 i = 0; i < size; ++i) out[i] = char((i * 31 + seed * 101 + (i >> 9)) & 0xff);
  return out;
}

// Takes the bytes by value so that the coroutine frame owns them; a source below passes a
// temporary, which a reference parameter could outlive.
QCoro::Task<QByteArray> slice(QByteArray bytes, qint64 offset, qint64 length) { co_return bytes.mid(offset, length); }

// Gives both clients a media service. uploads and stored show what reached the test server, while
// holdUploads and release freeze and resume it, so a test can act in the middle of a transfer.
class ChatsAttachments : public TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would use clients that may not exist.
    if (HasFatalFailure()) return;
    mediaA = &a->withMedia();
    mediaB = &b->withMedia();
    openBoth();
  }

  static ChatsModel::MediaArgs fileArgs(const QByteArray& bytes) {
    ChatsModel::MediaArgs args;
    args.bytes = bytes;
    args.kind = QStringLiteral("file");
    args.mime = QStringLiteral("application/octet-stream");
    args.name = QStringLiteral("данные.bin");
    return args;
  }

  // Counts the POSTs that arrived, refused and held ones included, so a failed first attempt and
  // its retry give 2.
  int uploads() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST" && r.path() == QStringLiteral("/api/media");
    return n;
  }
  testserver::MediaArea& stored() { return testserver::media(server); }

  // Bob's copy of the only attachment message of the chat, once it arrived.
  ChatMessagePtr arrivedAtBob(int messages = 1) {
    const auto& thread = b->chats->thread(chat).messages;
    EXPECT_TRUE(waitUntil([&] { return int(thread.size()) >= messages && thread.back()->content; }, 20000));
    testing::spin(100);  // a second copy would show up now
    EXPECT_EQ(int(thread.size()), messages);
    return thread.empty() ? nullptr : thread.back();
  }
  QByteArray openAtBob(const ChatMessagePtr& m) {
    // A missing message or one without media gives empty bytes, which fail the caller's comparison
    // instead of crashing the test.
    auto ref = m && m->content ? m->content->media() : std::nullopt;
    if (!ref) return {};
    return runTask(mediaB->fetch(*ref));
  }
  // Upload phases the sender's model showed, in order, without repeats.
  void recordPhases(std::vector<UploadPhase>& phases) {
    QObject::connect(a->chats, &ChatsModel::changed, a->chats, [this, &phases] {
      for (const auto& m : a->chats->thread(chat).messages) {
        // Only the last recorded phase is compared: encrypting, uploading, uploading gives two
        // entries, and a phase that came back later would be listed again.
        if (m->upload && (phases.empty() || phases.back() != m->upload->phase)) phases.push_back(m->upload->phase);
      }
    });
  }
  // The server stops answering once the sender starts to upload, so the upload is held.
  void holdUploads() {
    QObject::connect(a->chats, &ChatsModel::changed, &holder, [this] {
      for (const auto& m : a->chats->thread(chat).messages) {
        // Stalls only after encrypting is over, so what the sender asks earlier is still answered.
        // The connection belongs to holder, which lets release drop it without touching the one
        // made by recordPhases.
        if (m->upload && m->upload->phase != UploadPhase::encrypting) server.setStalled(true);
      }
    });
  }
  void release() {
    // Disconnected first, otherwise the next change during an upload would stall the server again.
    QObject::disconnect(a->chats, nullptr, &holder, nullptr);
    server.setStalled(false);
  }
  static bool has(const std::vector<UploadPhase>& phases, UploadPhase p) {
    return std::find(phases.begin(), phases.end(), p) != phases.end();
  }
  // A finished delivery, sent or failed, leaves no cancellation token, progress or upload phase on
  // the message.
  static void expectSettled(const ChatMessage& m) {
    EXPECT_FALSE(m.cancel);
    EXPECT_FALSE(m.progress.has_value());
    EXPECT_FALSE(m.upload.has_value());
  }

  MediaService* mediaA = nullptr;
  MediaService* mediaB = nullptr;
  QObject holder;
};

// A small photo, far below the 32 MiB limit, takes the path from memory with its encrypting phase.
// The test follows file and metadata through the sender's message, the server and the peer.
TEST_F(ChatsAttachments, APhotoGoesUpOnceAndOpensAtThePeer) {
  const QByteArray photo = fileBytes(300000, 1);
  ChatsModel::MediaArgs args;
  args.bytes = photo;
  args.kind = QStringLiteral("photo");
  args.mime = QStringLiteral("image/jpeg");
  args.caption = QStringLiteral("  закат над морем \n");
  args.name = QStringLiteral("закат.jpg");
  args.width = 640;
  args.height = 480;
  args.thumb = QByteArray("tiny preview");
  args.extra = Json{{"album", "лето"}};
  std::vector<UploadPhase> phases;
  recordPhases(phases);

  ChatMessagePtr m = runTask(a->chats->sendMedia(chat, args));
  ASSERT_EQ(m->status, MsgStatus::sent) << m->error.value_or(QString()).toStdString();
  EXPECT_NE(m->id, 0);
  EXPECT_FALSE(m->pendingBytes.has_value());
  EXPECT_FALSE(a->chats->delivering(m));
  expectSettled(*m);
  EXPECT_TRUE(has(phases, UploadPhase::encrypting));
  EXPECT_TRUE(has(phases, UploadPhase::uploading));

  EXPECT_EQ(m->content->type(), QStringLiteral("photo"));
  EXPECT_EQ(m->content->text(), QStringLiteral("закат над морем"));
  EXPECT_EQ(m->content->extra().value("album", std::string()), "лето");
  const auto ref = m->content->media();
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->id.size(), 32);
  EXPECT_EQ(ref->key.size(), 32);
  EXPECT_EQ(ref->size, photo.size());
  EXPECT_EQ(ref->mime, QStringLiteral("image/jpeg"));
  EXPECT_EQ(ref->name, QStringLiteral("закат.jpg"));
  EXPECT_EQ(ref->w, 640);
  EXPECT_EQ(ref->h, 480);
  EXPECT_EQ(ref->thumb, QByteArray("tiny preview"));
  EXPECT_EQ(uploads(), 1);
  EXPECT_EQ(stored().chats[ref->id], chat);
  EXPECT_NE(stored().blobs.at(ref->id), photo);  // the server holds only the encrypted file

  ChatMessagePtr got = arrivedAtBob();
  ASSERT_TRUE(got && got->content);
  EXPECT_EQ(got->content->text(), QStringLiteral("закат над морем"));
  // The whole reference must match, key included, since the peer opens the file with it.
  EXPECT_EQ(got->content->media(), ref);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing 300000 bytes.
  EXPECT_TRUE(openAtBob(got) == photo);
}

// The upload from memory and the streamed one, on either side of 32 MiB.
struct Threshold {
  // Becomes the test's suffix, so it must be unique and made of letters, digits or underscores.
  const char* name;
  qint64 size;
  bool streamed;
};

class ChatsAttachmentThreshold : public ChatsAttachments, public ::testing::WithParamInterface<Threshold> {};

TEST_P(ChatsAttachmentThreshold, TheSizeChoosesBetweenWholeAndStreamedUpload) {
  const Threshold c = GetParam();
  const QByteArray file = fileBytes(c.size, 2);
  std::vector<UploadPhase> phases;
  recordPhases(phases);

  ChatMessagePtr m = runTask(a->chats->sendMedia(chat, fileArgs(file)));
  ASSERT_EQ(m->status, MsgStatus::sent) << m->error.value_or(QString()).toStdString();
  const auto ref = m->content->media();
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->size, c.size);
  EXPECT_EQ(stored().blobs.at(ref->id).size(), MediaService::cipherLength(c.size));
  // Only the upload from memory encrypts the whole file first and keeps the plain bytes at hand.
  EXPECT_EQ(has(phases, UploadPhase::encrypting), !c.streamed);
  EXPECT_EQ(mediaA->privateMemory().contains(ref->id), !c.streamed);
  // Once sent, the message lets go of its source and bytes; about 32 MiB would otherwise stay in
  // memory with it.
  EXPECT_FALSE(m->source.has_value());
  EXPECT_FALSE(m->pendingBytes.has_value());

  ChatMessagePtr got = arrivedAtBob();
  EXPECT_TRUE(openAtBob(got) == file);
}

// The limit itself belongs to the streamed side: 33554431 bytes go up whole, 33554432 as a stream.
INSTANTIATE_TEST_SUITE_P(Sizes, ChatsAttachmentThreshold,
                         ::testing::Values(Threshold{"OneByteBelow32MiB", ChatsModel::kSourceThreshold - 1, false},
                                           Threshold{"Exactly32MiB", ChatsModel::kSourceThreshold, true}),
                         [](const ::testing::TestParamInfo<Threshold>& info) { return std::string(info.param.name); });

TEST_F(ChatsAttachments, AFileSourceGoesUpInBlocksAndStaysTheSavedCopy) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("отчёт.pdf"));
  const QByteArray file = fileBytes(2621440 + 333, 3);  // three blocks of the stream
  {
    // The inner scope closes the file, which flushes it before the source opens it again.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(file);
  }
  qint64 next = 0;
  bool inOrder = true;
  int reads = 0;
  FileSource source;
  source.size = file.size();
  source.read = [&](qint64 offset, qint64 length) {
    // Each read must begin where the one before ended; a gap, overlap or restart clears inOrder
    // for good.
    inOrder = inOrder && offset == next;
    next = offset + length;
    ++reads;
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    f.seek(offset);
    return slice(f.read(length), 0, length);
  };
  ChatsModel::MediaArgs args;
  args.source = source;
  args.sourcePath = path;
  args.kind = QStringLiteral("file");
  args.mime = QStringLiteral("application/pdf");
  args.name = QStringLiteral("отчёт.pdf");

  ChatMessagePtr m = runTask(a->chats->sendMedia(chat, args));
  ASSERT_EQ(m->status, MsgStatus::sent) << m->error.value_or(QString()).toStdString();
  EXPECT_GT(reads, 1);
  EXPECT_TRUE(inOrder);
  // Together with inOrder this shows that the blocks cover the file exactly once, up to its end.
  EXPECT_EQ(next, file.size());
  const auto ref = m->content->media();
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->name, QStringLiteral("отчёт.pdf"));
  auto saved = mediaA->downloads();
  // The download record may appear after sendMedia has returned, hence the wait. Its location must
  // be the original path, not that of a second copy.
  ASSERT_TRUE(waitUntil([&] { return saved->known(ref->id); }));
  EXPECT_EQ(runTask(saved->location(ref->id)), path);

  EXPECT_TRUE(openAtBob(arrivedAtBob()) == file);
}

TEST_F(ChatsAttachments, BytesReadFromALocalFileMakeThatFileTheSavedCopy) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("голосовое.ogg"));
  const QByteArray voice = fileBytes(50000, 4);
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(voice);
  }
  ChatsModel::MediaArgs args = fileArgs(voice);
  args.kind = QStringLiteral("voice");
  args.mime = QStringLiteral("audio/ogg");
  args.name = QStringLiteral("голосовое");
  args.duration = 2.5;
  args.wave = QByteArray("\x01\x05\x09", 3);
  args.sourcePath = path;

  ChatMessagePtr m = runTask(a->chats->sendMedia(chat, args));
  ASSERT_EQ(m->status, MsgStatus::sent) << m->error.value_or(QString()).toStdString();
  const auto ref = m->content->media();
  ASSERT_TRUE(ref);
  // 2.5 has an exact binary value, so plain equality is enough here.
  EXPECT_EQ(ref->dur, 2.5);
  EXPECT_EQ(ref->wave, QByteArray("\x01\x05\x09", 3));
  auto saved = mediaA->downloads();
  ASSERT_TRUE(waitUntil([&] { return saved->known(ref->id); }));
  EXPECT_EQ(runTask(saved->location(ref->id)), path);
}

TEST_F(ChatsAttachments, AFailedUploadKeepsItsBytesAndARetrySendsItOnce) {
  // The last argument limits the refusal to one request, so the retry is answered normally.
  server.answerOn("POST", QStringLiteral("/api/media"), 503,
                  Json{{"code", "server_error"}, {"message", "Хранилище недоступно"}}, 1);
  const QByteArray file = fileBytes(120000, 5);

  ChatMessagePtr m = runTask(a->chats->sendMedia(chat, fileArgs(file)));
  ASSERT_EQ(m->status, MsgStatus::failed);
  EXPECT_EQ(m->error, QStringLiteral("Хранилище недоступно"));
  // Id 0 marks a message the server has not accepted; its media reference exists too, but with an
  // empty id.
  EXPECT_EQ(m->id, 0);
  EXPECT_TRUE(m->pendingBytes == file);
  EXPECT_TRUE(m->content->media()->id.isEmpty());
  EXPECT_FALSE(a->chats->delivering(m));
  expectSettled(*m);
  EXPECT_EQ(area().count(chat), 0);
  EXPECT_EQ(a->chats->thread(chat).messages.size(), 1u);

  runTask(a->chats->retry(m));
  ASSERT_EQ(m->status, MsgStatus::sent) << m->error.value_or(QString()).toStdString();
  EXPECT_FALSE(m->error.has_value());
  EXPECT_FALSE(m->pendingBytes.has_value());
  EXPECT_EQ(uploads(), 2);
  EXPECT_EQ(area().count(chat), 1);
  EXPECT_TRUE(openAtBob(arrivedAtBob()) == file);
}

TEST_F(ChatsAttachments, ADiscardedFailedMessageLeavesTheThreadAndIsNeverPosted) {
  server.answerOn("POST", QStringLiteral("/api/media"), 503,
                  Json{{"code", "server_error"}, {"message", "Хранилище недоступно"}}, 1);
  ChatMessagePtr m = runTask(a->chats->sendMedia(chat, fileArgs(fileBytes(1000, 6))));
  ASSERT_EQ(m->status, MsgStatus::failed);
  a->chats->discardFailed(m);
  EXPECT_TRUE(a->chats->thread(chat).messages.empty());
  // Leaves time for a late post to arrive; checking at once would pass even if one were on its
  // way.
  testing::spin(100);
  EXPECT_EQ(area().count(chat), 0);
  EXPECT_TRUE(b->chats->thread(chat).messages.empty());
}

TEST_F(ChatsAttachments, CancellingAHeldUploadFailsItAndARetryUploadsAgain) {
  const QByteArray file = fileBytes(150000, 7);
  holdUploads();
  // Uses launch, not runTask: the send cannot finish while the server is stalled, so it runs
  // beside the test.
  auto sending = launch(a->chats->sendMedia(chat, fileArgs(file)));
  ASSERT_TRUE(waitUntil([&] { return uploads() == 1 && server.stalledCount() == 1; }));
  ChatMessagePtr m = a->chats->thread(chat).messages.back();
  EXPECT_EQ(m->status, MsgStatus::sending);
  ASSERT_TRUE(m->cancel);

  // A second delivery of the same message does nothing while the first runs.
  runTask(a->chats->retry(m));
  EXPECT_FALSE(sending->done);
  EXPECT_EQ(uploads(), 1);

  a->chats->cancelUpload(m);
  ASSERT_TRUE(waitUntil([&] { return sending->done; }));
  // Cancelling ends the task normally; the outcome is in the message's status and error.
  EXPECT_FALSE(sending->error);
  EXPECT_EQ(m->status, MsgStatus::failed);
  EXPECT_EQ(m->error, QStringLiteral("Отправка отменена"));
  EXPECT_TRUE(m->pendingBytes == file);
  expectSettled(*m);

  // Released before the retry, whose own upload would otherwise be stalled too.
  release();
  runTask(a->chats->retry(m));
  ASSERT_EQ(m->status, MsgStatus::sent) << m->error.value_or(QString()).toStdString();
  EXPECT_EQ(uploads(), 2);
  EXPECT_EQ(area().count(chat), 1);
  EXPECT_TRUE(openAtBob(arrivedAtBob()) == file);
}

TEST_F(ChatsAttachments, CancellingAStreamedUploadMidwayAndRetryingReadsTheSourceAgain) {
  const QByteArray file = fileBytes(2621440, 8);
  std::vector<qint64> offsets;
  bool cancelOnce = true;
  FileSource source;
  source.size = file.size();
  source.read = [&](qint64 offset, qint64 length) {
    offsets.push_back(offset);
    if (cancelOnce && offset > 0) {  // the user cancels once part of the file went up
      cancelOnce = false;
      // sendMedia has not returned yet, so the message is taken from the end of the thread.
      // cancelOnce lets the retry read past offset 0.
      a->chats->cancelUpload(a->chats->thread(chat).messages.back());
    }
    return slice(file, offset, length);
  };
  ChatsModel::MediaArgs args = fileArgs(file);
  // fileArgs filled in the bytes; without this reset the message would carry both them and the
  // source.
  args.bytes.reset();
  args.source = source;

  ChatMessagePtr m = runTask(a->chats->sendMedia(chat, args));
  ASSERT_EQ(m->status, MsgStatus::failed);
  EXPECT_EQ(m->error, QStringLiteral("Отправка отменена"));
  // The source stays with the failed message, because the retry has nothing else to read from.
  EXPECT_TRUE(m->source.has_value());
  expectSettled(*m);
  EXPECT_EQ(area().count(chat), 0);

  // Cleared so that front is the retry's first read, which must be 0: the upload starts over
  // rather than resuming.
  offsets.clear();
  runTask(a->chats->retry(m));
  ASSERT_EQ(m->status, MsgStatus::sent) << m->error.value_or(QString()).toStdString();
  ASSERT_FALSE(offsets.empty());
  EXPECT_EQ(offsets.front(), 0);
  EXPECT_FALSE(m->source.has_value());
  EXPECT_TRUE(openAtBob(arrivedAtBob()) == file);
}

TEST_F(ChatsAttachments, ClearingTheModelCancelsARunningUpload) {
  holdUploads();
  auto sending = launch(a->chats->sendMedia(chat, fileArgs(fileBytes(80000, 9))));
  ASSERT_TRUE(waitUntil([&] { return uploads() == 1; }));
  ChatMessagePtr m = a->chats->thread(chat).messages.back();
  // A copy, because the message drops its own token when the delivery settles.
  const Cancellation token = m->cancel;
  ASSERT_TRUE(token);

  a->chats->clear();
  // Checked before the test waits again, so clear itself must do the cancelling.
  EXPECT_TRUE(token->cancelled());
  ASSERT_TRUE(waitUntil([&] { return sending->done; }));
  EXPECT_EQ(m->status, MsgStatus::failed);
  EXPECT_EQ(m->error, QStringLiteral("Отправка отменена"));
  EXPECT_FALSE(a->chats->delivering(m));
  release();
  // Gives the released server time to answer the old upload; no message may follow from it.
  testing::spin(200);
  EXPECT_EQ(area().count(chat), 0);
}

}  // namespace
}  // namespace pelk::test
