/*
 * Builds the page on which a group's look, posting rights and invite link are edited, and sends
 * the edits to the server. Widgets change draft fields held by the page, and refresh() writes
 * those drafts back into the banner and the controls. Colours, description and rights stay local
 * until _save() sends them, while picture changes go out at once through _writeFace(). The actions
 * share one lock, made of the saving and picking flags and the two progress values. The coroutines
 * hold a QPointer to the page, because it can be destroyed while they wait.
 */
#include "groups/group_studio.h"

#include <QConicalGradient>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/color_dialog.h"
#include "widgets/dialog_text.h"
#include "errors.h"
#include "profile/group_link.h"
#include "profile/group_pictures.h"
#include "groups/group_widgets.h"
#include "widgets/folder_parts.h"
#include "media/qr_scanner.h"
#include "platform/clipboard.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/groups_model.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// How long a message set by _showError() stays in the banner before the timer clears it. Failures
// of _save() go to the transient bar and don't use it.
constexpr qint64 kErrorMs = 6000;

// The label has no parent here; the layout it is added to takes it over. Font, margins and colour
// are set in the theme callback because they depend on the current theme and its scale.
QLabel* studioNote(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  onThemeChanged(label, [label] {
    const auto& t = Theme::current();
    label->setFont(t.font(12.5));
    label->setContentsMargins(t.px(16), 0, t.px(16), t.px(6));
    setLabelColor(label, t.colors().muted);
  });
  return label;
}

// Also returned without a parent. The name is the object name by which the link can be found, not
// a visible text.
TextLink* removeLink(const QString& text, const QString& name) {
  auto* link = new TextLink(text);
  link->setObjectName(name);
  onThemeChanged(link, [link] { link->setColor(Theme::current().scheme().error); });
  return link;
}

}  // namespace

GroupSwatch::GroupSwatch(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  // px() depends on the theme's scale, so the fixed size has to be worked out again on a theme
  // change, not just the colours repainted.
  onThemeChanged(this, [this] {
    setFixedSize(sizeHint());
    update();
  });
}

// No value means that the slot has no colour, which paintEvent() draws as the rainbow.
void GroupSwatch::setColor(std::optional<quint32> rgb) {
  _rgb = rgb;
  update();
}

QSize GroupSwatch::sizeHint() const {
  const int side = Theme::current().px(42);
  return {side, side};
}

void GroupSwatch::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The circle is drawn 1 scaled px inside the widget so that the outline, centred on its edge,
  // isn't cut off.
  const QRectF r = QRectF(rect()).adjusted(t.pxf(1), t.pxf(1), -t.pxf(1), -t.pxf(1));
  if (_rgb) {
    p.setBrush(QColor::fromRgb(*_rgb & 0xFFFFFF));
  } else {
    // Seven stops sit at 0, 1/6, 2/6 and so on up to 1. Red is both first and last, so the sweep
    // closes at the top of the circle without a visible seam.
    QConicalGradient sweep(r.center(), 90);
    const QColor stops[] = {Qt::red, Qt::yellow, Qt::green, Qt::cyan, Qt::blue, Qt::magenta, Qt::red};
    for (int i = 0; i < 7; ++i) sweep.setColorAt(i / 6.0, stops[i]);
    p.setBrush(sweep);
  }
  p.setPen(QPen(tone::withAlpha(t.scheme().onSurface, 0.18), t.pxf(1)));
  p.drawEllipse(r);
}

// Returns a reference to one function-local static, so assigning to the result replaces the
// chooser for every studio in the process. _pick() reads it anew on each call.
std::function<QCoro::Task<std::optional<QColor>>(QWidget*, QColor)>& GroupStudio::chooseColor() {
  static std::function<QCoro::Task<std::optional<QColor>>(QWidget*, QColor)> choose = [](QWidget* from, QColor start) {
    return pickColor(from, start);
  };
  return choose;
}

GroupStudio::GroupStudio(qint64 chatId, HomeController* home, QWidget* parent)
    : QWidget(parent), _chatId(chatId), _home(home) {
  setObjectName(QStringLiteral("groupStudio"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  _bar = new FolderPageBar(QStringLiteral("Оформление группы"), [this] {
    if (_home) _home->pop();
  }, this);
  _saveButton = new TextLink(QStringLiteral("Сохранить"), _bar);
  _saveButton->setObjectName(QStringLiteral("studio.save"));
  _bar->trailing()->addWidget(_saveButton);
  connect(_saveButton, &QPushButton::clicked, this, [this] { spawn(_save(), QStringLiteral("Оформление группы")); });
  page->addWidget(_bar);
  const FolderColumn body = makeFolderColumn(this, 720, 8, 32);
  page->addWidget(body.scroll, 1);
  QVBoxLayout* column = body.column;

  auto* bannerBox = new QWidget;
  auto* bannerRow = new QVBoxLayout(bannerBox);
  _banner = new GroupBanner(bannerBox);
  _banner->setSurface(16, [] { return Theme::current().scheme().surface; });
  bannerRow->addWidget(_banner);
  column->addWidget(bannerBox);

  auto* aboutBox = new QWidget;
  auto* aboutColumn = new QVBoxLayout(aboutBox);
  auto* aboutLabel = new QLabel(QStringLiteral("Описание"), aboutBox);
  _about = new QPlainTextEdit(aboutBox);
  _about->setObjectName(QStringLiteral("studio.about"));
  _about->setPlaceholderText(QStringLiteral("Описание"));
  _about->setTabChangesFocus(true);
  _aboutCounter = new QLabel(aboutBox);
  _aboutCounter->setAlignment(Qt::AlignRight);
  aboutColumn->addWidget(aboutLabel);
  aboutColumn->addWidget(_about);
  aboutColumn->addWidget(_aboutCounter);
  column->addWidget(aboutBox);
  // When the text is too long, setPlainText() emits textChanged again with exactly 256 characters,
  // and that nested call does the refresh; hence the return here. Setting the text also moves the
  // cursor, so its position is remembered first and capped: a cursor at 300 comes back at 256, one
  // at 40 stays at 40.
  connect(_about, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = _about->toPlainText();
    if (text.size() > kAboutMax) {
      // Typing or pasting past the limit keeps the first 256 characters.
      QTextCursor cursor = _about->textCursor();
      const int at = std::min(cursor.position(), kAboutMax);
      _about->setPlainText(text.left(kAboutMax));
      cursor = _about->textCursor();
      cursor.setPosition(at);
      _about->setTextCursor(cursor);
      return;
    }
    refresh();
  });

  column->addWidget(groupSectionTitle(QStringLiteral("Аватарка")));
  _avatarRow = new FolderRowButton(IconKind::media, QStringLiteral("Фото, GIF или видео"),
                                   QStringLiteral("В списках чатов — первый кадр. GIF и видео — до 16 МБ"));
  _avatarRow->setObjectName(QStringLiteral("studio.avatar"));
  column->addWidget(_avatarRow);
  connect(_avatarRow, &QAbstractButton::clicked, this, [this] { spawn(_changeAvatar(), QStringLiteral("Аватарка группы")); });
  _removeAvatar = removeLink(QStringLiteral("Убрать аватарку"), QStringLiteral("studio.removeAvatar"));
  column->addWidget(_removeAvatar, 0, Qt::AlignLeft);
  // Works on a copy of the face, so the page's own fields keep the avatar until the server has
  // answered. If the write fails, the avatar is still there. The still and the animated picture go
  // together, since either one alone keeps this link visible.
  connect(_removeAvatar, &QPushButton::clicked, this, [this] {
    if (locked()) return;
    GroupFace face = _face();
    face.avatar.reset();
    face.avatarAnim.reset();
    spawn(_writeFace(face), QStringLiteral("Аватарка группы"));
  });

  column->addWidget(groupSectionTitle(QStringLiteral("Фон профиля группы")));
  auto* swatchBox = new QWidget;
  auto* swatchRow = new QHBoxLayout(swatchBox);
  for (int i = 0; i < 2; ++i) {
    _swatches[i] = new GroupSwatch(swatchBox);
    _swatches[i]->setObjectName(QStringLiteral("studio.swatch") + QString::number(i));
    // The index is captured by value, so each swatch keeps its own slot after the loop has moved
    // on.
    connect(_swatches[i], &QAbstractButton::clicked, this, [this, i] { spawn(_pick(i), QStringLiteral("Цвет группы")); });
    swatchRow->addWidget(_swatches[i]);
    if (i == 0) swatchRow->addSpacing(0);
  }
  swatchRow->addStretch(1);
  _noColor = new TextLink(QStringLiteral("Без цвета"), swatchBox);
  _noColor->setObjectName(QStringLiteral("studio.noColor"));
  swatchRow->addWidget(_noColor);
  // Clears the draft colours without contacting the server. The next _save() or _writeFace() sends
  // the change, as both send the whole face.
  connect(_noColor, &QPushButton::clicked, this, [this] {
    if (locked()) return;
    _colors.clear();
    refresh();
  });
  column->addWidget(swatchBox);
  _coverRow = new FolderRowButton(IconKind::media, QStringLiteral("Картинка, GIF или видео"),
                                  QStringLiteral("Если картинки нет — видны цвета. GIF и видео — до 16 МБ"));
  _coverRow->setObjectName(QStringLiteral("studio.cover"));
  column->addWidget(_coverRow);
  connect(_coverRow, &QAbstractButton::clicked, this, [this] { spawn(_changeCover(), QStringLiteral("Фон группы")); });
  _removeCover = removeLink(QStringLiteral("Убрать картинку"), QStringLiteral("studio.removeCover"));
  column->addWidget(_removeCover, 0, Qt::AlignLeft);
  connect(_removeCover, &QPushButton::clicked, this, [this] {
    if (locked()) return;
    GroupFace face = _face();
    face.cover.reset();
    spawn(_writeFace(face), QStringLiteral("Фон группы"));
  });

  column->addWidget(groupSectionTitle(QStringLiteral("Кто пишет")));
  _admins = new FolderSwitchRow(IconKind::shield, QStringLiteral("Только админы"),
                                QStringLiteral("Как канал: остальные читают, писать не могут"));
  _admins->setObjectName(QStringLiteral("studio.admins"));
  column->addWidget(_admins);
  // The click may already have flipped the switch while the page is locked. The policy is then
  // left alone, and refresh() sets the switch back to what the policy says.
  connect(_admins, &QAbstractButton::clicked, this, [this](bool on) {
    if (!locked()) _policy.writers = on ? QStringLiteral("admins") : QStringLiteral("all");
    refresh();
  });

  column->addWidget(groupSectionTitle(QStringLiteral("Что могут отправлять участники")));
  column->addWidget(studioNote(QStringLiteral(
      "Сервер содержимое не видит — кнопки прячет приложение. Свой клиент эти запреты не обойдёт.")));
  // Each entry pairs the address of a row member with a pointer to the GroupPolicy field it
  // controls. The loop below creates the row, stores it in that member and binds the click, so a
  // new right needs an entry here and a matching setChecked() and setEnabled() in refresh().
  struct Flag {
    FolderSwitchRow** row;
    IconKind icon;
    const char* title;
    const char* name;
    bool GroupPolicy::*flag;
  } flags[] = {{&_photos, IconKind::media, "Фото и видео", "studio.photos", &GroupPolicy::photos},
               {&_stickers, IconKind::chat, "Стикеры", "studio.stickers", &GroupPolicy::stickers},
               {&_circles, IconKind::clock, "Кружки", "studio.circles", &GroupPolicy::circles},
               {&_voice, IconKind::speaker, "Голосовые", "studio.voice", &GroupPolicy::voice}};
  for (const Flag& f : flags) {
    *f.row = new FolderSwitchRow(f.icon, QString::fromUtf8(f.title));
    (*f.row)->setObjectName(QString::fromLatin1(f.name));
    column->addWidget(*f.row);
    // The table is a local of the constructor, so the handler captures a copy of the member
    // pointer instead of a reference to the entry.
    bool GroupPolicy::*flag = f.flag;
    connect(*f.row, &QAbstractButton::clicked, this, [this, flag](bool on) {
      if (!locked()) _policy.*flag = on;
      refresh();
    });
  }

  column->addWidget(groupSectionTitle(QStringLiteral("Вход по ссылке и QR")));
  _open = new FolderSwitchRow(IconKind::qr, QStringLiteral("Группа открыта по ссылке"));
  _open->setObjectName(QStringLiteral("studio.open"));
  column->addWidget(_open);
  // Unlike the switches above, this one goes to the server at once, and _save() sends the
  // description, face and rights drafts along with it. If the call fails, the final refresh() sets
  // the switch back according to _invite.
  connect(_open, &QAbstractButton::clicked, this, [this](bool on) {
    if (locked()) {
      refresh();
      return;
    }
    spawn(_save(on), QStringLiteral("Ссылка группы"));
  });
  _qr = new FolderRowButton(IconKind::qr, QStringLiteral("Показать QR-код"), QString());
  _qr->setObjectName(QStringLiteral("studio.qr"));
  column->addWidget(_qr);
  connect(_qr, &QAbstractButton::clicked, this, [this] { spawn(_showQr(), QStringLiteral("QR группы")); });
  _rotate = new FolderRowButton(IconKind::sync, QStringLiteral("Обновить ссылку"), QStringLiteral("Старая перестанет пускать"));
  _rotate->setObjectName(QStringLiteral("studio.rotate"));
  column->addWidget(_rotate);
  // The text "rotate" travels in the same QVariant as the on/off value; _save() tells them apart
  // by type.
  connect(_rotate, &QAbstractButton::clicked, this, [this] {
    if (!locked()) spawn(_save(QStringLiteral("rotate")), QStringLiteral("Ссылка группы"));
  });
  column->addStretch(1);

  // The layouts and labels are locals, so their pointers are captured by value. The widgets belong
  // to this page and live as long as it does.
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    bannerRow->setContentsMargins(t.px(16), t.px(8), t.px(16), t.px(8));
    aboutColumn->setContentsMargins(t.px(16), t.px(8), t.px(16), 0);
    aboutColumn->setSpacing(t.px(4));
    aboutLabel->setFont(t.font(13, QFont::Medium));
    setLabelColor(aboutLabel, t.colors().muted);
    _about->setFont(t.font(15));
    const QFontMetrics fm(_about->font());
    // Room for three lines of text plus 18 scaled px. It has to follow setFont(), because the line
    // height is measured from the new font.
    _about->setFixedHeight(fm.lineSpacing() * 3 + t.px(18));
    followThemeText(_about);
    _aboutCounter->setFont(t.font(12));
    setLabelColor(_aboutCounter, t.colors().muted);
    swatchRow->setContentsMargins(t.px(16), t.px(4), t.px(16), t.px(4));
    swatchRow->setSpacing(t.px(10));
    for (TextLink* link : {_removeAvatar, _removeCover}) link->setContentsMargins(t.px(16), 0, 0, 0);
    update();
  });
}

// The timer's callback captures a bare this pointer, so it must not fire once the page is being
// torn down.
GroupStudio::~GroupStudio() { _errorTimer.stop(); }

// The drafts are loaded on the first show only; loading them again on a later show would throw
// away unsaved edits. Without providers the model pointers stay null, and a save then fails with
// the "no connection" message.
void GroupStudio::showEvent(QShowEvent*) {
  if (_started) return;
  _started = true;
  if (Providers* providers = Providers::of(this)) {
    _chats = providers->chats();
    _groups = providers->groups();
    _client = providers->pelkClient();
  }
  const std::optional<ChatDto> chat = _chats ? _chats->byId(_chatId) : std::nullopt;
  if (chat) {
    _about->setPlainText(chat->about);
    _policy = chat->policy;
    take(*chat);
  }
  // A change in the model only redraws the page. refresh() takes nothing but the title from the
  // model, so edits in progress survive updates that arrive from elsewhere.
  if (_chats) connect(_chats, &ChatsModel::changed, this, &GroupStudio::refresh);
  refresh();
}

// Copies the face and the invite from a chat into the drafts. Description and rights are left out
// on purpose of the callers: showEvent() loads those itself, and after a save the values on the
// page remain, including text typed while the request was running.
void GroupStudio::take(const ChatDto& chat) {
  _colors = chat.face.bg;
  // The page has two swatches, so further colours are dropped here and will be missing from the
  // next face that is sent.
  if (_colors.size() > 2) _colors.resize(2);
  _avatar = chat.face.avatar;
  _avatarAnim = chat.face.avatarAnim;
  _cover = chat.face.cover;
  _invite = chat.invite;
  // An empty invite counts as none, so the rest of the page can take has_value() to mean that the
  // group is open by link.
  if (_invite && _invite->isEmpty()) _invite.reset();
}

// Gathers the drafts, unsaved colours included. A picture write built from this therefore stores
// the chosen colours as well.
GroupFace GroupStudio::_face() const { return GroupFace{_colors, _avatar, _avatarAnim, _cover}; }

QString GroupStudio::link() const {
  return _invite ? groupLink(_client ? _client->server() : QString(), *_invite) : QString();
}


// Writes the drafts and the lock state into the widgets, and must run after any change to either.
// It can set the switches freely: setChecked() doesn't emit clicked(), the signal the handlers
// listen to, so no handler runs from here.
void GroupStudio::refresh() {
  const bool lock = locked();
  const std::optional<ChatDto> chat = _chats ? _chats->byId(_chatId) : std::nullopt;
  GroupBannerData banner;
  banner.chatId = _chatId;
  banner.title = chat && chat->title && !chat->title->isEmpty() ? *chat->title : QStringLiteral("Группа");
  banner.about = _about->toPlainText();
  banner.face = _face();
  banner.subtitle = QStringLiteral("Так группу видят участники");
  banner.avatarProgress = _avatarProgress;
  banner.coverProgress = _coverProgress;
  banner.message = _message;
  // The banner data is built from scratch each time, so while the page is locked the banner simply
  // gets no tap handlers.
  if (!lock) {
    banner.avatarTap = [this] { spawn(_changeAvatar(), QStringLiteral("Аватарка группы")); };
    banner.coverTap = [this] { spawn(_changeCover(), QStringLiteral("Фон группы")); };
  }
  _banner->setData(std::move(banner));
  _aboutCounter->setText(QString::number(_about->toPlainText().size()) + QStringLiteral(" / ") + QString::number(kAboutMax));

  _saveButton->setEnabled(!lock);
  _avatarRow->setEnabled(!lock);
  _coverRow->setEnabled(!lock);
  _removeAvatar->setVisible(_avatar || _avatarAnim);
  _removeAvatar->setEnabled(!lock);
  _removeCover->setVisible(_cover.has_value());
  _removeCover->setEnabled(!lock);
  for (int i = 0; i < 2; ++i) {
    // A slot past the end of the list is shown as having no colour. With one colour stored, swatch
    // 0 shows it and swatch 1 shows the rainbow.
    _swatches[i]->setColor(i < int(_colors.size()) ? std::optional<quint32>(_colors[i]) : std::nullopt);
    _swatches[i]->setEnabled(!lock);
  }
  _noColor->setVisible(!_colors.empty());
  _noColor->setEnabled(!lock);
  _admins->setChecked(_policy.writers == QLatin1String("admins"));
  _photos->setChecked(_policy.photos);
  _stickers->setChecked(_policy.stickers);
  _circles->setChecked(_policy.circles);
  _voice->setChecked(_policy.voice);
  for (FolderSwitchRow* row : {_admins, _photos, _stickers, _circles, _voice, _open}) row->setEnabled(!lock);
  _open->setChecked(_invite.has_value());
  _open->setSubtitle(_invite ? QStringLiteral("Кто откроет ссылку или QR — попадёт в группу")
                             : QStringLiteral("Сейчас только по приглашению админа"));
  _qr->setVisible(_invite.has_value());
  _rotate->setVisible(_invite.has_value());
  _rotate->setEnabled(!lock);
}

// Sends description, face and rights together, plus the invite if one is given, then takes face
// and invite from the reply. A call made while the page is locked does nothing.
QCoro::Task<void> GroupStudio::_save(QVariant invite) {
  if (locked()) co_return;
  QPointer<GroupStudio> self = this;
  QPointer<GroupsModel> groups = _groups;
  Json changes = Json::object();
  changes["about"] = _about->toPlainText().toStdString();
  const GroupFace face = _face();
  // An empty face is sent as an explicit null instead of being left out, so the request still says
  // that there is no face.
  changes["face"] = face.isEmpty() ? Json(nullptr) : face.toJson();
  changes["policy"] = _policy.toJson();
  // _save() adds no invite key, _save(true) adds the boolean true, and _save("rotate") adds the
  // string.
  if (invite.isValid()) {
    if (invite.typeId() == QMetaType::Bool) {
      changes["invite"] = invite.toBool();
    } else {
      changes["invite"] = invite.toString().toStdString();
    }
  }
  // Set before the first wait, so a second click in the meantime finds the page locked.
  _saving = true;
  refresh();
  QString failure;
  try {
    if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto saving = groups->configure(_chatId, changes);
    const ChatDto chat = co_await std::move(saving);
    if (self) self->take(chat);
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = QStringLiteral("Не получилось: ") + errorText(e);
  }
  // From here on the page is reached through self, since it may have been destroyed during the
  // wait.
  if (!self) co_return;
  if (!failure.isEmpty()) showTransientBar(self, failure);
  self->_saving = false;
  self->refresh();
}

// Writes the face alone, leaving the description and rights drafts unsent. It doesn't test
// locked() itself: _changePicture() calls it while the upload's progress still holds the lock, so
// a test here would drop the uploaded picture. Other callers test the lock first.
QCoro::Task<void> GroupStudio::_writeFace(GroupFace face) {
  QPointer<GroupStudio> self = this;
  QPointer<GroupsModel> groups = _groups;
  _saving = true;
  _message.reset();
  refresh();
  std::optional<QString> failure;
  try {
    if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto writing = groups->configure(_chatId, Json{{"face", face.isEmpty() ? Json(nullptr) : face.toJson()}});
    const ChatDto chat = co_await std::move(writing);
    if (self) {
      // take() also replaces the invite, so the one the page held is put back: a face write leaves
      // the link as it was.
      const std::optional<QString> invite = self->_invite;
      self->take(chat);
      self->_invite = invite;
    }
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception&) {
    failure = QStringLiteral("Не сохранилось");
  }
  if (!self) co_return;
  // A failed write ends the upload too: the screen would stay locked otherwise.
  self->_avatarProgress.reset();
  self->_coverProgress.reset();
  if (failure) self->_showError(*failure);
  self->_saving = false;
  self->refresh();
}

// Puts the message into the banner and starts the timer that removes it. The refresh at the end
// shows it at once.
void GroupStudio::_showError(const QString& message) {
  _message = message;
  _errorTimer.start(kErrorMs, [this] {
    _message.reset();
    refresh();
  });
  refresh();
}

// Changes a draft colour only; nothing is sent. The dialog doesn't lock the page, so the state is
// checked again once it closes.
QCoro::Task<void> GroupStudio::_pick(int index) {
  if (locked()) co_return;
  QPointer<GroupStudio> self = this;
  const QColor start = index < int(_colors.size()) ? QColor::fromRgb(_colors[index] & 0xFFFFFF)
                                                   : Theme::current().scheme().primary;
  auto picking = chooseColor()(this, start);
  const std::optional<QColor> chosen = co_await std::move(picking);
  // Stops if the dialog was cancelled, the page is gone, or a save or upload has begun in the
  // meantime.
  if (!chosen || !self || self->locked()) co_return;
  const quint32 rgb = chosen->rgba() & 0xFFFFFF;
  // The size is compared again because the colours may have changed while the dialog was open. A
  // pick for a slot beyond the end is appended, so choosing on the second swatch with no colours
  // fills the first one. With indexes 0 and 1 the list can't grow past two.
  if (index < int(self->_colors.size())) {
    self->_colors[index] = rgb;
  } else {
    self->_colors.push_back(rgb);
  }
  self->refresh();
}

QCoro::Task<void> GroupStudio::_showQr() {
  if (!_invite) co_return;
  // The link is copied before the dialog opens, so the code, the text and the copy button all use
  // the same one even if the invite changes meanwhile.
  const QString text = link();
  auto shown = showPelkDialog(this, [text](PelkDialog& d) {
    const auto& t = Theme::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("studio.qrDialog"));
    followThemeText(box);
    // Of this width, 24 on each side are margins, leaving 260 for the white panel. The panel's own
    // margins of 12 on each side leave the 236 used for the code.
    box->setFixedWidth(t.px(260 + 48));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    column->setSpacing(t.px(12));
    auto* head = new QLabel(QStringLiteral("Вход по QR-коду"), box);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setFont(t.font(20, QFont::Medium));
    column->addWidget(head);
    // The code on a white rounded square, so any camera reads it in either theme.
    auto* code = new FilledPanel([] { return QColor(Qt::white); }, 16, box);
    auto* codeColumn = new QVBoxLayout(code);
    codeColumn->setContentsMargins(t.px(12), t.px(12), t.px(12), t.px(12));
    auto* picture = new QLabel(code);
    picture->setObjectName(QStringLiteral("studio.qrCode"));
    const int side = t.px(260 - 24);
    const QImage qr = encodeQrCode(text);
    // The fast transformation doesn't blend neighbouring pixels, so the edges of the code's
    // squares stay sharp when it is enlarged.
    QPixmap pixmap = QPixmap::fromImage(qr.scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation));
    picture->setPixmap(pixmap);
    picture->setAlignment(Qt::AlignCenter);
    codeColumn->addWidget(picture);
    column->addWidget(code);
    auto* linkLabel = new QLabel(text, box);
    linkLabel->setObjectName(QStringLiteral("studio.qrLink"));
    linkLabel->setTextFormat(Qt::PlainText);
    linkLabel->setWordWrap(true);
    linkLabel->setAlignment(Qt::AlignCenter);
    linkLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    linkLabel->setFont(t.font(12));
    setLabelColor(linkLabel, t.colors().muted);
    column->addWidget(linkLabel);
    auto [close, copy] = addDialogButtons(column, box, QStringLiteral("Закрыть"), QStringLiteral("Копировать ссылку"));
    close->setObjectName(QStringLiteral("dialog.no"));
    copy->setObjectName(QStringLiteral("dialog.yes"));
    QObject::connect(close, &QPushButton::clicked, box, [&d] { d.close(); });
    QObject::connect(copy, &QPushButton::clicked, box, [&d, text] {
      // The dialog can be closed while the copying is still running, so it is held by a QPointer
      // and checked before close().
      QPointer<PelkDialog> dialog = &d;
      // The text and the dialog are passed as arguments, not captured. The coroutine keeps copies
      // of its parameters, whereas captures would vanish with the temporary lambda at the end of
      // this statement.
      spawn(
          [](QString text, QPointer<PelkDialog> dialog) -> QCoro::Task<void> {
            auto copying = copyText(text);
            co_await std::move(copying);
            if (dialog) dialog->close();
          }(text, dialog),
          QStringLiteral("Ссылка группы"));
    });
    return box;
  });
  co_await std::move(shown);
}

QCoro::Task<void> GroupStudio::_changeAvatar() {
  auto changing = _changePicture(false);
  co_await std::move(changing);
}

QCoro::Task<void> GroupStudio::_changeCover() {
  auto changing = _changePicture(true);
  co_await std::move(changing);
}

// Any held value locks the page, -1 and 0 included; passing no value releases it. After 0.50 a
// report of 0.51 is skipped and 0.52 is shown. The first value after -1 and a final 1 pass
// whatever the step, and the 1e-9 absorbs rounding in the subtraction.
void GroupStudio::setProgress(bool cover, std::optional<double> value) {
  std::optional<double>& held = cover ? _coverProgress : _avatarProgress;
  // Steps under 0.02 are not shown, so an upload rebuilds the page some fifty times.
  if (value && held && *held >= 0 && *value < 1 && std::abs(*value - *held) < 0.02 - 1e-9) return;
  held = value;
  refresh();
}

// Runs a whole picture change: ask, upload or remove, then write the face. The page stays locked
// throughout, first by _picking, then also by the progress, and finally by _saving.
QCoro::Task<void> GroupStudio::_changePicture(bool cover) {
  if (locked()) co_return;
  QPointer<GroupStudio> self = this;
  _picking = true;
  refresh();
  std::optional<QString> failure;
  std::optional<GroupFace> next;
  try {
    // Preset so that a group without a picture goes straight to picking. The question is asked
    // only when there is something to remove; an answer without a value matches no branch below
    // and ends the change without a write.
    std::optional<QString> choice = QStringLiteral("pick");
    if (cover ? _cover.has_value() : (_avatar || _avatarAnim)) {
      auto asking = cover ? askGroupPicture(this, QStringLiteral("Выбрать картинку, GIF или видео"),
                                            QStringLiteral("Убрать картинку"), QStringLiteral("Фон группы"))
                          : askGroupPicture(this, QStringLiteral("Выбрать фото, GIF или видео"),
                                            QStringLiteral("Убрать аватарку"), QStringLiteral("Аватарка группы"));
      choice = co_await std::move(asking);
    }
    Providers* providers = self ? Providers::of(self) : nullptr;
    MediaService* media = providers && providers->media ? providers->media() : nullptr;
    auto start = [self, cover] { if (self) self->setProgress(cover, -1); };
    auto progress = [self, cover](double p) { if (self) self->setProgress(cover, p); };
    if (self && choice == QStringLiteral("remove")) {
      next = self->_face();
      if (cover) {
        next->cover.reset();
      } else {
        next->avatar.reset();
        next->avatarAnim.reset();
      }
    } else if (self && choice == QStringLiteral("pick") && cover) {
      // The upload is given the proportions of the cover as now shown: 640 by 200 gives 3.2. The
      // max() prevents a division by zero when the frame has no height.
      const QRect frame = self->_banner->coverRect();
      auto uploading = uploadGroupCover(self, media, double(frame.width()) / std::max(1, frame.height()), start, progress);
      const std::optional<QString> up = co_await std::move(uploading);
      if (self && up) {
        next = self->_face();
        next->cover = *up;
      }
    } else if (self && choice == QStringLiteral("pick")) {
      auto uploading = uploadGroupAvatar(self, media, start, progress);
      const std::optional<GroupAvatarUpload> up = co_await std::move(uploading);
      if (self && up) {
        next = self->_face();
        // Both fields are replaced together, so an earlier animation can't remain next to a new
        // still picture.
        next->avatar = up->still;
        next->avatarAnim = up->animated;
      }
    }
  } catch (const GroupPictureException& e) {
    failure = e.message();
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception&) {
    // Anything else (a lost connection, a reply without the picture) in the studio's words.
    failure = cover ? QStringLiteral("Фон не сменился") : QStringLiteral("Аватарка не сменилась");
  }
  if (!self) co_return;
  self->_picking = false;
  if (failure) self->_showError(*failure);
  // Nothing to write after a cancel or a failure. Clearing the progress releases the rest of the
  // lock and refreshes the page.
  if (!next) {
    self->setProgress(cover, std::nullopt);
    co_return;
  }
  // QCoro tasks start running when called, so _writeFace() sets _saving before control returns to
  // the event loop, and no click can slip in after _picking was cleared.
  auto writing = self->_writeFace(*next);
  co_await std::move(writing);
}

// The colour is read from the theme on each paint, so the update() in the constructor's theme
// callback is enough to recolour the page.
void GroupStudio::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().surface);
}

}  // namespace pelk
