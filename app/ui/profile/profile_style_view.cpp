/*
 * Lets the signed-in user change the profile style and saves it shortly after the last change.
 * Pickers, presets, the editor and the reset link all end in set(), which replaces the draft,
 * rebuilds the body from it and restarts a delay; flush() then starts saveLoop(). The latest style
 * and the pending and saving flags sit in shared pointers, so a save can finish after the page has
 * gone. The first showEvent() has to find a signed-in client before there is anything to edit. Own
 * frames and effects are kept as presets in DecorationStore, addressed by their position in its
 * list.
 */
#include "profile/profile_style_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "errors.h"
#include "spawn.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "widgets/folder_parts.h"
#include "media/media_service.h"
#include "profile/decoration_editor.h"
#include "profile/mini_profile.h"
#include "profile/profile_parts.h"
#include "profile/style_pickers.h"
#include "state/client.h"
#include "state/decoration_store.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

constexpr double kStyleMaxWidth = 720;

// The first status when the page opens with a draft found on this device.
const QString kKeptHere = QStringLiteral("Оформление сохранено на этом устройстве");

QLabel* mutedLabel(const QString& text, double size, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  // The label is also the context of the callback, so the font and colour follow the theme for as
  // long as it exists.
  onThemeChanged(l, [l, size] {
    l->setFont(Theme::current().font(size));
    setLabelColor(l, Theme::current().colors().muted);
  });
  return l;
}

QLabel* title(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  onThemeChanged(l, [l] {
    l->setFont(Theme::current().font(14.5, QFont::DemiBold));
    setLabelColor(l, Theme::current().scheme().primary);
  });
  return l;
}

// A row of an own preset: icon, name, subtitle, edit and delete buttons; a tap applies it.
class PresetRow : public QAbstractButton {
 public:
  // The two icon buttons are children lying on the row and take their own clicks, so pressing them
  // does not also apply the preset.
  PresetRow(IconKind icon, const QString& name, const QString& subtitle, QWidget* parent)
      : QAbstractButton(parent), _icon(icon), _subtitle(subtitle) {
    setText(name);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->addStretch(1);
    edit = new IconButton(IconKind::pencil, QStringLiteral("Изменить"), 36, 20, this);
    remove = new IconButton(IconKind::trash, QStringLiteral("Удалить из моих"), 36, 20, this);
    row->addWidget(edit);
    row->addWidget(remove);
    onThemeChanged(this, [this, row] {
      row->setContentsMargins(0, 0, Theme::current().px(4), 0);
      setFixedHeight(Theme::current().px(56));
    });
  }
  // Public so that customPresets() can connect the buttons and knows which preset they stand for.
  IconButton* edit;
  IconButton* remove;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Leaves 84 free at the right: two buttons of 36, the margin of 4 and 8 for the gap between,
    // so a long name does not run under them.
    const int room = width() - Theme::current().px(84);
    paintFolderRow(p, QRect(0, 0, room, height()), _icon, text(), _subtitle, underMouse());
  }

 private:
  IconKind _icon;
  QString _subtitle;
};

}  // namespace

// Hands out a reference to one static opener, so another can be put in its place; editCustom()
// does nothing when it is empty.
DecorationEditorOpener& decorationEditorOpener() {
  static DecorationEditorOpener opener = openDecorationEditor;
  return opener;
}

ProfileStyleView::ProfileStyleView(HomeController* home, QWidget* parent) : QWidget(parent), _home(home) {
  setObjectName(QStringLiteral("profileStyle.view"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  _frame = new QWidget(this);
  page->addWidget(_frame);
  auto* frame = new QVBoxLayout(_frame);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  // The bar's callback holds the controller weakly and does not use the page.
  QPointer<HomeController> stack = home;
  _bar = new FolderPageBar(QStringLiteral("Оформление профиля"), [stack] {
    if (stack) stack->pop();
  }, _frame);
  _reset = new TextLink(QStringLiteral("Сбросить"), _bar);
  _reset->setObjectName(QStringLiteral("profileStyle.reset"));
  _bar->trailing()->addWidget(_reset);
  // Resetting is an ordinary change to an empty style: it is previewed, delayed and saved like the
  // others.
  connect(_reset, &QAbstractButton::clicked, this, [this] { set(ProfileStyle{}); });
  frame->addWidget(_bar);
  FolderColumn column = makeFolderColumn(_frame, kStyleMaxWidth, 12, 32);
  _column = column.column;
  frame->addWidget(column.scroll, 1);
  onThemeChanged(this, [this] {
    const int side = Theme::current().px(20);
    _column->setContentsMargins(side, 0, side, 0);
  });
  // Hidden until showEvent() finds a signed-in client; until then just the canvas is painted.
  _frame->hide();
}

ProfileStyleView::~ProfileStyleView() {
  // The timer's callback calls flush() on this object, so it must not fire any more.
  _timer.stop();
  // A change not saved yet is saved after the page has gone.
  if (*_pendingShared && _client) {
    Providers* providers = Providers::of(this);
    QPointer<MediaService> media = providers && providers->media ? providers->media() : nullptr;
    // The null view keeps the loop from touching the page. If another save is still running, this
    // call returns at once, and the running loop picks the change up from the same shared flags.
    spawn(saveLoop(nullptr, _client, media, _saving, _latest, _pendingShared), QStringLiteral("Оформление"));
  }
}

void ProfileStyleView::showEvent(QShowEvent*) {
  if (_bound) return;
  // The client is bound and the draft loaded once; showing the page again keeps the draft being
  // edited.
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  if (!_client || !_client->me()) return;
  const DecorationStore store(*_client, nullptr);
  // A draft on this device goes before the account's style, and with neither the page starts
  // empty. _latest is set to the same style, because the retry button saves it without going
  // through set().
  if (auto draft = store.draft()) {
    _draft = *draft;
    _status = kKeptHere;
  } else {
    _draft = _client->me()->user.style.value_or(ProfileStyle{});
  }
  *_latest = _draft;
  _frame->show();
  rebuild();
}

void ProfileStyleView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

// The one way in for changes. Style and flag are stored before the timer starts, so a save already
// running, or the destructor, can pick the change up without waiting for the delay.
void ProfileStyleView::set(const ProfileStyle& style) {
  _draft = style;
  *_latest = style;
  _status = QStringLiteral("Сохраняю…");
  *_pendingShared = true;
  rebuild();
  // Starting the delay afresh joins quick changes: three taps within it lead to one save of the
  // third style.
  _timer.stop();
  _timer.start(kSaveDelayMs, [this] { flush(); });
}

void ProfileStyleView::flush() {
  Providers* providers = Providers::of(this);
  // providers->media is itself a callable that may be unset, so it is tested before it is called;
  // the save then goes on with a null service.
  QPointer<MediaService> media = providers && providers->media ? providers->media() : nullptr;
  spawn(saveLoop(this, _client, media, _saving, _latest, _pendingShared), QStringLiteral("Оформление"));
}

// Works on its arguments alone and not on the page's members, so it can run on after the page has
// gone.
QCoro::Task<void> ProfileStyleView::saveLoop(QPointer<ProfileStyleView> view, QPointer<PelkClient> client,
                                             QPointer<MediaService> media, std::shared_ptr<bool> saving,
                                             std::shared_ptr<ProfileStyle> latest, std::shared_ptr<bool> pending) {
  // Lets one loop run at a time. There is no wait between this test and setting the flag, so two
  // calls on the interface thread cannot both get through.
  if (!*pending || *saving) co_return;
  *saving = true;
  // The flag is cleared before the save, so a change made during the wait sets it again and brings
  // another round. If B and then C are chosen while A is being saved, the next round saves C and B
  // is skipped.
  while (*pending && client) {
    *pending = false;
    // A copy, because set() may overwrite the shared style while the save is waiting.
    const ProfileStyle style = *latest;
    try {
      DecorationStore store(*client, media);
      auto saving = store.save(style);
      // True is reported as saved, false as kept on this device alone because the server does not
      // take the style yet.
      const bool held = co_await saving;
      // The page may have closed during the wait; the save itself does not depend on it.
      if (view) {
        view->_status = held ? QStringLiteral("Сохранено")
                             : QStringLiteral("Сохранено на этом устройстве. Чтобы оформление увидели другие, нужно "
                                              "обновить сервер.");
        view->rebuild();
      }
    } catch (const std::exception& e) {
      if (view) {
        view->_status = QStringLiteral("Не удалось отправить на сервер: ") + errorText(e) +
                        QStringLiteral(". Можно повторить сохранение.");
        view->rebuild();
      }
      // A failure ends the loop instead of trying again straight away. The retry button sets the
      // pending flag and starts a new one.
      break;
    }
  }
  *saving = false;
}

// Makes the whole body anew from _draft and _status instead of updating widgets one by one, so
// both must be set before the call.
void ProfileStyleView::rebuild() {
  if (!_client || !_client->me()) return;
  const UserPublic user = _client->me()->user;
  const auto& t = Theme::current();
  _reset->setVisible(!_draft.isEmpty());
  if (_body) {
    // Deleted later, not now: rebuild() is often reached from a click or callback of a widget
    // inside this body. Hiding it takes it out of the layout in the meantime.
    _body->hide();
    _body->deleteLater();
  }
  _body = new QWidget(_column->parentWidget());
  _body->setObjectName(QStringLiteral("profileStyle.body"));
  _column->addWidget(_body);
  auto* col = new QVBoxLayout(_body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(t.px(12));

  // The live preview, as others will see the card.
  MiniProfileCard::Options options;
  // The draft overrides the style stored with the user, so the preview shows changes that are not
  // saved yet.
  options.style = _draft;
  options.isMe = true;
  // Divided by the scale to compare in unscaled units; t.px() below scales the result again. A
  // window 360 wide gives a card of 360 - 32 = 328, one of 380 or more gives 340.
  const double windowWidth = window() ? window()->width() / t.scale() : 400;
  options.width = windowWidth >= 380 ? 340 : windowWidth - 32;
  auto* card = new MiniProfileCard(user, options, _body);
  card->setObjectName(QStringLiteral("profileStyle.preview"));
  card->setFixedWidth(t.px(options.width));
  col->addWidget(card, 0, Qt::AlignHCenter);
  // The layout already puts its spacing of 12 between the card and the hint, so the spacer holds
  // the difference to the wanted 10, here -2.
  col->addSpacing(t.px(10) - col->spacing());
  auto* hint = mutedLabel(QStringLiteral("Так вас увидят другие, если нажмут на аватарку или имя. Оформление профиля видно "
                                         "всем, кто найдёт вас по @имени, — как имя и фото."),
                          12.5, _body);
  hint->setAlignment(Qt::AlignHCenter);
  col->addWidget(hint);

  if (_status) {
    auto* row = new QWidget(_body);
    row->setObjectName(QStringLiteral("profileStyle.statusRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(row);
    icon->setTextFormat(Qt::PlainText);
    onThemeChanged(icon, [icon] {
      const auto& t = Theme::current();
      icon->setPixmap(drawIcon(IconKind::info, t.colors().muted, t.px(20), icon->devicePixelRatioF()));
    });
    line->addWidget(icon);
    auto* text = new QLabel(*_status, row);
    // The status may include the text of an error, which is shown as it is and not read as markup.
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("profileStyle.status"));
    text->setWordWrap(true);
    onThemeChanged(text, [text] {
      text->setFont(Theme::current().font(13));
      setLabelColor(text, Theme::current().scheme().onSurface);
    });
    line->addWidget(text, 1);
    auto* sync = new IconButton(IconKind::sync, QStringLiteral("Повторить сохранение"), 36, 20, row);
    sync->setObjectName(QStringLiteral("profileStyle.retry"));
    // Sets the flag by hand, because nothing has changed and saveLoop() returns at once when
    // nothing is pending. There is no delay here.
    connect(sync, &QAbstractButton::clicked, this, [this] {
      *_pendingShared = true;
      flush();
    });
    line->addWidget(sync);
    col->addWidget(row);
  }

  auto* card2 = new InterfaceCard(QMargins(20, 18, 20, 20), std::nullopt, _body);
  QVBoxLayout* sec = card2->content();
  sec->setSpacing(t.px(12));
  col->addWidget(card2);

  sec->addWidget(title(QStringLiteral("Цвета профиля"), card2));
  // The pickers get the current values once and are not updated; a choice comes back through the
  // callback, and the rebuild it causes makes new pickers.
  sec->addWidget(new BackgroundPicker(_draft.colors, [this](std::vector<quint32> colors) {
    set(_draft.copyWith({.colors = colors}));
  }, card2));

  sec->addWidget(title(QStringLiteral("Рамка аватарки"), card2));
  sec->addWidget(new FramePicker(user, _draft, [this](std::optional<QString> frame) {
    // A ready frame and own layers replace each other. The empty list is passed on purpose: a
    // field left out would keep the old layers. No frame at all needs clearFrame, for the same
    // reason.
    ProfileStyle::Changes c{.layers = std::vector<ProfileLayer>{}};
    if (frame) c.frame = *frame;
    else c.clearFrame = true;
    set(_draft.copyWith(c));
  }, card2));
  sec->addSpacing(t.px(4));
  sec->addWidget(customPresets(false));

  sec->addWidget(title(QStringLiteral("Цвет имени"), card2));
  sec->addWidget(new NamePicker(user.displayName, _draft.name, [this](std::vector<quint32> colors) {
    set(_draft.copyWith({.name = colors}));
  }, card2));

  sec->addWidget(title(QStringLiteral("Эффект профиля"), card2));
  sec->addWidget(new EffectPicker(_draft.effect, _draft.decorationEffect.has_value(), [this](std::optional<QString> effect) {
    // The same rule for effects: choosing a ready one, or none, removes the own effect.
    ProfileStyle::Changes c{.clearDecorationEffect = true};
    if (effect) c.effect = *effect;
    else c.clearEffect = true;
    set(_draft.copyWith(c));
  }, card2));
  sec->addSpacing(t.px(4));
  sec->addWidget(customPresets(true));
  // The column is already on screen, so the new body is shown here, once its sections are in
  // place.
  _body->show();
}

// Builds the create button and a row for each stored preset, for frames or effects. The client
// must be there, which rebuild() has checked before it calls this.
QWidget* ProfileStyleView::customPresets(bool effects) {
  const auto& t = Theme::current();
  // Has no parent yet; adding it to the section's layout gives it one.
  auto* box = new QWidget;
  box->setObjectName(effects ? QStringLiteral("profileStyle.ownEffects") : QStringLiteral("profileStyle.ownFrames"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(t.px(4));
  auto* create = new ProfileButton(ProfileButton::Kind::tonal, IconKind::media,
                                   effects ? QStringLiteral("Создать свой эффект") : QStringLiteral("Создать свою рамку"), box);
  create->setObjectName(effects ? QStringLiteral("profileStyle.createEffect") : QStringLiteral("profileStyle.createFrame"));
  col->addWidget(create, 0, Qt::AlignLeft);
  connect(create, &QAbstractButton::clicked, this, [this, effects] {
    spawn(editCustom(effects, std::nullopt), QStringLiteral("Оформление"));
  });
  const QString kind = QString::fromLatin1(effects ? DecorationStore::kEffects : DecorationStore::kFrames);
  const DecorationStore store(*_client, nullptr);
  const std::vector<Json> entries = store.library(kind);
  // The position in the library is the preset's identity for editing and removing. It holds as
  // long as these rows do, since a removed or saved preset leads to a rebuild with new positions.
  for (int i = 0; i < int(entries.size()); ++i) {
    const Json& entry = entries[size_t(i)];
    const ProfileStyle preset = ProfileStyle::fromJson(entry.value("style", Json::object()));
    // A preset with a missing name, or one that is not a string, is still listed, under a general
    // title.
    const QString name = entry.contains("name") && entry["name"].is_string() ? qs(entry["name"].get<std::string>())
                                                                             : QStringLiteral("Моё оформление");
    QString subtitle;
    if (effects) {
      const auto& fx = preset.decorationEffect;
      subtitle = QString::number(fx ? fx->files.size() : 0) + QStringLiteral(" изображений · ") +
                 (fx ? fx->motion.label() : QString());
    } else {
      subtitle = QString::number(preset.layers.size()) + QStringLiteral(" слоёв");
    }
    auto* row = new PresetRow(effects ? IconKind::palette : IconKind::media, name, subtitle, box);
    row->setObjectName(QStringLiteral("preset:") + QString::number(i));
    col->addWidget(row);
    // The preset is captured by value, as the list it was read from ends with this function.
    connect(row, &QAbstractButton::clicked, this, [this, effects, preset] {
      if (effects) {
        // Applying an own effect drops the ready one, the reverse of what the effect picker does;
        // the frame branch likewise clears the ready frame.
        ProfileStyle::Changes c{.clearEffect = true};
        if (preset.decorationEffect) c.decorationEffect = preset.decorationEffect;
        set(_draft.copyWith(c));
      } else {
        set(_draft.copyWith({.layers = preset.layers, .clearFrame = true}));
      }
    });
    connect(row->edit, &QAbstractButton::clicked, this, [this, effects, i] {
      spawn(editCustom(effects, i), QStringLiteral("Оформление"));
    });
    connect(row->remove, &QAbstractButton::clicked, this, [this, kind, i] {
      // The lambda is gone when the click handler returns, while its coroutine may still be
      // waiting. So it captures nothing and takes the page, store, kind and position as
      // parameters, which live with the coroutine.
      auto run = [](QPointer<ProfileStyleView> self, DecorationStore store, QString kind, int i) -> QCoro::Task<void> {
        try {
          auto removing = store.removePreset(kind, i);
          co_await removing;
          // Rebuilding gives the remaining rows their new positions. The draft is not touched, so
          // a style already applied from the removed preset stays in use.
          if (self) self->rebuild();
        } catch (const std::exception& e) {
          if (self) showTransientBar(self, errorText(e));
        }
      };
      spawn(run(this, DecorationStore(*_client, nullptr), kind, i), QStringLiteral("Оформление"));
    });
  }
  return box;
}

// Opens the editor for a new preset when there is no index, else for the stored one; a confirmed
// result is stored and then applied to the profile.
QCoro::Task<void> ProfileStyleView::editCustom(bool effects, std::optional<int> index) {
  // Taken before the first wait, because the page may close while the editor is open.
  QPointer<ProfileStyleView> self = this;
  if (!_client || !_client->me() || !decorationEditorOpener()) co_return;
  const QString kind = QString::fromLatin1(effects ? DecorationStore::kEffects : DecorationStore::kFrames);
  DecorationStore store(*_client, nullptr);
  Json entry = Json::object();
  const auto entries = store.library(kind);
  // An index outside the list falls back to the empty entry, so the editor starts blank instead of
  // reading past the end.
  if (index && *index >= 0 && *index < int(entries.size())) entry = entries[size_t(*index)];
  const ProfileStyle preset = ProfileStyle::fromJson(entry.value("style", Json::object()));
  // Starts from the draft with just the edited part exchanged, so the rest of the current style is
  // there in the editor.
  ProfileStyle start;
  if (effects) {
    // Both kinds of effect are cleared first, so a new preset, or one without an effect, does not
    // start with the draft's effect.
    start = _draft.copyWith({.clearEffect = true, .clearDecorationEffect = true});
    if (preset.decorationEffect) start = start.copyWith({.decorationEffect = preset.decorationEffect});
  } else {
    start = _draft.copyWith({.layers = preset.layers, .clearFrame = true});
  }
  const QString name = entry.contains("name") && entry["name"].is_string() ? qs(entry["name"].get<std::string>()) : QString();
  auto opening = decorationEditorOpener()(this, _client->me()->user, start, effects, name);
  const auto result = co_await opening;
  // No result means the editor was left without confirming; neither the library nor the draft
  // changes then.
  if (!result || !self) co_return;
  try {
    // Stored before it is applied: if this throws, the draft stays as it was and the error is
    // shown. The store is a local of the coroutine, so it lasts through the wait.
    auto saving = store.savePreset(kind, result->name, result->style, index);
    co_await saving;
    if (!self) co_return;
    // Goes through set() like a picker's choice, which rebuilds the page with the new preset in
    // its list and schedules the profile's own save.
    self->set(result->style);
  } catch (const std::exception& e) {
    if (self) showTransientBar(self, errorText(e));
  }
}

}  // namespace pelk
