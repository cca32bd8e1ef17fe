// The own profile decorations kept on this device: the draft, the pictures, the own presets,
// and saving a style to the test server with its local pictures uploaded once.
#include <QFile>

#include "chats_fixture.h"
#include "server_style.h"
#include "state/decoration_store.h"
#include "state/personal_contacts.h"
#include "state/wallpaper_store.h"

namespace pelk::test {
namespace {

const QString kUnknown = QStringLiteral("0123456789abcdef0123456789abcdef");

QByteArray png() {
  return QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010806000000") + QByteArray(40, 'x');
}

class DecorationStoreTest : public ChatsFixture {
 protected:
  void SetUp() override {
    ChatsFixture::SetUp();
    a = signUp(pa, QStringLiteral("alice"));
    a->withMedia();
  }
  void TearDown() override { a->close(); }

  DecorationStore store() { return DecorationStore(*a->client, a->media.get()); }
  testserver::Accounts& accounts() { return server.area<testserver::Accounts>(); }
  int count(const QByteArray& method, const QString& path, bool publicOnly = false) const {
    int n = 0;
    for (const auto& r : server.requests()) {
      if (r.method != method || QStringLiteral("/") + r.segments.join(QLatin1Char('/')) != path) continue;
      if (publicOnly && r.query.queryItemValue(QStringLiteral("public")) != QStringLiteral("1")) continue;
      ++n;
    }
    return n;
  }
  int uploads() const { return count("POST", QStringLiteral("/api/media"), true); }
  int capabilityAsks() const { return count("GET", QStringLiteral("/api/me/style-capabilities")); }
  std::optional<ProfileStyle> serverStyle() {
    const Json& pictures = accounts().users.at(a->id()).pictures;
    if (!pictures.contains("style")) return std::nullopt;
    return ProfileStyle::fromJson(pictures["style"]);
  }
  // The picture file of a local asset, empty when it has no entry.
  QString fileOf(const QString& id) {
    const Json assets = Json::parse(ss(a->client->prefs().decorationAssets(a->client->server(), a->id()).value_or("{}")));
    return assets.contains(ss(id)) ? qs(assets[ss(id)]["key"].get<std::string>()) : QString();
  }
  static bool onDisk(const QString& file) { return QFile::exists(WallpaperStore::defaultFolder() + QLatin1Char('/') + file); }
  static ProfileStyle layered(const QStringList& files) {
    ProfileStyle s;
    for (const QString& f : files) s.layers.push_back(ProfileLayer{.file = f, .x = 0.25, .scale = 0.65});
    return s;
  }

  Profile pa;
  std::unique_ptr<ChatClient> a;
};

// Colours, a built-in frame, name colours and a built-in effect go straight to the profile.
TEST_F(DecorationStoreTest, PlainStyleIsSentWithoutCapabilityOrUploads) {
  ProfileStyle style;
  style.colors = {0x2B3A55, 0x0E1621};
  style.frame = QStringLiteral("gold");
  style.name = {0xE17076};
  style.effect = QStringLiteral("snow");
  DecorationStore s = store();
  EXPECT_TRUE(testing::runTask(s.save(style)));
  EXPECT_EQ(capabilityAsks(), 0);
  EXPECT_EQ(uploads(), 0);
  EXPECT_EQ(serverStyle(), style);
  EXPECT_FALSE(s.draft()) << "a confirmed save removes the draft";
  EXPECT_EQ(a->client->me()->user.style, style);
}

// Only the number 1 allows decorations; anything else keeps the style as this device's draft.
TEST_F(DecorationStoreTest, CapabilityDecidesWhetherDecorationsAreSent) {
  struct Case {
    const char* name;
    std::optional<Json> reply;
    bool saved;
  };
  const Case cases[] = {{"one", Json{{"decorations", 1}}, true},
                        {"true", Json{{"decorations", true}}, false},
                        {"two", Json{{"decorations", 2}}, false},
                        {"missing", Json::object(), false},
                        {"no endpoint", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accounts().users.at(a->id()).pictures.erase("style");
    server.area<testserver::StyleSupport>().capabilities = c.reply;
    DecorationStore s = store();
    const ProfileStyle style = layered({kUnknown});
    EXPECT_EQ(testing::runTask(s.save(style)), c.saved);
    EXPECT_EQ(s.draft().has_value(), !c.saved);
    if (!c.saved) {
      EXPECT_EQ(*s.draft(), style);
    }
    EXPECT_EQ(serverStyle().has_value(), c.saved);
  }
}

// A local picture is uploaded on the first save only; a file id without an asset entry is
// taken as a server id and sent unchanged; the draft keeps the local ids.
TEST_F(DecorationStoreTest, LocalPicturesAreUploadedOnce) {
  DecorationStore s = store();
  const QString local = testing::runTask(s.add(png(), QStringLiteral("image/png")));
  EXPECT_TRUE(decorationFileId(Json(ss(local))));
  ProfileStyle style = layered({local, kUnknown});
  style.decorationEffect = ProfileDecorationEffect{.files = {local}, .motion = DecorationMotion::rain, .count = 4};

  EXPECT_TRUE(testing::runTask(s.save(style)));
  EXPECT_EQ(uploads(), 1);
  const auto first = serverStyle();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->layers.size(), 2u);
  const QString remote = first->layers[0].file;
  EXPECT_NE(remote, local);
  EXPECT_EQ(first->layers[1].file, kUnknown);
  EXPECT_EQ(first->layers[0].x, 0.25);
  EXPECT_EQ(first->decorationEffect->files, QStringList{remote});
  EXPECT_EQ(first->decorationEffect->motion, DecorationMotion::rain);
  // The uploaded picture is public media with the same bytes.
  EXPECT_EQ(testing::runTask(a->media->fetchPublic(remote)), png());

  EXPECT_TRUE(testing::runTask(store().save(style)));
  EXPECT_EQ(uploads(), 1);
  EXPECT_EQ(serverStyle(), first);
}

// Sending the empty style clears the profile's style.
TEST_F(DecorationStoreTest, EmptyStyleClearsTheServerStyle) {
  ProfileStyle colours;
  colours.colors = {0x112233};
  EXPECT_TRUE(testing::runTask(store().save(colours)));
  ASSERT_TRUE(serverStyle());
  EXPECT_TRUE(testing::runTask(store().save(ProfileStyle{})));
  EXPECT_FALSE(serverStyle());
  EXPECT_FALSE(a->client->me()->user.style);
  EXPECT_FALSE(store().draft());
}

// A server that keeps a rounded number did not save the style: the draft stays.
TEST_F(DecorationStoreTest, ChangedEchoKeepsTheDraft) {
  server.area<testserver::StyleSupport>().filter = [](Json& style) {
    if (style.contains("layers")) style["layers"][0]["scale"] = 0.7;
  };
  DecorationStore s = store();
  const ProfileStyle style = layered({kUnknown});
  try {
    testing::runTask(s.save(style));
    ADD_FAILURE() << "the save did not fail";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Сервер не сохранил оформление полностью. Локальная копия сохранена."));
  }
  EXPECT_EQ(s.draft(), style);
}

// A failed upload leaves the draft; the retry uploads what is still missing.
TEST_F(DecorationStoreTest, FailedUploadKeepsTheDraftAndRetries) {
  DecorationStore s = store();
  const QString local = testing::runTask(s.add(png(), QStringLiteral("image/png")));
  const ProfileStyle style = layered({local});
  server.setFailing(true);
  EXPECT_THROW(testing::runTask(s.save(style)), std::exception);
  server.setFailing(false);
  EXPECT_EQ(s.draft(), style);
  EXPECT_FALSE(serverStyle());
  EXPECT_TRUE(testing::runTask(s.save(style)));
  EXPECT_EQ(uploads(), 1);
}

TEST_F(DecorationStoreTest, PresetsAppendReplaceAndRemove) {
  DecorationStore s = store();
  ProfileStyle one = layered({kUnknown});
  testing::runTask(s.savePreset(QStringLiteral("frames"), QStringLiteral("  Первая "), one, std::nullopt));
  testing::runTask(s.savePreset(QStringLiteral("frames"), QStringLiteral("   "), one, -1));
  testing::runTask(s.savePreset(QStringLiteral("frames"), QStringLiteral("Третья"), one, 7));
  auto frames = s.library(QStringLiteral("frames"));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["name"], "Первая");
  EXPECT_EQ(frames[1]["name"], "Моё оформление");
  EXPECT_EQ(ProfileStyle::fromJson(frames[2]["style"]), one);
  EXPECT_TRUE(s.library(QStringLiteral("effects")).empty());

  ProfileStyle two = layered({kUnknown, kUnknown});
  testing::runTask(s.savePreset(QStringLiteral("frames"), QStringLiteral("Вторая"), two, 1));
  frames = s.library(QStringLiteral("frames"));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1]["name"], "Вторая");
  EXPECT_EQ(ProfileStyle::fromJson(frames[1]["style"]).layers.size(), 2u);

  testing::runTask(s.removePreset(QStringLiteral("frames"), 0));
  frames = s.library(QStringLiteral("frames"));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["name"], "Вторая");
}

// Broken stored values read as empty; list elements that are not objects are skipped.
TEST_F(DecorationStoreTest, MalformedValuesReadAsEmpty) {
  Prefs& prefs = a->client->prefs();
  const QString server = a->client->server();
  testing::runTask(prefs.setDecorationLibrary(server, a->id(), QStringLiteral("[1,2")));
  EXPECT_TRUE(store().library(QStringLiteral("frames")).empty());
  testing::runTask(prefs.setDecorationLibrary(server, a->id(), QStringLiteral(R"({"frames":[1,{"name":"x"}],"effects":5})")));
  EXPECT_EQ(store().library(QStringLiteral("frames")).size(), 1u);
  EXPECT_TRUE(store().library(QStringLiteral("effects")).empty());
  testing::runTask(prefs.setDecorationDraft(server, a->id(), QStringLiteral("not json")));
  EXPECT_EQ(store().draft(), ProfileStyle{});
}

TEST_F(DecorationStoreTest, DiscardDeletesPicturesAndTheirEntries) {
  DecorationStore s = store();
  const QString one = testing::runTask(s.add(png(), QStringLiteral("image/png")));
  const QString two = testing::runTask(s.add(png() + "2", QStringLiteral("image/png")));
  const QString oneFile = fileOf(one);
  EXPECT_TRUE(onDisk(oneFile));
  EXPECT_TRUE(onDisk(fileOf(two)));
  const auto before = a->client->prefs().decorationAssets(a->client->server(), a->id());
  testing::runTask(s.discard({}));
  EXPECT_EQ(a->client->prefs().decorationAssets(a->client->server(), a->id()), before);

  testing::runTask(s.discard({one, kUnknown}));
  EXPECT_FALSE(onDisk(oneFile));
  EXPECT_TRUE(fileOf(one).isEmpty());
  EXPECT_EQ(testing::runTask(s.bytes(two)), png() + "2");
  // A picture gone from this device and from the server cannot be loaded.
  EXPECT_THROW(testing::runTask(s.bytes(one)), std::exception);
}

// Each store keeps the account it was made for: after a switch of account its save stops.
TEST_F(DecorationStoreTest, SaveStopsWhenTheAccountChanged) {
  DecorationStore s = store();
  const qint64 alice = a->id();
  a->client->setMe(std::nullopt);
  try {
    testing::runTask(s.save(layered({kUnknown})));
    ADD_FAILURE() << "the save did not fail";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Аккаунт изменился. Вернись в профиль и повтори сохранение."));
  }
  EXPECT_FALSE(accounts().users.at(alice).pictures.contains("style"));
}

}  // namespace
}  // namespace pelk::test
