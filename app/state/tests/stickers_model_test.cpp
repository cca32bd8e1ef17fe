// The sticker collection in its sealed user blob: reading, the cap, the 409 retry and a
// document this account cannot open.
#include "state/stickers_model.h"
#include "stickers_fixture.h"

namespace pelk::testing {
namespace {

// Every field follows from n, so a sticker can be recognised after a round trip: n = 3 gives an id
// of 31 zeros and a 3, a key of 32 bytes of value 3 in base64, and added = 3. Without from, the
// key is left out rather than written as null.
Json stickerJson(int n, std::optional<QString> from = std::nullopt) {
  Json j{{"media", {{"id", ss(QStringLiteral("%1").arg(n, 32, 10, QLatin1Char('0')))},
                    {"key", ss(QString::fromLatin1(QByteArray(32, char(n)).toBase64()))},
                    {"size", 10},
                    {"mime", "image/png"}}},
         {"added", n}};
  if (from) j["from"] = ss(*from);
  return j;
}
// Must pad exactly as stickerJson does, since the tests find stickers by comparing these strings.
QString idOf(int n) { return QStringLiteral("%1").arg(n, 32, 10, QLatin1Char('0')); }

QStringList ids(const StickersModel& m) {
  QStringList out;
  for (const Sticker& s : m.items()) out << s.media.id;
  return out;
}

TEST(StickersDocument, ReadsObjectsOnlyAndWritesAtMost500) {
  // Version 7 does not stop the reading, and the bare 5 is dropped, so sticker 2 ends up at index
  // 1.
  const Json doc{{"v", 7}, {"items", Json::array({stickerJson(1), 5, stickerJson(2, idOf(9))})}};
  const auto items = StickersModel::read(doc);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].from, idOf(9));
  EXPECT_FALSE(items[0].from);
  EXPECT_TRUE(StickersModel::read(Json::array()).empty());
  EXPECT_TRUE(StickersModel::read(Json{{"items", "x"}}).empty());
  // A sticker that does not read costs only itself.
  const Json spoiled{{"items", Json::array({Json{{"media", "x"}}, stickerJson(3), Json{{"added", 1}}})}};
  ASSERT_EQ(StickersModel::read(spoiled).size(), 1u);
  EXPECT_EQ(StickersModel::read(spoiled)[0].added, 3);

  // One over the cap: 501 go in, 500 come out.
  std::vector<Sticker> many(501, items[0]);
  many.back().added = 42;
  const Json out = StickersModel::document(many);
  EXPECT_EQ(out["items"].size(), 500u);
  EXPECT_EQ(out["v"], 1);
  EXPECT_FALSE(out["items"][0].contains("from"));
}

using Stickers = BlobFixture;

TEST_F(Stickers, EmptyBlobLoadsEmptyThenA409RetryAppliesTheRemovalToFetchedItems) {
  Profile& p = device(QStringLiteral("anna"));
  StickersModel m(*p.client);
  runTask(m.load());
  EXPECT_TRUE(m.loaded());
  EXPECT_TRUE(m.items().empty());

  // Another device wrote three stickers meanwhile; this device's remove meets a 409.
  store(p, QStringLiteral("stickers"), Json{{"v", 1}, {"items", {stickerJson(1), stickerJson(2), stickerJson(3)}}});
  // store() raised the server version without the model knowing, so the first PUT is refused and
  // the second follows a new read: two PUTs. Removing from the fetched list keeps 1 and 3;
  // resending the model's own empty list would have lost them.
  runTask(m.remove(idOf(2)));
  EXPECT_EQ(ids(m), (QStringList{idOf(1), idOf(3)}));
  EXPECT_EQ(puts(QStringLiteral("stickers")), 2);
  EXPECT_EQ(m.version(), blob(p, QStringLiteral("stickers")).version);

  // used: the first sends nothing, another moves to the front.
  runTask(m.used(idOf(1)));
  // Sticker 1 already leads the list, so there is no new order to save and the count stays at 2.
  EXPECT_EQ(puts(QStringLiteral("stickers")), 2);
  runTask(m.used(idOf(3)));
  EXPECT_EQ(ids(m), (QStringList{idOf(3), idOf(1)}));

  // A second model reads the server copy, which shows that the new order was saved and not just
  // changed in memory.
  StickersModel other(*p.client);
  runTask(other.load());
  EXPECT_EQ(ids(other), ids(m));
  EXPECT_TRUE(other.has(idOf(3)));
}

TEST_F(Stickers, FiveConflictsInARowEndWithTheConflictError) {
  Profile& p = device(QStringLiteral("anna"));
  StickersModel m(*p.client);
  runTask(m.load());
  refuseAll(QStringLiteral("stickers"));
  try {
    runTask(m.remove(idOf(1)));
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.code(), QStringLiteral("conflict"));
    // The text is the model's own, not the one refuseAll puts in the answer.
    EXPECT_EQ(e.message(), QStringLiteral("Не удалось сохранить стикеры: их постоянно меняет другое устройство"));
  }
  EXPECT_EQ(puts(QStringLiteral("stickers")), 5);
}

TEST_F(Stickers, ADocumentSealedByAnotherAccountIsNeverOverwritten) {
  Profile& anna = device(QStringLiteral("anna"));
  Profile& boris = device(QStringLiteral("boris"));
  // Sealing binds the blob to Boris's user id through blobAad, so it cannot open for Anna.
  store(boris, QStringLiteral("stickers"), Json{{"v", 1}, {"items", {stickerJson(1)}}});
  // Anna's server copy now holds a blob her key cannot open.
  blob(anna, QStringLiteral("stickers")) = blob(boris, QStringLiteral("stickers"));
  // This has to be a copy: a reference would follow the server's record and make the comparisons
  // below pass by themselves.
  const auto before = blob(anna, QStringLiteral("stickers"));

  StickersModel m(*anna.client);
  runTask(m.load());
  EXPECT_TRUE(m.loaded());
  EXPECT_EQ(m.version(), 0);
  EXPECT_THROW(runTask(m.remove(idOf(1))), StateError);
  EXPECT_EQ(puts(QStringLiteral("stickers")), 0);
  EXPECT_EQ(blob(anna, QStringLiteral("stickers")).blob, before.blob);
  EXPECT_EQ(blob(anna, QStringLiteral("stickers")).version, before.version);

  // A model that never loaded reaches the unreadable copy through the 409 and stops there.
  StickersModel fresh(*anna.client);
  EXPECT_ANY_THROW(runTask(fresh.remove(idOf(1))));
  EXPECT_EQ(blob(anna, QStringLiteral("stickers")).blob, before.blob);
}

}  // namespace
}  // namespace pelk::testing
