/*
 * Lets the user pick a wallpaper for one chat, stores it and can send it to the peer;
 * applySharedWallpaper handles the receiving end. The page keeps its choice in _chosen, and
 * refresh() derives the preview, note, controls and switch from it and from facts(). Pictures
 * stored during the visit gather in _visitFiles, to be released by save() or the destructor when
 * they are not kept. bind() must find the models before the page can be used. Coroutines outlive
 * widgets here, so they work on copies, QPointers and the shared _alive flag.
 */
#include "appearance/chat_wallpaper_view.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "appearance/theme_preview.h"
#include "appearance/wallpaper_controls.h"
#include "errors.h"
#include "widgets/folder_parts.h"
#include "log.h"
#include "media/media_service.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "state/wallpaper_store.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {

constexpr double kWallpaperMaxWidth = 640;
const QString kVideoNote = QStringLiteral("Видео собеседнику не отправить — только картинку, GIF или градиент");

}  // namespace

// fromRgba keeps the top byte as opacity, where the QColor constructor for a plain RGB value would
// ignore it: 0x80FF0000 gives half-transparent red.
QList<QColor> argbColors(std::initializer_list<quint32> values) {
  QList<QColor> out;
  for (quint32 v : values) out << QColor::fromRgba(v);
  return out;
}

QList<QList<QColor>> wallpaperPresets(bool dark) {
  if (dark) {
    return {argbColors({0xFF0E1621, 0xFF16222F}), argbColors({0xFF1B1530, 0xFF2A1E4A, 0xFF13233A, 0xFF23143A}),
            argbColors({0xFF0F1F1A, 0xFF15302A, 0xFF102425}), argbColors({0xFF1C1C1E, 0xFF2A2A2D}),
            argbColors({0xFF2A1510, 0xFF3A1F2A, 0xFF1E1A2E, 0xFF301C12}), argbColors({0xFF0B1A2E, 0xFF16304D, 0xFF0E2238})};
  }
  return {argbColors({0xFFC6DDB4, 0xFFE3EDC8}), argbColors({0xFFC7E3FF, 0xFFE8D4FF, 0xFFFFE3F1, 0xFFD2F4E6}),
          argbColors({0xFFBFE8D2, 0xFFE7F5C9, 0xFFD4EEF7}), argbColors({0xFFFFE0C2, 0xFFFFC9D6, 0xFFF6E7B8, 0xFFE5D4FF}),
          argbColors({0xFFDDE4EC, 0xFFF1F3F6}), argbColors({0xFFB9D7F5, 0xFFDDEBFA, 0xFFC3E8E0})};
}

// The file name means something only in this device's store, so it stays behind and the picture's
// bytes travel separately. Erasing an absent key does nothing, so gradients pass through
// unchanged.
Json sharedWallpaperJson(const Wallpaper& wallpaper) {
  Json out = wallpaper.toJson();
  out.erase("file");
  out.erase("mime");
  return out;
}

// Text that does not parse, or that fromJson rejects by throwing, is logged and gives no
// wallpaper. Valid JSON that is not an object gives none as well, without a log line.
std::optional<Wallpaper> pageWallpaper(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  try {
    const Json map = Json::parse(text->toStdString());
    if (map.is_object()) return Wallpaper::fromJson(map);
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Фон чата"), errorText(e));
  }
  return std::nullopt;
}

QString pageWallpaperText(const Wallpaper& wallpaper) { return QString::fromStdString(wallpaper.toJson().dump()); }

// Checks the message against the chat's mark, fetches and stores its picture if there is one, then
// checks the mark again before setting the wallpaper. The message pointer is held by value, which
// keeps its content alive across the waits.
QCoro::Task<void> applySharedWallpaper(QWidget* context, ChatMessagePtr message) {
  Providers* providers = context ? Providers::of(context) : nullptr;
  QPointer<Appearance> look = providers ? providers->appearance() : nullptr;
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  if (!look || !client || !message || !message->content) co_return;
  const Json& extra = message->content->extra();
  const auto wp = extra.is_object() ? extra.find("wp") : extra.end();
  if (wp == extra.end() || !wp->is_object()) co_return;
  const qint64 chatId = message->chatId;
  // Messages apply in order of id: with a mark of 50, message 50 or 49 is ignored and 51 goes on.
  // This also spares the download when the same message is seen twice.
  if (message->id <= look->sharedWallpaperId(chatId)) co_return;
  Json copy = *wp;
  // A file name from the sender must not be used to look something up in this device's store. Both
  // keys are set again below from the picture that was saved here.
  copy.erase("file");
  copy.erase("mime");
  std::optional<QString> stored;
  try {
    const std::optional<MediaRef> ref = message->content->media();
    if (ref) {
      // An attachment that is not an image, or is larger than the limit, drops the whole wallpaper
      // rather than applying it without its picture. Exactly 10485760 bytes still passes.
      if (!ref->mime.startsWith(QLatin1String("image/")) || ref->size > kMaxSharedPictureBytes) co_return;
      MediaService* media = providers->media ? providers->media() : nullptr;
      if (!media) throw StateError(QStringLiteral("Медиа недоступны"));
      std::shared_ptr<WallpaperStore> store = providers->wallpapers();
      auto fetching = media->fetch(*ref);
      const QByteArray bytes = co_await fetching;
      auto saving = store->save(bytes, ref->mime);
      stored = co_await saving;
      copy["file"] = stored->toStdString();
      copy["mime"] = ref->mime.toStdString();
    }
    const Wallpaper wallpaper = Wallpaper::fromJson(copy);
    // The look model may have been destroyed during the fetch or the save; the QPointer is then
    // null.
    if (!look) co_return;
    if (look->sharedWallpaperId(chatId) >= message->id) {
      // A newer message was applied while this one was fetched.
      if (stored) {
        // The picture was already stored for a wallpaper that will not be set, so it is given back
        // here or it would stay with no user.
        auto releasing = look->releaseFile(*stored);
        co_await releasing;
      }
      co_return;
    }
    auto setting = look->setSharedWallpaper(chatId, wallpaper, message->id);
    co_await setting;
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("фон собеседника не поставился"), errorText(e));
  }
}

ChatWallpaperView::ChatWallpaperView(qint64 chatId, std::optional<Wallpaper> start, HomeController* home,
                                     QWidget* parent)
    : QWidget(parent), _chatId(chatId), _home(home), _start(std::move(start)) {
  setObjectName(QStringLiteral("chatWallpaper.view"));
  // The starting wallpaper's picture counts as part of this visit, so it is released too if the
  // page closes without saving or another one is chosen.
  if (_start && _start->file) _visitFiles.insert(*_start->file);
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  QPointer<HomeController> stack = home;
  auto* bar = new FolderPageBar(QStringLiteral("Фон чата"), [stack] {
    if (stack) stack->pop();
  }, this);
  _save = new TextLink(QStringLiteral("Сохранить"), bar);
  _save->setObjectName(QStringLiteral("chatWallpaper.save"));
  bar->trailing()->addWidget(_save);
  page->addWidget(bar);
  FolderColumn column = makeFolderColumn(this, kWallpaperMaxWidth, 12, 32);
  page->addWidget(column.scroll, 1);
  QVBoxLayout* col = column.column;

  _preview = new ThemePreview(ThemeSpec{}, 250, false, false);
  _preview->setObjectName(QStringLiteral("chatWallpaper.preview"));
  col->addWidget(_preview);
  col->addWidget(settingsGap(12));
  _note = new QLabel;
  _note->setObjectName(QStringLiteral("chatWallpaper.note"));
  _note->setTextFormat(Qt::PlainText);
  _note->setWordWrap(true);
  col->addWidget(_note);
  col->addWidget(settingsGap(12));
  _mode = new SettingsSegments({{QVariant(false), QStringLiteral("Как в теме")}, {QVariant(true), QStringLiteral("Свой")}});
  _mode->setObjectName(QStringLiteral("chatWallpaper.mode"));
  col->addWidget(_mode);
  auto* controls = new QWidget;
  _controlsBox = new QVBoxLayout(controls);
  _controlsBox->setContentsMargins(0, 0, 0, 0);
  _controlsBox->setSpacing(0);
  col->addWidget(controls);
  _send = new FolderSwitchRow(IconKind::group, QStringLiteral("Поставить и собеседнику"));
  _send->setObjectName(QStringLiteral("chatWallpaper.send"));
  _send->setCheckable(true);
  col->addWidget(_send);
  col->addStretch(1);

  connect(_save, &QAbstractButton::clicked, this, [this] {
    // save() receives the switch state as it is at the click, and later changes on the page do not
    // alter what is sent.
    if (!_busy) spawn(save(sends()), QStringLiteral("Фон чата"));
  });
  connect(_mode, &SettingsSegments::chosen, this, [this](const QVariant& own) {
    if (!_look) return;
    // Choosing the mode that already holds must not reset the wallpaper: without this check,
    // pressing "own" again would replace the user's choice with the theme's wallpaper.
    if (own.toBool() == _chosen.has_value()) return;
    // An own wallpaper begins as a copy of the one the current theme shows, so the preview does
    // not jump when the mode changes.
    choose(own.toBool() ? std::optional<Wallpaper>(_look->current(this).wallpaper) : std::nullopt);
  });
  connect(_send, &QAbstractButton::clicked, this, [this](bool on) {
    _sendSwitch = on;
    refresh();
  });
  onThemeChanged(this, [this, col] {
    const Theme& t = Theme::current();
    col->setContentsMargins(t.px(16), 0, t.px(16), 0);
    _note->setFont(t.font(12.5));
    setLabelColor(_note, t.colors().muted);
    refresh();
  });
}

// Clearing the shared flag tells a suspended save() to leave the members alone. Once save() has
// set _saved, it does the releasing itself, and doing it here as well could drop the picture it is
// storing.
ChatWallpaperView::~ChatWallpaperView() {
  *_alive = false;
  if (_saved || !_look) return;
  // Left without saving: every picture this visit stored goes again unless something uses it.
  for (const QString& name : std::as_const(_visitFiles)) spawn(_look->releaseFile(name), QStringLiteral("Фон чата"));
}

void ChatWallpaperView::showEvent(QShowEvent*) { bind(); }

void ChatWallpaperView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

void ChatWallpaperView::bind() {
  // showEvent comes each time the page is shown, and a second pass would connect the signals twice
  // and overwrite the choice made so far.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _look = providers ? providers->appearance() : nullptr;
  _client = providers ? providers->pelkClient() : nullptr;
  _chats = providers ? providers->chats() : nullptr;
  if (_look) {
    // A wallpaper handed to the constructor wins over the one stored for the chat. With neither,
    // _chosen stays empty, which means the chat follows the theme.
    _chosen = _start ? _start : _look->chatWallpaper(_chatId);
    connect(_look, &Appearance::changed, this, &ChatWallpaperView::refresh);
  }
  if (_chats) connect(_chats, &ChatsModel::changed, this, &ChatWallpaperView::refresh);
  if (_client) connect(&_client->users(), &UsersModel::changed, this, &ChatWallpaperView::refresh);
  refresh();
}

// Works everything out anew on each call, so changes in the chat or user models show at the next
// refresh. An unknown chat returns the defaults: no name and no sharing.
ChatWallpaperView::Facts ChatWallpaperView::facts() const {
  Facts f;
  const std::optional<ChatDto> chat = _chats ? _chats->byId(_chatId) : std::nullopt;
  if (!chat) return f;
  f.found = true;
  const qint64 me = _client ? _client->ownId() : 0;
  f.saved = isSavedMessages(chat, me);
  f.group = chat->kind == QLatin1String("group");
  std::optional<UserPublic> peer;
  if (!f.group && chat->peer) {
    // The user cache is preferred to the peer copy inside the chat, which serves only when the
    // cache has no entry.
    peer = _client ? _client->users().cached(chat->peer->id) : std::nullopt;
    if (!peer) peer = chat->peer;
  }
  if (peer) f.peerName = peer->displayName.isEmpty() ? peer->username : peer->displayName;
  if (f.saved) f.name = QStringLiteral("Избранное");
  else if (f.group) f.name = chat->title && !chat->title->isEmpty() ? *chat->title : QStringLiteral("Группа");
  else if (peer) f.name = f.peerName;
  // Sharing needs a peer with a non-empty identity and a chat that accepts messages, and Saved
  // Messages is excluded. In a group, peer stays empty, so this is false there too. _chats is not
  // null at this point because the chat was found through it.
  f.sharing = !f.saved && peer && peer->identity && !peer->identity->isEmpty() && _chats->canSend(_chatId);
  return f;
}

bool ChatWallpaperView::sharingPossible() const { return facts().sharing; }

bool ChatWallpaperView::sends() const {
  return _sendSwitch && _chosen && !_chosen->isVideo() && facts().sharing;
}

void ChatWallpaperView::makeControls(bool dark) {
  if (_controls) {
    _controls->hide();
    _controls->deleteLater();
  }
  _controlsDark = dark;
  WallpaperControls::Input in;
  in.wallpaper = _chosen.value_or(Wallpaper{});
  in.presets = wallpaperPresets(dark);
  in.dark = dark;
  QPointer<ChatWallpaperView> self = this;
  // The callbacks are kept by the controls, so they hold a QPointer to the page and do nothing
  // once it is gone.
  in.changed = [self](const Wallpaper& w) {
    if (self) self->choose(w);
  };
  in.stored = [self](const QString& name) {
    // Each picture the controls store is noted, even if the user then picks another, so that
    // leaving the page can release them all.
    if (self) self->_visitFiles.insert(name);
  };
  _controls = new WallpaperControls(std::move(in));
  _controls->setObjectName(QStringLiteral("chatWallpaper.controls"));
  if (Providers* providers = Providers::of(this)) _controls->setStore(providers->wallpapers());
  _controlsBox->addWidget(settingsGap(16));
  _controlsBox->addWidget(_controls);
}

void ChatWallpaperView::choose(std::optional<Wallpaper> wallpaper) {
  _chosen = std::move(wallpaper);
  refresh();
}

// Brings all the widgets in line with the current state; handlers change a field and then call
// this. Without a look model there is nothing to preview or save, so the mode and the save link
// are disabled.
void ChatWallpaperView::refresh() {
  if (!_look) {
    _mode->setEnabled(false);
    _save->setEnabled(false);
    return;
  }
  const ThemeSpec theme = _look->current(this);
  _preview->setTheme(theme, _chosen.value_or(theme.wallpaper));
  const Facts f = facts();
  const bool video = _chosen && _chosen->isVideo();
  const bool send = sends();
  if (f.saved) _noteText = QStringLiteral("Фон Избранного хранится только на этом устройстве.");
  else if (!f.name) _noteText = QStringLiteral("Фон только у этой переписки и только на этом устройстве.");
  else if (send) _noteText = QStringLiteral("Фон у переписки с «") + *f.name + QStringLiteral("» — здесь и у собеседника.");
  else
    _noteText = QStringLiteral("Фон только у переписки с «") + *f.name +
                QStringLiteral("» и только на этом устройстве. Собеседник его не видит.");
  _note->setText(_noteText);
  _mode->setEnabled(true);
  _mode->setCurrent(QVariant(_chosen.has_value()));
  _save->setEnabled(!_busy);
  if (_chosen) {
    // The presets differ between day and night themes, so a change of darkness needs new controls.
    // _controls is cleared right after the layout is emptied, so makeControls does not touch the
    // old widget.
    if (!_controls || _controlsDark != theme.dark) {
      clearSettingsLayout(_controlsBox);
      _controls = nullptr;
      makeControls(theme.dark);
    }
    // When the change came from the controls they already hold this value, and setting it again
    // would only feed their own edit back to them.
    if (_controls->wallpaper() != *_chosen) _controls->setWallpaper(*_chosen);
  } else if (_controls) {
    clearSettingsLayout(_controlsBox);
    _controls = nullptr;
  }
  _send->setVisible(_chosen && f.sharing);
  _send->setEnabled(!video);
  // setChecked does not emit clicked, so _sendSwitch keeps the user's wish. Choosing a video shows
  // the switch off, and going back to a picture shows it on again.
  _send->setChecked(send);
  _send->setSubtitle(video ? kVideoNote : f.peerName + QStringLiteral(" увидит этот же фон и сможет вернуть свой"));
}

// Runs in three steps: read the picture if it is to be sent, store the wallpaper and close the
// page, then send it. A missing or too large picture stops it before anything is stored, and the
// page stays open for another choice.
QCoro::Task<void> ChatWallpaperView::save(bool send) {
  if (_busy || !_look) co_return;
  // Copied into the coroutine because the member goes away with the page, while this pointer can
  // still be read afterwards.
  auto alive = _alive;
  QPointer<QWidget> messenger = window();
  QPointer<Appearance> look = _look;
  QPointer<ChatsModel> chats = _chats;
  const std::optional<Wallpaper> chosen = _chosen;
  const qint64 chatId = _chatId;
  std::optional<QByteArray> bytes;
  if (send && chosen && chosen->file) {
    _busy = true;
    refresh();
    std::shared_ptr<WallpaperStore> store = Providers::of(this)->wallpapers();
    auto loading = store->load(*chosen->file);
    bytes = co_await loading;
    // Must come before any member is touched: if the page closed during the read, its destructor
    // has already released the visit's pictures and nothing is saved.
    if (!*alive) co_return;
    _busy = false;
    refresh();
    if (!bytes) {
      showTransientBar(messenger, QStringLiteral("Файл фона не нашёлся — выберите его заново"));
      co_return;
    }
    if (bytes->size() > kMaxSharedPictureBytes) {
      showTransientBar(messenger, QStringLiteral("Собеседнику можно отправить фон до 10 МБ"));
      co_return;
    }
  }
  // The page may go while the model stores: everything after this works from copies.
  _saved = true;
  const QSet<QString> visit = _visitFiles;
  auto setting = look->setChatWallpaper(chatId, chosen);
  co_await setting;
  if (!look) co_return;
  for (const QString& name : visit) {
    // The chosen picture is now in use by the chat and must stay; the others from this visit are
    // released. If the chat follows the theme, they are all released.
    if (chosen && chosen->file == name) continue;
    spawn(look->releaseFile(name), QStringLiteral("Фон чата"));
  }
  // _alive is tested first, since _home is a member and may be read only while the page exists.
  if (*alive && _home) _home->pop();
  if (!send || !chosen || !chats) co_return;
  try {
    auto sending = chats->sendWallpaper(chatId, sharedWallpaperJson(*chosen), bytes,
                                        chosen->mime.value_or(QStringLiteral("image/jpeg")));
    const ChatMessagePtr message = co_await sending;
    if (message && message->id != 0) {
      // Records the sent message's id as the chat's mark, so that a peer's wallpaper message with
      // a lower id does not replace this one.
      if (look) look->markSharedWallpaper(chatId, message->id);
    } else if (messenger) {
      // An id of 0 or no message at all counts as not sent. The wallpaper is already stored on
      // this device by then and remains set.
      const QString why = message && message->error ? *message->error : QStringLiteral("нет связи");
      showTransientBar(messenger, QStringLiteral("Фон собеседнику не ушёл: ") + why);
    }
  } catch (const std::exception& e) {
    if (messenger) showTransientBar(messenger, QStringLiteral("Фон собеседнику не ушёл: ") + errorText(e));
  }
}

}  // namespace pelk
