/*
 * Checks how Appearance turns stored preferences into settings, above all for values that are
 * missing, of the wrong type or out of range. Each test opens a Prefs store in a temporary
 * directory. The table cases write a value, read the settings and compare, while two tests also go
 * through the setters. runTask drives the store's asynchronous calls, so a write is finished
 * before its value is read.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "appearance/appearance.h"
#include "data/prefs.h"
#include "json.h"
#include "platform/pref_store.h"
#include "run_task.h"
#include "widgets/interface_surface.h"

using namespace pelk;
using pelk::testing::runTask;

TEST(Appearance, ScaleIsClamped) {
  QTemporaryDir dir;
  auto prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  Appearance look(prefs);
  EXPECT_EQ(look.uiScale(), 1);
  struct Case {
    Json stored;
    double scale;
  };
  // Numbers are held between 0.8 and 1.5, so 0.5 gives 0.8 and 3 gives 1.5; a string or a boolean
  // gives the default of 1.
  const Case cases[] = {{1.25, 1.25}, {0.8, 0.8}, {1.5, 1.5}, {0.5, 0.8}, {3, 1.5}, {"large", 1}, {true, 1}};
  for (const Case& c : cases) {
    runTask(prefs->store().set("uiScale", c.stored));
    EXPECT_DOUBLE_EQ(look.uiScale(), c.scale) << c.stored.dump();
  }
  int notified = 0;
  QObject::connect(&look, &Appearance::changed, [&] { ++notified; });
  // The setter clamps before it stores: 4 is kept as 1.5, with one notification, and can be read
  // back before the flush.
  look.setUiScale(4);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(prefs->uiScale(), 1.5);
  runTask(prefs->store().flush());
  EXPECT_TRUE(look.lightData() == PelkTheme::light());
  EXPECT_TRUE(look.darkData() == PelkTheme::dark());
}

TEST(Appearance, SavedHapticsSwitch) {
  QTemporaryDir dir;
  auto prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  struct Case {
    std::optional<QString> saved;
    bool on;
  };
  // Only a JSON false turns haptics off; the string "false", the number 0, a missing key and
  // unreadable text leave them on.
  const Case cases[] = {{std::nullopt, true},
                        {R"({"haptics":false,"calm":true})", false},
                        {R"({"haptics":true})", true},
                        {R"({"haptics":"false"})", true},
                        {R"({"haptics":0})", true},
                        {R"({})", true},
                        {"{not json", true},
                        {"[false]", true}};
  for (const Case& c : cases) {
    // Starts from the opposite value, so the check passes only if building Appearance writes the
    // shared flag.
    Haptics::enabled = !c.on;
    runTask(prefs->setText("appearance", c.saved));
    Appearance look(prefs);
    EXPECT_EQ(Haptics::enabled, c.on) << c.saved.value_or("(none)").toStdString();
  }
  // The flag outlives the test, so the last case must not decide what later tests see.
  Haptics::enabled = true;
}

TEST(Appearance, SavedGlassAndCalm) {
  QTemporaryDir dir;
  auto prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  struct Case {
    QString saved;
    bool glass, calm;
  };
  // The second row holds values that resemble true but are not booleans, and both settings stay
  // off.
  const Case cases[] = {{R"({"glass":true,"calm":true})", true, true},
                        {R"({"glass":"true","calm":1})", false, false},
                        {R"({"glass":false})", false, false},
                        {"{not json", false, false}};
  for (const Case& c : cases) {
    runTask(prefs->setText("appearance", c.saved));
    Appearance look(prefs);
    EXPECT_EQ(look.glassPanels(), c.glass) << c.saved.toStdString();
    EXPECT_EQ(look.reduceMotion(), c.calm) << c.saved.toStdString();
    EXPECT_EQ(look.motion(), !c.calm);
    EXPECT_TRUE(look.chatStyle() == ChatStyle{});
  }
}
// Each option of the saved appearance is read alone: a bad value gives that key's default
// and leaves the other keys as saved.
TEST(Appearance, OptionsReadEachKeyAlone) {
  QTemporaryDir dir;
  auto prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  struct Case {
    std::optional<QString> saved;
    bool tabs;
    SwipeAction left, right;
    bool rounded, calm;
    AppIconStyle icon;
  };
  using S = SwipeAction;
  using I = AppIconStyle;
  // In the third row the bad left swipe falls back to pin, while the right one is pin because it
  // was saved, its default being read. In the fourth, 7 is no swipe name, yet tabs and icon keep
  // their saved values.
  const Case cases[] = {
      {std::nullopt, true, S::pin, S::read, false, false, I::night},
      {R"({"tabs":false,"swipeLeft":"mute","swipeRight":"none","avatarShape":"rounded","calm":true,"appIcon":"mint"})",
       false, S::mute, S::none, true, true, I::mint},
      {R"({"tabs":"no","swipeLeft":"archive","swipeRight":"pin","avatarShape":"round","calm":1,"appIcon":"neon"})",
       true, S::pin, S::pin, false, false, I::night},
      {R"({"tabs":false,"swipeLeft":7,"appIcon":"violet"})", false, S::pin, S::read, false, false, I::violet},
      {"{broken", true, S::pin, S::read, false, false, I::night},
  };
  for (const Case& c : cases) {
    runTask(prefs->setText("appearance", c.saved));
    Appearance look(prefs);
    const std::string at = c.saved.value_or("(none)").toStdString();
    EXPECT_EQ(look.bottomTabs(), c.tabs) << at;
    EXPECT_EQ(look.swipeLeft(), c.left) << at;
    EXPECT_EQ(look.swipeRight(), c.right) << at;
    EXPECT_EQ(look.roundedAvatars(), c.rounded) << at;
    EXPECT_EQ(look.reduceMotion(), c.calm) << at;
    EXPECT_EQ(look.appIcon(), c.icon) << at;
  }
}

TEST(Appearance, ListWidthStoresWholePixels) {
  QTemporaryDir dir;
  auto prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  Appearance look(prefs);
  EXPECT_FALSE(look.listWidth());
  int notified = 0;
  QObject::connect(&look, &Appearance::changed, [&] { ++notified; });
  look.setListWidth(401.6);
  // 401.6 is rounded to 402, not cut to 401.
  EXPECT_EQ(prefs->store().value("listWidth"), Json(402.0));
  EXPECT_EQ(look.listWidth(), 402);
  // Passing no value removes the key and counts as a change as well.
  look.setListWidth(std::nullopt);
  EXPECT_FALSE(prefs->store().contains("listWidth"));
  EXPECT_EQ(notified, 2);
  // A string written past the setter reads as no width.
  runTask(prefs->store().set("listWidth", "wide"));
  EXPECT_FALSE(look.listWidth());
  runTask(prefs->store().flush());
}
