/*
 * Takes in what other applications share and sends it to a chat the user picks. IncomingShareGate
 * asks the share channel for a pending item when its widget is first shown, when the application
 * becomes active again and when the channel signals a hand-over. run() then goes through the
 * target dialog, sends files or edited text, and acknowledges the item, which in turn looks for
 * the next one. _busy admits one run at a time. After each wait the coroutines check that the gate
 * still exists, and before sending also that the same account is signed in.
 */
#include "chat/incoming_share.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "providers/client_session.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "chat/chat_pick_row.h"
#include "chat/composer_media.h"
#include "widgets/dialog_text.h"
#include "chat/file_intake_io.h"
#include "errors.h"
#include "log.h"
#include "media/mime.h"
#include "platform/share_queue.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/message_markup.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {

const QString kRefused = QStringLiteral("В этот чат сейчас нельзя отправить выбранные файлы или сообщение. Выбери другой чат.");
const QString kFailed = QStringLiteral("Не удалось принять отправку. Открой Pelk ещё раз, чтобы повторить.");

// Shared text is sent as it is: one plain part, so markers and backslashes stay text.
QString plainWire(const QString& text) {
  // Keeps a missing text empty instead of encoding one empty part, which matters for files shared
  // without a caption.
  if (text.isEmpty()) return {};
  return encodeMessageParts({FormattedPart{text, {}, std::nullopt}});
}

// A non-empty error stands in place of the content: run() shows it and acknowledges the item
// without offering a chat.
struct Share {
  QString id, error, text;
  QList<std::pair<QString, QString>> files;  // name, path
};

Share readShare(const QVariant& answer) {
  const QVariantMap map = answer.toMap();
  const QVariant id = map.value(QStringLiteral("id"));
  // The id is needed to acknowledge the item, so an answer without a string there is rejected; the
  // other fields fall back to empty values.
  if (id.typeId() != QMetaType::QString) throw FormatError(QStringLiteral("отправка без id"));
  Share s;
  s.id = id.toString();
  s.error = map.value(QStringLiteral("error")).toString();
  s.text = map.value(QStringLiteral("text")).toString();
  for (const QVariant& v : map.value(QStringLiteral("files")).toList()) {
    const QVariantMap f = v.toMap();
    s.files.append({f.value(QStringLiteral("name")).toString(), f.value(QStringLiteral("path")).toString()});
  }
  return s;
}

// The chat choice over the window.
class ShareTargetView : public QWidget {
 public:
  // The dialog's answer is a chat id, given to _dialog.close() by a row or by openSaved(). Cancel
  // closes with no value, which chooseShareTarget() reads as no choice.
  ShareTargetView(PelkDialog& dialog, ChatsModel* chats, qint64 myId, const QString& text)
      : _dialog(dialog), _chats(chats), _myId(myId) {
    setObjectName(QStringLiteral("share.target"));
    followThemeText(this);
    const Theme& t = Theme::current();
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(10));
    auto* title = new QLabel(QStringLiteral("Поделиться в Pelk"), this);
    title->setObjectName(QStringLiteral("dialog.title"));
    title->setFont(t.font(20, QFont::Medium));
    col->addWidget(title);

    // 420 wide with the margins: the dialog's surface is no wider.
    auto* content = new QWidget(this);
    content->setFixedSize(t.px(420 - 48), t.px(340));
    auto* body = new QVBoxLayout(content);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(t.px(8));
    auto* what = new QLabel(content);
    what->setObjectName(QStringLiteral("share.text"));
    what->setTextFormat(Qt::PlainText);
    what->setFont(t.font(14));
    setLabelColor(what, t.scheme().onSurfaceVariant);
    what->setText(twoLines(text, what->font(), t.px(420 - 48)));
    body->addWidget(what);
    _query = new QLineEdit(content);
    _query->setObjectName(QStringLiteral("share.query"));
    _query->setPlaceholderText(QStringLiteral("Выбрать чат"));
    _query->addAction(QIcon(drawIcon(IconKind::search, t.colors().muted, 20, 2)), QLineEdit::LeadingPosition);
    _query->setFont(t.font(15));
    // Stored trimmed and in lower case, because the comparisons in fill() and shareTargets() lower
    // the names but not the query.
    connect(_query, &QLineEdit::textChanged, this, [this](const QString& q) {
      _filter = q.trimmed().toLower();
      fill();
    });
    body->addWidget(_query);
    _bar = new QProgressBar(content);
    _bar->setObjectName(QStringLiteral("share.progress"));
    _bar->setRange(0, 0);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(t.px(3));
    _bar->hide();
    body->addWidget(_bar);
    auto* scroll = new QScrollArea(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list = new QWidget;
    _rows = new QVBoxLayout(_list);
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(0);
    scroll->setWidget(_list);
    body->addWidget(scroll, 1);
    col->addWidget(content);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
    cancel->setObjectName(QStringLiteral("share.cancel"));
    cancel->setFlat(true);
    cancel->setFont(t.font(14, QFont::Medium));
    connect(cancel, &QPushButton::clicked, this, [this] { _dialog.close(); });
    buttons->addWidget(cancel);
    col->addLayout(buttons);
    if (_chats) connect(_chats, &ChatsModel::changed, this, [this] { fill(); });
    fill();
    _query->setFocus();
  }
  // openSaved() may still be waiting when the view goes; its copy of the flag tells it to leave
  // the members alone.
  ~ShareTargetView() override { *_alive = false; }

 private:
  // Breaks at the last space that fits. If nine characters of "привет мир дом" fit, the space at 6
  // makes n 7, so the first line is "привет" and the rest is "мир дом". The second line is elided
  // when it is too long.
  static QString twoLines(const QString& text, const QFont& font, int width) {
    const QFontMetrics fm(font);
    QStringList lines;
    QString rest = text;
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    while (!rest.isEmpty() && lines.size() < 2) {
      // Stops at one character, so the loop advances even when nothing fits.
      int n = rest.size();
      while (n > 1 && fm.horizontalAdvance(rest.left(n)) > width) --n;
      if (lines.size() == 1 && n < rest.size()) {
        lines << fm.elidedText(rest, Qt::ElideRight, width);
        break;
      }
      if (n < rest.size()) {
        const int space = int(rest.left(n).lastIndexOf(QLatin1Char(' ')));
        // Without a space, or with one at the very start, the line is cut inside the word.
        if (space > 0) n = space + 1;
      }
      lines << rest.left(n).trimmed();
      rest = rest.mid(n);
    }
    return lines.join(QLatin1Char('\n'));
  }

  // Runs on each query change and each model change, so it can also replace rows while saved
  // messages are being opened.
  void fill() {
    while (QLayoutItem* item = _rows->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    if (QStringLiteral("избранное").contains(_filter)) {
      auto* row = new ChatPickRow(QStringLiteral("Избранное"), std::nullopt, _list);
      row->setObjectName(QStringLiteral("share.saved"));
      connect(row, &QPushButton::clicked, this, [this] { spawn(openSaved(), QStringLiteral("Избранное")); });
      _rows->addWidget(row);
    }
    if (_chats) {
      for (const ChatDto& chat : shareTargets(*_chats, _myId, _filter)) {
        auto* row = new ChatPickRow(shareChatName(chat), chat.isGroup(), _list);
        row->setObjectName(QStringLiteral("share.row"));
        row->setProperty("chatId", chat.id);
        // The handler needs the id alone, and a copy of it stays valid after the loop's list is
        // gone.
        const qint64 id = chat.id;
        connect(row, &QPushButton::clicked, this, [this, id] { _dialog.close(QVariant::fromValue(id)); });
        _rows->addWidget(row);
      }
    }
    _rows->addStretch(1);
    // New rows start enabled, so a refill during openSaved() has to lock them again.
    setRowsEnabled(!_opening);
  }

  void setRowsEnabled(bool on) {
    for (auto* row : _list->findChildren<ChatPickRow*>()) row->setEnabled(on);
  }

  // Resolves the chat id of saved messages, with the rows locked meanwhile so that a second choice
  // cannot compete. On failure the error is logged, the rows are unlocked and the dialog stays
  // open for another try.
  QCoro::Task<void> openSaved() {
    if (_opening || !_chats) co_return;
    _opening = true;
    setRowsEnabled(false);
    _bar->show();
    auto alive = _alive;
    std::optional<qint64> id;
    try {
      auto opening = _chats->openSaved();
      id = co_await opening;
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("Избранное"), errorText(e));
    }
    // Must precede every use of a member: the user may have cancelled the dialog during the wait.
    if (!*alive) co_return;
    _opening = false;
    _bar->hide();
    if (id) {
      _dialog.close(QVariant::fromValue(*id));
      co_return;
    }
    setRowsEnabled(true);
  }

  PelkDialog& _dialog;
  QPointer<ChatsModel> _chats;
  qint64 _myId;
  QLineEdit* _query;
  QProgressBar* _bar;
  QWidget* _list;
  QVBoxLayout* _rows;
  QString _filter;
  bool _opening = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The shared text before it goes.
class SharedTextView : public QWidget {
 public:
  // Closes the dialog with the edited text, or without a value on cancel; editSharedText() tells
  // the two apart by type.
  SharedTextView(PelkDialog& dialog, const QString& text) : _dialog(dialog) {
    setObjectName(QStringLiteral("share.textDialog"));
    followThemeText(this);
    const Theme& t = Theme::current();
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(12));
    auto* title = new QLabel(QStringLiteral("Отправить сообщение"), this);
    title->setObjectName(QStringLiteral("dialog.title"));
    title->setFont(t.font(20, QFont::Medium));
    col->addWidget(title);
    _field = new QPlainTextEdit(this);
    _field->setObjectName(QStringLiteral("share.field"));
    _field->setPlaceholderText(QStringLiteral("Сообщение"));
    _field->setFont(t.font(15));
    _field->setPlainText(text);
    _field->setMinimumWidth(t.px(360));
    const int line = QFontMetrics(_field->font()).lineSpacing();
    // The document margin and the frame count on both sides. With a line of 20, a margin of 4 and
    // a frame of 1 this is 10, so the field is between 50 and 90 high.
    const int frame = 2 * int(_field->document()->documentMargin()) + 2 * _field->frameWidth();
    _field->setMinimumHeight(2 * line + frame);
    _field->setMaximumHeight(4 * line + frame);
    col->addWidget(_field);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
    cancel->setObjectName(QStringLiteral("share.textCancel"));
    cancel->setFlat(true);
    cancel->setFont(t.font(14, QFont::Medium));
    _send = new FilledButton(QStringLiteral("Отправить"), this);
    _send->setObjectName(QStringLiteral("share.send"));
    row->addWidget(cancel);
    row->addWidget(_send);
    col->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, [this] { _dialog.close(); });
    connect(_send, &QPushButton::clicked, this, [this] {
      // Trimming serves the blank check alone; the text is returned with its own spaces and line
      // breaks.
      if (!_field->toPlainText().trimmed().isEmpty()) _dialog.close(_field->toPlainText());
    });
    connect(_field, &QPlainTextEdit::textChanged, this, [this] { update(); });
    update();
    _field->setFocus();
  }

 private:
  // Hides QWidget::update() inside this class: a call here sets the button's state and requests no
  // repaint.
  void update() { _send->setEnabled(!_field->toPlainText().trimmed().isEmpty()); }
  PelkDialog& _dialog;
  QPlainTextEdit* _field;
  QPushButton* _send;
};

}  // namespace

QString shareChatName(const ChatDto& chat) {
  if (chat.title && !chat.title->isEmpty()) return *chat.title;
  if (chat.peer && !chat.peer->displayName.isEmpty()) return chat.peer->displayName;
  return QStringLiteral("Чат");
}

// In a group whose policy turns photos off, members who cannot manage it are refused if a single
// file is an image or video. The type comes from the name, not the content: "a.jpg" blocks the
// share, while "a.pdf" alone passes.
bool shareAllowedIn(const ChatsModel& chats, const ChatDto& chat, const QStringList& fileNames) {
  if (!chats.canSend(chat.id) || !chat.canPost()) return false;
  if (!chat.isGroup() || chat.iCanManage() || chat.policy.photos) return true;
  for (const QString& name : fileNames) {
    const QString mime = mimeForName(name);
    if (mime.startsWith(QLatin1String("image/")) || mime.startsWith(QLatin1String("video/"))) return false;
  }
  return true;
}

// Expects the query in lower case; an empty one matches every name. The direct chat with oneself
// is left out because the dialog has a separate row for saved messages.
std::vector<ChatDto> shareTargets(const ChatsModel& chats, qint64 myId, const QString& query) {
  std::vector<ChatDto> out;
  for (const ChatDto& chat : chats.chats()) {
    if (!chat.isGroup() && chat.peer && chat.peer->id == myId) continue;
    if (!chats.canSend(chat.id) || !chat.canPost()) continue;
    if (!shareChatName(chat).toLower().contains(query)) continue;
    out.push_back(chat);
  }
  return out;
}

QCoro::Task<std::optional<qint64>> chooseShareTarget(QWidget* from, QString text) {
  Providers* providers = Providers::of(from);
  ChatsModel* chats = providers ? providers->chats() : nullptr;
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  const qint64 me = client ? client->ownId() : 0;
  auto dialog = showPelkDialog(from, [chats, me, text](PelkDialog& d) { return new ShareTargetView(d, chats, me, text); });
  const std::optional<QVariant> answer = co_await dialog;
  // Covers both a dialog that ended without an answer and one closed with an invalid QVariant, as
  // cancel does.
  if (!answer || !answer->isValid()) co_return std::nullopt;
  co_return answer->toLongLong();
}

QCoro::Task<std::optional<QString>> editSharedText(QWidget* from, QString text) {
  auto dialog = showPelkDialog(from, [text](PelkDialog& d) { return new SharedTextView(d, text); });
  const std::optional<QVariant> answer = co_await dialog;
  // Cancel leaves a QVariant that is not a string, so the type check separates it from submitted
  // text.
  if (!answer || answer->typeId() != QMetaType::QString) co_return std::nullopt;
  co_return answer->toString();
}

IncomingShareGate::IncomingShareGate(QWidget* child)
    : QObject(child), _child(child), _appState(QGuiApplication::applicationState()) {
  setObjectName(QStringLiteral("share.gate"));
  child->installEventFilter(this);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    // Counts a change into the active state, not repeated reports of it. The old state has to be
    // compared before it is overwritten.
    const bool resumed = state == Qt::ApplicationActive && _appState != Qt::ApplicationActive;
    _appState = state;
    if (resumed && _shown) check();
  });
  // A child that is already visible sends no further Show event to wait for, so the start is
  // queued here. _shown keeps the event filter from queueing it again.
  if (child->isVisible()) {
    _shown = true;
    QTimer::singleShot(0, this, &IncomingShareGate::start);
  }
}

void IncomingShareGate::start() {
  if (ShareChannel* share = channel()) {
    connect(share, &ShareChannel::handedOver, this, &IncomingShareGate::check, Qt::UniqueConnection);
  }
  // An item may have been waiting before the signal was connected, so it is asked for once
  // directly.
  check();
}

bool IncomingShareGate::eventFilter(QObject* watched, QEvent* e) {
  if (watched == _child && e->type() == QEvent::Show && !_shown) {
    _shown = true;
    // After the first frame, once the window's providers are reachable.
    QTimer::singleShot(0, this, &IncomingShareGate::start);
  }
  // The event is merely observed; returning false lets the child handle it as usual.
  return false;
}

namespace {
// One slot for the whole process. It does not own the channel, and the QPointer reads as null once
// the channel is destroyed.
QPointer<ShareChannel>& channelSlot() {
  static QPointer<ShareChannel> channel;
  return channel;
}
}  // namespace

// Returns the previous channel, so a caller can put it back later.
ShareChannel* IncomingShareGate::useChannel(ShareChannel* channel) {
  ShareChannel* old = channelSlot();
  channelSlot() = channel;
  return old;
}

ShareChannel* IncomingShareGate::currentChannel() { return channelSlot(); }

ShareChannel* IncomingShareGate::channel() const { return channelSlot(); }

ChatsModel* IncomingShareGate::chats() const {
  Providers* providers = Providers::of(_child);
  return providers ? providers->chats() : nullptr;
}

// The status alone is not enough: the client object used for the user id must exist as well.
bool IncomingShareGate::signedIn() const {
  Providers* providers = Providers::of(_child);
  return providers && providers->client && providers->client->status() == AuthStatus::loggedIn &&
         providers->pelkClient();
}

qint64 IncomingShareGate::userId() const {
  Providers* providers = Providers::of(_child);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  return client ? client->ownId() : 0;
}

// A call that is turned away here is not queued; a later signal, activation or acknowledgement
// brings the next attempt.
void IncomingShareGate::check() {
  if (_busy || !_shown || !signedIn()) return;
  if (holdBack && holdBack()) return;
  spawn(run(), QStringLiteral("отправка из системы"));
}

// Every way out while the gate exists must clear _busy, or later checks would be turned away for
// good. The early returns do it themselves or go through acknowledge(), which does; exceptions
// reach the lines after the handlers.
QCoro::Task<void> IncomingShareGate::run() {
  QPointer<IncomingShareGate> self = this;
  QPointer<ShareChannel> share = channel();
  const qint64 me = userId();
  // Set before the first wait, so a signal arriving meanwhile cannot start a second run.
  _busy = true;
  // Still shown, and the same account signed in.
  auto same = [&] { return self && signedIn() && userId() == me; };
  bool failed = false;
  try {
    if (!share) throw ChannelMissing(QStringLiteral("pelk/share"));
    auto asking = share->invoke(QStringLiteral("pending"), {});
    const QVariant answer = co_await asking;
    if (!self) co_return;
    // holdBack is asked again because its answer may have changed while the channel was replying.
    // The item is left unacknowledged.
    if (!answer.isValid() || answer.isNull() || (holdBack && holdBack())) {
      _busy = false;
      co_return;
    }
    const Share s = readShare(answer);
    if (!s.error.isEmpty()) {
      ConfirmButtons ok;
      ok.yes = QStringLiteral("Понятно");
      ok.no.clear();
      auto telling = askConfirmation(_child, QStringLiteral("Не удалось принять файлы"), s.error, ok);
      co_await telling;
      if (!self) co_return;
      auto acking = acknowledge(s.id);
      co_await acking;
      co_return;
    }
    const QString what = s.files.isEmpty() ? s.text : QStringLiteral("Файлов: ") + QString::number(s.files.size());
    auto choosing = chooseShareTarget(_child, what);
    const std::optional<qint64> chatId = co_await choosing;
    // With the gate gone or the account changed, nothing is sent and nothing is acknowledged.
    if (!same()) {
      if (self) _busy = false;
      co_return;
    }
    // Cancelling the choice counts as dealing with the item, so it is acknowledged and not sent.
    if (!chatId) {
      auto acking = acknowledge(s.id);
      co_await acking;
      co_return;
    }
    ChatsModel* model = chats();
    if (!model) throw StateError(QStringLiteral("Чаты недоступны"));
    QStringList names;
    for (const auto& f : s.files) names << f.first;
    // The chat is looked up again, since it may have disappeared or lost the right to post while
    // the dialog was open. A refusal leaves the item unacknowledged.
    const std::optional<ChatDto> chat = model->byId(*chatId);
    if (!chat || !shareAllowedIn(*model, *chat, names)) {
      showTransientBar(_child, kRefused);
      _busy = false;
      co_return;
    }
    if (HomeController* home = HomeController::of(_child)) home->open(ChatPage{*chatId}, true);
    if (!s.files.isEmpty()) {
      QList<IncomingFile> files;
      for (const auto& [name, path] : s.files) {
        // Large files are read piece by piece when they are sent; the path is not kept.
        ReadPathOptions options;
        options.rememberPath = false;
        // Files are read one after another, which keeps their order. One that fails throws out of
        // the loop, so none of them is sent.
        auto reading = readPath(name, path, options);
        files.append(co_await reading);
        if (!self) co_return;
      }
      // The last account check before sending; reading may have taken long enough for a different
      // user to sign in.
      if (!same()) {
        _busy = false;
        co_return;
      }
      // The shared text travels with the files as it came; the editor below serves items without
      // files.
      auto sending = sendFileBytes(_child, *chatId, std::move(files), std::nullopt, plainWire(s.text));
      co_await sending;
      if (!self) co_return;
    } else {
      auto editing = editSharedText(_child, s.text);
      const std::optional<QString> text = co_await editing;
      if (!same()) {
        if (self) _busy = false;
        co_return;
      }
      // A cancelled or blank edit sends nothing, yet still falls through to the acknowledgement.
      if (text && !text->trimmed().isEmpty()) {
        // Fetched anew because the model may have been replaced while the editor was open.
        ChatsModel* model2 = chats();
        if (!model2) throw StateError(QStringLiteral("Чаты недоступны"));
        auto sending = model2->sendText(*chatId, plainWire(*text));
        co_await sending;
        if (!self) co_return;
      }
    }
    // Comes after the sending, so an exception there leaves the item unacknowledged and shows the
    // failure bar.
    auto acking = acknowledge(s.id);
    co_await acking;
    co_return;
  } catch (const ChannelMissing&) {
    // No native side: nothing to take in.
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Не удалось принять отправку"), errorText(e));
    failed = true;
  }
  if (!self) co_return;
  _busy = false;
  if (failed) showTransientBar(_child, kFailed);
}

// Ends a run: _busy is cleared whether or not the channel accepted the acknowledgement. Another
// check follows on success alone, so a channel that keeps failing does not cause an endless round
// of dialogs.
QCoro::Task<void> IncomingShareGate::acknowledge(QString id) {
  QPointer<IncomingShareGate> self = this;
  QPointer<ShareChannel> share = channel();
  bool done = false;
  try {
    if (share) {
      auto acking = share->invoke(QStringLiteral("ack"), {{QStringLiteral("id"), id}});
      co_await acking;
      done = true;
    }
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Не удалось подтвердить отправку"), errorText(e));
  }
  // The gate may have been destroyed during the wait, so this precedes the write to _busy.
  if (!self) co_return;
  _busy = false;
  // The next queued share follows.
  if (done) QTimer::singleShot(0, this, &IncomingShareGate::check);
}

}  // namespace pelk
