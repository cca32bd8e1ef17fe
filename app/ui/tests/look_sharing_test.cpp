// The chat wallpaper page and wallpapers and themes shared in chats: two clients on the test
// server, driven through the widgets.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>

#include "appearance/appearance.h"
#include "appearance/chat_wallpaper_view.h"
#include "appearance/theme_sharing.h"
#include "appearance/wallpaper_view.h"
#include "chat_screen.h"
#include "data/prefs.h"
#include "widgets/folder_parts.h"
#include "look_page.h"
#include "log.h"
#include "state/wallpaper_store.h"
#include "theme/animation.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

class LookSharing : public LookClients {
 protected:
  void SetUp() override {
    LookClients::SetUp();
  }
  LookPage& wallpaperPage(std::optional<Wallpaper> start = std::nullopt) {
    page = std::make_unique<LookPage>(*a, [this, start](HomeController& home) {
      home.open(ChatPage{chat});
      home.open(ChatWallpaperPage{chat, std::nullopt});
      return new ChatWallpaperView(chat, start, &home);
    });
    return *page;
  }
  ChatWallpaperView* view() const { return static_cast<ChatWallpaperView*>(page->page); }
  bool closed() const { return page->home.top() == HomePage(ChatPage{chat}); }
};

}  // namespace

// Alice gives the chat a gradient of her own and puts it on Bob's side too: Bob's open chat
// takes the same wallpaper on arrival, and Alice's own message is not applied again.
TEST_F(LookSharing, GradientSharedInADirectChatAppliesOnArrival) {
  Screen& bob = openBob();
  LookPage& p = wallpaperPage();
  Appearance* lookA = p.providers.appearance();
  Appearance* lookB = bob.providers.appearance();
  ASSERT_TRUE(lookA && lookB);
  EXPECT_EQ(view()->note(), QStringLiteral("Фон только у переписки с «bob display» и только на этом устройстве. Собеседник его не видит."));
  EXPECT_FALSE(p.shown(QStringLiteral("chatWallpaper.send"))) << "no switch while following the theme";
  shotsInEveryLook(p, QStringLiteral("chat_wallpaper_theme"));

  p.click(QStringLiteral("segment:Свой"));
  ASSERT_TRUE(view()->chosen());
  EXPECT_EQ(*view()->chosen(), lookA->current(view()).wallpaper) << "the theme's wallpaper is the starting point";
  p.click(QStringLiteral("wallpaper.preset.2"));
  ASSERT_TRUE(view()->chosen());
  const Wallpaper chosen = *view()->chosen();
  EXPECT_EQ(chosen.colors, wallpaperPresets(false)[2]);
  ASSERT_TRUE(p.shown(QStringLiteral("chatWallpaper.send")));
  p.click(QStringLiteral("chatWallpaper.send"));
  EXPECT_TRUE(view()->sends());
  EXPECT_EQ(view()->note(), QStringLiteral("Фон у переписки с «bob display» — здесь и у собеседника."));
  shotsInEveryLook(p, QStringLiteral("chat_wallpaper_own_send"));

  p.click(QStringLiteral("chatWallpaper.save"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_EQ(lookA->chatWallpaper(chat), chosen);
  ASSERT_TRUE(waitUntil([&] { return lookB->chatWallpaper(chat) == chosen; }, 20000));
  auto* shownB = bob.page->findChild<ChatWallpaper*>();
  ASSERT_TRUE(shownB);
  QApplication::processEvents();
  EXPECT_EQ(shownB->wallpaper(), chosen);
  const ChatMessagePtr sent = b->chats->thread(chat).messages.back();
  EXPECT_EQ(sent->content->type(), QStringLiteral("wallpaper"));
  EXPECT_FALSE(sent->content->media()) << "a gradient goes without an attachment";
  EXPECT_EQ(lookB->sharedWallpaperId(chat), sent->id);
  EXPECT_TRUE(waitUntil([&] { return lookA->sharedWallpaperId(chat) == sent->id; }));
  shotsInEveryLook(bob, QStringLiteral("wallpaper_from_alice"));

  // The same message again changes nothing; Bob's own choice stays until a newer one comes.
  const Wallpaper own = Wallpaper::gradient({QColor(0x30, 0x60, 0x90)});
  runTask(lookB->setChatWallpaper(chat, own));
  runTask(applySharedWallpaper(bob.page, sent));
  EXPECT_EQ(lookB->chatWallpaper(chat), own);
}

// A picture goes with the message as an attachment and is stored on Bob's side under a name of
// his own; a picture above 10 MB is refused before anything is saved.
TEST_F(LookSharing, PictureTravelsAsAttachmentAndTheLimitHolds) {
  Screen& bob = openBob();
  LookPage* p = nullptr;
  {
    // A picture stored on Alice's side, as the photo shortcut or the picker would leave it.
    std::shared_ptr<WallpaperStore> store = a->client->users().contacts().sharedPictures();
    const QString big = runTask(store->save(QByteArray(kMaxSharedPictureBytes + 1, 'x'), QStringLiteral("image/png")));
    Wallpaper w = Wallpaper::gradient({QColor(0x1B, 0x25, 0x33)});
    w.file = big;
    w.mime = QStringLiteral("image/png");
    p = &wallpaperPage(w);
    p->click(QStringLiteral("chatWallpaper.send"));
    ASSERT_TRUE(view()->sends());
    p->click(QStringLiteral("chatWallpaper.save"));
    ASSERT_TRUE(waitUntil([&] { return p->bar() == QStringLiteral("Собеседнику можно отправить фон до 10 МБ"); }));
    EXPECT_FALSE(closed());
    EXPECT_FALSE(p->providers.appearance()->chatWallpaper(chat)) << "nothing saved";
  }
  const QByteArray picture = pngOf(QColor(200, 60, 40));
  std::shared_ptr<WallpaperStore> store = a->client->users().contacts().sharedPictures();
  const QString name = runTask(store->save(picture, QStringLiteral("image/png")));
  Wallpaper w = Wallpaper::gradient({QColor(0x1B, 0x25, 0x33)});
  w.file = name;
  w.mime = QStringLiteral("image/png");
  w.dim = 0.3;
  p = &wallpaperPage(w);
  p->click(QStringLiteral("chatWallpaper.send"));
  p->click(QStringLiteral("chatWallpaper.save"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  Appearance* lookB = bob.providers.appearance();
  ASSERT_TRUE(waitUntil([&] { return lookB->chatWallpaper(chat) && lookB->chatWallpaper(chat)->file; }, 20000));
  const Wallpaper got = *lookB->chatWallpaper(chat);
  EXPECT_NE(*got.file, name);
  EXPECT_EQ(got.mime, QStringLiteral("image/png"));
  EXPECT_DOUBLE_EQ(got.dim, 0.3);
  EXPECT_EQ(runTask(bob.providers.wallpapers()->load(*got.file)), picture);
  const ChatMessagePtr sent = b->chats->thread(chat).messages.back();
  ASSERT_TRUE(sent->content->media());
  const Json& wp = sent->content->extra().at("wp");
  EXPECT_FALSE(wp.contains("file"));
  EXPECT_FALSE(wp.contains("mime"));
  shotsInEveryLook(bob, QStringLiteral("wallpaper_picture_from_alice"));
}

// What a received message may carry: names from the sender are dropped, pictures that are no
// image or too large are ignored, and only messages above the mark apply.
TEST_F(LookSharing, ReceivedMessagesAreCheckedBeforeTheyApply) {
  Screen& bob = openBob();
  Appearance* look = bob.providers.appearance();
  ASSERT_TRUE(look);
  // Sent by Alice's client as it is, received by Bob's, then applied by hand as well.
  const auto received = [&](Json wp, std::optional<QByteArray> bytes = std::nullopt, QString mime = QString()) {
    const size_t before = b->chats->thread(chat).messages.size();
    const ChatMessagePtr sent = runTask(a->chats->sendWallpaper(chat, std::move(wp), std::move(bytes), mime));
    EXPECT_NE(sent->id, 0);
    EXPECT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() > before; }, 30000));
    const ChatMessagePtr got = b->chats->thread(chat).messages.back();
    runTask(applySharedWallpaper(bob.page, got));
    return got;
  };
  const Json colours{{"colors", Json::array({4281545523u, 4282601522u})},
                     {"file", "0123456789abcdef01234567.png"}, {"mime", "image/png"}};
  const ChatMessagePtr first = received(colours);
  ASSERT_TRUE(look->chatWallpaper(chat));
  EXPECT_FALSE(look->chatWallpaper(chat)->file) << "the sender's store name is dropped";
  EXPECT_FALSE(look->chatWallpaper(chat)->mime);
  EXPECT_EQ(look->chatWallpaper(chat)->colors.size(), 2);
  EXPECT_EQ(look->sharedWallpaperId(chat), first->id);
  const Wallpaper applied = *look->chatWallpaper(chat);

  const Json blue{{"colors", Json::array({4278190335u})}};
  struct Case {
    const char* what;
    std::function<ChatMessagePtr()> receive;
  };
  const Case ignored[] = {
      {"not an object", [&] { return received(Json::array({1, 2})); }},
      {"a video", [&] { return received(blue, QByteArray(4000, 'v'), QStringLiteral("video/mp4")); }},
      {"one byte above 10 MB",
       [&] { return received(blue, QByteArray(kMaxSharedPictureBytes + 1, 'p'), QStringLiteral("image/png")); }},
  };
  for (const Case& c : ignored) {
    c.receive();
    EXPECT_EQ(look->chatWallpaper(chat), applied) << c.what;
    EXPECT_EQ(look->sharedWallpaperId(chat), first->id) << c.what;
  }
  // Exactly 10 MB is taken.
  const QByteArray limit = pngOf(Qt::green).leftJustified(kMaxSharedPictureBytes, '\0');
  const ChatMessagePtr big = received(blue, limit, QStringLiteral("image/png"));
  ASSERT_TRUE(waitUntil([&] { return look->sharedWallpaperId(chat) == big->id; }, 30000));
  ASSERT_TRUE(look->chatWallpaper(chat)->file);
  EXPECT_EQ(runTask(bob.providers.wallpapers()->load(*look->chatWallpaper(chat)->file)), limit);
  // An older message than the mark changes nothing.
  runTask(applySharedWallpaper(bob.page, first));
  EXPECT_EQ(look->sharedWallpaperId(chat), big->id);
  EXPECT_TRUE(look->chatWallpaper(chat)->file);
}

// The switch is offered only where the peer can get the wallpaper: not in saved messages, and
// shown disabled for a video, whose save stays on this device.
TEST_F(LookSharing, SwitchOnlyWhereThePeerCanTakeIt) {
  const qint64 saved = runTask(a->chats->openSaved());
  page = std::make_unique<LookPage>(*a, [&](HomeController& home) {
    home.open(ChatWallpaperPage{saved, std::nullopt});
    return new ChatWallpaperView(saved, Wallpaper::gradient({QColor(10, 20, 30)}), &home);
  });
  EXPECT_FALSE(view()->sharingPossible());
  EXPECT_FALSE(page->shown(QStringLiteral("chatWallpaper.send")));
  EXPECT_EQ(view()->note(), QStringLiteral("Фон Избранного хранится только на этом устройстве."));

  Wallpaper video = Wallpaper::gradient({QColor(10, 20, 30)});
  video.file = QStringLiteral("0123456789abcdef01234567.mp4");
  video.mime = QStringLiteral("video/mp4");
  LookPage& p = wallpaperPage(video);
  auto* send = p.shown<FolderSwitchRow>(QStringLiteral("chatWallpaper.send"));
  ASSERT_TRUE(send);
  EXPECT_FALSE(send->isEnabled());
  EXPECT_EQ(send->subtitle(), QStringLiteral("Видео собеседнику не отправить — только картинку, GIF или градиент"));
  shotsInEveryLook(p, QStringLiteral("chat_wallpaper_video"));
  p.click(QStringLiteral("chatWallpaper.save"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_EQ(p.providers.appearance()->chatWallpaper(chat), video);
  pelk::testing::spin(300);
  EXPECT_EQ(a->chats->thread(chat).messages.size(), 0u) << "nothing sent";
}

// Pictures stored on a visit are released when the page is left, and "Как в теме" removes the
// chat's own wallpaper and its file.
TEST_F(LookSharing, LeavingReleasesTheVisitsPictures) {
  // The files themselves, past the store's cache.
  const auto onDisk = [](const QString& name) { return WallpaperFolder(WallpaperStore::defaultFolder()).size(name).has_value(); };
  std::shared_ptr<WallpaperStore> store = a->client->users().contacts().sharedPictures();
  const QString first = runTask(store->save(pngOf(Qt::red), QStringLiteral("image/png")));
  Wallpaper w = Wallpaper::gradient({QColor(0x1B, 0x25, 0x33)});
  w.file = first;
  w.mime = QStringLiteral("image/png");
  wallpaperPage(w);
  page.reset();  // left with the back arrow
  ASSERT_TRUE(waitUntil([&] { return !onDisk(first); }));

  const QString kept = runTask(store->save(pngOf(Qt::blue), QStringLiteral("image/png")));
  w.file = kept;
  LookPage& p = wallpaperPage(w);
  p.click(QStringLiteral("chatWallpaper.save"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  page.reset();
  pelk::testing::spin(100);
  EXPECT_TRUE(onDisk(kept)) << "the saved wallpaper's file stays";

  LookPage& again = wallpaperPage();
  ASSERT_EQ(view()->chosen(), std::optional<Wallpaper>(w));
  again.click(QStringLiteral("segment:Как в теме"));
  EXPECT_FALSE(view()->chosen());
  again.click(QStringLiteral("chatWallpaper.save"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_FALSE(again.providers.appearance()->chatWallpaper(chat));
  ASSERT_TRUE(waitUntil([&] { return !onDisk(kept); }));
}

}  // namespace pelk::test
