/*
 * Pins down how theme and wallpaper JSON is read, written and turned into finished theme data. The
 * two reader tables feed one JSON text per row through fromJson and expect either a FormatError or
 * a value that the row's lambda accepts. The later tests go the other way, through toJson and
 * back, and then on to build(). Built-in themes are reached by their position in builtinThemes(),
 * so the tests depend on the order of that list as well as on its contents.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "appearance/builtin_themes.h"
#include "appearance/theme_spec.h"

using namespace pelk;

namespace {

ThemeSpec theme(const char* json) { return ThemeSpec::fromJson(Json::parse(json)); }
Wallpaper wallpaper(const char* json) { return Wallpaper::fromJson(Json::parse(json)); }

}  // namespace

TEST(ThemeSpec, OnlyAnIdReadsWithDefaults) {
  const ThemeSpec t = theme(R"({"id":"my-1"})");
  EXPECT_EQ(t.name, "Моя тема");
  EXPECT_FALSE(t.dark);
  EXPECT_EQ(t.accent.rgba(), 0xFF3390ECu);
  EXPECT_FALSE(t.bubble);
  EXPECT_FALSE(t.bubbleIn);
  // Index 12 is tied to "day" by the next check, so a reordered list shows up as a wrong id and
  // not just as a puzzling wallpaper mismatch.
  EXPECT_EQ(t.wallpaper, builtinThemes()[12].wallpaper);  // "day"
  EXPECT_EQ(builtinThemes()[12].id, "day");
  EXPECT_TRUE(t.look.isDefault());
  EXPECT_FALSE(t.builtIn);
}

TEST(ThemeSpec, ReaderTable) {
  struct Case {
    const char* json;
    bool fails;
    // Left empty in rows that must fail. Calling an empty std::function throws
    // std::bad_function_call, so a row with fails == false needs a lambda.
    std::function<bool(const ThemeSpec&)> check;
  };
  // Fields differ in strictness: a text "accent" or "bubble" throws, while a text "bubbleIn" just
  // stays unset. Numeric colours lose their fraction and keep the low 32 bits: 4294967551.9
  // becomes 2^32 + 255, so 0x000000FF, and -1 wraps to 0xFFFFFFFF. For "accent", 1e300 is refused
  // just like a wrong type.
  const Case cases[] = {
      {R"({"id":"a","name":"   "})", false, [](auto& t) { return t.name == "Моя тема"; }},
      {R"({"id":"a","name":"  Sea  "})", false, [](auto& t) { return t.name == "Sea"; }},
      {R"({"id":"a","name":null})", false, [](auto& t) { return t.name == "Моя тема"; }},
      {R"({"id":"a","name":5})", true, {}},
      {R"({"name":"x"})", true, {}},
      {R"({"id":7})", true, {}},
      {R"({"id":"a","dark":1})", false, [](auto& t) { return !t.dark; }},
      {R"({"id":"a","accent":null})", false, [](auto& t) { return t.accent.rgba() == 0xFF3390ECu; }},
      {R"({"id":"a","accent":"blue"})", true, {}},
      {R"({"id":"a","accent":1e300})", true, {}},
      {R"({"id":"a","accent":-1})", false, [](auto& t) { return t.accent.rgba() == 0xFFFFFFFFu; }},
      {R"({"id":"a","accent":4294967551.9})", false, [](auto& t) { return t.accent.rgba() == 0x000000FFu; }},
      {R"({"id":"a","bubble":"red"})", true, {}},
      {R"({"id":"a","bubbleIn":"red"})", false, [](auto& t) { return !t.bubbleIn; }},
      {R"({"id":"a","bubbleIn":1e300})", false, [](auto& t) { return !t.bubbleIn; }},
      {R"({"id":"a","wallpaper":"x"})", false, [](auto& t) { return t.wallpaper.colors.size() == 2; }},
      {R"({"id":"a","look":{"outA":0.1,"inA":2}})", false,
       [](auto& t) { return t.look.outAlpha == 0.28 && t.look.inAlpha == 1; }},
      {R"({"id":"a","look":{"outA":"x"}})", true, {}},
      {R"({"id":"a","look":{"panel":"x","link":255}})", false,
       [](auto& t) { return !t.look.panel && t.look.link->rgba() == 0x000000FFu; }},
      {R"({"id":"a","look":[1]})", false, [](auto& t) { return t.look.isDefault(); }},
      {R"({"id":"a","wallpaper":{"dim":"x"}})", true, {}},
      {R"([1])", true, {}},
  };
  for (const Case& c : cases) {
    if (c.fails) {
      EXPECT_THROW(theme(c.json), FormatError) << c.json;
    } else {
      EXPECT_TRUE(c.check(theme(c.json))) << c.json;
    }
  }
}

TEST(ThemeSpec, WallpaperReaderTable) {
  struct Case {
    const char* json;
    bool fails;
    std::function<bool(const Wallpaper&)> check;
  };
  // More than four colours are cut to the first four; an empty or absent list gives one fallback
  // colour. Numbers out of range are clamped (dim 2 becomes 0.8, tileW 1000 becomes 420), but a
  // text zoom throws. "blur" is lenient: true reads as 0.5 and text as 0.
  const Case cases[] = {
      {R"({"colors":[1,2,3,4,5,6]})", false, [](auto& w) { return w.colors.size() == 4 && w.colors[3].rgba() == 4u; }},
      {R"({"colors":[]})", false, [](auto& w) { return w.colors == QList<QColor>{QColor::fromRgba(0xFF1B2533u)}; }},
      {R"({})", false, [](auto& w) { return w.colors.size() == 1; }},
      {R"({"colors":[1,"x"]})", true, {}},
      {R"({"colors":[1e300]})", true, {}},
      {R"({"colors":7})", true, {}},
      {R"({"blur":true})", false, [](auto& w) { return w.blur == 0.5; }},
      {R"({"blur":"x"})", false, [](auto& w) { return w.blur == 0; }},
      {R"({"blur":3})", false, [](auto& w) { return w.blur == 1; }},
      {R"({"dim":2,"fx":-4,"fy":4,"zoom":0,"tileW":1000})", false,
       [](auto& w) { return w.dim == 0.8 && w.focusX == -1 && w.focusY == 1 && w.zoom == 1 && w.tileSize == 420; }},
      {R"({"file":5})", true, {}},
      {R"({"mime":[]})", true, {}},
      {R"({"zoom":"2"})", true, {}},
      {R"({"tileW":true})", true, {}},
      {R"({"file":"a","mime":"video/mp4","animated":1,"tile":"yes"})", false,
       [](auto& w) { return w.isVideo() && !w.animated && !w.tile; }},
  };
  for (const Case& c : cases) {
    if (c.fails) {
      EXPECT_THROW(wallpaper(c.json), FormatError) << c.json;
    } else {
      EXPECT_TRUE(c.check(wallpaper(c.json))) << c.json;
    }
  }
}

TEST(ThemeSpec, WrittenForms) {
  // The tile size is written only for tiled wallpapers but kept in memory.
  const Wallpaper w = wallpaper(R"({"colors":[4294967295],"tile":false,"tileW":300})");
  EXPECT_EQ(w.tileSize, 300);
  EXPECT_EQ(w.toJson().dump(), R"({"colors":[4294967295]})");
  Wallpaper full = w;
  full.file = "f";
  full.mime = "image/png";
  full.animated = full.tile = true;
  full.dim = 0.3;
  full.blur = 0.5;
  full.focusX = 0.25;
  full.zoom = 2;
  // focusY was left at its default, so "fx" is written without an "fy".
  EXPECT_EQ(full.toJson().dump(),
            R"({"colors":[4294967295],"animated":true,"file":"f","mime":"image/png","dim":0.3,"blur":0.5,"tile":true,"tileW":300.0,"fx":0.25,"zoom":2.0})");
  EXPECT_EQ(Wallpaper::fromJson(full.toJson()), full);

  ThemeSpec t = theme(R"({"id":"a"})");
  EXPECT_FALSE(t.toJson().contains("look"));
  t.look.divider = QColor::fromRgba(0xFF000001u);
  // Colours are written as unsigned decimals with alpha in the top byte: 0xFF000001 is 4278190081.
  EXPECT_EQ(t.toJson()["look"].dump(), R"({"divider":4278190081})");
  t.bubble = Qt::white;
  EXPECT_EQ(t.toJson().dump().find(R"("bubble":4294967295)") != std::string::npos, true);

  // Colour order matters to equality and to the hash.
  const Wallpaper ab = Wallpaper::gradient({Qt::red, Qt::blue});
  const Wallpaper ba = Wallpaper::gradient({Qt::blue, Qt::red});
  EXPECT_FALSE(ab == ba);
  EXPECT_NE(qHash(ab), qHash(ba));
  EXPECT_EQ(qHash(ab), qHash(Wallpaper::gradient({Qt::red, Qt::blue})));
}

TEST(ThemeSpec, BuiltinsAreTwentyAndRoundTrip) {
  const QList<ThemeSpec>& all = builtinThemes();
  ASSERT_EQ(all.size(), 20);
  QSet<QString> ids;
  for (const ThemeSpec& t : all) {
    ids.insert(t.id);
    EXPECT_TRUE(t.builtIn);
    EXPECT_FALSE(t.wallpaper.file);
    ThemeSpec back = ThemeSpec::fromJson(Json::parse(t.toJson().dump()));
    EXPECT_FALSE(back.builtIn);
    // The flag is not carried by the JSON, so it is set by hand before the whole themes are
    // compared.
    back.builtIn = true;
    EXPECT_EQ(back, t) << t.id.toStdString();
  }
  // The set drops duplicates, so 20 entries also prove that no two themes share an id.
  EXPECT_EQ(ids.size(), 20);
  const ThemeSpec& glass = all[18];
  EXPECT_EQ(glass.id, "glass");
  EXPECT_EQ(glass.look.outAlpha, 0.62);
  EXPECT_TRUE(glass.wallpaper.animated);
  EXPECT_EQ(all[6].name, "Графит · новый");
  EXPECT_EQ(all[0].look.muted, all[0].look.timeIn);
}

TEST(ThemeSpec, BuildUsesFixedThemesOnlyForTheirIds) {
  const QList<ThemeSpec>& all = builtinThemes();
  EXPECT_TRUE(all[12].build() == PelkTheme::light());
  EXPECT_TRUE(all[15].build() == PelkTheme::dark());
  ThemeSpec copy = all[15];
  // The copy keeps builtIn and every colour of the original, so the changed id alone must stop
  // build() from giving the fixed dark theme.
  copy.id = "my-night";
  const ThemeData built = copy.build();
  EXPECT_TRUE(built.dark());
  EXPECT_FALSE(built == PelkTheme::dark());
  const ThemeData focus = all[0].build();
  EXPECT_EQ(focus.colors.panel.rgba(), 0xFFFFFFFFu);
  EXPECT_EQ(focus.colors.muted.rgba(), 0xFF71809Cu);
}
