// The appearance page on Alice's window: every control writes into the look model (the theme
// mode into the client) and the rows follow the model.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QSlider>

#include "appearance/appearance.h"
#include "appearance/appearance_section.h"
#include "appearance/theme_preview.h"
#include "platform/desktop_settings.h"
#include "widgets/settings_rows.h"
#include "settings_fixture.h"
#include "state/client.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

class AppearancePage : public test::SettingsFixture {
 protected:
  // A new look builds the theme cards again: their strip settles over a few events.
  void beforeShot() override { pelk::testing::spin(30); }
  Appearance& look() { return *providers.appearance(); }
  SettingsRow* row(const QString& name) { return child<SettingsRow>(name); }
  bool shown(const QString& name) {
    QWidget* w = child(name);
    return w && w->isVisibleTo(window.findChild<AppearanceSection*>());
  }
  void contextPress(QWidget* w) {
    QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(4, 4), w->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(w, &e);
  }
  void slide(const QString& name, int step) {
    auto* slider = child<SettingsSliderRow>(name)->slider();
    slider->setValue(step);
    QApplication::processEvents();
  }
};

TEST(AppearanceNumbers, WholeNumbersWithoutDecimalsOthersWithAComma) {
  const std::pair<double, const char*> cases[] = {{16, "16"}, {15.5, "15,5"}, {12, "12"}, {0, "0"}, {23.5, "23,5"}};
  for (auto [v, text] : cases) EXPECT_EQ(AppearanceSection::number(v), QString::fromUtf8(text)) << v;
}

TEST_F(AppearancePage, ThemesModeAndStyleGoStraightIntoTheModel) {
  open(SettingsSection::appearance);
  ASSERT_TRUE(waitUntil([&] { return child(QStringLiteral("appearance.theme:focus")); }));
  shots(QStringLiteral("appearance"), QStringLiteral("page"));

  // In night mode a light theme becomes the day theme and the mode turns to day.
  a->client->setThemeMode(ThemeMode::dark);
  ThemeSpec light;
  for (const ThemeSpec& s : look().all())
    if (!s.dark && s.id != look().dayId()) light = s;
  ASSERT_FALSE(light.id.isEmpty());
  click(child(QStringLiteral("appearance.theme:") + light.id));
  EXPECT_EQ(look().dayId(), light.id);
  EXPECT_EQ(a->client->themeMode(), ThemeMode::light);
  // With the mode "Авто" choosing a dark theme keeps the mode.
  click(child(QStringLiteral("segment:Авто")));
  EXPECT_EQ(a->client->themeMode(), ThemeMode::system);
  ThemeSpec dark;
  for (const ThemeSpec& s : look().all())
    if (s.dark && s.id != look().nightId()) dark = s;
  click(child(QStringLiteral("appearance.theme:") + dark.id));
  EXPECT_EQ(look().nightId(), dark.id);
  EXPECT_EQ(a->client->themeMode(), ThemeMode::system);
  // Tapping the chosen built-in theme again opens nothing.
  const int pages = ws->controller().pages().size();
  click(child(QStringLiteral("appearance.theme:") + dark.id));
  EXPECT_EQ(ws->controller().pages().size(), pages);
  // The new-theme card opens the editor copying the theme in use.
  click(child(QStringLiteral("appearance.newTheme")));
  const std::optional<HomePage> top = ws->controller().top();
  ASSERT_TRUE(top);
  const auto* editor = std::get_if<ThemeEditorPage>(&*top);
  ASSERT_TRUE(editor);
  EXPECT_FALSE(editor->editId);
  EXPECT_TRUE(editor->baseId);
  ws->controller().pop();
  ASSERT_TRUE(waitUntil([&] { return child(QStringLiteral("appearance.textSize")); }));

  // Text size: the value reads with a comma; the reset link shows while the style differs
  // and brings every style value back.
  EXPECT_EQ(child<SettingsSliderRow>(QStringLiteral("appearance.textSize"))->valueText(), QStringLiteral("15,5"));
  EXPECT_FALSE(shown(QStringLiteral("appearance.styleReset")));
  slide(QStringLiteral("appearance.textSize"), 12);  // 18
  EXPECT_EQ(look().chatStyle().textSize, 18);
  EXPECT_EQ(child<SettingsSliderRow>(QStringLiteral("appearance.textSize"))->valueText(), QStringLiteral("18"));
  click(child(QStringLiteral("segment:Строки")));
  EXPECT_EQ(look().chatStyle().layout, ChatLayout::lines);
  click(child(QStringLiteral("appearance.seconds")));
  EXPECT_TRUE(look().chatStyle().seconds);
  EXPECT_EQ(row(QStringLiteral("appearance.seconds"))->subtitle(), QStringLiteral("14:05:09"));
  click(child(QStringLiteral("appearance.font:mono")));
  EXPECT_EQ(look().chatStyle().font, ChatFont::mono);
  EXPECT_TRUE(shown(QStringLiteral("appearance.styleReset")));
  shots(QStringLiteral("appearance"), QStringLiteral("styled"));
  contextPress(child(QStringLiteral("appearance.textSize")));
  EXPECT_EQ(look().chatStyle().textSize, 15.5);
  click(child(QStringLiteral("appearance.styleReset")));
  EXPECT_EQ(look().chatStyle(), ChatStyle{});
  EXPECT_FALSE(shown(QStringLiteral("appearance.styleReset")));

  // Swipes, icon and avatar shape.
  auto* left = child<QComboBox>(QStringLiteral("appearance.swipeLeft.choice"));
  left->setCurrentIndex(left->findText(QStringLiteral("Без звука")));
  emit left->activated(left->currentIndex());
  EXPECT_EQ(look().swipeLeft(), SwipeAction::mute);
  click(child(QStringLiteral("appearance.icon:mint")));
  EXPECT_EQ(look().appIcon(), AppIconStyle::mint);
  EXPECT_TRUE(child<QAbstractButton>(QStringLiteral("appearance.icon:mint"))->isChecked());
  click(child(QStringLiteral("segment:Скруглённые")));
  EXPECT_TRUE(look().roundedAvatars());
}

TEST_F(AppearancePage, ScaleAndTheRowsThatDependOnTheWindow) {
  open(SettingsSection::appearance);
  ASSERT_TRUE(waitUntil([&] { return child(QStringLiteral("appearance.scale")); }));
  EXPECT_FALSE(shown(QStringLiteral("appearance.scaleReset")));
  // 125 % is step 9 of 14 over 0.8 … 1.5.
  auto* scale = child<SettingsSliderRow>(QStringLiteral("appearance.scale"));
  // Moving the thumb changes the text only; a key step applies the scale.
  scale->slider()->setValue(8);
  EXPECT_DOUBLE_EQ(look().uiScale(), 1);
  QTest::keyClick(scale->slider(), Qt::Key_Right);
  ASSERT_TRUE(waitUntil([&] { return look().uiScale() != 1; }));
  EXPECT_DOUBLE_EQ(look().uiScale(), 1.25);
  EXPECT_EQ(scale->valueText(), QStringLiteral("125%"));
  EXPECT_TRUE(shown(QStringLiteral("appearance.scaleReset")));
  click(child(QStringLiteral("appearance.scaleReset")));
  EXPECT_DOUBLE_EQ(look().uiScale(), 1);
  EXPECT_FALSE(shown(QStringLiteral("appearance.scaleReset")));

  // Wide: no bottom-tabs switch, the list width row without its reset until a width is stored.
  EXPECT_TRUE(window.findChild<AppearanceSection*>()->wide());
  EXPECT_FALSE(shown(QStringLiteral("appearance.bottomTabs")));
  EXPECT_TRUE(shown(QStringLiteral("appearance.listWidth")));
  EXPECT_FALSE(shown(QStringLiteral("appearance.listReset")));
  // Narrow: the tabs switch appears and the width row only with a stored width.
  window.resize(700, 800);
  QApplication::processEvents();
  EXPECT_TRUE(shown(QStringLiteral("appearance.bottomTabs")));
  EXPECT_FALSE(shown(QStringLiteral("appearance.listWidth")));
  look().setListWidth(400);
  EXPECT_TRUE(shown(QStringLiteral("appearance.listWidth")));
  click(child(QStringLiteral("appearance.listReset")));
  EXPECT_FALSE(look().listWidth());
  EXPECT_FALSE(shown(QStringLiteral("appearance.listWidth")));
  click(child(QStringLiteral("appearance.bottomTabs")));
  EXPECT_FALSE(look().bottomTabs());
}

TEST_F(AppearancePage, TheSystemColourSwitchNeedsAColourFromTheDesktop) {
  auto desktop = std::make_shared<FakeDesktopSettings>();
  look().setDesktopSettings(desktop);
  look().setUseSystemAccent(true);
  runTask(look().refreshSystemAccent());
  open(SettingsSection::appearance);
  SettingsRow* accent = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (accent = row(QStringLiteral("appearance.systemAccent"))); }));
  EXPECT_FALSE(accent->isChecked());
  EXPECT_FALSE(accent->isEnabled());
  EXPECT_EQ(accent->subtitle(), QStringLiteral("Эта система своего цвета не сообщает"));
  desktop->accent = 0xFF3366CCu;
  runTask(look().refreshSystemAccent());
  EXPECT_TRUE(accent->isEnabled());
  EXPECT_TRUE(accent->isChecked());
  click(accent);
  EXPECT_FALSE(look().useSystemAccent());
}

TEST_F(AppearancePage, TheSampleHoldsItsMessagesWholeAtEveryTextSize) {
  Theme::current().apply(PelkTheme::dark(), false);
  open(SettingsSection::appearance);
  auto* preview = child<ThemePreview>(QStringLiteral("appearance.preview"));
  ASSERT_TRUE(preview);
  auto whole = [&] {
    QApplication::processEvents();
    const std::vector<QRectF> boxes = preview->messageBoxes();
    if (boxes.size() != 3) return false;
    for (const QRectF& box : boxes)
      if (!QRectF(preview->rect()).contains(box)) return false;
    return true;
  };
  for (MessageDensity density : {MessageDensity::compact, MessageDensity::normal, MessageDensity::roomy}) {
    for (ChatLayout layout : {ChatLayout::bubbles, ChatLayout::lines}) {
      for (int half = 24; half <= 48; ++half) {
        ChatStyle style = look().chatStyle();
        style.textSize = half / 2.0;
        style.density = density;
        style.layout = layout;
        look().setChatStyle(style);
        EXPECT_TRUE(whole()) << half / 2.0 << " " << int(density) << " " << int(layout);
      }
    }
  }
  // The size the sample was seen cut at, in the night theme and every other look; the
  // preview keeps its height while the text is small enough.
  ChatStyle style;
  style.textSize = 19.5;
  look().setChatStyle(style);
  ASSERT_TRUE(whole());
  EXPECT_GT(preview->height(), Theme::current().px(150));
  shots(QStringLiteral("appearance"), QStringLiteral("sample_19_5"));
  look().setChatStyle(ChatStyle{});
  QApplication::processEvents();
  EXPECT_EQ(preview->height(), Theme::current().px(150));
}

TEST_F(AppearancePage, TheSampleAndTheThemeCardsFollowTheInterfaceScale) {
  open(SettingsSection::appearance);
  auto* preview = child<ThemePreview>(QStringLiteral("appearance.preview"));
  QWidget* card = nullptr;
  ASSERT_TRUE(waitUntil([&] { return preview && (card = child(QStringLiteral("appearance.theme:focus"))); }));
  auto* tile = card->findChild<ThemePreview*>();
  ASSERT_TRUE(tile);
  QApplication::processEvents();
  const QRectF small = preview->messageBoxes().front();
  const int tileHeight = tile->height();
  Theme::current().setScale(1.5);
  QApplication::processEvents();
  // The messages are drawn half as large again, and each card's miniature fills its taller frame.
  const QRectF large = preview->messageBoxes().front();
  EXPECT_NEAR(large.height(), small.height() * 1.5, 1);
  EXPECT_NEAR(large.width(), small.width() * 1.5, 1);
  EXPECT_GE(preview->height(), Theme::current().px(150));
  EXPECT_NEAR(tile->height(), tileHeight * 1.5, 3);
  Theme::current().setScale(1);
}

}  // namespace
