/*
 * Exercises the appearance model on top of real preferences kept in a temporary folder: stored
 * JSON goes in, setters change the model, and the saved JSON is read back. Each test makes a
 * Profile and builds an Appearance on its Prefs; tests about loading store their text before that
 * step. Other tests follow picture files through shared use, the system accent through derived
 * themes, and the identity of cached theme data. The log sink and the haptics switch are
 * process-wide, so they are put back afterwards.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "appearance/appearance.h"
#include "appearance/builtin_themes.h"
#include "data/prefs.h"
#include "log.h"
#include "platform/desktop_settings.h"
#include "platform/pref_store.h"
#include "run_task.h"
#include "state/wallpaper_store.h"
#include "widgets/interface_surface.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// A throwaway set of preferences with its log lines. The folder is declared first and so is
// destroyed last, after the preferences that keep their file in it.
struct Profile {
  QTemporaryDir dir;
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  QStringList log;

  Profile() {
    setLogSink([this](const QString& line) { log << line; });
  }
  ~Profile() {
    // The sink captures this object, so it is cleared before the log list is destroyed.
    setLogSink({});
    // Waits for the store while the temporary folder still exists; the folder goes only after this
    // body has run.
    runTask(prefs->store().flush());
  }
  void store(const std::optional<QString>& text) { runTask(prefs->setText("appearance", text)); }
  // An absent value is read as JSON null, because parsing an empty text would throw.
  Json saved() const { return Json::parse(ss(prefs->appearance().value_or("null"))); }
  // Counts only the lines about unreadable appearance values, so other log output does not disturb
  // the tests.
  int badLines() const { return int(log.filter(QStringLiteral("оформление не прочиталось: ")).size()); }
};

// Compared as text and not as parsed JSON, so it pins the order of the keys as well as their
// values.
const QString kDefault = R"({"day":"focus","night":"focus-graphite","themes":[],"tabs":true})";

}  // namespace

TEST(AppearanceModel, DefaultsWriteOnlyTheirFourKeys) {
  Profile p;
  Appearance look(p.prefs);
  EXPECT_EQ(look.day().id, "focus");
  EXPECT_EQ(look.night().id, "focus-graphite");
  // False is a value that is not written out, so here the call does no more than cause a save.
  look.setGlassPanels(false);
  EXPECT_EQ(p.prefs->appearance(), kDefault);
}

// Stored text → model → text written by the next save (of a setting that changes nothing).
TEST(AppearanceModel, EachKeyAloneRoundTrips) {
  struct Case {
    QString stored;
    QString saved;  // the keys after day, night and themes; tabs is always written
    int badLines = 0;
  };
  // A stored object without day and night is read as these two ids, not as the new-install pair in
  // kDefault, so every expected text begins with them.
  const QString base = R"("day":"day","night":"night","themes":[])";
  // The rows show values kept as they are, numbers held to their range (text 1e300 becomes 24,
  // radius -5 becomes 0) and unusable values dropped from the next save. Not every drop is logged:
  // a text size given as a word counts one bad line, an unknown density none. In the row of shared
  // marks 5.9 is cut to 5 and -2 stays, while 1e300, the text "8" and the key y, which is no
  // number, are dropped.
  const Case cases[] = {
      {R"({})", R"("tabs":true)"},
      {R"({"text":13.5})", R"("text":13.5,"tabs":true)"},
      {R"({"text":1e300})", R"("text":24,"tabs":true)"},
      {R"({"text":"big"})", R"("tabs":true)", 1},
      {R"({"radius":-5})", R"("radius":0,"tabs":true)"},
      {R"({"radius":null})", R"("tabs":true)", 1},
      {R"({"density":"roomy","layout":"lines","font":"mono"})", R"("density":"roomy","layout":"lines","font":"mono","tabs":true)"},
      {R"({"density":"huge","layout":1,"font":"comic"})", R"("tabs":true)"},
      {R"({"clock":12,"seconds":true,"avatars":false,"anim":false})", R"("clock":12,"seconds":true,"avatars":false,"anim":false,"tabs":true)"},
      {R"({"clock":24,"seconds":"yes","avatars":0,"anim":null})", R"("tabs":true)"},
      {R"({"mentionAvatarSize":100})", R"("mentionAvatarSize":80,"tabs":true)"},
      {R"({"mentionAvatarSize":"x"})", R"("tabs":true)"},
      {R"({"glass":true,"avatarShape":"rounded","sysAccent":true,"calm":true})", R"("glass":true,"avatarShape":"rounded","sysAccent":true,"calm":true,"tabs":true)"},
      {R"({"glass":"true","avatarShape":"round","sysAccent":1,"calm":1e300})", R"("tabs":true)"},
      {R"({"tabs":false,"icon":"mint","haptics":false})", R"("tabs":false,"icon":"mint","haptics":false)"},
      {R"({"tabs":0,"icon":"neon","haptics":0})", R"("tabs":true)"},
      {R"({"swipeLeft":"mute","swipeRight":"none"})", R"("tabs":true,"swipeLeft":"mute","swipeRight":"none")"},
      {R"({"swipeLeft":"pin","swipeRight":7})", R"("tabs":true)"},
      {R"({"chats":{"12":{"colors":[4294967295]},"x":{"colors":[1]},"5":3}})", R"("tabs":true,"chats":{"12":{"colors":[4294967295]}})"},
      {R"({"shared":{"5":5.9,"6":1e300,"7":"8","y":3,"9":-2}})", R"("tabs":true,"shared":{"5":5,"9":-2})"},
      {R"({"chats":[],"shared":5})", R"("tabs":true)"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.store(c.stored);
    Appearance look(p.prefs);
    look.setBottomTabs(look.bottomTabs());
    // Joins the common start with the keys of the row. The first row gives
    // {"day":"day","night":"night","themes":[],"tabs":true}.
    const Json want = Json::parse("{" + ss(base) + "," + ss(c.saved) + "}");
    EXPECT_EQ(p.saved(), want) << c.stored.toStdString() << "\n  got " << p.saved().dump();
    EXPECT_EQ(p.badLines(), c.badLines) << c.stored.toStdString();
  }
}

// Loading has separate fallbacks. A missing or null id becomes plain "day" or "night". A text that
// names no theme, or one of the wrong kind, becomes "focus" for the day and "night" for the night.
// A value of the wrong type, or a document that is no JSON object, leaves the new-install ids
// "focus" and "focus-graphite".
TEST(AppearanceModel, ThemeIdsFallBack) {
  struct Case {
    QString stored;
    QString day, night;
  };
  const Case cases[] = {
      {R"({})", "day", "night"},
      {R"({"day":null,"night":null})", "day", "night"},
      {R"({"day":"pine","night":"ocean"})", "focus", "night"},  // wrong kinds
      {R"({"day":"gone","night":"gone"})", "focus", "night"},
      {R"({"day":5,"night":["x"]})", "focus", "focus-graphite"},  // wrong types keep the new-install ids
      {"{broken", "focus", "focus-graphite"},
      {"[1]", "focus", "focus-graphite"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.store(c.stored);
    Appearance look(p.prefs);
    EXPECT_EQ(look.day().id, c.day) << c.stored.toStdString();
    EXPECT_EQ(look.night().id, c.night) << c.stored.toStdString();
  }
}

// One bad value must not cost the user what follows it: a loader that stops at the first
// error would leave the good theme, the style, the wallpapers and the marks at new-install
// values, and the next save would write those over them.
TEST(AppearanceModel, BadValuesKeepEverythingElseThroughALaterSave) {
  Profile p;
  const Json badTheme = Json::parse(R"({"id":"my-bad","bubble":"red","wallpaper":{"colors":[1],"file":"cccccccccccccccccccccccc.jpg"}})");
  const Json badChat = Json::parse(R"({"colors":"red","file":"dddddddddddddddddddddddd.png"})");
  Json stored = Json::parse(R"({"day":"my-a","night":"pine","themes":[],"text":"big","radius":10,"font":"inter"})");
  // The bad theme goes in ahead of the good one, so the good one is found only if loading carries
  // on past the refusal.
  stored["themes"].push_back(badTheme);
  stored["themes"].push_back(Json::parse(R"({"id":"my-a","name":"A","wallpaper":{"colors":[1],"file":"aaaaaaaaaaaaaaaaaaaaaaaa.jpg"}})"));
  stored["swipeLeft"] = "read";
  stored["chats"] = Json::parse(R"({"42":{"colors":[4278190080],"file":"bbbbbbbbbbbbbbbbbbbbbbbb.png"}})");
  stored["chats"]["43"] = badChat;
  stored["shared"] = Json::parse(R"({"42":900})");
  p.store(qs(stored.dump()));

  Appearance look(p.prefs);
  // One line each for the text size, the theme and the wallpaper of chat 43.
  EXPECT_EQ(p.badLines(), 3);
  EXPECT_EQ(look.day().id, "my-a");
  ASSERT_EQ(look.userThemes().size(), 1);
  // The unreadable size leaves the default of 15.5, and a default is not written, which is why the
  // saved object has no text key.
  EXPECT_EQ(look.chatStyle().textSize, 15.5);
  EXPECT_EQ(look.chatStyle().radius, 10);
  EXPECT_EQ(look.chatStyle().font, ChatFont::inter);
  EXPECT_EQ(look.swipeLeft(), SwipeAction::read);
  ASSERT_TRUE(look.chatWallpaper(42));
  EXPECT_EQ(look.chatWallpaper(42)->file, "bbbbbbbbbbbbbbbbbbbbbbbb.png");
  EXPECT_FALSE(look.chatWallpaper(43));
  EXPECT_EQ(look.sharedWallpaperId(42), 900);

  look.setGlassPanels(true);
  const Json saved = p.saved();
  EXPECT_EQ(saved["day"], "my-a");
  EXPECT_EQ(saved["night"], "pine");
  ASSERT_EQ(saved["themes"].size(), 2u);
  // Readable themes are written first and refused ones after them, so the two have changed places
  // compared with the stored list.
  EXPECT_EQ(saved["themes"][0]["id"], "my-a");
  EXPECT_EQ(saved["themes"][1], badTheme);  // written back unchanged
  EXPECT_FALSE(saved.contains("text"));
  EXPECT_EQ(saved["radius"], 10);
  EXPECT_EQ(saved["font"], "inter");
  EXPECT_EQ(saved["glass"], true);
  EXPECT_EQ(saved["swipeLeft"], "read");
  EXPECT_EQ(saved["chats"]["42"]["file"], "bbbbbbbbbbbbbbbbbbbbbbbb.png");
  EXPECT_EQ(saved["chats"]["43"], badChat);
  EXPECT_EQ(saved["shared"]["42"], 900);

  // The refused entries' files stay in use.
  QTemporaryDir files;
  auto store = std::make_shared<WallpaperStore>(files.path());
  for (const char* name : {"cccccccccccccccccccccccc.jpg", "dddddddddddddddddddddddd.png"}) {
    QFile f(files.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // This second model reads what the first one saved, so the refused entries have been through a
  // load and a save before their files are tested.
  Appearance withStore(p.prefs, store);
  runTask(withStore.releaseFile("cccccccccccccccccccccccc.jpg"));
  runTask(withStore.releaseFile("dddddddddddddddddddddddd.png"));
  EXPECT_TRUE(QFile::exists(files.filePath("cccccccccccccccccccccccc.jpg")));
  EXPECT_TRUE(QFile::exists(files.filePath("dddddddddddddddddddddddd.png")));
  // A new wallpaper for the refused chat replaces the raw entry and releases its file.
  runTask(withStore.setChatWallpaper(43, Wallpaper::gradient({Qt::red})));
  EXPECT_FALSE(QFile::exists(files.filePath("dddddddddddddddddddddddd.png")));
  // Opaque red is 0xFFFF0000, which is 4294901760 in decimal.
  EXPECT_EQ(p.saved()["chats"]["43"], Json::parse(R"({"colors":[4294901760]})"));
}

TEST(AppearanceModel, ChooserOrderAndFallbacksAfterDeleting) {
  Profile p;
  Appearance look(p.prefs);
  ThemeSpec light = *look.byId("ocean");
  light.id = "my-light";
  light.builtIn = false;
  ThemeSpec dark = *look.byId("pine");
  dark.id = "my-dark";
  dark.builtIn = false;
  runTask(look.saveTheme(dark));
  runTask(look.saveTheme(light));
  QStringList ids;
  for (const ThemeSpec& t : look.all()) ids << t.id;
  // The light half comes first, and each half ends with the user's own theme, although the dark
  // one was saved before the light one.
  EXPECT_EQ(ids.join(' '),
            "focus close lavender ocean peach rose day sky mint my-light focus-graphite focus-midnight pine plum "
            "coffee obsidian night midnight graphite glass signal my-dark");

  // The call names no slot: the theme's own kind decides whether it becomes the day or the night
  // theme.
  look.choose(light);
  look.choose(dark);
  EXPECT_EQ(look.day().id, "my-light");
  EXPECT_EQ(look.night().id, "my-dark");
  EXPECT_TRUE(look.isChosen(light));
  EXPECT_FALSE(look.isChosen(*look.byId("focus")));
  runTask(look.deleteTheme("my-light"));
  runTask(look.deleteTheme("my-dark"));
  // Ids of deleted themes fall back like unknown ones, so the night theme becomes "night" and not
  // the new-install "focus-graphite".
  EXPECT_EQ(look.day().id, "focus");
  EXPECT_EQ(look.night().id, "night");
  EXPECT_EQ(look.dayId(), "my-light");  // not repaired in the stored ids
}

TEST(AppearanceModel, RoundingSetters) {
  Profile p;
  Appearance look(p.prefs);
  struct Case {
    double given, text;
  };
  // Sizes go to the nearest half within 12 to 24: 13.3 is closer to 13.5 than to 13, and 12.24
  // closer to 12 than to 12.5, while 30 and 5 end at the limits.
  const Case cases[] = {{13.3, 13.5}, {30, 24}, {12.24, 12}, {5, 12}};
  for (const Case c : cases) {
    look.setTextSize(c.given);
    EXPECT_EQ(look.chatStyle().textSize, c.text) << c.given;
  }
  look.setBubbleRadius(22.6);
  EXPECT_EQ(look.chatStyle().radius, 22);
  look.setBubbleRadius(3.4);
  EXPECT_EQ(look.chatStyle().radius, 3);
  // The scale is rounded to hundredths when stored, but its limits of 0.8 and 1.5 apply on
  // reading. A stored 2 therefore stays 2 in the preferences while the model answers 1.5.
  look.setUiScale(1.234);
  EXPECT_DOUBLE_EQ(p.prefs->uiScale(), 1.23);
  look.setUiScale(2);
  EXPECT_EQ(p.prefs->uiScale(), 2);  // stored as given
  EXPECT_EQ(look.uiScale(), 1.5);
  look.setUiScale(0.3);
  EXPECT_EQ(look.uiScale(), 0.8);
  ChatStyle s;
  // Setting a whole style applies the limits too: 10 is raised to 32, the lower end of a range
  // whose upper end is 80.
  s.mentionAvatarSize = 10;
  look.setChatStyle(s);
  EXPECT_EQ(look.chatStyle().mentionAvatarSize, 32);
}

TEST(AppearanceModel, SharedWallpaperMarksOnlyGrow) {
  Profile p;
  Appearance look(p.prefs);
  int notified = 0;
  QObject::connect(&look, &Appearance::changed, [&] { ++notified; });
  look.markSharedWallpaper(7, 100);
  EXPECT_EQ(notified, 1);
  const auto before = p.prefs->appearance();
  // An equal or a lower id changes nothing: no notice goes out and the stored text stays the same.
  look.markSharedWallpaper(7, 100);
  look.markSharedWallpaper(7, 50);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(p.prefs->appearance(), before);
  // Setting a shared wallpaper writes its id even when that is lower, here 20 after 100. The
  // refusal to go back holds for markSharedWallpaper alone.
  runTask(look.setSharedWallpaper(7, Wallpaper::gradient({Qt::blue}), 20));
  EXPECT_EQ(look.sharedWallpaperId(7), 20);
  EXPECT_TRUE(look.chatWallpaper(7));
  runTask(look.setChatWallpaper(7, std::nullopt));
  EXPECT_FALSE(look.chatWallpaper(7));
}

TEST(AppearanceModel, FileSharedByThemeAndChatGoesWithTheLastReference) {
  Profile p;
  QTemporaryDir files;
  auto store = std::make_shared<WallpaperStore>(files.path());
  Appearance look(p.prefs, store);
  const QString name = runTask(store->save("picture", "image/jpeg"));
  Wallpaper w = Wallpaper::gradient({Qt::black});
  w.file = name;
  w.mime = "image/jpeg";
  ThemeSpec theme = *look.byId("ocean");
  theme.id = Appearance::newId();
  theme.builtIn = false;
  theme.wallpaper = w;
  EXPECT_TRUE(theme.id.startsWith("my-"));
  runTask(look.saveTheme(theme));
  runTask(look.setChatWallpaper(1, w));

  // The chat still refers to the file, so it has to survive the theme. The chat's next wallpaper
  // then takes away the last reference, and the file with it.
  runTask(look.deleteTheme(theme.id));
  EXPECT_TRUE(QFile::exists(files.filePath(name)));
  runTask(look.setChatWallpaper(1, Wallpaper::gradient({Qt::white})));
  EXPECT_FALSE(QFile::exists(files.filePath(name)));

  // Replacing a theme with one on another file releases the old file.
  const QString second = runTask(store->save("second", "image/png"));
  theme.wallpaper.file = second;
  // The theme was deleted above, so this save adds it anew. The save after it has the same id but
  // no file, which makes it a replacement and frees the second file.
  runTask(look.saveTheme(theme));
  theme.wallpaper.file.reset();
  runTask(look.saveTheme(theme));
  EXPECT_FALSE(QFile::exists(files.filePath(second)));
}

TEST(AppearanceModel, SystemAccentMakesCopiesAndDropsBuiltThemes) {
  Profile p;
  Appearance look(p.prefs);
  auto desktop = std::make_shared<FakeDesktopSettings>();
  look.setDesktopSettings(desktop);
  look.setUseSystemAccent(true);
  const ThemeSpec focus = *look.byId("focus");
  EXPECT_EQ(look.effective(focus), focus);  // on, but no colour known

  // A copy and not a reference, since the accent change below replaces the cached data it is
  // compared with.
  const ThemeData before = look.lightData();
  int notified = 0;
  QObject::connect(&look, &Appearance::changed, [&] { ++notified; });
  const QColor system(0xD2, 0x7D, 0x2D);
  // Changing the fake tells the model nothing. The colour is picked up by the refresh, which sends
  // a notice only if it differs from the one already known.
  desktop->accent = system.rgba();
  runTask(look.refreshSystemAccent());
  EXPECT_EQ(notified, 1);
  runTask(look.refreshSystemAccent());
  EXPECT_EQ(notified, 1);  // unchanged: no notice

  const ThemeSpec seen = look.effective(focus);
  EXPECT_EQ(seen.id, "focus+system");
  EXPECT_EQ(seen.accent, system);
  EXPECT_FALSE(seen.bubble);  // built-in: derived from the new accent
  EXPECT_EQ(look.lightData().colors.accent, system);
  EXPECT_FALSE(look.lightData() == before);
  // The same description marked as a user's theme keeps its bubble as it is; the bubble is cleared
  // only for built-in themes.
  ThemeSpec mine = focus;
  mine.builtIn = false;
  EXPECT_EQ(look.effective(mine).bubble, focus.bubble);

  // "day" seen through the accent is built from its description, not the fixed theme.
  const ThemeSpec day = *look.byId("day");
  EXPECT_TRUE(day.build() == PelkTheme::light());
  EXPECT_FALSE(look.effective(day).build() == PelkTheme::light());
  look.setUseSystemAccent(false);
  EXPECT_EQ(look.lightData().colors.accent, focus.accent);
}

TEST(AppearanceModel, ThemeDataCacheDropsOnlyForThemeChanges) {
  Profile p;
  Appearance look(p.prefs);
  const ThemeData* first = &look.lightData();
  const QColor accent = first->colors.accent;
  look.setGlassPanels(true);
  look.setTextSize(20);
  look.markSharedWallpaper(1, 5);
  // Equal addresses show that the cached object was not built again, which equal contents alone
  // would not prove.
  EXPECT_EQ(&look.lightData(), first);
  EXPECT_EQ(look.lightData().colors.accent, accent);
  // A theme change may drop the cached object, so the pointer taken above must not be followed
  // from here on.
  look.choose(*look.byId("ocean"));
  EXPECT_EQ(look.lightData().colors.accent, look.byId("ocean")->accent);
}

TEST(AppearanceModel, HapticsSwitchFollowsTheStoredValue) {
  // Only a real JSON false turns haptics off; the text "false" and a broken document both leave
  // them on.
  const std::pair<const char*, bool> cases[] = {{R"({"haptics":false})", false}, {R"({"haptics":"false"})", true}, {"{x", true}};
  for (const auto& [stored, on] : cases) {
    Profile p;
    // Starts from the opposite of the expected value, so the check passes only if building the
    // model sets the switch.
    Haptics::enabled = !on;
    p.store(QString::fromUtf8(stored));
    Appearance look(p.prefs);
    EXPECT_EQ(Haptics::enabled, on) << stored;
    look.setGlassPanels(true);
    // The key is written only while haptics are off, since on is the default.
    EXPECT_EQ(p.saved().contains("haptics"), !on);
  }
  // The switch outlives this test, so it is left on for the ones that follow.
  Haptics::enabled = true;
}

TEST(AppearanceModel, ListWidthStoresWholePixels) {
  Profile p;
  Appearance look(p.prefs);
  EXPECT_FALSE(look.listWidth());
  // The width goes to the nearest whole pixel, 401.6 to 402. Clearing it removes the key instead
  // of storing a null, and a text found under the key reads as no width.
  look.setListWidth(401.6);
  EXPECT_EQ(look.listWidth(), 402);
  look.setListWidth(std::nullopt);
  EXPECT_FALSE(p.prefs->store().contains("listWidth"));
  runTask(p.prefs->store().set("listWidth", "wide"));
  EXPECT_FALSE(look.listWidth());
}
