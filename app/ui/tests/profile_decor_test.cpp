// The own profile's look and text on two real clients against the test server: Alice picks
// colours, frames and effects on the style page and edits her name and description; Bob's
// client reads her profile back.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTest>

#include <QBuffer>
#include <QDir>
#include <QImage>

#include "profile/decoration_editor.h"
#include "profile/decorations.h"
#include "profile/mini_profile.h"
#include "profile/profile_edit_view.h"
#include "profile/profile_parts.h"
#include "theme/pelk_theme.h"
#include "widgets/interface_surface.h"
#include "profile/profile_style_view.h"
#include "profile/style_pickers.h"
#include "server_accounts.h"
#include "server_style.h"
#include "state/decoration_store.h"
#include "state/users_model.h"
#include "home_fixture.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

QByteArray encoded(QSize size, const char* format, QColor colour = QColor(200, 40, 90)) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return out;
}

// A GIF header that names a size; the decoder reads no further for the checks.
QByteArray gifOfSize(int w, int h) {
  QByteArray b("GIF89a");
  for (int v : {w, h}) {
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
  }
  b.append(QByteArray::fromHex("000000"));
  b.append(QByteArray::fromHex("2c00000000010001000002024401003b"));
  return b;
}

WallpaperPickedFile picked(const QString& name, QByteArray bytes) {
  WallpaperPickedFile f;
  f.name = name;
  f.size = bytes.size();
  f.read = [bytes]() -> QCoro::Task<QByteArray> { co_return bytes; };
  return f;
}

const QString kFile = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kSaved = QStringLiteral("Сохранено");
const QString kLocalOnly =
    QStringLiteral("Сохранено на этом устройстве. Чтобы оформление увидели другие, нужно обновить сервер.");

class ProfileDecor : public test::HomeFixture {
 protected:
  void TearDown() override {
    decorationFilesPicker() = _picker;
    test::HomeFixture::TearDown();
  }
  DecorationFilesPicker _picker = decorationFilesPicker();
  testserver::Accounts& accounts() { return server.area<testserver::Accounts>(); }
  ProfileStyleView* openStyle() {
    ws->controller().open(ProfileStylePage{}, true);
    ProfileStyleView* view = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      view = ws->findChild<ProfileStyleView*>();
      return view && view->isVisible() && view->findChild<QWidget*>(QStringLiteral("profileStyle.body"));
    }));
    return view;
  }
  ProfileEditView* openEdit() {
    ws->controller().open(SettingsPage{SettingsSection::profile}, true);
    ProfileEditView* view = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      view = ws->findChild<ProfileEditView*>();
      // The form is built on the first show; its parts appear a turn later.
      auto* save = view ? view->findChild<QAbstractButton*>(QStringLiteral("profileEdit.save")) : nullptr;
      return view && view->isVisible() && save && save->isVisible();
    }));
    return view;
  }
  // Clicks the visible control of that name inside a section of the page.
  void click(QWidget* view, const QString& section, const QString& name) {
    QWidget* scope = section.isEmpty() ? view : nullptr;
    // An empty name would match every child.
    if (!section.isEmpty())
      for (QWidget* w : view->findChildren<QWidget*>(section))
        if (w->isVisible()) scope = w;
    ASSERT_TRUE(scope) << section.toStdString();
    QAbstractButton* target = nullptr;
    for (QAbstractButton* b : scope->findChildren<QAbstractButton*>(name))
      if (b->isVisible()) target = b;
    ASSERT_TRUE(target) << name.toStdString();
    QTest::mouseClick(target, Qt::LeftButton);
  }
  int stylePatches() const {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.method == "PATCH" && r.segments.join(QLatin1Char('/')) == QStringLiteral("api/me") && r.body.contains("\"style\""))
        ++n;
    return n;
  }
  std::optional<ProfileStyle> serverStyle() {
    const Json& pictures = accounts().users.at(a->id()).pictures;
    if (!pictures.contains("style") || pictures["style"].is_null()) return std::nullopt;
    return ProfileStyle::fromJson(pictures["style"]);
  }
  // Alice as Bob's session reads her from the server now.
  UserPublic aliceForBob() {
    const J answer = runTask(b->client->api().get(QStringLiteral("/api/users/") + QString::number(a->id())));
    return UserPublic::fromJson(answer);
  }
  QString status(ProfileStyleView* view) { return view->status().value_or(QString()); }
};

// Three quick choices become one save of the last state; Bob's client gets the colours,
// frame and name colours, and the card drawn from his record shows them.
TEST_F(ProfileDecor, ChosenStyleReachesTheOtherClient) {
  ProfileStyleView* view = openStyle();
  ASSERT_TRUE(view);
  shots(QStringLiteral("profile_style"), QStringLiteral("empty"));
  const int before = stylePatches();
  click(view, QStringLiteral("style.background"), QStringLiteral("swatch:Закат"));
  click(view, QStringLiteral("style.frames"), QStringLiteral("frame:gold"));
  click(view, QStringLiteral("style.name"), QStringLiteral("swatch:Неон"));
  EXPECT_EQ(status(view), QStringLiteral("Сохраняю…"));
  ASSERT_TRUE(waitUntil([&] { return status(view) == kSaved; }, 15000));
  EXPECT_EQ(stylePatches() - before, 1);

  ProfileStyle want;
  want.colors = {0xF0A93B, 0xE35D9B};
  want.frame = QStringLiteral("gold");
  want.name = {0xFC466B, 0x3F5EFB};
  EXPECT_EQ(view->draft(), want);
  EXPECT_EQ(serverStyle(), want);
  EXPECT_FALSE(DecorationStore(*a->client, nullptr).draft()) << "a confirmed save leaves no draft";
  shots(QStringLiteral("profile_style"), QStringLiteral("chosen"));

  const UserPublic seen = aliceForBob();
  EXPECT_EQ(seen.style, want);
  MiniProfileCard card(seen, {});
  EXPECT_EQ(card.backgroundAt(0), QColor(0xF0A93B));
  EXPECT_EQ(card.backgroundAt(1), QColor(0xE35D9B));
}

// Own frames: applying one drops the built-in frame; a built-in frame drops its layers. A
// server without decorations keeps the style on this device, and the pages say so.
TEST_F(ProfileDecor, OwnFrameOnServerWithoutDecorationsStaysOnThisDevice) {
  server.area<testserver::StyleSupport>().capabilities.reset();
  ProfileStyle preset;
  preset.layers = {ProfileLayer{.file = kFile, .scale = 0.65}};
  DecorationStore store(*a->client, a->media.get());
  runTask(store.savePreset(QStringLiteral("frames"), QStringLiteral("Листья"), preset, std::nullopt));

  ProfileStyleView* view = openStyle();
  ASSERT_TRUE(view);
  click(view, QStringLiteral("style.frames"), QStringLiteral("frame:neon"));
  ASSERT_TRUE(waitUntil([&] { return status(view) == kSaved; }, 15000));
  click(view, QStringLiteral("profileStyle.ownFrames"), QStringLiteral("preset:0"));
  EXPECT_FALSE(view->draft().frame);
  EXPECT_EQ(view->draft().layers, preset.layers);
  ASSERT_TRUE(waitUntil([&] { return status(view) == kLocalOnly; }, 15000));
  EXPECT_EQ(DecorationStore(*a->client, nullptr).draft(), view->draft());
  EXPECT_EQ(serverStyle()->frame, QStringLiteral("neon")) << "the server keeps what it had";
  shots(QStringLiteral("profile_style"), QStringLiteral("local_only"));

  // Reopened, the page starts from the draft and says where it is kept.
  ws->controller().home();
  view = openStyle();
  ASSERT_TRUE(view);
  EXPECT_EQ(status(view), QStringLiteral("Оформление сохранено на этом устройстве"));
  EXPECT_EQ(view->draft().layers, preset.layers);

  ProfileEditView* edit = openEdit();
  ASSERT_TRUE(edit);
  EXPECT_TRUE(edit->findChild<QLabel*>(QStringLiteral("profileEdit.styleNote"))->text().startsWith(QStringLiteral("Новое оформление")));

  view = openStyle();
  click(view, QStringLiteral("style.frames"), QStringLiteral("frame:crown"));
  EXPECT_EQ(view->draft().frame, QStringLiteral("crown"));
  EXPECT_TRUE(view->draft().layers.empty());
  ASSERT_TRUE(waitUntil([&] { return status(view) == kSaved; }, 15000));
  EXPECT_FALSE(DecorationStore(*a->client, nullptr).draft());
}

// "Без эффекта" clears both effects; "Сбросить" sends no style; a change made just before
// leaving the page is still saved.
TEST_F(ProfileDecor, EffectsResetAndLeavingSave) {
  ProfileStyleView* view = openStyle();
  ASSERT_TRUE(view);
  ProfileDecorationEffect own{.files = {kFile}};
  view->set(ProfileStyle{}.copyWith({.effect = QStringLiteral("snow"), .decorationEffect = own}));
  click(view, QStringLiteral("style.effects"), QStringLiteral("effect:none"));
  EXPECT_FALSE(view->draft().effect);
  EXPECT_FALSE(view->draft().decorationEffect);

  click(view, QStringLiteral("style.effects"), QStringLiteral("effect:sakura"));
  ASSERT_TRUE(waitUntil([&] { return status(view) == kSaved; }, 15000));
  EXPECT_EQ(serverStyle()->effect, QStringLiteral("sakura"));
  shots(QStringLiteral("profile_style"), QStringLiteral("effect"));

  click(view, QString(), QStringLiteral("profileStyle.reset"));
  EXPECT_TRUE(view->draft().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return status(view) == kSaved; }, 15000));
  EXPECT_FALSE(serverStyle());
  EXPECT_FALSE(aliceForBob().style);

  click(view, QStringLiteral("style.background"), QStringLiteral("swatch:Мята"));
  ws->controller().home();
  ASSERT_TRUE(waitUntil([&] { return serverStyle().has_value(); }, 15000));
  EXPECT_EQ(serverStyle()->colors, (std::vector<quint32>{0x3DDC97, 0x15877A}));
}

// Name and description reach Bob's client; the preview shows them before the save.
TEST_F(ProfileDecor, NameAndBioReachTheOtherClient) {
  ProfileEditView* view = openEdit();
  ASSERT_TRUE(view);
  shots(QStringLiteral("profile_edit"), QStringLiteral("opened"));
  auto* name = view->findChild<QLineEdit*>(QStringLiteral("profileEdit.name"));
  auto* bio = view->findChild<QPlainTextEdit*>(QStringLiteral("profileEdit.bio"));
  auto* save = view->findChild<QAbstractButton*>(QStringLiteral("profileEdit.save"));
  EXPECT_FALSE(save->isEnabled());
  name->setText(QStringLiteral("  Алиса Смирнова "));
  bio->setPlainText(QStringLiteral("Рисую и катаюсь на велосипеде"));
  EXPECT_TRUE(view->dirty());
  EXPECT_TRUE(save->isEnabled());
  auto* preview = view->findChild<MiniProfileCard*>(QStringLiteral("profileEdit.preview"));
  ASSERT_TRUE(waitUntil([&] {
    preview = nullptr;
    for (auto* c : view->findChildren<MiniProfileCard*>(QStringLiteral("profileEdit.preview")))
      if (c->isVisible()) preview = c;
    return preview && preview->user().displayName == QStringLiteral("Алиса Смирнова");
  }));
  EXPECT_EQ(preview->user().bio, QStringLiteral("Рисую и катаюсь на велосипеде"));
  shots(QStringLiteral("profile_edit"), QStringLiteral("dirty"));

  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !view->saving() && !view->dirty(); }, 15000));
  EXPECT_FALSE(view->error());
  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("profileEdit.note"))->text(), QStringLiteral("Имя и описание сохранены."));
  const UserPublic seen = aliceForBob();
  EXPECT_EQ(seen.displayName, QStringLiteral("Алиса Смирнова"));
  EXPECT_EQ(seen.bio, QStringLiteral("Рисую и катаюсь на велосипеде"));

  // Spaces around the saved values change nothing.
  name->setText(QStringLiteral("Алиса Смирнова   "));
  EXPECT_FALSE(view->dirty());
  EXPECT_FALSE(save->isEnabled());
}

// A window narrowed past the two-column width and widened again keeps the page and its
// unsaved edit.
TEST_F(ProfileDecor, AnUnsavedEditOutlivesTheLayoutChange) {
  QPointer<ProfileEditView> view = openEdit();
  ASSERT_TRUE(view);
  auto* name = view->findChild<QLineEdit*>(QStringLiteral("profileEdit.name"));
  name->setText(QStringLiteral("Черновик имени"));
  for (const QSize size : {QSize(700, 800), QSize(1280, 800)}) {
    window.resize(size);
    ASSERT_TRUE(waitUntil([&] { return view && view->isVisible() && view->width() > 0; })) << size.width();
    EXPECT_EQ(ws->findChildren<ProfileEditView*>().size(), 1) << size.width();
    EXPECT_EQ(name->text(), QStringLiteral("Черновик имени"));
    EXPECT_TRUE(view->dirty());
  }
  // Back from the narrow layout's page still works after the moves.
  window.resize(700, 800);
  ASSERT_TRUE(waitUntil([&] { return view && view->isVisible(); }));
  ws->controller().pop();
  EXPECT_TRUE(waitUntil([&] { return !view || !view->isVisible(); }));
}

// The field checks block the save and show under their fields.
TEST_F(ProfileDecor, FieldChecksBlockTheSave) {
  ProfileEditView* view = openEdit();
  ASSERT_TRUE(view);
  auto* name = view->findChild<QLineEdit*>(QStringLiteral("profileEdit.name"));
  auto* bio = view->findChild<QPlainTextEdit*>(QStringLiteral("profileEdit.bio"));
  auto* save = view->findChild<QAbstractButton*>(QStringLiteral("profileEdit.save"));
  auto* nameError = view->findChild<QLabel*>(QStringLiteral("profileEdit.nameError"));
  auto* bioError = view->findChild<QLabel*>(QStringLiteral("profileEdit.bioError"));
  struct Case {
    QString name, bio, nameError, bioError;
  };
  const QString ok = QStringLiteral("Алиса");
  const Case cases[] = {
      {QStringLiteral("   "), QString(), QStringLiteral("Укажите имя"), QString()},
      {QString(65, QLatin1Char('x')), QString(), QStringLiteral("Имя — не длиннее 64 знаков"), QString()},
      {ok, QStringLiteral(" ") + QString(141, QChar(0x0436)) + QStringLiteral(" "), QString(),
       QStringLiteral("О себе — не длиннее 140 знаков")},
  };
  const int patches = int(server.requests().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    name->setText(c.name);
    bio->setPlainText(c.bio);
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(nameError->isVisible() ? nameError->text() : QString(), c.nameError);
    EXPECT_EQ(bioError->isVisible() ? bioError->text() : QString(), c.bioError);
    EXPECT_FALSE(view->saving());
  }
  shots(QStringLiteral("profile_edit"), QStringLiteral("errors"));
  int sent = 0;
  for (qsizetype i = patches; i < server.requests().size(); ++i)
    if (server.requests()[i].method == "PATCH") ++sent;
  EXPECT_EQ(sent, 0);

  // Exactly 140 characters after trimming is accepted.
  bio->setPlainText(QStringLiteral("  ") + QString(140, QChar(0x0436)));
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !view->saving() && !view->dirty(); }, 15000));
  EXPECT_EQ(a->client->me()->user.bio, QString(140, QChar(0x0436)));
}

// Leaving with unsaved changes asks first; "Не сохранять" leaves without saving. A running
// cover upload disables the avatar button without changing its label.
TEST_F(ProfileDecor, LeavingAsksAndPictureBusyDisablesTheAvatar) {
  ws->controller().open(ProfilePage{a->id()}, true);
  ProfileEditView* view = nullptr;
  ws->controller().open(SettingsPage{SettingsSection::profile});
  ASSERT_TRUE(waitUntil([&] { return (view = ws->findChild<ProfileEditView*>()) && view->isVisible(); }));
  ASSERT_TRUE(waitUntil([&] { return view->findChild<QLineEdit*>(QStringLiteral("profileEdit.name")); }));
  auto* avatar = view->findChild<QAbstractButton*>(QStringLiteral("profileEdit.avatar"));
  a->client->pictureBusy().start(QStringLiteral("cover"));
  EXPECT_FALSE(avatar->isEnabled());
  EXPECT_EQ(avatar->text(), QStringLiteral("Выбрать фото или видео"));
  a->client->pictureBusy().start(QStringLiteral("avatar"));
  EXPECT_EQ(avatar->text(), QStringLiteral("Сохраняю аватарку…"));
  a->client->pictureBusy().finish();
  EXPECT_TRUE(avatar->isEnabled());

  view->findChild<QLineEdit*>(QStringLiteral("profileEdit.name"))->setText(QStringLiteral("Другое имя"));
  auto* backArrow = view->findChildren<QAbstractButton*>().first();
  for (QAbstractButton* b : view->findChildren<QAbstractButton*>())
    if (b->accessibleName() == QStringLiteral("Назад") || b->toolTip() == QStringLiteral("Назад")) backArrow = b;
  QTest::mouseClick(backArrow, Qt::LeftButton);
  QPushButton* leave = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QPushButton* b : window.findChildren<QPushButton*>())
      if (b->isVisible() && b->text() == QStringLiteral("Не сохранять")) leave = b;
    return leave != nullptr;
  }));
  shot(QStringLiteral("profile_edit"), QStringLiteral("leave_day_100"));
  EXPECT_EQ(ws->controller().top(), HomePage(SettingsPage{SettingsSection::profile}));
  QTest::mouseClick(leave, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return ws->controller().top() == HomePage(ProfilePage{a->id()}); }));
  EXPECT_EQ(a->client->me()->user.displayName, QStringLiteral("alice display"));
}

// Name colours made readable: unchanged when they read already, else lightened on a dark surface
// and darkened on a light one in steps of 0.05 of lightness, giving up after twelve steps.
TEST(ProfilePalette, ReadableOn) {
  struct Case {
    QRgb colour, surface;
    double lightness;  // the expected lightness; negative: the colour comes back unchanged
  };
  const auto lightness = [](QRgb c) { return QColor(c).lightnessF(); };
  for (const Case& c : {Case{0xFFFFFF, 0x000000, -1}, Case{0x5CA3DE, 0x17212B, -1},
                        // Dark blue on the night surface: lighter until it reads.
                        Case{0x1A237E, 0x17212B, -2},
                        // Yellow on white: darker until it reads.
                        Case{0xFFEB3B, 0xFFFFFF, -2},
                        // Dark grey on mid grey cannot reach 3 by getting lighter: twelve steps and no more.
                        Case{0x595959, 0xA0A0A0, QColor(0x595959).lightnessF() + 0.6}}) {
    SCOPED_TRACE(QColor(c.colour).name().toStdString() + " on " + QColor(c.surface).name().toStdString());
    const QColor got = readableOn(QColor(c.colour), QColor(c.surface));
    if (c.lightness == -1) {
      EXPECT_EQ(got, QColor(c.colour));
    } else if (c.lightness == -2) {
      const double lo = tone::luminance(got), ls = tone::luminance(QColor(c.surface));
      EXPECT_GE((std::max(lo, ls) + 0.05) / (std::min(lo, ls) + 0.05), 3);
      const double steps = (got.lightnessF() - lightness(c.colour)) / 0.05;
      EXPECT_NEAR(steps, std::round(steps), 0.05);
      EXPECT_EQ(steps > 0, tone::luminance(QColor(c.surface)) < 0.4);
      EXPECT_NEAR(got.hslHueF(), QColor(c.colour).hslHueF(), 0.01);
    } else {
      EXPECT_NEAR(got.lightnessF(), c.lightness, 0.01);
    }
  }
}

// The profile header's banner: none without a cover and colours (the avatar then stands 18 px
// from the top, with no ring); one colour runs to itself 30 % darker; two run from one to the
// other. With a banner the avatar's lower edge is 173 px down.
TEST(ProfileHeaderLook, BannerFromTheStyle) {
  struct Case {
    const char* name;
    std::vector<quint32> colours;
    std::optional<QColor> start, end;  // none: no banner
  };
  for (const Case& c : {Case{"plain", {}, std::nullopt, std::nullopt},
                        Case{"one", {0x336699}, QColor(0x336699), tone::mix(QColor(0x336699), Qt::black, 0.3)},
                        Case{"two", {0xF0A93B, 0xE35D9B}, QColor(0xF0A93B), QColor(0xE35D9B)}}) {
    SCOPED_TRACE(c.name);
    UserPublic user;
    user.id = 77;
    user.displayName = QStringLiteral("Вера Лебедева");
    if (!c.colours.empty()) {
      ProfileStyle style;
      style.colors = c.colours;
      user.style = style;
    }
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        // The card the header sits in.
        QWidget holder;
        QPalette card = holder.palette();
        card.setColor(QPalette::Window, InterfaceColors::panel());
        holder.setPalette(card);
        holder.setAutoFillBackground(true);
        auto* header = new ProfileHeader(82, &holder);
        header->setUser(user, QStringLiteral("@vera"));
        const int w = Theme::current().px(420);
        holder.resize(w, header->heightForWidth(w));
        header->resize(holder.size());
        const auto& t = Theme::current();
        const QRect a = header->avatarRect();
        const QImage image = holder.grab().toImage();
        QDir().mkpath(PELK_UI_SHOTS_DIR);
        image.save(QStringLiteral(PELK_UI_SHOTS_DIR "/profile_header_%1_%2_%3.png")
                       .arg(QString::fromLatin1(c.name), dark ? QStringLiteral("night") : QStringLiteral("day"))
                       .arg(int(scale * 100)));
        if (!c.start) {
          EXPECT_EQ(a.top(), t.px(18));
          EXPECT_EQ(a.left(), t.px(20));
          continue;
        }
        EXPECT_EQ(a.bottom() + 1, t.px(173));
        EXPECT_EQ(a.left(), t.px(20));
        const double dpr = image.devicePixelRatio();
        const auto near = [](QColor got, QColor want) {
          return std::abs(got.red() - want.red()) <= 8 && std::abs(got.green() - want.green()) <= 8 &&
                 std::abs(got.blue() - want.blue()) <= 8;
        };
        // The diagonal gradient: the left edge's middle is a twentieth of the way along.
        const QColor start = image.pixelColor(int(dpr * 3), int(dpr * t.px(64)));
        const QColor end = image.pixelColor(int(dpr * (w - 3)), int(dpr * (t.px(128) - 2)));
        EXPECT_TRUE(near(start, *c.start)) << start.name().toStdString();
        EXPECT_TRUE(near(end, *c.end)) << end.name().toStdString();
        EXPECT_TRUE(near(image.pixelColor(int(dpr * (w - 3)), int(dpr * (t.px(128) + 2))), holder.palette().window().color()));
      }
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

// "Без цвета" shows a block icon until chosen; the own-colour swatches show the rainbow with a
// colour-picker icon until own colours are set, then those colours.
TEST(StylePickers, NoColourAndOwnColourSwatches) {
  const std::vector<quint32> rainbow = {0xF44336, 0xFFEB3B, 0x4CAF50, 0x00BCD4, 0x2196F3, 0x9C27B0};
  const auto swatch = [](QWidget& picker, const char* name) {
    return picker.findChild<StyleSwatch*>(QStringLiteral("swatch:") + QString::fromUtf8(name));
  };
  BackgroundPicker plain({}, [](std::vector<quint32>) {});
  ASSERT_TRUE(swatch(plain, "Без цвета") && swatch(plain, "Свои цвета: сверху и снизу"));
  EXPECT_TRUE(swatch(plain, "Без цвета")->selected());
  EXPECT_EQ(swatch(plain, "Без цвета")->icon(), IconKind::block);
  EXPECT_EQ(swatch(plain, "Свои цвета: сверху и снизу")->colors(), rainbow);
  EXPECT_EQ(swatch(plain, "Свои цвета: сверху и снизу")->icon(), IconKind::palette);
  EXPECT_FALSE(swatch(plain, "Свои цвета: сверху и снизу")->selected());
  // "Без цвета" takes the container colour of the theme it is painted in.
  StyleSwatch* none = swatch(plain, "Без цвета");
  none->resize(none->sizeHint());
  Theme::current().apply(PelkTheme::dark(), false);
  const QImage night = none->grab().toImage();
  const QColor container = Theme::current().scheme().surfaceContainer;
  Theme::current().apply(PelkTheme::light(), false);
  const QColor inside = night.pixelColor(night.width() / 2, int(night.height() * 0.2));
  EXPECT_LE(std::max({std::abs(inside.red() - container.red()), std::abs(inside.green() - container.green()),
                      std::abs(inside.blue() - container.blue())}),
            4)
      << inside.name().toStdString() << " is not " << container.name().toStdString();

  // A preset keeps the rainbow on the own swatch; the same colours reversed are own colours.
  BackgroundPicker preset({0x2B3A55, 0x0E1621}, [](std::vector<quint32>) {});
  EXPECT_TRUE(swatch(preset, "Ночь")->selected());
  EXPECT_EQ(swatch(preset, "Свои цвета: сверху и снизу")->colors(), rainbow);
  BackgroundPicker reversed({0x0E1621, 0x2B3A55}, [](std::vector<quint32>) {});
  EXPECT_TRUE(swatch(reversed, "Свои цвета: сверху и снизу")->selected());
  EXPECT_EQ(swatch(reversed, "Свои цвета: сверху и снизу")->colors(), (std::vector<quint32>{0x0E1621, 0x2B3A55}));
  EXPECT_FALSE(swatch(reversed, "Без цвета")->selected());

  NamePicker names(QStringLiteral("Вера"), {}, [](std::vector<quint32>) {});
  EXPECT_EQ(swatch(names, "Свой цвет")->colors(), rainbow);
  EXPECT_EQ(swatch(names, "Свой цвет")->icon(), IconKind::palette);
  NamePicker gradient(QStringLiteral("Вера"), {0xFF8A00, 0xE52E71}, [](std::vector<quint32>) {});
  EXPECT_TRUE(swatch(gradient, "Закат")->selected());
  EXPECT_FALSE(swatch(gradient, "Свой цвет")->selected());
}

// Pictures are checked and normalised before they are kept.
TEST(DecorationPictures, PrepareChecksAndShrinks) {
  const PreparedDecoration big = prepareDecoration(encoded({3000, 2000}, "JPG"));
  EXPECT_EQ(big.mime, QStringLiteral("image/png"));
  EXPECT_EQ(QImage::fromData(big.bytes).size(), QSize(1024, 683));
  const QByteArray small = encoded({500, 300}, "PNG");
  const PreparedDecoration kept = prepareDecoration(small);
  EXPECT_EQ(QImage::fromData(kept.bytes).size(), QSize(500, 300));
  const QByteArray gif = gifOfSize(2048, 2048);
  const PreparedDecoration animated = prepareDecoration(gif);
  EXPECT_EQ(animated.mime, QStringLiteral("image/gif"));
  EXPECT_EQ(animated.bytes, gif);

  struct Case {
    const char* name;
    QByteArray bytes;
    QString error;
  };
  QByteArray mp4 = QByteArray::fromHex("000000186674797069736f6d") + QByteArray(64, '\0');
  const Case refused[] = {
      {"gif above 4 Mpx", gifOfSize(2049, 2048), QStringLiteral("Для GIF выбери размер не больше 4 миллионов пикселей")},
      {"video", mp4, QStringLiteral("Нужна картинка PNG, JPG, WebP или GIF")},
      {"webm", QByteArray::fromHex("1a45dfa3") + QByteArray(32, 'x'), QStringLiteral("Нужна картинка PNG, JPG, WebP или GIF")},
      {"text", QByteArray("hello"), QStringLiteral("Нужна картинка PNG, JPG, WebP или GIF")},
      {"too long", QByteArray(8388609, 'x'), QStringLiteral("Выбери файл до 8 МБ")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      prepareDecoration(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

// The pose of every motion stays on its area's scale and fades at both ends; the picture of
// an item is stable within a cycle.
TEST(DecorationPictures, PosesAndPictureChoice) {
  for (DecorationMotion m : DecorationMotion::values()) {
    SCOPED_TRACE(m.name().toStdString());
    EXPECT_EQ(decorationPose(m, 0, 0.3).opacity, 0);
    // Mid-cycle a picture is fully shown, but twinkling and fireflies are dimmed there.
    const double middle = m == DecorationMotion::twinkle ? 0.3 : m == DecorationMotion::fireflies ? 0.4 : 1;
    EXPECT_NEAR(decorationPose(m, 0.5, 0.3).opacity, middle, 1e-9);
    const DecorationPose p = decorationPose(m, 0.4, 0.7);
    EXPECT_GT(p.x, -0.5);
    EXPECT_LT(p.x, 1.5);
    EXPECT_GT(p.scale, 0);
  }
  EXPECT_EQ(decorationImageIndex(42, 3, 7, 5), decorationImageIndex(42, 3, 7, 5));
  EXPECT_EQ(decorationImageIndex(42, 3, 7, 1), 0);
  QSet<int> seen;
  for (int cycle = 0; cycle < 40; ++cycle) seen.insert(decorationImageIndex(42, 3, cycle, 5));
  EXPECT_GT(seen.size(), 1) << "items change pictures between cycles";

  DecorationClock clock(8000);
  for (double v : {0.2, 0.6, 0.9, 0.1, 0.5, 0.05}) clock.advance(v);
  EXPECT_EQ(clock.cycles(), 2);
  EXPECT_DOUBLE_EQ(clock.time(), 2.05);
}

// A frame made in the editor: two pictures added, one dragged far out (its centre stops at
// 1.25 avatar sizes), an undo, "Готово". The preset is kept, the draft takes the layers and
// the save uploads both pictures, so Bob's client sees the frame with server ids.
TEST_F(ProfileDecor, EditorFrameReachesTheOtherClient) {
  b->withMedia();
  decorationFilesPicker() = [](QWidget*, QStringList) -> QCoro::Task<QList<WallpaperPickedFile>> {
    co_return QList<WallpaperPickedFile>{picked(QStringLiteral("a.png"), encoded({300, 300}, "PNG", Qt::red)),
                                         picked(QStringLiteral("b.jpg"), encoded({1600, 800}, "JPG", Qt::blue))};
  };
  ProfileStyleView* view = openStyle();
  ASSERT_TRUE(view);
  click(view, QStringLiteral("profileStyle.ownFrames"), QStringLiteral("profileStyle.createFrame"));
  DecorationEditor* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = window.findChild<DecorationEditor*>()) && editor->isVisible(); }));
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("decoration.add")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return editor->layers().size() == 2 && !editor->busy(); }, 15000));
  EXPECT_EQ(editor->selected(), 1);
  EXPECT_EQ(editor->layers()[1].scale, 0.65);

  // Drag the selected layer far to the right: x stops at 1.25.
  auto* canvas = editor->findChild<QWidget*>(QStringLiteral("decoration.canvas"));
  ASSERT_TRUE(waitUntil([&] { return canvas->height() > 100; }));
  const QPoint centre(canvas->width() / 2, canvas->height() / 2);
  const int undoBefore = editor->undoDepth();
  QTest::mousePress(canvas, Qt::LeftButton, {}, centre);
  QMouseEvent move(QEvent::MouseMove, QPointF(centre + QPoint(3000, 0)), canvas->mapToGlobal(QPointF(centre + QPoint(3000, 0))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(canvas, &move);
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, centre + QPoint(3000, 0));
  EXPECT_EQ(editor->layers()[1].x, 1.25);
  EXPECT_EQ(editor->undoDepth(), undoBefore + 1);
  shots(QStringLiteral("decoration_editor"), QStringLiteral("frame"));

  editor->history(false);
  EXPECT_EQ(editor->layers()[1].x, 0);
  EXPECT_EQ(editor->redoDepth(), 1);
  editor->remember();
  EXPECT_EQ(editor->redoDepth(), 0) << "a new edit empties the redo stack";

  editor->findChild<QLineEdit*>(QStringLiteral("decoration.name"))->setText(QStringLiteral("Цветы"));
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("decoration.done")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !window.findChild<DecorationEditor*>(); }));
  ASSERT_TRUE(waitUntil([&] { return status(view) == kSaved; }, 20000));
  DecorationStore store(*a->client, nullptr);
  const auto frames = store.library(QStringLiteral("frames"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["name"], "Цветы");
  ASSERT_EQ(view->draft().layers.size(), 2u);
  const UserPublic seen = aliceForBob();
  ASSERT_TRUE(seen.style);
  ASSERT_EQ(seen.style->layers.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(seen.style->layers[i].file, view->draft().layers[i].file) << "sent with server ids";
    const QImage picture = QImage::fromData(runTask(b->media->fetchPublic(seen.style->layers[i].file)));
    EXPECT_FALSE(picture.isNull());
  }
  shots(QStringLiteral("profile_style"), QStringLiteral("own_frame"));
}

// An effect made in the editor: a ninth picture is refused, a picture removed from the effect
// is discarded on "Готово", the motion is kept; leaving without "Готово" forgets the pictures.
TEST_F(ProfileDecor, EditorEffectKeepsOnlyWhatItUses) {
  int calls = 0;
  decorationFilesPicker() = [&calls](QWidget*, QStringList) -> QCoro::Task<QList<WallpaperPickedFile>> {
    ++calls;
    QList<WallpaperPickedFile> files;
    for (int i = 0; i < 10; ++i)
      files << picked(QStringLiteral("p%1.png").arg(i), encoded({40, 40}, "PNG", QColor::fromHsv(i * 30, 200, 200)));
    co_return files;
  };
  ProfileStyleView* view = openStyle();
  ASSERT_TRUE(view);
  click(view, QStringLiteral("profileStyle.ownEffects"), QStringLiteral("profileStyle.createEffect"));
  DecorationEditor* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = window.findChild<DecorationEditor*>()) && editor->isVisible(); }));
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("decoration.add")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !editor->busy() && editor->effect().files.size() == 8; }, 20000));
  EXPECT_TRUE(bars().contains(QStringLiteral("Можно добавить до 8 изображений")));
  EXPECT_EQ(editor->added().size(), 8);
  editor->setMotion(DecorationMotion::rain);
  const QString dropped = editor->effect().files[0];
  editor->removeEffectFile(dropped);
  // Each picture of the effect shows as a tile (old tiles leave with their hidden body).
  const auto visibleTiles = [&] {
    int n = 0;
    for (QWidget* tile : editor->findChildren<QWidget*>(QStringLiteral("decoration.tile")))
      if (tile->isVisible() && !tile->size().isEmpty()) ++n;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return visibleTiles() == 7; })) << visibleTiles();
  // The slider rows start where the tiles above them do.
  const auto shownIn = [&](const QString& name) -> QWidget* {
    for (QWidget* w : editor->findChildren<QWidget*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  };
  QWidget* speed = shownIn(QStringLiteral("slider:Скорость"));
  QWidget* tile = shownIn(QStringLiteral("decoration.tile"));
  ASSERT_TRUE(speed && tile);
  EXPECT_EQ(speed->findChild<QSlider*>()->mapTo(editor, QPoint()).x(), tile->mapTo(editor, QPoint()).x());
  shots(QStringLiteral("decoration_editor"), QStringLiteral("effect"));
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("decoration.done")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !window.findChild<DecorationEditor*>(); }));
  // The page takes the result once the preset is written.
  ASSERT_TRUE(waitUntil([&] { return view->draft().decorationEffect.has_value(); }));
  EXPECT_EQ(view->draft().decorationEffect->files.size(), 7);
  EXPECT_EQ(view->draft().decorationEffect->motion, DecorationMotion::rain);
  EXPECT_FALSE(view->draft().effect);
  const Json assets = Json::parse(ss(a->client->prefs().decorationAssets(a->client->server(), a->id()).value_or("{}")));
  EXPECT_FALSE(assets.contains(ss(dropped)));
  EXPECT_EQ(assets.size(), 7u);

  // Leaving a new editor after adding pictures removes them again.
  click(view, QStringLiteral("profileStyle.ownEffects"), QStringLiteral("profileStyle.createEffect"));
  ASSERT_TRUE(waitUntil([&] { return (editor = window.findChild<DecorationEditor*>()) && editor->isVisible(); }));
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("decoration.add")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !editor->busy() && editor->effect().files.size() == 8; }, 20000));
  editor->close();
  ASSERT_TRUE(waitUntil([&] {
    const Json now = Json::parse(ss(a->client->prefs().decorationAssets(a->client->server(), a->id()).value_or("{}")));
    return now.size() == 7u;
  }, 15000));
}

}  // namespace
