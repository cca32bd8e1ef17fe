// The media service as the start-up hands it out: to the client session (deletion events,
// account changes) and to the chats and stickers models, against the test server.
#include <gmock/gmock.h>

#include "pelk_v2/client_media.h"
#include "media/tests/media_service_fixture.h"
#include "server_media.h"
#include "state/stickers_model.h"
#include "state/tests/chats_fixture.h"

namespace pelk {
namespace {

using testing::pattern;
using testing::runTask;
using testing::waitUntil;

// A client session made as the start-up makes it: one media service, owned by the client and
// given to its chats and stickers models.
struct MediaClient : test::ChatClient {
  explicit MediaClient(test::Profile& profile) : ChatClient(profile) {
    media = &installMedia(*client, profile.dir.filePath(QStringLiteral("data")));
    chats->setMediaService(media);
    auto model = std::make_unique<StickersModel>(*client, media);
    stickers = model.get();
    client->setStickers(std::move(model));
  }
  MediaService* media = nullptr;
  StickersModel* stickers = nullptr;
};

class ClientMediaTest : public test::ChatsFixture {
 protected:
  void SetUp() override {
    ChatsFixture::SetUp();
    a = join(pa, QStringLiteral("alice"));
    b = join(pb, QStringLiteral("bob"));
    auto bob = runTask(a->client->users().get(b->id()));
    ASSERT_TRUE(bob);
    chat = runTask(a->chats->openDirect(*bob));
    ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat).has_value(); }));
    runTask(a->chats->openThread(chat));
    runTask(b->chats->openThread(chat));
  }
  void TearDown() override {
    if (a) a->close();
    if (b) b->close();
  }
  std::unique_ptr<MediaClient> join(test::Profile& profile, const QString& name) {
    auto c = std::make_unique<MediaClient>(profile);
    runTask(c->client->registerAccount(url(), name, name + QStringLiteral(" display"), kPassword));
    c->waitReady();
    return c;
  }
  // The reference of the last message of the chat that carries one, as the client sees it.
  static std::optional<MediaRef> lastMedia(MediaClient& c, qint64 chatId) {
    const auto& messages = c.chats->thread(chatId).messages;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if ((*it)->content && (*it)->content->media()) return (*it)->content->media();
    }
    return std::nullopt;
  }
  int mediaGets() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "GET" && r.path().startsWith(QStringLiteral("/api/media/"));
    return n;
  }

  test::Profile pa, pb;
  std::unique_ptr<MediaClient> a, b;
  qint64 chat = 0;
};

// An attachment sent in a chat is uploaded through the sender's service (in memory or
// streamed from a source) and fetched by the peer's service: bytes equal, the encrypted copy
// kept, a second fetch without a request.
TEST_F(ClientMediaTest, AttachmentGoesThroughBothServices) {
  struct Case {
    const char* name;
    bool streamed;
    qint64 size;
  };
  for (const Case& c : {Case{"in memory", false, 300000}, Case{"from a source", true, 200001}}) {
    const QByteArray bytes = pattern(c.size, c.size);
    ChatsModel::MediaArgs args;
    args.name = QString::fromLatin1(c.name) + QStringLiteral(".bin");
    if (c.streamed) {
      FileSource source;
      source.size = c.size;
      source.read = [bytes](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
        co_return bytes.mid(offset, length);
      };
      args.source = source;
    } else {
      args.bytes = bytes;
    }
    auto sent = runTask(a->chats->sendMedia(chat, args));
    ASSERT_EQ(sent->status, MsgStatus::sent) << c.name;
    const auto own = sent->content->media();
    ASSERT_TRUE(own && !own->id.isEmpty()) << c.name;
    const QByteArray blob = testserver::media(server).blobs.at(own->id);
    EXPECT_EQ(own->cipherSize, blob.size()) << c.name;
    EXPECT_EQ(own->chat, chat) << c.name;
    ASSERT_TRUE(waitUntil([&] { return a->media->pendingCopyWrites() == 0; }));
    EXPECT_EQ(runTask(a->media->cipherCache()->get(own->id)), std::optional<QByteArray>(blob)) << c.name;

    ASSERT_TRUE(waitUntil([&] {
      const auto got = lastMedia(*b, chat);
      return got && got->id == own->id;
    })) << c.name;
    const MediaRef ref = *lastMedia(*b, chat);
    const int before = mediaGets();
    EXPECT_TRUE(runTask(b->media->fetch(ref)) == bytes) << c.name;
    EXPECT_EQ(mediaGets(), before + 1) << c.name;
    EXPECT_EQ(runTask(b->media->cipherCache()->get(ref.id)), std::optional<QByteArray>(blob)) << c.name;
    b->media->clear();  // the memory is gone, the encrypted copy stays
    EXPECT_TRUE(runTask(b->media->fetch(ref)) == bytes) << c.name;
    EXPECT_EQ(mediaGets(), before + 1) << c.name;
  }
}

// The stickers model uploads through the same service: a picture from a message becomes a
// shared sticker of the peer's own.
TEST_F(ClientMediaTest, StickerFromAMessageIsUploadedAsSharedMedia) {
  ChatsModel::MediaArgs args;
  args.bytes = pattern(0, 4000);
  args.mime = QStringLiteral("image/png");
  args.kind = QStringLiteral("photo");
  args.width = 64;
  args.height = 64;
  runTask(a->chats->sendMedia(chat, args));
  ASSERT_TRUE(waitUntil([&] { return lastMedia(*b, chat).has_value(); }));
  const MediaRef ref = *lastMedia(*b, chat);
  const auto sticker = runTask(b->stickers->addFromMessage(ref));
  ASSERT_TRUE(sticker);
  EXPECT_EQ(sticker->from, ref.id);
  EXPECT_EQ(sticker->media.name, QStringLiteral("sticker.png"));
  EXPECT_FALSE(sticker->media.cipherHash);
  EXPECT_TRUE(testserver::media(server).blobs.count(sticker->media.id));
  EXPECT_TRUE(b->media->cached(sticker->media.id) == pattern(0, 4000));
}

// The client's own calls: the server's "media_deleted" makes the service forget the file,
// and a logout resets it.
TEST_F(ClientMediaTest, DeletionEventAndLogoutReachTheService) {
  ChatsModel::MediaArgs args;
  args.bytes = pattern(9, 50000);
  runTask(a->chats->sendMedia(chat, args));
  ASSERT_TRUE(waitUntil([&] { return lastMedia(*b, chat).has_value(); }));
  const MediaRef ref = *lastMedia(*b, chat);
  runTask(b->media->fetch(ref));
  ASSERT_TRUE(b->media->cached(ref.id));
  ASSERT_TRUE(runTask(b->media->cipherCache()->get(ref.id)));

  testserver::announceMediaDeleted(server, ref.id, b->id());
  ASSERT_TRUE(waitUntil([&] { return !b->media->cached(ref.id); }));
  const QString copy = b->media->cipherCache()->directory() + QLatin1Char('/') + ref.id + QStringLiteral(".enc");
  ASSERT_TRUE(waitUntil([&] { return !QFile::exists(copy); }));
  EXPECT_FALSE(runTask(b->media->cipherCache()->get(ref.id)));

  const qint64 epoch = a->media->epoch();
  ASSERT_TRUE(a->media->cached(ref.id));
  runTask(a->client->logout(false));
  EXPECT_GT(a->media->epoch(), epoch);
  EXPECT_FALSE(a->media->cached(ref.id));
  EXPECT_EQ(a->media->privateMemory().size(), 0);
}

}  // namespace
}  // namespace pelk
