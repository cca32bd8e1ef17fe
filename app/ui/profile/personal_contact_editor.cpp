/*
 * Lets the user give a contact a private name, avatar and profile background. The editor holds the
 * store names of the chosen pictures in _avatar and _cover; picking writes a file into the
 * WallpaperStore at once, while the contact's entry changes only when save() hands the values to
 * PersonalContacts. Names picked during the session are collected in _made, and the destructor
 * removes the files that were not kept. While _busy is set, picking, saving and leaving are
 * refused. editPersonalContact shows the editor as an overlay page and waits until that page
 * finishes.
 */
#include "profile/personal_contact_editor.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <qcoro/qcorosignal.h>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "appearance/wallpaper_controls.h"
#include "errors.h"
#include "widgets/folder_parts.h"
#include "log.h"
#include "media/photo_prepare.h"
#include "profile/profile_parts.h"
#include "spawn.h"
#include "state/personal_contacts.h"
#include "state/users_model.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

constexpr double kMaxWidth = 640;
constexpr double kPad = 20;

// A missing key and a value that is not a string both read as no replacement, so a null in the
// entry does not throw.
std::optional<QString> textOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return qs(it->get<std::string>());
}

// Both GIF signatures, GIF87a and GIF89a, begin with these four bytes.
bool isGif(const QByteArray& bytes) { return bytes.startsWith("GIF8"); }

}  // namespace

// A preview of a picture of the store: a placeholder without one, a spinner while it loads
// (and while the store gives nothing), else the picture cropped to fill the box.
class PersonalContactPicture : public QWidget {
 public:
  PersonalContactPicture(bool cover, std::shared_ptr<WallpaperStore> store, QWidget* parent)
      : QWidget(parent), _cover(cover), _store(std::move(store)), _spinner(new Spinner(28, 3, this)) {
    // The sizes depend on the theme's scale, so they are set again on a theme change. The cover
    // has a fixed height and may grow in width; the avatar stays square.
    onThemeChanged(this, [this] {
      const auto& t = Theme::current();
      if (_cover) {
        setMinimumWidth(t.px(200));
        setFixedHeight(t.px(160));
      } else {
        setFixedSize(t.px(100), t.px(100));
      }
      update();
    });
    _spinner->hide();
  }
  void setName(const std::optional<QString>& name) {
    // showPictures() sets both views after a change to either, so an unchanged name must not start
    // a new load.
    if (name == _name) return;
    _name = name;
    _image = {};
    // Marks loads already under way as outdated. If A loads as generation 1 and B is set as
    // generation 2, a late result for A finds 1 != 2 and is dropped instead of covering B.
    ++_generation;
    if (_name && _store) spawn(load(*_name, _generation), QStringLiteral("Личный профиль"));
    sync();
  }
  // Also false after bytes that could not be decoded, since QImage is then null.
  bool loaded() const { return !_image.isNull(); }

 protected:
  void resizeEvent(QResizeEvent*) override { sync(); }
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath box;
    const double r = t.pxf(_cover ? 20 : 32);
    box.addRoundedRect(QRectF(rect()), r, r);
    // Set before the first fill, so the background and the picture both get the rounded corners.
    p.setClipPath(box);
    p.fillRect(rect(), t.scheme().surfaceContainer);
    if (!_name) {
      const int side = t.px(40);
      p.drawPixmap((width() - side) / 2, (height() - side) / 2,
                   drawIcon(_cover ? IconKind::media : IconKind::person, t.scheme().onSurfaceVariant, side,
                            devicePixelRatioF()));
      return;
    }
    if (_image.isNull()) return;
    // Scales until the box is covered, then centres. A 400x200 picture in a 100x100 box becomes
    // 200x100 and is drawn at x = (100 - 200) / 2 = -50, so 50 is cut off on the left and on the
    // right.
    const QSizeF fill = QSizeF(_image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF((width() - fill.width()) / 2, (height() - fill.height()) / 2, fill.width(), fill.height()), _image);
  }

 private:
  // The name is taken by value because _name can change while the store is loading.
  QCoro::Task<void> load(QString name, int generation) {
    QPointer<PersonalContactPicture> self = this;
    auto loading = _store->load(name);
    const std::optional<QByteArray> bytes = co_await loading;
    // self is tested first, as _generation belongs to a widget that may be gone. When the store
    // gives no bytes, the image stays null and the spinner keeps turning.
    if (!self || generation != _generation || !bytes) co_return;
    QImage image = QImage::fromData(*bytes);
    _image = std::move(image);
    sync();
    update();
  }
  // Works out the spinner from the current state: it shows while a name is set without an image.
  // It is also called on resize, because the spinner is placed by hand and not by a layout.
  void sync() {
    const bool waiting = _name && _image.isNull();
    _spinner->setVisible(waiting);
    _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
    update();
  }

  bool _cover;
  std::shared_ptr<WallpaperStore> _store;
  Spinner* _spinner;
  std::optional<QString> _name;
  QImage _image;
  int _generation = 0;
};

// Builds the form from the contact's saved entry. Without a users model it starts empty and has no
// store, and pick() and save() then return at once.
PersonalContactEditor::PersonalContactEditor(UserPublic person, UsersModel* users, QWidget* parent)
    : QWidget(parent), _person(std::move(person)), _users(users) {
  setObjectName(QStringLiteral("contact.editor"));
  _store = users ? users->contacts().sharedPictures() : nullptr;
  const Json entry = users ? users->contacts().entry(_person.id) : Json::object();
  _avatar = textOf(entry, "avatar");
  _cover = textOf(entry, "cover");

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  // The bar is not disabled by setBusy, so its back action checks _busy itself.
  auto* bar = new FolderPageBar(QStringLiteral("Личный профиль"), [this] {
    if (!_busy) emit done();
  }, this);
  _save = new ProfileButton(ProfileButton::Kind::filled, std::nullopt, QStringLiteral("Сохранить"), bar);
  _save->setObjectName(QStringLiteral("contact.save"));
  bar->trailing()->addWidget(_save);
  page->addWidget(bar);
  FolderColumn column = makeFolderColumn(this, kMaxWidth, kPad, kPad);
  page->addWidget(column.scroll, 1);
  QVBoxLayout* col = column.column;
  onThemeChanged(this, [col] {
    const int pad = Theme::current().px(kPad);
    col->setContentsMargins(pad, 0, pad, 0);
  });

  auto* heading = new SectionHeading(QStringLiteral("Только для тебя"), std::nullopt);
  col->addWidget(heading);
  auto* intro = new QLabel(QStringLiteral("Имя, фото и фон видны только тебе в этом аккаунте на этом устройстве. "
                                          "Публичный профиль собеседника не изменится."));
  intro->setTextFormat(Qt::PlainText);
  intro->setWordWrap(true);
  col->addWidget(intro);

  // The name, with a help line and a counter.
  auto* nameBox = new QWidget;
  auto* nameCol = new QVBoxLayout(nameBox);
  nameCol->setContentsMargins(0, 0, 0, 0);
  auto* nameLabel = new QLabel(QStringLiteral("Как назвать собеседника"));
  nameLabel->setTextFormat(Qt::PlainText);
  nameCol->addWidget(nameLabel);
  auto* nameRow = new QHBoxLayout;
  _name = new QLineEdit(textOf(entry, "name").value_or(QString()));
  _name->setObjectName(QStringLiteral("contact.name"));
  // An empty field shows the contact's public name, so clearing it lets the user see the original
  // again.
  _name->setPlaceholderText(_person.displayName);
  // QLineEdit also cuts text it already holds, so a longer stored name is shortened here.
  _name->setMaxLength(int(PersonalContacts::kMaxName));
  _name->setAccessibleName(QStringLiteral("Как назвать собеседника"));
  nameRow->addWidget(_name, 1);
  auto* reset = new IconButton(IconKind::sync, QStringLiteral("Вернуть исходное имя"), 40, 20);
  reset->setObjectName(QStringLiteral("contact.nameReset"));
  _reset = reset;
  connect(reset, &QPushButton::clicked, this, [this] { _name->clear(); });
  nameRow->addWidget(reset);
  nameCol->addLayout(nameRow);
  auto* helpRow = new QHBoxLayout;
  auto* help = new QLabel(QStringLiteral("Настоящий @ник: @") + _person.username);
  help->setTextFormat(Qt::PlainText);
  auto* counter = new QLabel;
  counter->setTextFormat(Qt::PlainText);
  counter->setObjectName(QStringLiteral("contact.counter"));
  helpRow->addWidget(help, 1);
  helpRow->addWidget(counter);
  nameCol->addLayout(helpRow);
  // size() counts UTF-16 units, so an emoji outside the basic plane adds two to the counter.
  auto count = [this, counter] {
    counter->setText(QString::number(_name->text().size()) + QStringLiteral("/") + QString::number(PersonalContacts::kMaxName));
  };
  connect(_name, &QLineEdit::textChanged, this, count);
  // textChanged comes only with later edits, so the first value is filled in by hand.
  count();
  col->addWidget(nameBox);

  // The avatar.
  _avatarView = new PersonalContactPicture(false, _store, this);
  _avatarView->setObjectName(QStringLiteral("contact.avatarView"));
  col->addWidget(_avatarView, 0, Qt::AlignHCenter);
  auto* avatarButtons = new QHBoxLayout;
  _pickAvatar = new ProfileButton(ProfileButton::Kind::tonal, IconKind::person, QStringLiteral("Выбрать аватарку"));
  _pickAvatar->setObjectName(QStringLiteral("contact.pickAvatar"));
  _dropAvatar = new ProfileButton(ProfileButton::Kind::outlined, std::nullopt, QStringLiteral("Вернуть исходную"));
  _dropAvatar->setObjectName(QStringLiteral("contact.dropAvatar"));
  avatarButtons->addStretch(1);
  avatarButtons->addWidget(_pickAvatar);
  avatarButtons->addWidget(_dropAvatar);
  avatarButtons->addStretch(1);
  col->addLayout(avatarButtons);

  // The profile background.
  _coverView = new PersonalContactPicture(true, _store, this);
  _coverView->setObjectName(QStringLiteral("contact.coverView"));
  col->addWidget(_coverView);
  auto* coverButtons = new QHBoxLayout;
  _pickCover = new ProfileButton(ProfileButton::Kind::tonal, IconKind::media, QStringLiteral("Выбрать фон профиля"));
  _pickCover->setObjectName(QStringLiteral("contact.pickCover"));
  _dropCover = new ProfileButton(ProfileButton::Kind::outlined, std::nullopt, QStringLiteral("Вернуть исходный"));
  _dropCover->setObjectName(QStringLiteral("contact.dropCover"));
  coverButtons->addStretch(1);
  coverButtons->addWidget(_pickCover);
  coverButtons->addWidget(_dropCover);
  coverButtons->addStretch(1);
  col->addLayout(coverButtons);

  _resetAll = new ProfileButton(ProfileButton::Kind::outlined, std::nullopt, QStringLiteral("Сбросить все замены"));
  _resetAll->setObjectName(QStringLiteral("contact.resetAll"));
  col->addWidget(_resetAll, 0, Qt::AlignHCenter);
  _progress = new QProgressBar;
  // An equal minimum and maximum of 0 makes QProgressBar show endless movement, as no percentage
  // is known here.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->hide();
  col->addWidget(_progress);
  col->addStretch(1);

  connect(_pickAvatar, &QAbstractButton::clicked, this, [this] { spawn(pick(false), QStringLiteral("Личный профиль")); });
  connect(_pickCover, &QAbstractButton::clicked, this, [this] { spawn(pick(true), QStringLiteral("Личный профиль")); });
  // Only the choice in the editor changes; the stored file stays. A file picked in this session is
  // dealt with by the destructor, and one saved earlier is not touched here.
  connect(_dropAvatar, &QAbstractButton::clicked, this, [this] {
    _avatar.reset();
    showPictures();
  });
  connect(_dropCover, &QAbstractButton::clicked, this, [this] {
    _cover.reset();
    showPictures();
  });
  connect(_resetAll, &QAbstractButton::clicked, this, [this] {
    _name->clear();
    _avatar.reset();
    _cover.reset();
    showPictures();
  });
  connect(_save, &QAbstractButton::clicked, this, [this] { spawn(save(), QStringLiteral("Личный профиль")); });

  // The local widget and layout pointers are captured by value, because the callback runs again on
  // theme changes, long after the constructor's locals are gone.
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    col->setSpacing(t.px(14));
    intro->setFont(t.font(14));
    setLabelColor(intro, t.scheme().onSurfaceVariant);
    nameLabel->setFont(t.font(13, QFont::Medium));
    setLabelColor(nameLabel, t.scheme().primary);
    _name->setFont(t.font(16));
    _name->setMinimumHeight(t.px(48));
    // The first arg fills %1 and the call with four strings fills %2 to %5. The max keeps the
    // border at 1 px or more when the scale would round it to 0.
    _name->setStyleSheet(QStringLiteral("QLineEdit { border: %1px solid %2; border-radius: %3px; padding: 0 %4px; "
                                        "background: transparent; color: %5; }")
                             .arg(std::max(1, t.px(1)))
                             .arg(t.scheme().onSurfaceVariant.name(), QString::number(t.px(6)), QString::number(t.px(12)),
                                  t.scheme().onSurface.name()));
    help->setFont(t.font(12));
    counter->setFont(t.font(12));
    setLabelColor(help, t.colors().muted);
    setLabelColor(counter, t.colors().muted);
    avatarButtons->setSpacing(t.px(8));
    coverButtons->setSpacing(t.px(8));
  });
  // Has to come after both views and both drop buttons exist, since it uses all four.
  showPictures();
}

PersonalContactEditor::~PersonalContactEditor() {
  *_alive = false;
  // Pictures picked here and not kept leave no files behind.
  if (!_store) return;
  // Only pictures picked here are looked at, so one saved in an earlier session is not removed.
  for (const QString& name : std::as_const(_made)) {
    // _avatar and _cover count only after a successful save. Picking a and then b as the avatar
    // and saving removes a and keeps b; leaving without saving removes both.
    if (_saved && (name == _avatar || name == _cover)) continue;
    spawn(_store->remove(name), QStringLiteral("Личный профиль"));
  }
}

QString PersonalContactEditor::name() const { return _name->text(); }

// Disables the inputs and shows the progress bar. pick() and save() also test _busy, so a second
// task does not start while one runs.
void PersonalContactEditor::setBusy(bool busy) {
  _busy = busy;
  for (QWidget* w : std::initializer_list<QWidget*>{_name, _reset, _pickAvatar, _dropAvatar, _pickCover, _dropCover,
                                                    _resetAll, _save})
    w->setEnabled(!busy);
  _progress->setVisible(busy);
}

// Needed after each change to _avatar or _cover, as neither the views nor the drop buttons follow
// them by themselves. A drop button shows only while there is a replacement to drop.
void PersonalContactEditor::showPictures() {
  _avatarView->setName(_avatar);
  _coverView->setName(_cover);
  _dropAvatar->setVisible(_avatar.has_value());
  _dropCover->setVisible(_cover.has_value());
}

void PersonalContactEditor::error(const QString& message) {
  showTransientBar(this, QStringLiteral("Не удалось сохранить: ") + message);
}

// Picks, checks, prepares and stores one picture, then makes it the current choice. Closing the
// file picker without a file only ends the busy state.
QCoro::Task<void> PersonalContactEditor::pick(bool cover) {
  if (_busy || !_store) co_return;
  QPointer<PersonalContactEditor> self = this;
  // A local share of the store, because it is still needed below when the editor has been
  // destroyed during a wait.
  std::shared_ptr<WallpaperStore> store = _store;
  setBusy(true);
  try {
    auto picking = wallpaperFilePicker()(this, QStringLiteral("Изображение"),
                                         {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                          QStringLiteral("webp"), QStringLiteral("gif")});
    const std::optional<WallpaperPickedFile> file = co_await picking;
    // The editor can be destroyed during a wait, so self is tested before its members are used
    // again.
    if (!self) co_return;
    if (file) {
      // A file known to be too large is refused before it is read.
      if (file->size && *file->size > kMaxPictureBytes)
        throw StateError(QStringLiteral("Для личного фото выбери изображение до 16 МБ"));
      auto reading = file->read();
      const QByteArray bytes = co_await reading;
      if (!self) co_return;
      if (bytes.isEmpty()) throw StateError(QStringLiteral("Не удалось прочитать файл"));
      // The size is optional in the picked file, so the real length is tested once the bytes are
      // there.
      if (bytes.size() > kMaxPictureBytes) throw StateError(QStringLiteral("Для личного фото выбери изображение до 16 МБ"));
      const std::optional<QString> mime = isGif(bytes) ? std::optional<QString>(QStringLiteral("image/gif")) : std::nullopt;
      auto preparing = ImageTools::preparePhoto(bytes, false, mime);
      const PreparedPhoto photo = co_await preparing;
      auto saving = store->save(photo.bytes, photo.mime);
      const QString name = co_await saving;
      // The destructor ran before this name reached _made and could not remove the file, so it is
      // removed here.
      if (!self) {
        spawn(store->remove(name), QStringLiteral("Личный профиль"));
        co_return;
      }
      // An earlier pick for the same place stays in the set when it is replaced, which is how the
      // destructor finds it later.
      _made.insert(name);
      (cover ? _cover : _avatar) = name;
      showPictures();
    }
  } catch (const std::exception& e) {
    // The message needs a living editor to appear on; without one the failure ends silently.
    if (self) error(errorText(e));
  }
  if (self) setBusy(false);
}

// Passes the current pictures and name to PersonalContacts. After a failure the editor stays open
// with its values, so the user can try again.
QCoro::Task<void> PersonalContactEditor::save() {
  if (_busy || !_users) co_return;
  QPointer<PersonalContactEditor> self = this;
  QPointer<UsersModel> users = _users;
  setBusy(true);
  try {
    PersonalContacts& contacts = users->contacts();
    auto saving = contacts.save(_person.id, contacts.scope(), _avatar, _cover, _name->text());
    co_await saving;
    if (self) {
      // Set before done(), because that signal closes the page, and the destructor reads the flag
      // to decide which files to keep.
      _saved = true;
      setBusy(false);
      emit done();
      // Slots of done() may already have closed the editor, so nothing of it is touched after the
      // signal.
      co_return;
    }
  } catch (const std::exception& e) {
    if (self) error(errorText(e));
  }
  if (self) setBusy(false);
}

PersonalContactPage::PersonalContactPage(UserPublic person, UsersModel* users, QWidget* parent)
    : Overlay(parent), _editor(new PersonalContactEditor(std::move(person), users, this)) {
  setObjectName(QStringLiteral("contact.page"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_editor);
  // Calls the base close directly, so the busy check of the override below does not apply to the
  // editor's own end signal.
  connect(_editor, &PersonalContactEditor::done, this, [this] { Overlay::close(); });
}

bool PersonalContactPage::closesOnEscape() const { return true; }

// A request to close is ignored while a picture is being picked or the entry is being saved, so
// the page stays until that work ends.
void PersonalContactPage::close(QVariant result) {
  if (_editor->busy()) return;
  Overlay::close(result);
}

void PersonalContactPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

QCoro::Task<void> editPersonalContact(QWidget* from, UserPublic person) {
  OverlayHost* host = OverlayHost::of(from);
  Providers* providers = Providers::of(from);
  // Without an overlay host or a users model there is nothing to show or edit, so the task
  // completes at once.
  if (!host || !providers || !providers->users()) co_return;
  auto* page = new PersonalContactPage(std::move(person), providers->users());
  host->push(page);
  // Suspends the caller until the page emits finished, whether the user saved or just went back.
  auto finished = qCoro(page, &Overlay::finished);
  co_await finished;
}

}  // namespace pelk
