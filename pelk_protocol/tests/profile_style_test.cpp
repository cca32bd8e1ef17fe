/*
 * Checks the reading, limits, copying and writing of a profile's style: colours, frame, effect,
 * decoration layers and a moving decoration effect. Reading is lenient throughout: numbers are
 * clamped, wrong types fall back to defaults, and layers or files with a bad id are dropped. A
 * part left without valid content disappears, and a style with no parts counts as empty. Output is
 * compared as text, which fixes the key order and the way floats are written.
 */
#include <gtest/gtest.h>

#include "profile_style.h"
#include "wire_test_util.h"

using namespace pelk;
using namespace pelk::test;

namespace {

// Gives a valid id just for 0-9 and a-f; the tests for bad ids use uppercase letters or a wrong
// length.
QString fileId(char c) { return QString(32, QLatin1Char(c)); }

// rest is pasted straight after the id, so it has to begin with a comma when it is not empty.
std::string layerJson(char c, const char* rest = "") {
  return std::string(R"({"file":")") + std::string(32, c) + "\"" + rest + "}";
}

}  // namespace

TEST(ProfileStyleTest, FullRoundTripKeepsKeyOrderAndFloats) {
  const std::string text =
      R"({"bg":[1,16777215],"frame":"gold_1","name":[3,2,1],"fx":"stars",)"
      R"("layers":[{"file":")" + std::string(32, 'a') + R"(","x":0.5,"y":-1.25,"scale":1.0,"angle":3.142,"opacity":0.1,"behind":true}],)"
      R"("decorFx":{"files":[")" + std::string(32, 'b') + R"("],"motion":"fallSpin","speed":2.0,"size":0.16,"count":12}})";
  const auto s = ProfileStyle::fromJson(rawOf(text.c_str()));
  // The text must return byte for byte, so scale and speed keep their ".0" while the colours and
  // count stay integers. 16777215 is the highest colour, and three name colours are kept.
  EXPECT_EQ(dumped(s.toJson()), text);
  EXPECT_EQ(ProfileStyle::fromJson(s.toJson()), s);
  EXPECT_EQ(s.decorationEffect->motion, DecorationMotion::fallSpin);
}

TEST(ProfileStyleTest, LayerIsWrittenWithAllKeysAsFloats) {
  const auto l = ProfileLayer::parse(rawOf(layerJson('c').c_str()));
  ASSERT_TRUE(l.has_value());
  // A layer with just a file is written with every key, whole numbers included as floats, unlike
  // the style, which leaves out its empty parts.
  EXPECT_EQ(dumped(l->toJson()), R"({"file":")" + std::string(32, 'c') +
                                     R"(","x":0.0,"y":0.0,"scale":1.0,"angle":0.0,"opacity":1.0,"behind":false})");
}

TEST(ProfileStyleTest, ColoursAndIds) {
  const auto s = ProfileStyle::fromJson(
      rawOf(R"({"bg":[1,2,3,4],"name":[-5,"x",10,1.5,20],"frame":"Gold","fx":"abcdefghijklmnopqrstuvwxy"})"));
  // The background keeps its first two colours. In the name, -5, "x" and the fractional 1.5 are
  // dropped, and 10 and 20 close up.
  EXPECT_EQ(s.colors, (std::vector<quint32>{1, 2}));
  EXPECT_EQ(s.name, (std::vector<quint32>{10, 20}));
  // "Gold" fails for its capital letter, and the effect name for its length: 25 letters, where 24
  // are still accepted below.
  EXPECT_FALSE(s.frame.has_value());
  EXPECT_FALSE(s.effect.has_value());
  EXPECT_EQ(ProfileStyle::fromJson(rawOf(R"({"fx":"abcdefghijklmnopqrstuvwx"})")).effect,
            QStringLiteral("abcdefghijklmnopqrstuvwx"));
  EXPECT_TRUE(ProfileStyle::fromJson(rawOf(R"({"bg":"red","frame":""})")).isEmpty());
  EXPECT_TRUE(ProfileStyle::fromJson(rawOf("[]")).isEmpty());
}

TEST(ProfileStyleTest, LayersKeepTheFirstEightValid) {
  std::string ten = "[";
  // i % 6 keeps the letters within a to f, so each id is valid. Ids repeat from the seventh layer
  // on, and repeated layers are not merged.
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + layerJson(char('a' + i % 6));
  ten += "]";
  EXPECT_EQ(ProfileStyle::fromJson(Json{{"layers", rawOf(ten.c_str())}}).layers.size(), 8u);

  // A bad layer comes first, then eight good ones, then a number. Eight remain, so a dropped
  // element does not use up one of the eight places.
  std::string nine = R"([{"file":"ABC"})";
  for (int i = 0; i < 8; ++i) nine += "," + layerJson('a');
  nine += ",5]";
  const auto s = ProfileStyle::fromJson(Json{{"layers", rawOf(nine.c_str())}});
  EXPECT_EQ(s.layers.size(), 8u);
  EXPECT_TRUE(s.hasDecorations());
}

TEST(ProfileStyleTest, LayerBounds) {
  struct Case {
    const char* rest;
    double x, y, scale, angle, opacity;
    bool behind;
  };
  // Positions are clamped to ±1.25, scale to 0.1–2.5, angle to ±3.142 and opacity to 0.1–1. So x 5
  // becomes 1.25 and scale 0 becomes 0.1, while a scale of "big" is no number and takes the
  // default 1. behind needs a real true; 1 and "true" leave it false.
  const std::vector<Case> cases = {
      {R"(,"x":5)", 1.25, 0, 1, 0, 1, false},
      {R"(,"x":-5,"y":1e308)", -1.25, 1.25, 1, 0, 1, false},
      {R"(,"scale":"big","angle":-4,"opacity":0)", 0, 0, 1, -3.142, 0.1, false},
      {R"(,"scale":0,"angle":4,"opacity":2,"behind":"true")", 0, 0, 0.1, 3.142, 1, false},
      {R"(,"x":null,"y":true,"scale":3,"behind":true)", 0, 0, 2.5, 0, 1, true},
      {R"(,"x":0.25,"y":-1,"scale":0.5,"angle":1,"opacity":0.5,"behind":1)", 0.25, -1, 0.5, 1, 0.5, false},
  };
  for (const auto& c : cases) {
    const auto l = ProfileLayer::parse(rawOf(layerJson('d', c.rest).c_str()));
    ASSERT_TRUE(l.has_value()) << c.rest;
    EXPECT_EQ((ProfileLayer{fileId('d'), c.x, c.y, c.scale, c.angle, c.opacity, c.behind}), *l) << c.rest;
  }
  // A layer cannot exist without a valid file id, whatever else it holds.
  for (const char* bad : {R"({"file":"0123456789ABCDEF0123456789abcdef"})", R"({"x":1})", R"("x")", R"({"file":7})"}) {
    EXPECT_FALSE(ProfileLayer::parse(rawOf(bad)).has_value()) << bad;
  }
  // No clamping in copyWith.
  EXPECT_EQ(ProfileLayer{fileId('a')}.copyWith({.x = 9, .behind = true}).x, 9);
}

TEST(ProfileStyleTest, DecorationEffect) {
  const QString a = fileId('a');
  const auto e = ProfileDecorationEffect::parse(
      rawOf(R"({"files":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"],)"
            R"("motion":"Rain","speed":9,"size":"big"})"));
  ASSERT_TRUE(e.has_value());
  // The repeated id is merged and the uppercase one dropped, leaving one file.
  EXPECT_EQ(e->files, QStringList{a});
  // Motion names are matched with case, so "Rain" falls back to float_. Speed 9 is clamped to 2,
  // while the unusable size and the missing count take their defaults, 0.16 and 6.
  EXPECT_EQ(e->motion, DecorationMotion::float_);
  EXPECT_EQ(e->speed, 2);
  EXPECT_EQ(e->size, 0.16);
  EXPECT_EQ(e->count, 6);

  // Halves round up, not to the even neighbour: 6.5 gives 7. The result stays within 1 to 12, so
  // 0.4 gives 1 and 12.6 gives 12, and the string "7" yields the default 6.
  const std::vector<std::pair<const char*, int>> counts = {{"12.6", 12}, {"0.4", 1}, {"6.5", 7}, {"1.5", 2}, {"\"7\"", 6}};
  for (const auto& [count, expected] : counts) {
    const std::string text = R"({"files":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],"count":)" + std::string(count) + "}";
    EXPECT_EQ(ProfileDecorationEffect::parse(rawOf(text.c_str()))->count, expected) << count;
  }

  std::string many = R"({"files":[)";
  // Ten different ids, so the limit of eight is what shortens the list and not the merging of
  // duplicates.
  for (char c : std::string("0123456789")) many += std::string(c == '0' ? "" : ",") + "\"" + std::string(32, c) + "\"";
  many += "]}";
  EXPECT_EQ(ProfileDecorationEffect::parse(rawOf(many.c_str()))->files.size(), 8);

  for (const char* bad : {R"({"files":["AB"]})", R"({"files":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", R"({})", "[]"}) {
    EXPECT_FALSE(ProfileDecorationEffect::parse(rawOf(bad)).has_value()) << bad;
  }
  // A style whose only content was a dropped effect is empty.
  EXPECT_FALSE(ProfileStyle::tryParse(rawOf(R"({"decorFx":{"files":["AB"]},"layers":"x"})")).has_value());
}

TEST(ProfileStyleTest, MotionTable) {
  const auto& all = DecorationMotion::values();
  // A new motion changes this number and the index expected for fireflies below.
  ASSERT_EQ(all.size(), 22u);
  for (int i = 0; i < DecorationMotion::count; ++i) {
    EXPECT_EQ(all[i].index(), i);
    // The written name has to lead back to the same motion, or a saved style would change when
    // read again.
    EXPECT_EQ(DecorationMotion::parse(Json(ss(all[i].name()))), all[i]);
  }
  EXPECT_EQ(DecorationMotion(DecorationMotion::float_).name(), "float");
  EXPECT_EQ(DecorationMotion(DecorationMotion::slideLeft).name(), "slideLeft");
  // The label describes the whole path, from right to left, where the name gives just the
  // direction.
  EXPECT_EQ(DecorationMotion(DecorationMotion::slideLeft).label(), QStringLiteral("Справа налево"));
  EXPECT_EQ(DecorationMotion(DecorationMotion::fireflies).index(), 21);
  EXPECT_EQ(DecorationMotion(DecorationMotion::fireflies).label(), QStringLiteral("Светлячки"));
  EXPECT_EQ(DecorationMotion::parse(Json(5)), DecorationMotion::float_);
  EXPECT_EQ(DecorationMotion::parse(Json()), DecorationMotion::float_);
}

TEST(ProfileStyleTest, DecorationFilesCopyWithAndEquality) {
  const QString a = fileId('a'), b = fileId('b'), c = fileId('c');
  ProfileStyle s;
  s.layers = {ProfileLayer{a}, ProfileLayer{b}};
  s.decorationEffect = ProfileDecorationEffect{{b, c}};
  // Layer files come first, then those of the effect; b occurs in both and is listed once.
  EXPECT_EQ(s.decorationFiles(), (QStringList{a, b, c}));

  const auto withFrame = s.copyWith({.frame = QStringLiteral("gold")});
  EXPECT_EQ(withFrame.frame, QStringLiteral("gold"));
  // The clear flag wins over the new frame "silver". Clearing the frame and the effect leaves the
  // layers as they were.
  const auto cleared = withFrame.copyWith(
      {.frame = QStringLiteral("silver"), .clearFrame = true, .clearDecorationEffect = true});
  EXPECT_FALSE(cleared.frame.has_value());
  EXPECT_FALSE(cleared.decorationEffect.has_value());
  EXPECT_EQ(cleared.layers, s.layers);
  EXPECT_EQ(withFrame.copyWith({}).decorationEffect, s.decorationEffect);

  ProfileStyle swapped = s;
  // The order of the layers is part of a style, so swapping two of them makes it unequal.
  std::swap(swapped.layers[0], swapped.layers[1]);
  EXPECT_NE(swapped, s);
  ProfileStyle same = ProfileStyle::fromJson(s.toJson());
  EXPECT_EQ(same, s);
  // Equal styles must have equal hashes, or lookups in a QHash or QSet would miss them.
  EXPECT_EQ(qHash(same), qHash(s));
  EXPECT_FALSE(s.isEmpty());
  EXPECT_TRUE(ProfileStyle{}.isEmpty());
  EXPECT_EQ(dumped(ProfileStyle{}.toJson()), "{}");
}
