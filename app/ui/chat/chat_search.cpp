/*
 * Searches one conversation by filtering the messages its thread holds in memory while a coroutine
 * keeps loading older pages into that thread. The model's change signal, the query field and the
 * filter chips all lead to one refresh step, which filters again and fills the list, so results
 * grow as the history arrives. The dialog and the coroutine that opened it share a small holder
 * for the picked message, which outlives the dialog. A shared liveness flag tells the loading
 * coroutine, after each wait, whether the dialog still exists.
 */
#include "chat/chat_search.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "providers/fmt.h"
#include "providers/providers.h"
#include "chat/chat_icons.h"
#include "chat/chat_view.h"
#include "widgets/controls.h"
#include "widgets/dialog_text.h"
#include "clock.h"
#include "errors.h"
#include "log.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// Metrics, in logical pixels, and the pauses of the scan.
constexpr double kMaxWidth = 620, kMaxHeight = 700, kMargin = 16;
// How long the scan waits before it looks again at a thread that is already loading.
constexpr qint64 kLoadingWaitMs = 100;
// The pause after each page gives the event loop time to paint and take typing between loads.
constexpr qint64 kPageGapMs = 20;
const QString kReadFailed = QStringLiteral("Не удалось прочитать всю историю. Найденное уже доступно.");

enum Role { kPreviewRole = Qt::UserRole + 1, kMetaRole };

// A result: the preview (up to three lines), sender · day, time, and a chevron.
class ResultDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The 52 taken off the width is the 16 left margin and the 36 kept for the chevron in paint(),
  // so both wrap to about the same width. A preview that wraps to five lines is clamped to three;
  // an empty one still counts as one. The 20 is the padding of 10 above and below, and the last
  // term is the line for sender and time.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const Theme& t = Theme::current();
    const QFontMetrics fm(t.font(15));
    const int w = option.rect.width() > 0 ? option.rect.width() - t.px(52) : t.px(400);
    const QRect text = fm.boundingRect(QRect(0, 0, std::max(40, w), 10000), Qt::TextWordWrap, index.data(kPreviewRole).toString());
    const int lines = std::clamp(text.height() / std::max(1, fm.lineSpacing()), 1, 3);
    return {option.rect.width(), t.px(20) + lines * fm.lineSpacing() + QFontMetrics(t.font(12)).lineSpacing()};
  }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const Theme& t = Theme::current();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_MouseOver) p->fillRect(option.rect, t.scheme().surfaceContainer);
    const QRect r = option.rect.adjusted(t.px(kMargin), t.px(10), -t.px(36), -t.px(10));
    const QFont f = t.font(15);
    const QFontMetrics fm(f);
    const QFontMetrics sm(t.font(12));
    // Works the line count back from the height sizeHint() gave: with the padding off, a row of
    // three text lines and one small line leaves three after the subtraction and division.
    const int lines = std::max(1, (r.height() - sm.lineSpacing()) / fm.lineSpacing());
    // Up to three lines, the last cut with an ellipsis.
    QStringList out;
    // Line breaks and runs of whitespace become single spaces, so the wrapping below has only one
    // kind of break to look for.
    QString rest = index.data(kPreviewRole).toString().simplified();
    while (!rest.isEmpty() && out.size() < lines) {
      if (out.size() == lines - 1) {
        out << fm.elidedText(rest, Qt::ElideRight, r.width());
        break;
      }
      // Shortens the text from its full length until it fits the width. It stops at one character,
      // so each pass uses something up and the loop ends even in a very narrow row.
      int n = rest.size();
      while (n > 1 && fm.horizontalAdvance(rest.left(n)) > r.width()) --n;
      if (n < rest.size()) {
        // Moves the cut back to just after the last space: "hello wor" has its space at 5, so n
        // becomes 6, "hello" is drawn and the next line starts with the whole word. A word wider
        // than the row has no space to go back to and is cut inside.
        const int space = rest.left(n).lastIndexOf(QLatin1Char(' '));
        if (space > 0) n = space + 1;
      }
      out << rest.left(n).trimmed();
      rest = rest.mid(n);
    }
    p->setFont(f);
    p->setPen(t.scheme().onSurface);
    for (int i = 0; i < out.size(); ++i)
      p->drawText(QRect(r.left(), r.top() + i * fm.lineSpacing(), r.width(), fm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, out[i]);
    p->setFont(t.font(12));
    p->setPen(t.colors().muted);
    p->drawText(QRect(r.left(), r.top() + out.size() * fm.lineSpacing(), r.width(), sm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
                sm.elidedText(index.data(kMetaRole).toString(), Qt::ElideRight, r.width()));
    const double c = t.pxf(18);
    paintIcon(*p, IconKind::chevron, QRectF(option.rect.right() - t.pxf(kMargin) - c, option.rect.center().y() - c / 2, c, c),
              t.colors().muted);
    p->restore();
  }
};

// The search sheet; it reads the thread in place and owns only the list of matches. Widgets are
// replaced by rebuild(), while the query, filter and scan state carry over in the object.
class ChatSearchDialog : public PelkDialog {
 public:
  // The chats model must not be null, but the client may be: then there is no generation to
  // compare and no sender names. build() has to run before the first changed(), which writes to
  // the widgets it makes.
  ChatSearchDialog(ChatsModel* chats, PelkClient* client, qint64 chatId, std::shared_ptr<ChatMessagePtr> picked, QSize area)
      : PelkDialog(false), _chats(chats), _client(client), _chatId(chatId), _picked(std::move(picked)), _area(area) {
    setObjectName(QStringLiteral("search.dialog"));
    _thread = &chats->thread(chatId);
    _generation = client ? client->generation() : 0;
    _hold = chats->holdThread(chatId);
    build();
    connect(chats, &ChatsModel::changed, this, [this] { changed(); });
    changed();
    // A new look or scale builds the sheet again at its sizes; the query, filter and results stay.
    onThemeChanged(this, [this] { rebuild(); });
  }
  // scan() may be suspended when the dialog goes away; its copy of the flag is how it learns not
  // to touch the members again.
  ~ChatSearchDialog() override { *_alive = false; }

  // Used for the first read and for the retry button; a call while a scan is running ends at once
  // inside scan().
  void start() { spawn(scan(), QStringLiteral("Поиск")); }
  // Typing goes to the query (a widget takes focus only once it is shown).
  void focusQuery() {
    if (_query) _query->setFocus(Qt::OtherFocusReason);
  }

 private:
  // True while _thread may still be read. The pointer is raw and kept across waits, so the chat
  // must still exist and the model must still hand out the same thread object; a changed client
  // generation also ends the search.
  bool active() const {
    return *_alive && _chats && _chats->byId(_chatId).has_value() && &_chats->thread(_chatId) == _thread &&
           (!_client || _client->generation() == _generation);
  }

  void rebuild() {
    if (!*_alive || !_box) return;
    const QString query = _query->text();
    const bool typing = _query->hasFocus();
    // build() appends to _chips, so the old entries go first; otherwise changed() would go on
    // setting buttons of the replaced sheet.
    _chips.clear();
    build();
    _query->setText(query);
    if (typing) {
      _box->show();
      focusQuery();
    }
    // changed() fills the list only when the matches differ from _results, so without this the
    // new, empty list would stay empty.
    _results.clear();  // the new list is filled again
    changed();
  }

  // The sheet within the dialog's margins, however large the window is now.
  void fit() {
    if (!_box) return;
    const Theme& t = Theme::current();
    const QSize area = size().isEmpty() ? _area : size();
    _box->setFixedWidth(std::max(t.px(200), std::min({t.px(kMaxWidth), t.px(420), area.width() - t.px(40)})));
    // At scale 1 a 600-high area gives min(700, 552) = 552. A 300-high one gives 252, which the
    // next line raises to min(320, 260) = 260, so a low window gives up some margin before the
    // sheet gets smaller.
    const int height = std::min(t.px(kMaxHeight), area.height() - t.px(48));
    _box->setFixedHeight(std::max(std::min(t.px(320), area.height() - t.px(40)), height));
  }

  void resizeEvent(QResizeEvent* e) override {
    fit();
    PelkDialog::resizeEvent(e);
  }

  void build() {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    _box = box;
    followThemeText(box);
    auto* col = new QVBoxLayout(box);
    const int m = t.px(kMargin);
    col->setContentsMargins(m, m, m, m);
    col->setSpacing(0);
    auto* head = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Поиск по переписке"), box);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("dialog.title"));
    title->setFont(t.font(20, QFont::Medium));
    auto* close = new QToolButton(box);
    close->setObjectName(QStringLiteral("search.close"));
    close->setToolTip(QStringLiteral("Закрыть"));
    close->setAutoRaise(true);
    close->setIcon(chatIcon(ChatIcon::close, t.colors().muted, 22));
    connect(close, &QToolButton::clicked, this, [this] { this->close(); });
    head->addWidget(title, 1);
    head->addWidget(close);
    col->addLayout(head);
    col->addSpacing(t.px(8));

    auto* fieldRow = new QHBoxLayout;
    _query = new QLineEdit(box);
    _query->setObjectName(QStringLiteral("search.query"));
    _query->setPlaceholderText(QStringLiteral("Текст или имя файла"));
    _query->addAction(QIcon(drawIcon(IconKind::search, t.colors().muted, 20, 2)), QLineEdit::LeadingPosition);
    _query->setFont(t.font(15));
    connect(_query, &QLineEdit::textChanged, this, [this] { changed(); });
    _clear = new QToolButton(box);
    _clear->setObjectName(QStringLiteral("search.clear"));
    _clear->setToolTip(QStringLiteral("Очистить"));
    _clear->setAutoRaise(true);
    _clear->setIcon(chatIcon(ChatIcon::close, t.colors().muted, 18));
    connect(_clear, &QToolButton::clicked, _query, &QLineEdit::clear);
    fieldRow->addWidget(_query, 1);
    fieldRow->addWidget(_clear);
    col->addLayout(fieldRow);
    col->addSpacing(t.px(8));

    const SchemeColors& sc = t.scheme();
    // The border colour is written with its alpha digits, because the plain name() form would drop
    // the 0.35 opacity. Checked chips use the same colour for fill and border, hence %7 twice.
    const QString chipStyle =
        QStringLiteral("QPushButton{color:%1;background:transparent;border:1px solid %2;border-radius:%3px;padding:%4px %5px;}"
                       "QPushButton:checked{color:%6;background:%7;border-color:%7;}")
            .arg(sc.onSurfaceVariant.name(), tone::withAlpha(sc.onSurfaceVariant, 0.35).name(QColor::HexArgb))
            .arg(t.px(14))
            .arg(t.px(5))
            .arg(t.px(12))
            .arg(sc.onSecondaryContainer.name(), sc.secondaryContainer.name());
    // Chips in rows of three and two, so none is cut on a narrow window.
    auto* chipRows = new QVBoxLayout;
    chipRows->setSpacing(t.px(4));
    QHBoxLayout* chips = nullptr;
    int n = 0;
    for (MessageFilter f : {MessageFilter::all, MessageFilter::media, MessageFilter::files, MessageFilter::links, MessageFilter::voice}) {
      // Chips 0 and 3 open a row. The row before gets its stretch here and the last one after the
      // loop, which keeps the chips to the left.
      if (n++ % 3 == 0) {
        if (chips) chips->addStretch(1);
        chips = new QHBoxLayout;
        chips->setSpacing(t.px(6));
        chipRows->addLayout(chips);
      }
      auto* chip = new QPushButton(messageFilterLabel(f), box);
      chip->setObjectName(QStringLiteral("search.filter"));
      chip->setCheckable(true);
      chip->setFont(t.font(13));
      chip->setStyleSheet(chipStyle);
      chip->setCursor(Qt::PointingHandCursor);
      // A checkable button flips itself on a click, so changed() sets all chips again from
      // _filter; clicking the active chip therefore leaves it on.
      connect(chip, &QPushButton::clicked, this, [this, f] {
        _filter = f;
        changed();
      });
      _chips.push_back({f, chip});
      chips->addWidget(chip);
    }
    chips->addStretch(1);
    col->addLayout(chipRows);
    col->addSpacing(t.px(8));

    _bar = new QProgressBar(box);
    // An empty range makes Qt show a busy bar without a percentage, which suits a history whose
    // length is not known ahead.
    _bar->setRange(0, 0);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(t.px(3));
    col->addWidget(_bar);
    _status = new QLabel(box);
    _status->setTextFormat(Qt::PlainText);
    _status->setObjectName(QStringLiteral("search.status"));
    _status->setFont(t.font(12));
    col->addWidget(_status);
    auto* errorRow = new QHBoxLayout;
    _error = new QLabel(box);
    _error->setTextFormat(Qt::PlainText);
    _error->setObjectName(QStringLiteral("search.error"));
    _error->setWordWrap(true);
    _error->setFont(t.font(13));
    QPalette ep = _error->palette();
    ep.setColor(QPalette::WindowText, t.scheme().error);
    _error->setPalette(ep);
    _retry = new QPushButton(QStringLiteral("Повторить"), box);
    _retry->setObjectName(QStringLiteral("search.retry"));
    _retry->setFlat(true);
    // The pages already read stay in the thread, so a retry goes on from there rather than from
    // the start.
    connect(_retry, &QPushButton::clicked, this, [this] { start(); });
    errorRow->addWidget(_error, 1);
    errorRow->addWidget(_retry);
    col->addLayout(errorRow);
    auto* line = dividerLine(box);
    col->addSpacing(t.px(6));
    col->addWidget(line);

    _list = new QListWidget(box);
    _list->setObjectName(QStringLiteral("search.results"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setItemDelegate(new ResultDelegate(_list));
    _list->setMouseTracking(true);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setStyleSheet(QStringLiteral("QListWidget{background:transparent;}"));
    // Rows and _results are filled together in changed(), so the row number is also the index of
    // the message. The pick is stored before the dialog closes, as searchChat() reads it once the
    // dialog has finished.
    connect(_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
      const int row = _list->row(item);
      if (row < 0 || size_t(row) >= _results.size()) return;
      *_picked = _results[size_t(row)];
      this->close(true);
    });
    _empty = new QLabel(box);
    _empty->setTextFormat(Qt::PlainText);
    _empty->setObjectName(QStringLiteral("search.empty"));
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setFont(t.font(14));
    QPalette mp = _empty->palette();
    mp.setColor(QPalette::WindowText, t.colors().muted);
    _empty->setPalette(mp);
    _status->setPalette(mp);
    col->addWidget(_list, 1);
    col->addWidget(_empty, 1);
    fit();
    setContent(box);
  }

  // Brings the whole sheet in line with the thread, query, filter and scan state. It is the one
  // place that does so, and it can be called at any time after build(); each call filters all
  // loaded messages again, with _searched passed along as the cache.
  void changed() {
    if (!*_alive) return;
    const bool on = active();
    for (auto& [f, chip] : _chips) chip->setChecked(f == _filter);
    _clear->setVisible(!_query->text().isEmpty());
    std::vector<ChatMessagePtr> results;
    qint64 undecrypted = 0, total = 0;
    // When the chat is gone the thread is not read at all: the matches stay empty, which clears
    // the list below, and the status says the chat is unavailable.
    if (on) {
      results = chatSearchResults(*_thread, _query->text(), _filter, &_searched);
      total = qint64(_thread->messages.size());
      // Messages without content cannot be matched, so they are counted, and shown once the scan
      // is over, to explain possible gaps. Deleted ones are left out of the count.
      for (const auto& m : _thread->messages)
        if (!m->deleted && !m->content) ++undecrypted;
    }
    _bar->setVisible(_scanning);
    QString status;
    if (!on) {
      status = QStringLiteral("Чат больше недоступен");
    } else if (_scanning) {
      status = QStringLiteral("Найдено: %1. Проверено сообщений: %2…").arg(results.size()).arg(total);
    } else {
      status = QStringLiteral("Найдено: %1").arg(results.size());
      if (undecrypted > 0) status += QStringLiteral(". Не расшифровано: %1").arg(undecrypted);
    }
    _status->setText(status);
    _error->setText(_errorText.value_or(QString()));
    _error->setVisible(_errorText.has_value());
    _retry->setVisible(_errorText.has_value());
    // The list is filled again only when the matches change, so status updates during the scan do
    // not throw away the scroll position.
    if (results != _results) {
      _results = std::move(results);
      _list->clear();
      UsersModel* users = _client ? &_client->users() : nullptr;
      for (const auto& m : _results) {
        auto* item = new QListWidgetItem(_list);
        const QString preview = m->content ? m->content->previewFor(true) : QString();
        // Takes the sender only from the users already cached, so filling the list starts no
        // request; an unknown sender gets a general label instead of a name.
        std::optional<UserPublic> sender = users ? users->publicCached(m->senderId) : std::nullopt;
        const QString name = sender ? (sender->displayName.isEmpty() ? sender->username : sender->displayName) : QStringLiteral("Сообщение");
        item->setData(kPreviewRole, preview);
        item->setData(kMetaRole, name + QStringLiteral(" · ") + Fmt::dayHeader(m->createdAt) + QStringLiteral(", ") + Fmt::time(m->createdAt));
        item->setText(preview);
      }
    }
    _list->setVisible(!_results.empty());
    _empty->setVisible(_results.empty());
    _empty->setText(_scanning ? QStringLiteral("Читаю историю…") : QStringLiteral("Ничего не найдено"));
  }

  // Loads the thread page by page until nothing older is left. An unopened thread is opened first,
  // and then older pages follow. It shows no matches itself: the pages land in the thread, and
  // changed() picks them up.
  QCoro::Task<void> scan() {
    if (!active() || _scanning) co_return;
    _scanning = true;
    _errorText.reset();
    changed();
    // A copy in the coroutine's own frame, still readable when the dialog, and _alive with it, has
    // been destroyed during a wait.
    auto alive = _alive;
    QPointer<ChatsModel> chats = _chats;
    bool failed = false;
    try {
      // The flag is tested before active(), since active() reads members that may be gone after
      // the wait below.
      while (*alive && active()) {
        // Someone else, such as the chat page, may be loading this thread already; the scan waits
        // for that to end instead of starting a second load.
        if (_thread->loading) {
          co_await sleepFor(kLoadingWaitMs);
          continue;
        }
        if (_thread->loaded) {
          if (!_thread->hasMore) break;
          auto older = chats->loadOlder(_chatId);
          co_await older;
        } else {
          auto opening = chats->openThread(_chatId);
          co_await opening;
        }
        // The dialog may have been closed while the page was loading; nothing of it may be used
        // from here on if so.
        if (!*alive) co_return;
        co_await sleepFor(kPageGapMs);
      }
    } catch (const std::exception& e) {
      if (!*alive) co_return;
      debugLog(QStringLiteral("Поиск"), errorText(e));
      failed = true;
    }
    if (!*alive) co_return;
    // Only the message is set; the matches found so far stay in the list and the retry button
    // appears with the text.
    if (failed) _errorText = kReadFailed;
    _scanning = false;
    changed();
  }

  QPointer<ChatsModel> _chats;
  QPointer<PelkClient> _client;
  const qint64 _chatId;
  // Owned by the model; read it only after active() has confirmed it.
  const ChatThread* _thread = nullptr;
  qint64 _generation = 0;
  // Keeps the model's hold on the thread for as long as the dialog lives.
  std::shared_ptr<void> _hold;
  MessageFilter _filter = MessageFilter::all;
  std::optional<QString> _errorText;
  bool _scanning = false;
  std::vector<ChatMessagePtr> _results;
  MessageSearchCache _searched;
  // Shared with searchChat(), which reads it after the dialog may have been destroyed.
  std::shared_ptr<ChatMessagePtr> _picked;
  QSize _area;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  QWidget* _box = nullptr;
  QLineEdit* _query = nullptr;
  QToolButton* _clear = nullptr;
  std::vector<std::pair<MessageFilter, QPushButton*>> _chips;
  QProgressBar* _bar = nullptr;
  QLabel *_status = nullptr, *_error = nullptr, *_empty = nullptr;
  QPushButton* _retry = nullptr;
  QListWidget* _list = nullptr;
};

}  // namespace

// Walks the messages from the back, which puts the latest first in the result. The cache may be
// null; the dialog passes its own so that repeated filtering can reuse it.
std::vector<ChatMessagePtr> chatSearchResults(const ChatThread& thread, const QString& query, MessageFilter filter,
                                              MessageSearchCache* cache) {
  const MessageSearch search(query, filter);
  std::vector<ChatMessagePtr> out;
  for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it)
    if (search.matches(**it, cache)) out.push_back(*it);
  return out;
}

// Opens the dialog over the page and waits for it to finish. The page is used only before the
// wait, so it may go away while the dialog is open. Without a chats model or an overlay host it
// throws instead of returning null.
QCoro::Task<ChatMessagePtr> searchChat(ChatView& page, qint64 chatId) {
  Providers* providers = Providers::of(&page);
  ChatsModel* chats = providers && providers->chats() ? providers->chats() : page.model();
  PelkClient* client = providers && providers->pelkClient() ? providers->pelkClient() : page.client();
  OverlayHost* host = OverlayHost::of(&page);
  if (!chats || !host) throw StateError(QStringLiteral("Нет соединения с сервером"));
  auto picked = std::make_shared<ChatMessagePtr>();
  auto* dialog = new ChatSearchDialog(chats, client, chatId, picked, host->size());
  QPointer<ChatSearchDialog> guard = dialog;
  host->push(dialog);
  dialog->focusQuery();
  // The history is read once the dialog has shown its first frame.
  QMetaObject::invokeMethod(dialog, [guard] {
    if (guard) guard->start();
  }, Qt::QueuedConnection);
  auto finished = qCoro(dialog, &Overlay::finished);
  const QVariant result = co_await std::move(finished);
  // An invalid result means no pick was confirmed, so the caller gets null; otherwise the message
  // comes from the holder, not from the dialog.
  if (!result.isValid()) co_return ChatMessagePtr();
  co_return *picked;
}

}  // namespace pelk
