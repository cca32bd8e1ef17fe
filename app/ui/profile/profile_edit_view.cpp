/*
 * Lets the signed-in user edit name and bio beside a live preview card, and leads to the pages for
 * pictures and style. The widgets are built at the first show, so methods that may run earlier
 * return early. Typing and client changes call refreshPreview() and refresh(), which set the
 * widgets from the typed text and a few flags; save() changes those flags around its request. Name
 * and bio wait for the save button, while the picture buttons hand over at once to the functions
 * in profilePictureActions().
 */
#include "profile/profile_edit_view.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>

#include "errors.h"
#include "spawn.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "widgets/folder_parts.h"
#include "profile/profile_qr.h"
#include "platform/clipboard.h"
#include "profile/avatar_gallery.h"
#include "profile/mini_profile.h"
#include "profile/own_pictures.h"
#include "profile/profile_parts.h"
#include "widgets/settings_rows.h"
#include "state/client.h"
#include "state/decoration_store.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

// Widths are in unscaled pixels; resizeEvent() divides the real width by the theme scale before
// comparing it with the last two.
constexpr double kEditMaxWidth = 1050;
constexpr double kPreviewWidth = 300;
constexpr double kSideBySide = 740;
constexpr double kWideTitle = 500;

// Font and colour are set in the theme callback so that the label follows a theme switch. The
// callback is tied to the label because it captures that pointer.
QLabel* note(const QString& text, double size, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  onThemeChanged(l, [l, size] {
    l->setFont(Theme::current().font(size));
    setLabelColor(l, Theme::current().colors().muted);
  });
  return l;
}

QLabel* errorLabel(const QString& name, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  onThemeChanged(l, [l] {
    l->setFont(Theme::current().font(12.5));
    setLabelColor(l, Theme::current().scheme().error);
  });
  l->hide();
  return l;
}

// Visibility depends on whether a text was given, so passing none clears the label, hides it and
// lets the layout close the gap.
void showError(QLabel* label, const std::optional<QString>& text) {
  label->setText(text.value_or(QString()));
  label->setVisible(text.has_value());
}

}  // namespace

// One table for the whole program, made at first use and returned by reference, so its entries can
// be replaced. The buttons in this view test an entry before calling it, since it may be empty.
ProfilePictureActions& profilePictureActions() {
  static ProfilePictureActions actions{
      [](QWidget* from, bool chooseImmediately) { openAvatarChange(from, chooseImmediately); },
      [](QWidget* from, double aspectRatio) { openCoverChange(from, aspectRatio); },
      [](QWidget* from, qint64) {
        Providers* providers = Providers::of(from);
        PelkClient* client = providers ? providers->pelkClient() : nullptr;
        if (!client || !client->me()) return;
        // The gallery may call back after the widget that opened it is gone; the guarded pointer
        // then turns the callback into a no-op.
        QPointer<QWidget> where = from;
        openAvatarGallery(from, client->me()->user, [where] {
          if (where) openAvatarChange(where);
        });
      }};
  return actions;
}

ProfileEditView::ProfileEditView(HomeController* home, QWidget* parent) : QWidget(parent), _home(home) {
  setObjectName(QStringLiteral("profileEdit.view"));
}

// save() and back() keep their own copies of the flag and read it after waiting, when the view may
// no longer exist.
ProfileEditView::~ProfileEditView() { *_alive = false; }

// The setup runs once, so hiding and showing the page again keeps what was typed.
void ProfileEditView::showEvent(QShowEvent*) {
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  if (!_client || !_client->me()) return;
  // Set before build(), which fills the fields from these two; dirty() compares against them
  // later.
  _savedName = _client->me()->user.displayName;
  _savedBio = _client->me()->user.bio;
  build();
  // Connected after build() because the handlers use its widgets. The three calls at the end
  // supply the first state, before any signal has arrived.
  connect(_client, &PelkClient::changed, this, [this] {
    refreshPreview();
    refresh();
  });
  connect(&_client->pictureBusy(), &PictureBusy::changed, this, &ProfileEditView::refreshPictures);
  refreshPreview();
  refreshPictures();
  refresh();
}

void ProfileEditView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

// A resize before build() finds no _split and is skipped. build() makes up for that by calling
// this at its end, with a null event, so the event must stay unread.
void ProfileEditView::resizeEvent(QResizeEvent*) {
  if (!_split) return;
  const auto& t = Theme::current();
  // At a scale of 1.5 a view 1110 px wide counts as 740, just enough for two columns.
  const double logical = width() / t.scale();
  _bar->setTitle(logical >= kWideTitle ? QStringLiteral("Редактировать профиль") : QStringLiteral("Профиль"));
  const bool wide = logical >= kSideBySide;
  _split->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  _split->setSpacing(t.px(wide ? 22 : 24));
  // A fixed width sets both minimum and maximum, so the stacked layout must undo both or the
  // column would keep its old width.
  if (wide) _previewColumn->setFixedWidth(t.px(kPreviewWidth));
  else {
    _previewColumn->setMinimumWidth(0);
    _previewColumn->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  // The card takes its width from the column, so it is rebuilt after the columns change.
  refreshPreview();
}

// Needs a client with a signed-in user, which showEvent() has checked: the username row reads it
// without a test.
void ProfileEditView::build() {
  const auto& t = Theme::current();
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  _bar = new FolderPageBar(QStringLiteral("Редактировать профиль"), [this] { spawn(back(), QStringLiteral("Профиль")); }, this);
  _save = new FilledButton(QStringLiteral("Сохранить"), _bar);
  _save->setObjectName(QStringLiteral("profileEdit.save"));
  _bar->trailing()->addWidget(_save);
  connect(_save, &QAbstractButton::clicked, this, [this] { spawn(save(), QStringLiteral("Профиль")); });
  page->addWidget(_bar);
  FolderColumn column = makeFolderColumn(this, kEditMaxWidth, 12, 32);
  page->addWidget(column.scroll, 1);
  QVBoxLayout* body = column.column;
  onThemeChanged(this, [body] {
    const int side = Theme::current().px(20);
    body->setContentsMargins(side, 0, side, 0);
  });
  // Created without a parent; adding it to the body layout gives it one.
  auto* split = new QWidget;
  _split = new QBoxLayout(QBoxLayout::LeftToRight, split);
  _split->setContentsMargins(0, 0, 0, 0);
  body->addWidget(split);
  body->addStretch(1);

  // The preview column.
  _previewColumn = new QWidget(split);
  _previewBox = new QVBoxLayout(_previewColumn);
  _previewBox->setContentsMargins(0, 0, 0, 0);
  _previewBox->setSpacing(t.px(10));
  auto* previewNote = note(QStringLiteral("Предпросмотр профиля"), 12, _previewColumn);
  previewNote->setAlignment(Qt::AlignHCenter);
  _previewBox->addWidget(previewNote);
  _avatarButton = new ProfileButton(ProfileButton::Kind::tonal, IconKind::media, QStringLiteral("Выбрать фото или видео"),
                                    _previewColumn);
  _avatarButton->setObjectName(QStringLiteral("profileEdit.avatar"));
  connect(_avatarButton, &QAbstractButton::clicked, this, [this] {
    if (profilePictureActions().changeAvatar) profilePictureActions().changeAvatar(this, true);
  });
  _previewBox->addWidget(_avatarButton);
  _avatarProgress = new SettingsProgressBar(_previewColumn);
  _avatarProgress->setObjectName(QStringLiteral("profileEdit.avatarProgress"));
  _previewBox->addWidget(_avatarProgress);
  _pictureError = errorLabel(QStringLiteral("profileEdit.pictureError"), _previewColumn);
  _previewBox->addWidget(_pictureError);
  auto* qr = new ProfileButton(ProfileButton::Kind::outlined, IconKind::qr, QStringLiteral("Мой QR-код"), _previewColumn);
  qr->setObjectName(QStringLiteral("profileEdit.qr"));
  connect(qr, &QAbstractButton::clicked, this, [this] {
    if (_client) spawn(showProfileQr(this, _client->ownId()), QStringLiteral("Профиль"));
  });
  _previewBox->addWidget(qr);
  _previewBox->addStretch(1);
  _split->addWidget(_previewColumn, 0, Qt::AlignTop);

  // The form and the picture rows.
  auto* rest = new QWidget(split);
  auto* restCol = new QVBoxLayout(rest);
  restCol->setContentsMargins(0, 0, 0, 0);
  restCol->setSpacing(t.px(16));
  _split->addWidget(rest, 1);

  auto* form = new InterfaceCard(QMargins(20, 18, 20, 18), std::nullopt, rest);
  QVBoxLayout* f = form->content();
  f->setSpacing(t.px(10));
  auto* heading = new QLabel(QStringLiteral("О тебе"), form);
  onThemeChanged(heading, [heading] {
    heading->setFont(Theme::current().font(21, QFont::Bold));
    setLabelColor(heading, Theme::current().scheme().onSurface);
  });
  f->addWidget(heading);
  _name = new TextField(QStringLiteral("profileEdit.name"), QStringLiteral("Имя"), IconKind::person, form);
  // Filled before textChanged is connected near the end, so the initial text triggers no refresh.
  _name->edit()->setText(_savedName);
  f->addWidget(_name);
  _nameError = errorLabel(QStringLiteral("profileEdit.nameError"), form);
  f->addWidget(_nameError);
  auto* bioLabel = note(QStringLiteral("О себе"), 12.5, form);
  f->addWidget(bioLabel);
  _bio = new QPlainTextEdit(form);
  _bio->setObjectName(QStringLiteral("profileEdit.bio"));
  _bio->setPlaceholderText(QStringLiteral("Что тебе нравится? Чем занимаешься?"));
  _bio->setTabChangesFocus(true);
  _bio->setPlainText(_savedBio);
  onThemeChanged(_bio, [this] {
    const QFontMetrics fm(Theme::current().font(15));
    const auto& t = Theme::current();
    _bio->setFont(t.font(15));
    // The box takes the text field's fill, so it follows the night theme.
    _bio->setFrameShape(QFrame::NoFrame);
    QPalette pal = _bio->palette();
    pal.setColor(QPalette::Base, t.scheme().surfaceLow);
    pal.setColor(QPalette::Text, t.scheme().onSurface);
    pal.setColor(QPalette::PlaceholderText, t.colors().muted);
    _bio->setPalette(pal);
    // The box holds three to six lines: with a line spacing of 20 at scale 1 it is between 76 and
    // 136 high.
    _bio->setMinimumHeight(fm.lineSpacing() * 3 + Theme::current().px(16));
    _bio->setMaximumHeight(fm.lineSpacing() * 6 + Theme::current().px(16));
  });
  f->addWidget(_bio);
  _bioError = errorLabel(QStringLiteral("profileEdit.bioError"), form);
  f->addWidget(_bioError);
  auto* userRow = new QWidget(form);
  auto* userLine = new QHBoxLayout(userRow);
  userLine->setContentsMargins(0, 0, 0, 0);
  auto* username = new QLabel(QStringLiteral("@") + _client->me()->user.username, userRow);
  username->setObjectName(QStringLiteral("profileEdit.username"));
  username->setTextInteractionFlags(Qt::TextSelectableByMouse);
  onThemeChanged(username, [username] {
    username->setFont(Theme::current().font(15, QFont::Medium));
    setLabelColor(username, Theme::current().scheme().primary);
  });
  userLine->addWidget(username);
  auto* copy = new IconButton(IconKind::at, QStringLiteral("Скопировать имя пользователя"), 36, 20, userRow);
  copy->setObjectName(QStringLiteral("profileEdit.copy"));
  connect(copy, &QAbstractButton::clicked, this, [this] {
    // The username is read at the click, so a change since the row was built is copied correctly.
    if (_client && _client->me()) spawn(copyText(QStringLiteral("@") + _client->me()->user.username), QStringLiteral("Профиль"));
  });
  userLine->addWidget(copy);
  userLine->addStretch(1);
  f->addWidget(userRow);
  _saveError = errorLabel(QStringLiteral("profileEdit.error"), form);
  f->addWidget(_saveError);
  _formNote = note(QString(), 12, form);
  _formNote->setObjectName(QStringLiteral("profileEdit.note"));
  f->addWidget(_formNote);
  restCol->addWidget(form);

  restCol->addWidget(new SectionHeading(QStringLiteral("Фото и оформление"), std::nullopt, rest));
  auto* pictures = new InterfaceCard(QMargins(8, 6, 8, 6), std::nullopt, rest);
  auto* history = new ProfileInfoRow(IconKind::media, QStringLiteral("История аватарок"), QStringLiteral("Текущая и предыдущие"),
                                     true, pictures);
  history->setObjectName(QStringLiteral("profileEdit.history"));
  connect(history, &QAbstractButton::clicked, this, [this] {
    if (profilePictureActions().showAvatarGallery && _client) profilePictureActions().showAvatarGallery(this, _client->ownId());
  });
  auto* cover = new ProfileInfoRow(IconKind::palette, QStringLiteral("Обложка"), QStringLiteral("Фон над твоей аватаркой"), true,
                                   pictures);
  cover->setObjectName(QStringLiteral("profileEdit.cover"));
  connect(cover, &QAbstractButton::clicked, this, [this] {
    // The aspect handed on depends on the current layout: a preview column of 300 gives 300 / 104,
    // about 2.88. The theme scale is divided out first.
    const double width = _previewColumn ? _previewColumn->width() / Theme::current().scale() : kPreviewWidth;
    if (profilePictureActions().changeCover) profilePictureActions().changeCover(this, width / 104);
  });
  auto* style = new ProfileInfoRow(IconKind::sliders, QStringLiteral("Рамки и эффекты"),
                                   QStringLiteral("Готовые варианты и твои изображения"), true, pictures);
  style->setObjectName(QStringLiteral("profileEdit.style"));
  connect(style, &QAbstractButton::clicked, this, [this] {
    if (_home) _home->open(ProfileStylePage{});
  });
  pictures->content()->addWidget(history);
  pictures->content()->addWidget(cover);
  pictures->content()->addWidget(style);
  restCol->addWidget(pictures);
  _styleNote = note(QString(), 12, rest);
  _styleNote->setObjectName(QStringLiteral("profileEdit.styleNote"));
  restCol->addWidget(_styleNote);

  connect(_name->edit(), &QLineEdit::textChanged, this, [this] {
    refreshPreview();
    refresh();
  });
  connect(_bio, &QPlainTextEdit::textChanged, this, [this] {
    refreshPreview();
    refresh();
  });
  resizeEvent(nullptr);
}

// Typed text is trimmed here just as save() trims it, so "Ann " against a saved "Ann" is no
// change. Before build() there is nothing to lose, hence false.
bool ProfileEditView::dirty() const {
  if (!_name) return false;
  return _name->text().trimmed() != _savedName || _bio->toPlainText().trimmed() != _savedBio;
}

std::optional<QString> ProfileEditView::nameError() const {
  return Rules::displayNameError(_name->text().trimmed());
}

// Measures the trimmed text that save() sends, so spaces at the ends do not count towards the
// limit. An empty bio passes.
std::optional<QString> ProfileEditView::bioError() const {
  if (_bio->toPlainText().trimmed().size() > kMaxBio) return QStringLiteral("О себе — не длиннее 140 знаков");
  return std::nullopt;
}

// Field errors wait for _checked, which the first attempt to save sets for good; from then on they
// come and go as the text is edited. _error is shown regardless, as it comes from the request.
void ProfileEditView::refresh() {
  if (!_name) return;
  _save->setText(_saving ? QStringLiteral("Сохраняю…") : QStringLiteral("Сохранить"));
  _save->setEnabled(dirty() && !_saving);
  // Locked during a save, so the fields still hold the texts that were sent when the request ends.
  _name->setEnabled(!_saving);
  _bio->setEnabled(!_saving);
  showError(_nameError, _checked ? nameError() : std::nullopt);
  showError(_bioError, _checked ? bioError() : std::nullopt);
  showError(_saveError, _error);
  _formNote->setText(dirty() ? QStringLiteral("Имя и описание изменятся после сохранения.")
                             : QStringLiteral("Имя и описание сохранены."));
  const bool draft = _client && DecorationStore(*_client, nullptr).draft().has_value();
  _styleNote->setText(draft ? QStringLiteral("Новое оформление пока сохранено на этом устройстве. После обновления сервера его "
                                             "можно будет показать другим.")
                            : QStringLiteral("Фото, обложка и оформление видны другим пользователям."));
}

// The trip through JSON gives a copy of the user with only name and bio exchanged, leaving the
// client's own record alone. An empty name field falls back to the stored name, so the card is not
// left nameless while the user retypes it.
void ProfileEditView::refreshPreview() {
  if (!_client || !_client->me() || !_previewBox) return;
  Json j = _client->me()->user.toJson();
  const QString name = _name->text().trimmed();
  j["displayName"] = ss(name.isEmpty() ? _client->me()->user.displayName : name);
  j["bio"] = ss(_bio->toPlainText().trimmed());
  const UserPublic user = UserPublic::fromJson(J(j));
  // deleteLater() waits for the event loop, so the old card is hidden at once; otherwise both
  // cards would take up space until then.
  if (_preview) {
    _preview->hide();
    _preview->deleteLater();
  }
  MiniProfileCard::Options options;
  options.isMe = true;
  options.draft = true;
  // A column without a width yet counts as 300. The cap matters in the stacked layout, where a
  // column 600 wide still gives a card of 340.
  const double columnWidth = _previewColumn->width() > 0 ? _previewColumn->width() / Theme::current().scale() : kPreviewWidth;
  options.width = std::min(columnWidth, 340.0);
  auto* card = new MiniProfileCard(user, options, _previewColumn);
  card->setObjectName(QStringLiteral("profileEdit.preview"));
  _preview = card;
  _previewBox->insertWidget(0, card, 0, Qt::AlignHCenter);
  card->show();
}

// The caption and progress bar react only to the avatar target, but any target disables the
// button, so no new avatar can be started from here while another picture is being worked on.
void ProfileEditView::refreshPictures() {
  if (!_client || !_avatarButton) return;
  const PictureBusy& busy = _client->pictureBusy();
  const bool avatar = busy.target() == QStringLiteral("avatar");
  _avatarButton->setText(avatar ? QStringLiteral("Сохраняю аватарку…") : QStringLiteral("Выбрать фото или видео"));
  _avatarButton->setEnabled(!busy.target());
  _avatarProgress->setVisible(avatar);
  showError(_pictureError, busy.message());
}

QCoro::Task<void> ProfileEditView::save() {
  std::shared_ptr<bool> alive = _alive;
  if (_saving || !_client) co_return;
  _checked = true;
  // Invalid fields end the attempt before a request is sent; refresh() then shows why, as _checked
  // is already set.
  if (nameError() || bioError()) {
    refresh();
    co_return;
  }
  _saving = true;
  _error.reset();
  refresh();
  const QString name = _name->text().trimmed(), bio = _bio->toPlainText().trimmed();
  QPointer<PelkClient> client = _client;
  try {
    auto updating = client->updateProfile(name, bio);
    co_await updating;
    if (!*alive) co_return;
    // The saved values move only after a success, and to the texts that were sent, which turns
    // dirty() false. After a failure they stay as they were, so the save button comes back on and
    // the same save can be repeated.
    _savedName = name;
    _savedBio = bio;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    _error = errorText(e);
  }
  _saving = false;
  refresh();
}

// Leaving is refused while a save runs. With unsaved edits the question comes first, and its yes
// means discard. The flag is tested again after the wait, since the view can disappear while the
// dialog is open.
QCoro::Task<void> ProfileEditView::back() {
  std::shared_ptr<bool> alive = _alive;
  if (_saving) co_return;
  if (dirty()) {
    auto asking = askConfirmation(this, QStringLiteral("Изменения ещё не сохранены"),
                                  QStringLiteral("Вернуться и оставить прежние имя и описание?"),
                                  ConfirmButtons{.yes = QStringLiteral("Не сохранять"),
                                                 .no = QStringLiteral("Продолжить редактирование"),
                                                 .destructive = true});
    const bool leave = co_await asking;
    if (!leave || !*alive) co_return;
  }
  if (_home) _home->pop();
}

}  // namespace pelk
