/*
 * Sends a theme to a chat as a message, and shows a received theme as a card that can install it.
 * Sharing asks for a chat in a dialog, loads the wallpaper picture if the theme has one, and
 * passes the theme's JSON and those bytes to the chats model. The card parses the JSON back out of
 * the message and previews it; installing fetches and stores the picture, saves the theme under a
 * new id and then selects it. Both flows are coroutines that can outlive the widgets and models
 * they started from, so they hold guarded pointers and test them again after waiting.
 */
#include "appearance/theme_sharing.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "appearance/appearance.h"
#include "appearance/chat_wallpaper_view.h"
#include "appearance/theme_preview.h"
#include "errors.h"
#include "media/media_service.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {

// Logical pixels. The width and button height go through Theme::px() here, while the preview
// height is passed unscaled because ThemePreview scales it itself.
constexpr double kShareCardWidth = 280;
constexpr double kPreviewHeight = 130;
constexpr double kButtonHeight = 40;

// A name of nothing but spaces counts as blank, and outer spaces are dropped from the rest.
QString themeName(const ThemeSpec& spec) {
  const QString name = spec.name.trimmed();
  return name.isEmpty() ? QStringLiteral("Моя тема") : name;
}

// One chat of the choice: its picture and its title; a tap closes the dialog with its id.
class ShareChatRow : public QPushButton {
 public:
  ShareChatRow(QWidget* picture, const QString& title, QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("shareTheme.row"));
    // Not painted, since paintEvent() draws only the hover and the label shows the title; it still
    // gives the button a name for accessibility tools.
    setText(title);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    picture->setParent(this);
    // Lets presses on the picture, and on the label below, reach the button underneath.
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(picture);
    auto* label = new QLabel(title, this);
    // Keeps any markup in a chat title literal.
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label, 1);
    onThemeChanged(this, [this, row, label] {
      const Theme& t = Theme::current();
      row->setContentsMargins(t.px(8), t.px(6), t.px(8), t.px(6));
      row->setSpacing(t.px(12));
      label->setFont(t.font(15));
      setLabelColor(label, t.scheme().onSurface);
      // The dialog computes its list height from this same 50, so change both together.
      setFixedHeight(t.px(50));
    });
  }

 protected:
  // The base class isn't called, so the row has no button frame and stays blank unless hovered.
  void paintEvent(QPaintEvent*) override {
    if (!underMouse()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor hover = Theme::current().scheme().onSurface;
    hover.setAlphaF(0.06);
    p.setPen(Qt::NoPen);
    p.setBrush(hover);
    p.drawRoundedRect(rect(), Theme::current().pxf(10), Theme::current().pxf(10));
  }
};

// Closes its PelkDialog with the picked chat's id, or without a value on cancel. Either the empty
// notice or the scrolling list is created, and the other pointer stays null.
class ShareThemeDialog : public QWidget {
 public:
  ShareThemeDialog(PelkDialog& dialog, const QString& name, ChatsModel* chats, PelkClient* client) {
    setObjectName(QStringLiteral("shareTheme.dialog"));
    auto* col = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Поделиться темой «") + name + QStringLiteral("»"), this);
    title->setObjectName(QStringLiteral("dialog.title"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    col->addWidget(title);

    auto* content = new QWidget(this);
    auto* body = new QVBoxLayout(content);
    body->setSpacing(0);
    QLabel* none = nullptr;
    QScrollArea* scroll = nullptr;
    int count = 0;
    // A missing chats model is handled like an empty list.
    const std::vector<ChatDto> list = chats ? chats->chats() : std::vector<ChatDto>{};
    if (list.empty()) {
      none = new QLabel(QStringLiteral("Переписок пока нет"), content);
      none->setTextFormat(Qt::PlainText);
      none->setObjectName(QStringLiteral("shareTheme.empty"));
      body->addWidget(none);
    } else {
      scroll = new QScrollArea(content);
      scroll->setWidgetResizable(true);
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      // The rows sit on the dialog's surface in either theme.
      scroll->viewport()->setAutoFillBackground(false);
      // Needs no parent here: setWidget() below hands it to the scroll area.
      auto* rowsBox = new QWidget;
      rowsBox->setAutoFillBackground(false);
      auto* rows = new QVBoxLayout(rowsBox);
      rows->setContentsMargins(0, 0, 0, 0);
      rows->setSpacing(0);
      const qint64 me = client ? client->ownId() : 0;
      const bool ready = client && client->e2e().ready();
      for (const ChatDto& listed : list) {
        // Chats are looked up only when the client's e2e model is ready. One that isn't found gets
        // no row and isn't counted in the height.
        const std::optional<ChatDto> chat = ready ? chats->byId(listed.id) : std::nullopt;
        if (!chat) continue;
        QWidget* picture = nullptr;
        QString label;
        // Tested first, so the saved-messages chat gets its own picture and label whatever its
        // kind or peer.
        if (isSavedMessages(chat, me)) {
          picture = new SavedMessagesAvatar(38);
          label = QStringLiteral("Избранное");
        } else if (chat->isGroup()) {
          label = chat->title && !chat->title->isEmpty() ? *chat->title : QStringLiteral("Группа");
          picture = new Avatar(AvatarSpec(AvatarKind::group, chat->id, label), 38);
        } else {
          std::optional<UserPublic> peer = chat->peer;
          if (peer && client) {
            // A cached user record takes precedence over the peer stored in the chat, for both the
            // name and the avatar.
            if (auto known = client->users().cached(peer->id)) peer = known;
          }
          // Falls back from display name to username, then to a general word when both are empty
          // or there is no peer.
          label = peer ? (peer->displayName.isEmpty() ? peer->username : peer->displayName) : QStringLiteral("Чат");
          if (label.isEmpty()) label = QStringLiteral("Чат");
          picture = peer ? new Avatar(AvatarSpec(AvatarKind::user, peer->id, label, peer->avatar), 38)
                         : new Avatar(AvatarSpec(AvatarKind::placeholder, chat->id, label), 38);
        }
        auto* row = new ShareChatRow(picture, label, rowsBox);
        const qint64 id = chat->id;
        QPointer<PelkDialog> d = &dialog;
        // Captures the id by value and the dialog as a guarded pointer, so the handler depends on
        // neither the list nor a living dialog.
        connect(row, &QPushButton::clicked, row, [d, id] {
          if (d) d->close(QVariant(id));
        });
        rows->addWidget(row);
        ++count;
      }
      rows->addStretch(1);
      scroll->setWidget(rowsBox);
      body->addWidget(scroll);
    }
    col->addWidget(content);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new TextLink(QStringLiteral("Отмена"), this);
    cancel->setObjectName(QStringLiteral("shareTheme.cancel"));
    QPointer<PelkDialog> d = &dialog;
    connect(cancel, &QPushButton::clicked, this, [d] {
      if (d) d->close();
    });
    buttons->addWidget(cancel);
    col->addLayout(buttons);
    onThemeChanged(this, [col, title, content, body, none, scroll, count, d] {
      const Theme& t = Theme::current();
      col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(12));
      col->setSpacing(t.px(10));
      title->setFont(t.font(20, QFont::Medium));
      setLabelColor(title, t.scheme().onSurface);
      content->setFixedWidth(t.px(360));
      body->setContentsMargins(t.px(8), t.px(16), t.px(8), 0);
      if (none) {
        none->setContentsMargins(t.px(16), t.px(16), t.px(16), t.px(16));
        none->setFont(t.font(15));
        setLabelColor(none, t.colors().muted);
      }
      // Shows at most six rows and scrolls the rest: 3 chats give 3 * 50 + 4 = 154, 9 chats give
      // 304, and no rows still leave 54.
      if (scroll) scroll->setFixedHeight(t.px(std::min(6, std::max(count, 1)) * 50 + 4));
      // The dialog measures its content again once the new sizes have settled.
      if (d) QMetaObject::invokeMethod(d, [d] { if (d) d->relayout(); }, Qt::QueuedConnection);
    });
  }
};

}  // namespace

// The id belongs to the sender's own list and is removed; the receiver assigns one when
// installing. The wallpaper is replaced by its form for sharing.
Json sharedThemeJson(const ThemeSpec& spec) {
  Json out = spec.toJson();
  out.erase("id");
  out["wallpaper"] = sharedWallpaperJson(spec.wallpaper);
  return out;
}

// Returns nothing when the message carries no theme object or when parsing throws, which the card
// shows as a theme that didn't open.
std::optional<ThemeSpec> themeFromMessage(const MessageContent& content) {
  const Json& extra = content.extra();
  if (!extra.is_object()) return std::nullopt;
  const auto theme = extra.find("theme");
  if (theme == extra.end() || !theme->is_object()) return std::nullopt;
  try {
    Json copy = *theme;
    // Overwrites whatever id the message holds with a placeholder, which install() replaces before
    // saving.
    copy["id"] = "shared";
    return ThemeSpec::fromJson(copy);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The spec is taken by value because the coroutine keeps using it after the caller has moved on.
// The context pointer is read only before the first wait; later steps use the guarded window.
QCoro::Task<void> shareTheme(QWidget* context, ThemeSpec spec) {
  QPointer<QWidget> from = context ? context->window() : nullptr;
  Providers* providers = context ? Providers::of(context) : nullptr;
  QPointer<ChatsModel> chats = providers ? providers->chats() : nullptr;
  QPointer<PelkClient> client = providers ? providers->pelkClient() : nullptr;
  std::shared_ptr<WallpaperStore> store = providers ? providers->wallpapers() : nullptr;
  const QString name = themeName(spec);
  // Refused before the dialog opens, so the user doesn't pick a chat in vain.
  if (spec.wallpaper.isVideo()) {
    showTransientBar(from, QStringLiteral("Тему с видео-фоном не отправить — поставьте картинку, GIF или градиент"));
    co_return;
  }
  auto asking = showPelkDialog(from, [name, chats, client](PelkDialog& d) {
    return new ShareThemeDialog(d, name, chats, client);
  });
  const std::optional<QVariant> answer = co_await asking;
  // A dialog closed without a choice ends quietly. The model is tested too, as it may have gone
  // while the dialog was open.
  if (!answer || !answer->isValid() || !chats) co_return;
  const qint64 chatId = answer->toLongLong();
  try {
    const Json shared = sharedThemeJson(spec);
    std::optional<QByteArray> bytes;
    // A wallpaper without a file skips this block and is sent with no bytes.
    if (spec.wallpaper.file) {
      if (store) {
        auto loading = store->load(*spec.wallpaper.file);
        bytes = co_await loading;
      }
      // A missing store, a failed load and a picture over the limit all end here with one message,
      // and nothing is sent.
      if (!bytes || bytes->size() > kMaxSharedPictureBytes) {
        if (from) showTransientBar(from, QStringLiteral("Картинку фона не отправить — она пропала или больше 10 МБ"));
        co_return;
      }
    }
    // Loading the picture was another wait, so the model is tested again.
    if (!chats) co_return;
    auto sending = chats->sendTheme(chatId, shared, bytes, spec.wallpaper.mime.value_or(QStringLiteral("image/jpeg")), name);
    const ChatMessagePtr message = co_await sending;
    if (!from) co_return;
    // A non-zero id counts as sent. A null message or id 0 is reported as a failure, with the
    // message's own error text if it has one.
    if (message && message->id != 0) {
      showTransientBar(from, QStringLiteral("Тема «") + name + QStringLiteral("» отправлена"));
    } else {
      const QString why = message && message->error ? *message->error : QStringLiteral("нет связи");
      showTransientBar(from, QStringLiteral("Тема не ушла: ") + why);
    }
  } catch (const ApiError& e) {
    // Only ApiError becomes a bar here; other exceptions pass on to whoever awaits the task.
    if (from) showTransientBar(from, e.message());
  }
}

// Creates both the theme widgets and the failure label once; rebuild() later switches between them
// by visibility. The preview starts with an empty spec until a message has been parsed.
ThemeMessageCard::ThemeMessageCard(ChatMessagePtr message, bool mine, QWidget* parent)
    : QWidget(parent), _message(std::move(message)), _mine(mine) {
  setObjectName(QStringLiteral("themeCard"));
  _preview = new ThemePreview(ThemeSpec{}, kPreviewHeight, false, false, std::nullopt, this);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("themeCard.title"));
  _title->setTextFormat(Qt::PlainText);
  _title->setWordWrap(true);
  _line = new QLabel(this);
  _line->setObjectName(QStringLiteral("themeCard.line"));
  _line->setTextFormat(Qt::PlainText);
  _broken = new QLabel(QStringLiteral("Тема не открылась"), this);
  _broken->setTextFormat(Qt::PlainText);
  _broken->setObjectName(QStringLiteral("themeCard.broken"));
  _install = new FilledButton(QStringLiteral("Установить"), this);
  _install->setObjectName(QStringLiteral("themeCard.install"));
  connect(_install, &QPushButton::clicked, this, [this] { spawn(install(), QStringLiteral("Тема")); });
  onThemeChanged(this, [this] { rebuild(); });
}

// install() holds a copy of this shared flag, which is how it learns after a wait that the card is
// gone.
ThemeMessageCard::~ThemeMessageCard() { *_alive = false; }

void ThemeMessageCard::setMessage(ChatMessagePtr message, bool mine) {
  _message = std::move(message);
  _mine = mine;
  rebuild();
}

// Brings the whole card in line with the message, the interface theme and the install state. It
// runs on theme changes, on a new message and at both ends of an install.
void ThemeMessageCard::rebuild() {
  const Theme& t = Theme::current();
  _theme = _message && _message->content ? themeFromMessage(*_message->content) : std::nullopt;
  const PelkColors& c = t.colors();
  const QColor text = _mine ? c.textOut : c.textIn;
  _broken->setVisible(!_theme);
  _broken->setFont(t.font(15));
  setLabelColor(_broken, text);
  _preview->setVisible(_theme.has_value());
  _title->setVisible(_theme.has_value());
  _line->setVisible(_theme.has_value());
  // One's own message offers no install button.
  _install->setVisible(_theme && !_mine);
  if (_theme) {
    _preview->setTheme(*_theme);
    _title->setText(QStringLiteral("🎨 Тема «") + themeName(*_theme) + QStringLiteral("»"));
    _title->setFont(t.font(15, 600));
    setLabelColor(_title, text);
    // A parsed theme implies that the message and its content exist, so neither is tested again
    // here.
    const bool picture = _message->content->media().has_value();
    _line->setText((_theme->dark ? QStringLiteral("Ночная") : QStringLiteral("Дневная")) +
                   (picture ? QStringLiteral(" · фон с картинкой") : QString()));
    _line->setFont(t.font(13));
    setLabelColor(_line, _mine ? c.timeOut : c.timeIn);
  }
  // The card's button is lower than the standard one (its own theme hook runs first).
  _install->setFixedHeight(t.px(kButtonHeight));
  _install->setEnabled(!_installing);
  _install->setBusy(_installing);
  // The callback comes last, so a listener asking for the height sees the finished card.
  place();
  updateGeometry();
  if (onHeightChanged) onHeightChanged();
}

// Must add up the same parts as place(). At scale 1, a preview of 142, a title of 20 and a line of
// 17 give 142 + 6 + 20 + 17 = 185; an incoming card adds 6 + 40 for the button, making 231.
int ThemeMessageCard::heightForWidth(int width) const {
  const Theme& t = Theme::current();
  if (!_theme) return _broken->sizeHint().height();
  const int w = std::min(width, t.px(kShareCardWidth));
  int h = _preview->height() + t.px(6) + _title->heightForWidth(w) + _line->sizeHint().height();
  if (!_mine) h += t.px(6) + t.px(kButtonHeight);
  return h;
}

void ThemeMessageCard::resizeEvent(QResizeEvent*) { place(); }

void ThemeMessageCard::place() {
  const Theme& t = Theme::current();
  // The theme parts stop at 280 logical pixels even in a wider widget, while the failure label may
  // use the full width.
  const int w = std::min(width(), t.px(kShareCardWidth));
  if (!_theme) {
    _broken->setGeometry(0, 0, width(), _broken->sizeHint().height());
    return;
  }
  int y = 0;
  // Large message text makes the preview taller than asked.
  _preview->setGeometry(0, y, w, _preview->height());
  y += _preview->height() + t.px(6);
  const int th = _title->heightForWidth(w);
  _title->setGeometry(0, y, w, th);
  y += th;
  const int lh = _line->sizeHint().height();
  _line->setGeometry(0, y, w, lh);
  y += lh + t.px(6);
  // Placed on one's own card too, where it is hidden and heightForWidth() leaves it out.
  _install->setGeometry(0, y, w, t.px(kButtonHeight));
}

QCoro::Task<void> ThemeMessageCard::install() {
  // Ignores a second start while one is running, and a card with nothing to install.
  if (_installing || !_theme || !_message || !_message->content) co_return;
  auto alive = _alive;
  QPointer<QWidget> bar = window();
  Providers* providers = Providers::of(this);
  QPointer<Appearance> look = providers ? providers->appearance() : nullptr;
  QPointer<PelkClient> client = providers ? providers->pelkClient() : nullptr;
  MediaService* media = providers && providers->media ? providers->media() : nullptr;
  std::shared_ptr<WallpaperStore> store = providers ? providers->wallpapers() : nullptr;
  // The theme and the media reference are copied because setMessage() may replace the message
  // during a wait.
  ThemeSpec theme = *_theme;
  const std::optional<MediaRef> ref = _message->content->media();
  // Set before the first wait, and rebuild() then disables the button and marks it busy.
  _installing = true;
  rebuild();
  try {
    // Thrown rather than returned, so the failure is reported by the catch below and the busy
    // state is still cleared.
    if (!look) throw StateError(QStringLiteral("Оформление недоступно"));
    // Media that isn't an image or is over the size limit isn't fetched; the theme is then
    // installed with its wallpaper as parsed.
    if (ref && ref->mime.startsWith(QLatin1String("image/")) && ref->size <= kMaxSharedPictureBytes) {
      if (!media || !store) throw StateError(QStringLiteral("Медиа недоступны"));
      auto fetching = media->fetch(*ref);
      const QByteArray bytes = co_await fetching;
      auto saving = store->save(bytes, ref->mime);
      const QString name = co_await saving;
      Json wallpaper = sharedWallpaperJson(theme.wallpaper);
      // Points the wallpaper at the name the local store returned for the saved bytes, with the
      // type taken from the media reference.
      wallpaper["file"] = name.toStdString();
      wallpaper["mime"] = ref->mime.toStdString();
      theme.wallpaper = Wallpaper::fromJson(wallpaper);
    }
    if (!look) throw StateError(QStringLiteral("Оформление недоступно"));
    // Replaces the placeholder id, so the saved theme isn't stored as "shared".
    theme.id = Appearance::newId();
    auto saving = look->saveTheme(theme);
    co_await saving;
    if (!look) throw StateError(QStringLiteral("Оформление недоступно"));
    // Selected only after saving has finished; a failed save jumps to the catch and leaves the
    // current choice alone.
    look->choose(theme);
    // With a fixed mode the client switches to the theme's side, for example from light to dark
    // for a night theme. A client that follows the system keeps doing so.
    if (client && client->themeMode() != ThemeMode::system)
      client->setThemeMode(theme.dark ? ThemeMode::dark : ThemeMode::light);
    if (bar)
      showTransientBar(bar, QStringLiteral("Тема «") + themeName(theme) +
                                QStringLiteral("» стоит — её можно изменить в «Оформлении»"));
  } catch (const std::exception& e) {
    if (bar) showTransientBar(bar, QStringLiteral("Тема не поставилась: ") + errorText(e));
  }
  // Up to here only locals were used, so the install completes even if the card is destroyed
  // meanwhile. The lines below touch members and need a living card.
  if (!*alive) co_return;
  _installing = false;
  rebuild();
}

}  // namespace pelk
