/*
 * Forwards messages to one chat, either through a modal dialog or straight into saved messages. In
 * the dialog a click on a row sets the target, rebuild() derives the widgets' state from the
 * fields, and send() hands the messages to ChatsModel::forward one at a time. A run stopped by an
 * exception keeps its position and target, so the same button resumes it. Since coroutines here
 * can outlive the dialog, the page or the model, they look at a shared flag or a QPointer after
 * waiting. Failures end up either in the dialog's error label or in a snack on the page.
 */
#include "chat/forward_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "providers/providers.h"
#include "chat/chat_icons.h"
#include "chat/chat_pick_row.h"
#include "chat/chat_view.h"
#include "widgets/controls.h"
#include "widgets/dialog_text.h"
#include "errors.h"
#include "json.h"
#include "log.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {

// Metrics, in logical pixels.
constexpr double kWidth = 440;
constexpr double kListMin = 180, kListMax = 420, kListRoom = 260;
const QString kPrepareFailed = QStringLiteral("Не удалось подготовить сообщение. Попробуйте ещё раз.");

QString chatName(const ChatDto& chat) {
  if (chat.isGroup()) return chat.title && !chat.title->isEmpty() ? *chat.title : QStringLiteral("Группа");
  return chat.peer && !chat.peer->displayName.isEmpty() ? chat.peer->displayName : QStringLiteral("Чат");
}

// ApiError and StateError supply their own message; other exceptions get the general text, so
// their what() string does not reach the user.
QString failureText(const std::exception& e) {
  if (auto* api = dynamic_cast<const ApiError*>(&e)) return api->message();
  if (auto* state = dynamic_cast<const StateError*>(&e)) return state->message();
  return kPrepareFailed;
}

// Choice, progress and failure live in the fields at the end of the class. Any change to them must
// be followed by rebuild(), which is where the widgets catch up. While _busy is set, closing,
// Escape and mouse presses are held off.
class ForwardDialog : public PelkDialog {
 public:
  ForwardDialog(ChatsModel* chats, PelkClient* client, std::vector<ChatMessagePtr> messages,
                std::function<void(const ChatMessagePtr&)> onQueued, QPointer<ChatView> page, QSize area)
      : PelkDialog(false), _chats(chats), _client(client), _messages(std::move(messages)), _onQueued(std::move(onQueued)),
        _page(page), _area(area) {
    setObjectName(QStringLiteral("forward.dialog"));
    // The account and server at opening time; stillValid() compares against them, so messages
    // picked under one account are not sent under another.
    _myId = client ? client->ownId() : 0;
    _server = client ? client->server() : QString();
    // build() has to come first: rebuild() and fillList() use the widgets it creates.
    build();
    // With a target chosen the list is hidden, so model changes are ignored then; the "Изменить"
    // button refills it.
    connect(chats, &ChatsModel::changed, this, [this] {
      if (!_chat && !_saved) fillList();
    });
    rebuild();
    fillList();
  }
  // send() holds its own reference to this flag and reads it after each wait, before touching a
  // member.
  ~ForwardDialog() override { *_alive = false; }

  bool closesOnEscape() const override { return !_busy; }
  // send() must therefore clear _busy before it calls close(true), or the dialog would stay open.
  void close(QVariant result = {}) override {
    if (_busy) return;  // a run cannot be interrupted
    PelkDialog::close(result);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (!_busy) PelkDialog::mousePressEvent(e);
  }

 private:
  // _client turns null when the client is destroyed, which counts as a changed account.
  bool stillValid() const {
    return _client && _client->ownId() == _myId && _client->server() == _server;
  }
  bool chosen() const { return _chat.has_value() || _saved; }

  // Creates the widgets once. The chooser and the target box share the same column, and rebuild()
  // shows one or the other.
  void build() {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    followThemeText(box);
    // The dialog's surface is at most 420 wide; the content takes what it gives.
    box->setMaximumWidth(t.px(kWidth));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(10));
    auto* title = new QLabel(_messages.size() == 1 ? QStringLiteral("Переслать сообщение") : QStringLiteral("Переслать сообщения"), box);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("dialog.title"));
    title->setFont(t.font(20, QFont::Medium));
    col->addWidget(title);
    _preview = new QLabel(box);
    _preview->setObjectName(QStringLiteral("forward.preview"));
    _preview->setTextFormat(Qt::PlainText);
    _preview->setWordWrap(true);
    _preview->setFont(t.font(14));
    QString preview;
    if (_messages.size() == 1) {
      const auto& m = _messages.front();
      preview = m->content ? m->content->previewFor(true) : QStringLiteral("Сообщение недоступно");
    } else {
      preview = QStringLiteral("Выбрано сообщений: ") + QString::number(_messages.size());
    }
    // At most three lines.
    const QFontMetrics fm(_preview->font());
    // The 48 stands for the left and right margins of 24 each.
    const int w = t.px(kWidth - 48);
    QStringList lines;
    QString rest = preview;
    while (!rest.isEmpty() && lines.size() < 3) {
      // Shortens the prefix until it fits the width, but keeps at least one character, so each
      // pass consumes something and the loop ends even at a tiny width.
      int n = rest.size();
      while (n > 1 && fm.horizontalAdvance(rest.left(n)) > w) --n;
      // On the third line whatever does not fit is replaced by an ellipsis and the rest is
      // dropped.
      if (lines.size() == 2 && n < rest.size()) {
        lines << fm.elidedText(rest, Qt::ElideRight, w);
        rest.clear();
        break;
      }
      // A line break inside the fitting part ends the line early. For "Да\nНет" the break is at 2,
      // so n becomes 3: "Да" is added after trimming and "Нет" remains.
      const int nl = rest.left(n).indexOf(QLatin1Char('\n'));
      if (nl >= 0) n = nl + 1;
      lines << rest.left(n).trimmed();
      rest = rest.mid(n);
    }
    _preview->setText(lines.join(QLatin1Char('\n')));
    col->addWidget(_preview);
    auto* line = dividerLine(box);
    line->setObjectName(QStringLiteral("forward.divider"));
    col->addWidget(line);

    // Choosing.
    _chooser = new QWidget(box);
    auto* chooser = new QVBoxLayout(_chooser);
    chooser->setContentsMargins(0, 0, 0, 0);
    _query = new QLineEdit(_chooser);
    _query->setObjectName(QStringLiteral("forward.query"));
    _query->setPlaceholderText(QStringLiteral("Выбрать чат"));
    _query->addAction(QIcon(drawIcon(IconKind::search, t.colors().muted, 20, 2)), QLineEdit::LeadingPosition);
    _query->setFont(t.font(15));
    connect(_query, &QLineEdit::textChanged, this, [this] { fillList(); });
    chooser->addWidget(_query);
    _scroll = new QScrollArea(_chooser);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _list = new QWidget;
    _listLayout = new QVBoxLayout(_list);
    _listLayout->setContentsMargins(0, 0, 0, 0);
    _listLayout->setSpacing(0);
    _scroll->setWidget(_list);
    chooser->addWidget(_scroll);
    col->addWidget(_chooser);

    // With a target.
    _targetBox = new QWidget(box);
    auto* tcol = new QVBoxLayout(_targetBox);
    tcol->setContentsMargins(0, 0, 0, 0);
    tcol->setSpacing(t.px(8));
    auto* trow = new QHBoxLayout;
    auto* arrow = new QLabel(_targetBox);
    arrow->setTextFormat(Qt::PlainText);
    arrow->setPixmap(chatIcon(ChatIcon::forward, t.scheme().primary, 22).pixmap(t.px(22), t.px(22)));
    _targetName = new QLabel(_targetBox);
    _targetName->setObjectName(QStringLiteral("forward.target"));
    _targetName->setTextFormat(Qt::PlainText);
    _targetName->setFont(t.font(15, QFont::Medium));
    _change = new QPushButton(QStringLiteral("Изменить"), _targetBox);
    _change->setObjectName(QStringLiteral("forward.change"));
    _change->setFlat(true);
    // The list may be out of date, as model changes were ignored while a target was set. rebuild()
    // makes the chooser visible before the query field asks for focus.
    connect(_change, &QPushButton::clicked, this, [this] {
      _chat.reset();
      _saved = false;
      rebuild();
      fillList();
      _query->setFocus();
    });
    trow->addWidget(arrow);
    trow->addWidget(_targetName, 1);
    trow->addWidget(_change);
    tcol->addLayout(trow);
    _hide = new QCheckBox(QStringLiteral("Скрыть имя автора"), _targetBox);
    _hide->setObjectName(QStringLiteral("forward.hideAuthor"));
    _hide->setFont(t.font(14));
    connect(_hide, &QCheckBox::toggled, this, [this](bool on) { _hideAuthor = on; });
    tcol->addWidget(_hide);
    _bar = new QProgressBar(_targetBox);
    // An equal minimum and maximum make Qt show an endless busy bar instead of a percentage.
    _bar->setRange(0, 0);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(t.px(4));
    tcol->addWidget(_bar);
    _progress = new QLabel(_targetBox);
    _progress->setTextFormat(Qt::PlainText);
    _progress->setObjectName(QStringLiteral("forward.progress"));
    _progress->setFont(t.font(13));
    tcol->addWidget(_progress);
    col->addWidget(_targetBox);

    _error = new QLabel(box);
    _error->setObjectName(QStringLiteral("forward.error"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    _error->setFont(t.font(14));
    QPalette ep = _error->palette();
    ep.setColor(QPalette::WindowText, t.scheme().error);
    _error->setPalette(ep);
    col->addWidget(_error);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(QStringLiteral("Отмена"), box);
    _cancel->setObjectName(QStringLiteral("forward.cancel"));
    _cancel->setFlat(true);
    connect(_cancel, &QPushButton::clicked, this, [this] { close(); });
    _send = new QPushButton(box);
    _send->setObjectName(QStringLiteral("forward.send"));
    // Each arg() call fills the lowest-numbered markers left, so the calls must keep this order:
    // enabled colours, radius, two paddings, disabled colours.
    _send->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:%3px;padding:%4px %5px;}"
                                        "QPushButton:disabled{background:%6;color:%7;}")
                             .arg(t.scheme().primary.name(), t.scheme().onPrimary.name())
                             .arg(t.px(18))
                             .arg(t.px(9))
                             .arg(t.px(18))
                             .arg(t.scheme().surfaceContainer.name(), t.colors().muted.name()));
    // The dialog does not wait for the task; a second click during a run returns at the _busy
    // check in send().
    connect(_send, &QPushButton::clicked, this, [this] { spawn(send(), QStringLiteral("Пересылка")); });
    buttons->addWidget(_cancel);
    buttons->addWidget(_send);
    col->addLayout(buttons);
    setContent(box);
    _query->setFocus();
  }

  // Deletes all rows and makes them anew for the current query. The rows' click handlers call
  // rebuild() and not this method, which would delete the button whose signal is still being
  // delivered.
  void fillList() {
    while (QLayoutItem* item = _listLayout->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    const QString q = _query->text().trimmed().toLower();
    // The word is searched for the query, not the other way round: "избр" and an empty query both
    // show this row.
    if (QStringLiteral("избранное").contains(q)) {
      auto* row = new ChatPickRow(QStringLiteral("Избранное"), std::nullopt, _list);
      row->setObjectName(QStringLiteral("forward.row"));
      connect(row, &QPushButton::clicked, this, [this] {
        _saved = true;
        _chat.reset();
        rebuild();
      });
      _listLayout->addWidget(row);
      row->show();
    }
    if (_chats) {
      for (const ChatDto& chat : _chats->chats()) {
        // Saved messages already have their own row above, and chats closed to posting are left
        // out.
        if (isSavedMessages(chat, _myId) || !chat.canPost()) continue;
        const QString name = chatName(chat);
        if (!name.toLower().contains(q)) continue;
        auto* row = new ChatPickRow(name, chat.isGroup(), _list);
        row->setObjectName(QStringLiteral("forward.row"));
        // The chat is captured by value, so the row keeps a usable copy when the model's list
        // changes.
        connect(row, &QPushButton::clicked, this, [this, chat] {
          _chat = chat;
          _saved = false;
          rebuild();
        });
        _listLayout->addWidget(row);
        row->show();
      }
    }
    // Takes up the spare height, which keeps a short list at the top.
    _listLayout->addStretch(1);
    const Theme& t = Theme::current();
    // At a scale of 1, a window 600 high gives 600 - 260 = 340. At 400 the difference of 140 is
    // raised to 180, and at 800 the 540 is cut to 420.
    const int h = std::clamp(_area.height() - t.px(kListRoom), t.px(kListMin), t.px(kListMax));
    _scroll->setFixedHeight(h);
  }

  // Safe to call repeatedly: it reads the fields and sets each widget from them, without changing
  // the state itself.
  void rebuild() {
    const bool target = chosen();
    _chooser->setVisible(!target);
    _targetBox->setVisible(target);
    _targetName->setText(_saved ? QStringLiteral("Избранное") : _chat ? chatName(*_chat) : QString());
    // Once one message has been handled the target and the author setting are fixed, so that a
    // resumed run treats the remaining messages like the first ones.
    _change->setVisible(_done == 0);
    _change->setEnabled(!_busy);
    _hide->setEnabled(!_busy && _done == 0);
    _bar->setVisible(_busy);
    const int n = int(_messages.size());
    QString progress;
    // With three messages and one handled this reads "Обработано 1 из 3", and it stays visible
    // after a stop. A single message has no count and shows its text during the run.
    if (n > 1 && (_done > 0 || _busy)) {
      progress = QStringLiteral("Обработано ") + QString::number(_done) + QStringLiteral(" из ") + QString::number(n);
    } else if (n == 1 && _busy) {
      progress = QStringLiteral("Пересылаю…");
    }
    _progress->setText(progress);
    _progress->setVisible(!progress.isEmpty());
    _error->setText(_errorText.value_or(QString()));
    _error->setVisible(_errorText.has_value());
    _cancel->setEnabled(!_busy);
    _send->setText(_done == 0 ? QStringLiteral("Переслать") : QStringLiteral("Продолжить"));
    _send->setEnabled(target && !_busy);
    relayout();
  }

  // Two kinds of failure are kept apart. An exception stops the run and leaves the dialog open to
  // continue; a copy that comes back without the status "sent" is counted, and the loop moves on.
  // The dialog closes once the loop has gone through all messages.
  QCoro::Task<void> send() {
    if (_busy) co_return;
    _busy = true;
    _errorText.reset();
    rebuild();
    // A local copy of the shared pointer keeps the flag readable after the dialog is destroyed.
    auto alive = _alive;
    QPointer<ChatsModel> chats = _chats;
    std::optional<QString> stopped;
    try {
      if (!stillValid() || !chats) throw StateError(QStringLiteral("Аккаунт сменился"));
      qint64 target = 0;
      // A resumed run uses the id kept from the first handled message and does not open saved
      // messages again.
      if (_target) {
        target = *_target;
      } else if (_saved) {
        auto opening = chats->openSaved();
        target = co_await opening;
        if (!*alive) co_return;
      } else {
        // The send button is enabled only with a target, so _chat has a value when _saved is
        // false.
        target = _chat->id;
      }
      // _done is both the counter and the next index. If the third of five messages throws, _done
      // is still 2, and the next run starts with that same message.
      while (_done < int(_messages.size())) {
        // Checked again for each message, since the account or the model may have gone during the
        // previous wait.
        if (!stillValid() || !chats) throw StateError(QStringLiteral("Аккаунт сменился"));
        const ChatMessagePtr original = _messages[size_t(_done)];
        auto forwarding = chats->forward(original, target, _hideAuthor);
        const ChatMessagePtr copy = co_await forwarding;
        if (!*alive) co_return;
        _target = target;
        ++_done;
        // A missing copy counts as a failure too. The total carries over resumed runs, so the
        // final report covers them together.
        if (!copy || copy->status != MsgStatus::sent) {
          ++_failed;
          _lastFailure = copy ? copy->error : std::nullopt;
        }
        // Called for failed copies as well: the original has been handed over in either case.
        if (_onQueued) _onQueued(original);
        rebuild();
      }
    } catch (const std::exception& e) {
      stopped = failureText(e);
    }
    // The exception may have arrived after the dialog was destroyed, so the flag is read before
    // any member here as well.
    if (!*alive) co_return;
    _busy = false;
    if (stopped) {
      _errorText = stopped;
      rebuild();
      co_return;
    }
    // The page and the report are put into locals before close(true), so nothing after it reads
    // the dialog's members.
    QPointer<ChatView> page = _page;
    const int n = int(_messages.size());
    QString report;
    if (_failed > 0) {
      // One failure out of four gives "1 из 4"; a lone message shows its own error text, or
      // "сообщение" when it has none.
      const QString what = n == 1 ? _lastFailure.value_or(QStringLiteral("сообщение"))
                                  : QString::number(_failed) + QStringLiteral(" из ") + QString::number(n);
      report = QStringLiteral("Не отправлено: ") + what + QStringLiteral(". Повторите отправку в выбранном чате.");
    }
    close(true);
    if (!report.isEmpty() && page) page->snack(report);
  }

  QPointer<ChatsModel> _chats;
  QPointer<PelkClient> _client;
  qint64 _myId = 0;
  QString _server;
  std::vector<ChatMessagePtr> _messages;
  std::function<void(const ChatMessagePtr&)> _onQueued;
  QPointer<ChatView> _page;
  QSize _area;

  // At most one of _chat and _saved is set: each row handler clears the other, and "Изменить"
  // clears both.
  std::optional<ChatDto> _chat;
  bool _saved = false, _hideAuthor = false, _busy = false;
  int _done = 0, _failed = 0;
  // Empty until the first forward returns; from then on it fixes the destination.
  std::optional<qint64> _target;
  std::optional<QString> _lastFailure, _errorText;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  QLabel* _preview = nullptr;
  QWidget* _chooser = nullptr;
  QLineEdit* _query = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _list = nullptr;
  QVBoxLayout* _listLayout = nullptr;
  QWidget* _targetBox = nullptr;
  QLabel* _targetName = nullptr;
  QPushButton* _change = nullptr;
  QCheckBox* _hide = nullptr;
  QProgressBar* _bar = nullptr;
  QLabel* _progress = nullptr;
  QLabel* _error = nullptr;
  QPushButton *_cancel = nullptr, *_send = nullptr;
};

}  // namespace

// Suspends until the dialog finishes, whatever the outcome. The reference pageRef is used before
// the wait only, because the page may be destroyed meanwhile; the dialog gets a QPointer instead.
QCoro::Task<void> forwardMessages(ChatView& pageRef, std::vector<ChatMessagePtr> messages,
                                  std::function<void(qint64 id)> onQueued) {
  if (messages.empty()) co_return;
  QPointer<ChatView> page = &pageRef;
  Providers* providers = Providers::of(&pageRef);
  ChatsModel* chats = providers ? providers->chats() : pageRef.model();
  PelkClient* client = providers ? providers->pelkClient() : pageRef.client();
  // The page's own model and client stand in for those the providers lack.
  if (!chats) chats = pageRef.model();
  if (!client) client = pageRef.client();
  OverlayHost* host = OverlayHost::of(&pageRef);
  if (!chats || !host) throw StateError(QStringLiteral("Нет соединения с сервером"));
  auto* dialog = new ForwardDialog(
      chats, client, std::move(messages),
      [onQueued](const ChatMessagePtr& m) {
        if (onQueued) onQueued(m->id);
      },
      page, host->size());
  host->push(dialog);
  auto finished = qCoro(dialog, &Overlay::finished);
  co_await std::move(finished);
}

// The saved path has no dialog, so its failures are shown as a snack on the page; without toSaved
// the work goes to forwardMessages.
QCoro::Task<void> forwardMessage(ChatView& pageRef, ChatMessagePtr message, bool toSaved) {
  if (!toSaved) {
    auto shown = forwardMessages(pageRef, {message});
    co_await shown;
    co_return;
  }
  QPointer<ChatView> page = &pageRef;
  QPointer<ChatsModel> chats = pageRef.model();
  std::optional<QString> shown;
  try {
    if (!chats) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto opening = chats->openSaved();
    const qint64 saved = co_await opening;
    // The model may have been destroyed while saved messages were being opened.
    if (!chats) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto forwarding = chats->forward(message, saved);
    const ChatMessagePtr copy = co_await forwarding;
    if (!copy || copy->status != MsgStatus::sent) {
      // The copy's own error is preferred; without one the user is told to repeat the sending in
      // saved messages.
      shown = QStringLiteral("Не отправлено: ") + (copy && copy->error ? *copy->error : QStringLiteral("повторите в «Избранном»"));
    }
  } catch (const std::exception& e) {
    shown = QStringLiteral("Не удалось сохранить: ") + failureText(e);
  }
  if (shown && page) page->snack(*shown);
}

}  // namespace pelk
