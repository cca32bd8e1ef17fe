// Wallpapers and themes shared in a chat, stickers moved to the front once sent, and chat
// summaries handed to the groups model.
#include "chats_fixture.h"
#include "server_groups.h"
#include "server_media.h"
#include "state/stickers_model.h"
#include "state/vault_model.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

// Each test starts with Alice as `a` and Bob as `b`, both with media attached before their chats
// are opened. Sends go out from `a`; what arrived is read from `b`.
class ChatsKinds : public TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    a->withMedia();
    b->withMedia();
    openBoth();
  }
  // Bob's copy of Alice's message, once it has arrived.
  ChatMessagePtr atBob(const ChatMessagePtr& sent) {
    // Looks the thread up again on every poll. A timeout records a failure but does not stop the
    // test, so the result may be null and callers must check it.
    EXPECT_TRUE(waitUntil([&] { return b->chats->thread(chat).byId(sent->id) != nullptr; }));
    return b->chats->thread(chat).byId(sent->id);
  }
};

TEST_F(ChatsKinds, WallpapersAndThemesTravelWithOrWithoutTheirPicture) {
  const Json wallpaper{{"kind", "gradient"}, {"colors", {"#112233", "#445566"}}, {"angle", 45}};
  const Json theme{{"id", "mint"}, {"dark", false}, {"accent", "#2fb47c"}};
  const QByteArray picture(70000, 'p');
  struct Case {
    const char* what;
    bool wallpaper;
    // Without a value the case sends only the JSON description, and the received content must then
    // carry no media.
    std::optional<QByteArray> bytes;
    QString kind;
    QString text;
    // Name of the entry in the content's extra data that must hold the sent JSON unchanged.
    std::string key;
    QString preview;
  } cases[] = {
      {"wallpaper", true, std::nullopt, "wallpaper", "Новый фон чата", "wp", "🖼 Новый фон чата"},
      {"wallpaper with picture", true, picture, "wallpaper", "Новый фон чата", "wp", "🖼 Новый фон чата"},
      {"theme", false, std::nullopt, "theme", "Тема «Мята»", "theme", "🎨 Тема «Мята»"},
      {"theme with picture", false, picture, "theme", "Тема «Мята»", "theme", "🎨 Тема «Мята»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case because the server keeps its uploads between them: the four cases
    // must add 0, 1, 0 and 1.
    const int uploads = testserver::media(server).uploads.size();
    ChatMessagePtr sent =
        c.wallpaper ? runTask(a->chats->sendWallpaper(chat, wallpaper, c.bytes, QStringLiteral("image/jpeg")))
                    : runTask(a->chats->sendTheme(chat, theme, c.bytes, QStringLiteral("image/png"),
                                                  QStringLiteral("Мята")));
    // Fatal, because the id of the sent message is needed below to find Bob's copy.
    ASSERT_EQ(sent->status, MsgStatus::sent) << sent->error.value_or(QString()).toStdString();
    EXPECT_EQ(testserver::media(server).uploads.size(), uploads + (c.bytes ? 1 : 0));

    ChatMessagePtr seen = atBob(sent);
    ASSERT_TRUE(seen && seen->content);
    EXPECT_EQ(seen->content->type(), c.kind);
    EXPECT_EQ(seen->content->text(), c.text);
    EXPECT_FALSE(seen->content->reply().has_value());
    EXPECT_EQ(seen->content->extra().at(c.key), c.wallpaper ? wallpaper : theme);
    EXPECT_EQ(seen->content->previewFor(false), c.preview);
    // Bob's chat list must follow the newest message, so its preview changes as the cases go from
    // wallpaper to theme.
    EXPECT_EQ(b->chats->preview(chat), c.preview);
    const auto media = seen->content->media();
    ASSERT_EQ(media.has_value(), c.bytes.has_value());
    if (media) {
      EXPECT_EQ(media->mime, c.wallpaper ? QStringLiteral("image/jpeg") : QStringLiteral("image/png"));
      // Fetching through Bob's own media model proves that the reference he received is enough to
      // get back the same 70000 bytes.
      EXPECT_EQ(runTask(b->media->fetch(*media)), picture);
    }
  }
}

TEST_F(ChatsKinds, ASentStickerMovesToTheFrontOfTheCollection) {
  // The reference taken before the move stays valid, since moving the unique_ptr hands over
  // ownership without relocating the model.
  auto model = std::make_unique<StickersModel>(*a->client);
  StickersModel& stickers = *model;
  a->client->setStickers(std::move(model));
  // The same digit gives the same id each time, so a sticker built again for sending matches the
  // one in the collection.
  auto sticker = [](char n) {
    MediaRef ref;
    ref.id = QString(32, QLatin1Char(n));
    ref.key = QByteArray(32, n);
    ref.size = 10;
    ref.mime = QStringLiteral("image/webp");
    return ref;
  };
  Json items = Json::array();
  for (char n : {'1', '2', '3'}) items.push_back(Json{{"media", sticker(n).toJson()}, {"added", n - '0'}});
  auto& blob = server.area<testserver::Accounts>().users.at(a->id()).blobs[QStringLiteral("stickers")];
  // Sealed with Alice's own vault and placed straight into her server account, so that load() can
  // open it like a stored collection.
  blob.blob = runTask(a->client->vault().sealBlob(QStringLiteral("stickers"), Json{{"v", 1}, {"items", items}}));
  ++blob.version;
  runTask(stickers.load());
  ASSERT_EQ(stickers.items().size(), 3u);

  runTask(a->chats->sendSticker(chat, sticker('3').toJson()));
  EXPECT_EQ(a->chats->thread(chat).messages.back()->status, MsgStatus::sent);
  QStringList order;
  // Sending the last of 1, 2, 3 must give 3, 1, 2: the others keep their relative order and
  // nothing is duplicated.
  for (const Sticker& s : stickers.items()) order << s.media.id;
  EXPECT_EQ(order, (QStringList{sticker('3').id, sticker('1').id, sticker('2').id}));
}

class ChatsAndGroups : public ChatsFixture {
 protected:
  void SetUp() override {
    ChatsFixture::SetUp();
    a = signUp(pa, QStringLiteral("anna"));
    b = signUp(pb, QStringLiteral("boris"));
    ga = &a->withGroups();
    gb = &b->withGroups();
  }
  void TearDown() override {
    a->close();
    b->close();
  }
  // Declared before the clients, so the profiles are destroyed after them.
  Profile pa, pb;
  std::unique_ptr<ChatClient> a, b;
  // Not owned: both point at the models returned by withGroups().
  GroupsModel* ga = nullptr;
  GroupsModel* gb = nullptr;
};

TEST_F(ChatsAndGroups, EveryChatSummaryReachesTheGroupsModel) {
  const qint64 group = runTask(ga->create(QStringLiteral("Клуб"), {b->client->me()->user}));
  // Boris learns the group from its summary alone: the groups model loads it.
  ASSERT_TRUE(waitUntil([&] { return gb->info(group).has_value(); }));
  EXPECT_EQ(gb->info(group)->title, QStringLiteral("Клуб"));

  // A summary with new details is taken at once, before any reload.
  ChatDto summary = *b->chats->byId(group);
  summary.title = QStringLiteral("Новое имя");
  summary.about = QStringLiteral("о клубе");
  summary.policy.voice = false;
  // Passed in directly from an edited copy, with no server involved, so the checks below need no
  // waiting.
  b->chats->onChat(summary);
  EXPECT_EQ(gb->info(group)->title, QStringLiteral("Новое имя"));
  EXPECT_EQ(gb->info(group)->about, QStringLiteral("о клубе"));
  EXPECT_FALSE(gb->info(group)->policy.voice);

  // A direct chat is no group: nothing is cached for it.
  const qint64 direct = runTask(a->chats->openDirect(b->client->me()->user));
  // Waiting until Bob knows the direct chat keeps the last check from passing merely because the
  // chat had not arrived yet.
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(direct).has_value(); }));
  ASSERT_NE(direct, group);
  EXPECT_FALSE(gb->info(direct).has_value());
}

}  // namespace
}  // namespace pelk::test
