// The theme editor and themes sent as cards: two clients on the test server, driven through
// the widgets.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>

#include "appearance/appearance.h"
#include "appearance/chat_wallpaper_view.h"
#include "appearance/theme_editor.h"
#include "appearance/theme_preview.h"
#include "appearance/theme_sharing.h"
#include "chat/message_bubble.h"
#include "chat_screen.h"
#include "look_page.h"
#include "state/client.h"
#include "state/wallpaper_store.h"
#include "theme/animation.h"
#include "widgets/controls.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

class ThemeEditing : public LookClients {
 protected:
  LookPage& openEditor(std::optional<QString> editId, std::optional<QString> baseId) {
    page = std::make_unique<LookPage>(*a, [&](HomeController& home) {
      home.open(SettingsPage{SettingsSection::appearance});
      home.open(ThemeEditorPage{editId, baseId});
      return new ThemeEditorView(editId, baseId, &home);
    });
    return *page;
  }
  ThemeEditorView* view() const { return static_cast<ThemeEditorView*>(page->page); }
  bool closed() const { return page->home.top() == HomePage(SettingsPage{SettingsSection::appearance}); }
  ThemeMessageCard* bobsCard() const {
    for (auto* card : sb->page->findChildren<ThemeMessageCard*>())
      if (card->isVisible()) return card;
    return nullptr;
  }
};

}  // namespace

// A new theme from "Фокус": named after it, edited through the swatches, the mode switch and
// the colour rows, saved and chosen; then renamed and finally deleted.
TEST_F(ThemeEditing, MakesChangesAndDeletesAUserTheme) {
  LookPage& p = openEditor(std::nullopt, QStringLiteral("focus"));
  // Each opening has a look model of its own over the same preferences.
  const auto look = [&] { return page->providers.appearance(); };
  ASSERT_TRUE(look());
  EXPECT_TRUE(view()->isNew());
  EXPECT_EQ(p.shown<QLineEdit>(QStringLiteral("theme.name"))->text(), QStringLiteral("Фокус — моя"));
  EXPECT_TRUE(view()->draft().id.startsWith(QStringLiteral("my-")));
  EXPECT_FALSE(p.shown(QStringLiteral("theme.delete")));
  shotsInEveryLook(p, QStringLiteral("theme_editor_new"));

  p.click(QStringLiteral("theme.swatch:accent:7"));
  EXPECT_EQ(view()->draft().accent, accentPresets()[7]);
  p.click(QStringLiteral("theme.swatch:own:1"));
  EXPECT_EQ(view()->draft().bubble, ownBubblePresets(false)[1]);
  auto* custom = p.shown<QAbstractButton>(QStringLiteral("theme.swatch:own:custom"));
  ASSERT_TRUE(custom);
  p.click(QStringLiteral("theme.swatch:incoming:auto"));
  EXPECT_FALSE(view()->draft().bubbleIn);
  auto* slider = p.shown<QSlider>(QStringLiteral("theme.alphaSlider:out"));
  ASSERT_TRUE(slider);
  slider->setValue(10);  // below the floor
  EXPECT_DOUBLE_EQ(view()->draft().look.outAlpha, 0.28);
  slider->setValue(50);
  EXPECT_DOUBLE_EQ(view()->draft().look.outAlpha, 0.5);
  EXPECT_EQ(p.shown<QLabel>(QStringLiteral("theme.alphaValue:out"))->text(), QStringLiteral("50%"));
  // A fine colour set by hand shows its reset; the reset brings back the built colour.
  p.click(QStringLiteral("theme.swatch:accent:0"));
  EXPECT_FALSE(p.shown(QStringLiteral("theme.colorReset:link")));

  p.click(QStringLiteral("segment:Ночная"));
  EXPECT_TRUE(view()->draft().dark);
  EXPECT_FALSE(view()->draft().bubble) << "bubble colours go back to automatic";
  EXPECT_DOUBLE_EQ(view()->draft().look.outAlpha, 0.5) << "opacities stay";
  shotsInEveryLook(p, QStringLiteral("theme_editor_night"));

  auto* name = p.shown<QLineEdit>(QStringLiteral("theme.name"));
  name->setText(QStringLiteral("   "));
  EXPECT_EQ(view()->named().name, QStringLiteral("Моя тема"));
  name->setText(QStringLiteral("Вечер"));
  a->client->setThemeMode(ThemeMode::light);
  const QString id = view()->draft().id;
  p.click(QStringLiteral("theme.save"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  const std::optional<ThemeSpec> saved = look()->byId(id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, QStringLiteral("Вечер"));
  EXPECT_EQ(saved->accent, accentPresets()[0]);
  EXPECT_TRUE(saved->dark);
  EXPECT_EQ(look()->nightId(), id);
  EXPECT_EQ(a->client->themeMode(), ThemeMode::dark) << "a night theme saved under the light mode";

  // Changing it: the same id, a new name; the system mode is left as it is.
  a->client->setThemeMode(ThemeMode::system);
  LookPage& again = openEditor(id, std::nullopt);
  EXPECT_FALSE(view()->isNew());
  ASSERT_TRUE(again.shown(QStringLiteral("theme.delete")));
  shotsInEveryLook(again, QStringLiteral("theme_editor_existing"));
  again.shown<QLineEdit>(QStringLiteral("theme.name"))->setText(QStringLiteral("Поздний вечер"));
  again.click(QStringLiteral("theme.save"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_EQ(look()->byId(id)->name, QStringLiteral("Поздний вечер"));
  EXPECT_EQ(look()->userThemes().size(), 1);
  EXPECT_EQ(a->client->themeMode(), ThemeMode::system);

  // Deleting asks first; "Оставить" keeps it.
  LookPage& last = openEditor(id, std::nullopt);
  last.click(QStringLiteral("theme.delete"));
  ASSERT_TRUE(waitUntil([&] { return last.shown(QStringLiteral("dialog.no")) != nullptr; }));
  shotsInEveryLook(last, QStringLiteral("theme_editor_delete_question"));
  last.click(QStringLiteral("dialog.no"));
  ASSERT_TRUE(waitUntil([&] { return !last.shown(QStringLiteral("dialog.no")); }));
  EXPECT_TRUE(look()->byId(id));
  last.click(QStringLiteral("theme.delete"));
  ASSERT_TRUE(waitUntil([&] { return last.shown(QStringLiteral("dialog.yes")) != nullptr; }));
  last.click(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_FALSE(look()->byId(id));
  EXPECT_TRUE(look()->userThemes().isEmpty());
}

// Where the editor starts: an own theme to change; a copy of a user theme or of the current
// day theme otherwise (a built-in id to edit makes no copy of that theme).
TEST_F(ThemeEditing, DraftsStartFromTheRightTheme) {
  openEditor(std::nullopt, std::nullopt);
  Appearance* look = page->providers.appearance();
  ThemeSpec own = look->day();
  own.id = QStringLiteral("my-own");
  own.name = QStringLiteral("Своя");
  runTask(look->saveTheme(own));
  look->choose(look->byId(QStringLiteral("focus-graphite")).value());

  struct Case {
    std::optional<QString> edit, base;
    QString name;
    bool isNew;
  };
  const Case cases[] = {
      {QStringLiteral("my-own"), std::nullopt, QStringLiteral("Своя"), false},
      {std::nullopt, QStringLiteral("my-own"), QStringLiteral("Своя (копия)"), true},
      {std::nullopt, QStringLiteral("focus"), QStringLiteral("Фокус — моя"), true},
      {QStringLiteral("focus-midnight"), std::nullopt, look->day().name + QStringLiteral(" — моя"), true},
      {std::nullopt, QStringLiteral("no-such"), look->day().name + QStringLiteral(" — моя"), true},
  };
  for (const Case& c : cases) {
    bool isNew = false;
    const ThemeSpec draft = themeEditorDraft(*look, c.edit, c.base, &isNew);
    EXPECT_EQ(draft.name, c.name);
    EXPECT_EQ(isNew, c.isNew) << c.name.toStdString();
    EXPECT_FALSE(draft.builtIn);
  }
}

// Day and night: a preset gradient moves to the other mode's preset at the same place, any
// other gradient to the first, a picture stays; bubbles clear, fine colours stay.
TEST_F(ThemeEditing, SwitchingModeMovesTheWallpaperPreset) {
  ThemeSpec t;
  t.bubble = QColor(Qt::red);
  t.bubbleIn = QColor(Qt::blue);
  t.look.link = QColor(Qt::green);
  Wallpaper picture = Wallpaper::gradient({QColor(1, 2, 3)});
  picture.file = QStringLiteral("0123456789abcdef01234567.png");
  picture.mime = QStringLiteral("image/png");
  struct Case {
    Wallpaper from;
    Wallpaper to;
  };
  const Case cases[] = {
      {Wallpaper::gradient(wallpaperPresets(false)[2], true), Wallpaper::gradient(wallpaperPresets(true)[2], true)},
      {Wallpaper::gradient({QColor(9, 9, 9), QColor(8, 8, 8)}), Wallpaper::gradient(wallpaperPresets(true)[0])},
      {picture, picture},
  };
  for (const Case& c : cases) {
    t.wallpaper = c.from;
    const ThemeSpec night = themeInMode(t, true);
    EXPECT_TRUE(night.dark);
    EXPECT_EQ(night.wallpaper, c.to);
    EXPECT_FALSE(night.bubble);
    EXPECT_FALSE(night.bubbleIn);
    EXPECT_EQ(night.look.link, QColor(Qt::green));
    EXPECT_EQ(themeInMode(night, true), night) << "the same mode changes nothing";
  }
}

// Alice shares her theme with a picture wallpaper from the editor; Bob's chat shows the card and
// installs it as a theme of his own, picture included. Alice's own card has no button.
TEST_F(ThemeEditing, ThemeSentAsCardIsInstalledByThePeer) {
  // The program's painted bubbles, which hold the theme card (the plain feed has no cards).
  const FeedElements oldElements = FeedElements::use(bubbleElements());
  const auto restore = qScopeGuard([&] { FeedElements::use(oldElements); });
  Screen& bob = openBob();
  std::shared_ptr<WallpaperStore> store = a->client->users().contacts().sharedPictures();
  const QByteArray picture = pngOf(QColor(30, 140, 90));
  ThemeSpec mine = ThemeSpec{};
  mine.id = QStringLiteral("my-share");
  mine.name = QStringLiteral("Лес");
  mine.dark = true;
  mine.accent = QColor::fromRgba(0xFF1B9E77u);
  mine.wallpaper = Wallpaper::gradient({QColor(0x1B, 0x25, 0x33)});
  mine.wallpaper.file = runTask(store->save(picture, QStringLiteral("image/png")));
  mine.wallpaper.mime = QStringLiteral("image/png");
  LookPage& p = openEditor(std::nullopt, std::nullopt);
  Appearance* lookA = p.providers.appearance();
  runTask(lookA->saveTheme(mine));
  LookPage& edit = openEditor(mine.id, std::nullopt);

  edit.click(QStringLiteral("theme.share"));
  ASSERT_TRUE(waitUntil([&] { return edit.shown(QStringLiteral("shareTheme.dialog")) != nullptr; }));
  shotsInEveryLook(edit, QStringLiteral("theme_share_dialog"));
  {
    // The open dialog follows a change to night and 150 %.
    Theme::current().apply(PelkTheme::dark(), false);
    Theme::current().setScale(1.5);
    const auto back = qScopeGuard([] {
      Theme::current().setScale(1);
      Theme::current().apply(PelkTheme::light(), false);
    });
    QWidget* dialog = edit.shown(QStringLiteral("shareTheme.dialog"));
    ASSERT_TRUE(dialog);
    auto* title = dialog->findChild<QLabel*>(QStringLiteral("dialog.title"));
    EXPECT_EQ(title->palette().color(QPalette::WindowText), PelkTheme::dark().scheme.onSurface);
    EXPECT_EQ(title->font().pixelSize(), Theme::current().font(20).pixelSize());
    for (auto* r : dialog->findChildren<QPushButton*>(QStringLiteral("shareTheme.row")))
      EXPECT_EQ(r->height(), Theme::current().px(50));
  }
  QPushButton* row = nullptr;
  for (auto* r : edit.window.findChildren<QPushButton*>(QStringLiteral("shareTheme.row")))
    if (r->isVisible() && r->text() == QStringLiteral("bob display")) row = r;
  ASSERT_TRUE(row);
  row->click();
  ASSERT_TRUE(waitUntil([&] { return edit.bar() == QStringLiteral("Тема «Лес» отправлена"); }, 30000));

  ASSERT_TRUE(waitUntil([&] { return bobsCard() != nullptr; }, 30000))
      << edit.bar().toStdString() << "; Bob's last message: "
      << (b->chats->thread(chat).messages.empty() || !b->chats->thread(chat).messages.back()->content
              ? std::string("none")
              : b->chats->thread(chat).messages.back()->content->type().toStdString())
      << "; cards: " << sb->page->findChildren<ThemeMessageCard*>().size();
  ThemeMessageCard* card = bobsCard();
  // The bubble gives the card the whole height it asks for, and the button fits in it.
  EXPECT_TRUE(waitUntil([&] { return card->height() >= card->heightForWidth(card->width()); }))
      << card->height() << " < " << card->heightForWidth(card->width());
  const QWidget* button = card->findChild<QPushButton*>(QStringLiteral("themeCard.install"));
  EXPECT_LE(button->geometry().bottom(), card->rect().bottom());
  const ChatMessagePtr got = b->chats->thread(chat).messages.back();
  EXPECT_EQ(got->content->type(), QStringLiteral("theme"));
  ASSERT_TRUE(got->content->media());
  const Json& shared = got->content->extra().at("theme");
  EXPECT_FALSE(shared.contains("id"));
  EXPECT_FALSE(shared.at("wallpaper").contains("file"));
  EXPECT_EQ(themeFromMessage(*got->content)->id, QStringLiteral("shared"));
  auto* line = card->findChild<QLabel*>(QStringLiteral("themeCard.line"));
  EXPECT_EQ(line->text(), QStringLiteral("Ночная · фон с картинкой"));
  shotsInEveryLook(bob, QStringLiteral("theme_card_incoming"));
  // At 150 % the card's miniature is narrow for its scaled messages: they stay inside it.
  Theme::current().setScale(1.5);
  QApplication::processEvents();
  auto* mini = card->findChild<ThemePreview*>();
  ASSERT_TRUE(mini);
  for (const QRectF& box : mini->messageBoxes())
    EXPECT_TRUE(QRectF(mini->rect()).contains(box)) << box.left() << " " << box.right() << " of " << mini->width();
  Theme::current().setScale(1);
  QApplication::processEvents();

  Appearance* lookB = bob.providers.appearance();
  b->client->setThemeMode(ThemeMode::light);
  auto* install = card->findChild<QPushButton*>(QStringLiteral("themeCard.install"));
  ASSERT_TRUE(install && install->isVisible());
  install->click();
  ASSERT_TRUE(waitUntil([&] { return lookB->userThemes().size() == 1; }, 30000));
  const ThemeSpec installed = lookB->userThemes().front();
  EXPECT_TRUE(installed.id.startsWith(QStringLiteral("my-")));
  EXPECT_EQ(installed.name, QStringLiteral("Лес"));
  EXPECT_EQ(installed.accent, mine.accent);
  EXPECT_EQ(lookB->nightId(), installed.id);
  EXPECT_EQ(b->client->themeMode(), ThemeMode::dark);
  ASSERT_TRUE(installed.wallpaper.file);
  EXPECT_EQ(runTask(bob.providers.wallpapers()->load(*installed.wallpaper.file)), picture);
  ASSERT_TRUE(waitUntil([&] { return bob.bar().startsWith(QStringLiteral("Тема «Лес» стоит")); }));
  ASSERT_TRUE(waitUntil([&] { return install->isEnabled(); }));
  // A second install is a second theme.
  install->click();
  ASSERT_TRUE(waitUntil([&] { return lookB->userThemes().size() == 2; }, 30000));

  // Alice's side: her own card, without the button.
  runTask(a->chats->openThread(chat));
  Screen alice(*a, chat);
  ASSERT_TRUE(waitUntil([&] {
    for (auto* c : alice.page->findChildren<ThemeMessageCard*>())
      if (c->isVisible()) return true;
    return false;
  }));
  for (auto* c : alice.page->findChildren<ThemeMessageCard*>())
    EXPECT_FALSE(c->findChild<QPushButton*>(QStringLiteral("themeCard.install"))->isVisible());
  shotsInEveryLook(alice, QStringLiteral("theme_card_own"));
}

// What cannot be sent, and what a card shows when the theme does not read.
TEST_F(ThemeEditing, ThemesThatCannotTravel) {
  LookPage& p = openEditor(std::nullopt, std::nullopt);
  ThemeSpec video;
  video.name = QStringLiteral("Кино");
  video.wallpaper.file = QStringLiteral("0123456789abcdef01234567.mp4");
  video.wallpaper.mime = QStringLiteral("video/mp4");
  runTask(shareTheme(p.page, video));
  EXPECT_EQ(p.bar(), QStringLiteral("Тему с видео-фоном не отправить — поставьте картинку, GIF или градиент"));

  // A gradient theme carries no attachment and no id.
  ThemeSpec plain;
  plain.id = QStringLiteral("my-x");
  plain.name = QStringLiteral("Ровная");
  const Json shared = sharedThemeJson(plain);
  EXPECT_FALSE(shared.contains("id"));
  EXPECT_FALSE(shared.at("wallpaper").contains("file"));

  const auto card = [](Json extra) {
    return std::make_shared<ChatMessage>(7, QString(), 1, 2, 0,
                                         MessageContent(QStringLiteral("theme"), QStringLiteral("Тема"), std::nullopt, extra));
  };
  struct Case {
    const char* what;
    Json extra;
    bool readable;
  };
  const Case cases[] = {
      {"no theme", Json::object(), false},
      {"not an object", Json{{"theme", "x"}}, false},
      {"a wrong type", Json{{"theme", Json{{"accent", "red"}}}}, false},
      {"an id of its own", Json{{"theme", Json{{"id", "evil"}, {"name", "Гость"}}}}, true},
  };
  for (const Case& c : cases) {
    const ChatMessagePtr m = card(c.extra);
    const std::optional<ThemeSpec> theme = themeFromMessage(*m->content);
    EXPECT_EQ(theme.has_value(), c.readable) << c.what;
    if (theme) {
      EXPECT_EQ(theme->id, QStringLiteral("shared"));
    }
    ThemeMessageCard shown(m, false);
    EXPECT_EQ(!shown.findChild<QLabel*>(QStringLiteral("themeCard.broken"))->isHidden(), !c.readable) << c.what;
  }
}

}  // namespace pelk::test
