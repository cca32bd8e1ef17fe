/*
 * Fetches the list of people who have read one message and shows it in a dialog.
 * showMessageReaders wraps the request in a callable, and ReadersView runs that callable through
 * load and run, both when it is built and on each retry. parseReaders turns the reply into records
 * or throws, and run then picks the page: failure, empty or list. A generation number ties each
 * result to the request that asked for it, so a late answer cannot replace a newer one. The view
 * reports its own size for the page on show, because the pages differ in height.
 */
#include "chat/message_readers.h"

#include <QDateTime>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "chat/bubble_metrics.h"
#include "spawn.h"
#include "state/chat_message.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

#include "widgets/avatar.h"

namespace pelk {

namespace {

// Lengths before theme scaling: the width and pending height go through Theme::px where they are
// used, while the avatar size is handed to Avatar as it is.
constexpr int kWidth = 390, kPendingHeight = 72, kAvatar = 38;
constexpr double kListShare = 0.55;

// Plain text format keeps a reader's name from being read as rich text when it contains something
// like <b>. Word wrap is also what lets sizeHint ask these labels for heightForWidth.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

}  // namespace

// Errors name the offending element by index, so a third reader without a name reports
// "readers[2].name". A null list counts as a missing one.
std::vector<MessageReader> parseReaders(const Json& reply) {
  if (!reply.is_object()) throw FormatError(QStringLiteral("ожидался объект"));
  const auto it = reply.find("readers");
  std::vector<MessageReader> out;
  if (it == reply.end() || it->is_null()) return out;
  if (!it->is_array()) throw FormatError(QStringLiteral("readers: ожидался список"));
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& e = (*it)[i];
    const QString path = QStringLiteral("readers[%1]").arg(i);
    if (!e.is_object()) throw FormatError(path + QStringLiteral(": ожидался объект"));
    const auto id = e.contains("userId") ? wholeNumber(e["userId"]) : std::nullopt;
    if (!id) throw FormatError(path + QStringLiteral(".userId: ожидалось число"));
    if (!e.contains("name") || !e["name"].is_string()) throw FormatError(path + QStringLiteral(".name: ожидался текст"));
    MessageReader r{*id, qs(e["name"].get<std::string>()), std::nullopt};
    // A missing or null time is valid and leaves r.at empty. A time that is present but not a
    // whole number throws, so it can't pass for a read kept without a time.
    if (e.contains("at") && !e["at"].is_null()) {
      r.at = wholeNumber(e["at"]);
      if (!r.at) throw FormatError(path + QStringLiteral(".at: ожидалось число"));
    }
    out.push_back(std::move(r));
  }
  return out;
}

QString readerTimeText(std::optional<qint64> at) {
  if (!at) return QStringLiteral("Прочитано · время не сохранено в старой версии");
  return QStringLiteral("Прочитано ") +
         QDateTime::fromMSecsSinceEpoch(*at).toLocalTime().toString(QStringLiteral("dd.MM.yyyy, HH:mm:ss"));
}

QString readersRoute(qint64 chatId, qint64 messageId) {
  return QStringLiteral("/api/chats/%1/messages/%2/readers").arg(chatId).arg(messageId);
}

ReadersView::ReadersView(bool group, Fetch fetch, QWidget* parent)
    : QWidget(parent), _fetch(std::move(fetch)), _title(plainLabel(group ? QStringLiteral("Прочитали сообщение")
                                                                          : QStringLiteral("Прочтение сообщения"),
                                                                    this)) {
  setObjectName(QStringLiteral("readers"));
  _title->setObjectName(QStringLiteral("readers.title"));
  auto* root = new QVBoxLayout(this);
  auto* body = new QWidget(this);
  // Pages must be added in the order of the State enum (pending 0, failed 1, empty 2, list 3),
  // since show() casts the state straight to a stack index.
  _stack = new QStackedLayout(body);

  _pending = new QWidget(body);
  auto* pl = new QVBoxLayout(_pending);
  pl->addWidget(new Spinner(28, 3, _pending), 0, Qt::AlignCenter);
  _stack->addWidget(_pending);

  auto* failed = new QWidget(body);
  auto* fl = new QVBoxLayout(failed);
  fl->setContentsMargins(0, 0, 0, 0);
  _error = plainLabel({}, failed);
  _error->setObjectName(QStringLiteral("readers.error"));
  _retry = new TextLink(QStringLiteral("Повторить"), failed);
  _retry->setObjectName(QStringLiteral("readers.retry"));
  fl->addWidget(_error);
  fl->addWidget(_retry, 0, Qt::AlignLeft);
  fl->addStretch();
  _stack->addWidget(failed);

  _empty = plainLabel(QStringLiteral("Сообщение пока не прочитано"), body);
  _empty->setObjectName(QStringLiteral("readers.empty"));
  _stack->addWidget(_empty);

  _scroll = new QScrollArea(body);
  _scroll->setObjectName(QStringLiteral("readers.list"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _stack->addWidget(_scroll);

  auto* actions = new QHBoxLayout;
  actions->addStretch();
  _close = new TextLink(QStringLiteral("Закрыть"), this);
  _close->setObjectName(QStringLiteral("readers.close"));
  actions->addWidget(_close);

  root->addWidget(_title);
  root->addWidget(body, 1);
  root->addLayout(actions);

  connect(_retry, &QPushButton::clicked, this, [this] { load(); });
  connect(_close, &QPushButton::clicked, this, &ReadersView::closeRequested);
  onThemeChanged(this, [this, root] {
    const auto& t = Theme::current();
    root->setContentsMargins(t.px(24), t.px(22), t.px(16), t.px(12));
    root->setSpacing(t.px(16));
    _title->setFont(t.font(22));
    setLabelColor(_title, t.scheme().onSurface);
    for (QLabel* l : {_error, _empty}) {
      l->setFont(t.font(14));
      setLabelColor(l, t.scheme().onSurfaceVariant);
    }
    _pending->setFixedHeight(t.px(kPendingHeight));
    setFixedWidth(t.px(kWidth));
    // Rows take their fonts, colours and spacing when they are built, so a theme change has to
    // build them again. In the other states there is no list on show to refresh.
    if (_state == State::list) fillList();
  });
  // Comes last because show() needs the stack, and run(), which starts executing at once as a
  // QCoro task, may write to the labels built above.
  load();
}

QString ReadersView::errorText() const { return _error->text(); }

// Raising the generation makes any request still under way stale: if request 1 answers after a
// retry started request 2, run sees 1 != 2 and drops the answer.
void ReadersView::load() {
  show(State::pending);
  spawn(run(++_generation), QStringLiteral("прочтения"));
}

// Every outcome is collected in locals first, and members are touched only after the check that
// follows the await. An ApiError brings its own text; other standard exceptions get one general
// sentence.
QCoro::Task<void> ReadersView::run(quint64 generation) {
  QPointer<ReadersView> self(this);
  std::optional<std::vector<MessageReader>> readers;
  QString failure;
  try {
    auto fetch = _fetch();
    const Json reply = co_await fetch;
    readers = parseReaders(reply);
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception&) {
    failure = QStringLiteral("Не удалось получить прочтения");
  }
  // The view may have been destroyed during the await, so self must be tested before _generation,
  // which is a member, is read.
  if (!self || generation != _generation) co_return;
  // No value means the request or the parsing failed; an empty vector is a good answer and leads
  // to the "not read yet" page.
  if (!readers) {
    _error->setText(failure);
    show(State::failed);
    co_return;
  }
  _readers = std::move(*readers);
  if (_readers.empty()) {
    show(State::empty);
    co_return;
  }
  // Filling comes before show(), because fillList fixes the scroll area's height, and sizeHint
  // reads that height when the dialog is laid out again.
  fillList();
  show(State::list);
}

// The dialog is looked for exactly two parents up. While the view is being constructed without a
// parent there is none, and only the geometry update happens.
void ReadersView::show(State state) {
  _state = state;
  _stack->setCurrentIndex(int(state));
  updateGeometry();
  if (auto* dialog = qobject_cast<PelkDialog*>(parentWidget() ? parentWidget()->parentWidget() : nullptr)) dialog->relayout();
}

// With a window 1000 px high the list may take 550 px. Until the view is placed in a dialog,
// window() is the view itself.
int ReadersView::listCap() const {
  const QWidget* top = window();
  return int(kListShare * (top ? top->height() : 800));
}

void ReadersView::fillList() {
  const auto& t = Theme::current();
  // Deletes the previous rows before building new ones; on the first fill the pointer is null and
  // nothing happens. The scroll area takes ownership of the new widget in setWidget.
  delete _rows;
  _rows = new QWidget;
  auto* col = new QVBoxLayout(_rows);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(t.px(10));
  for (const MessageReader& r : _readers) {
    auto* row = new QWidget(_rows);
    row->setObjectName(QStringLiteral("readers.row"));
    auto* hl = new QHBoxLayout(row);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(t.px(12));
    auto* face = new Avatar(AvatarSpec(AvatarKind::user, r.userId, r.name), kAvatar, row);
    face->setObjectName(QStringLiteral("readers.avatar"));
    hl->addWidget(face);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(t.px(2));
    auto* name = plainLabel(r.name, row);
    name->setObjectName(QStringLiteral("readers.name"));
    name->setFont(t.font(15, QFont::Medium));
    setLabelColor(name, t.scheme().onSurface);
    auto* when = plainLabel(readerTimeText(r.at), row);
    when->setObjectName(QStringLiteral("readers.time"));
    when->setFont(t.font(13));
    setLabelColor(when, t.scheme().onSurfaceVariant);
    texts->addWidget(name);
    texts->addWidget(when);
    hl->addLayout(texts, 1);
    col->addWidget(row);
  }
  col->addStretch();
  _scroll->setWidget(_rows);
  QPalette pal = _scroll->palette();
  pal.setColor(QPalette::Window, Qt::transparent);
  _scroll->setPalette(pal);
  _scroll->viewport()->setAutoFillBackground(false);
  // Must follow setWidget, which switches the widget's background filling on.
  _rows->setAutoFillBackground(false);
  // A short list gets just its own height and a long one scrolls: with a cap of 550, rows of 300
  // px give 300 and rows of 2000 px give 550.
  _scroll->setFixedHeight(std::min(_rows->sizeHint().height(), listCap()));
}

// Summed by hand for the current page, since a QStackedLayout asks for room for its largest page.
// The two spacings are the gaps between title, body and actions.
QSize ReadersView::sizeHint() const {
  const auto& t = Theme::current();
  const QMargins m = layout()->contentsMargins();
  int body = 0;
  switch (_state) {
    case State::pending: body = t.px(kPendingHeight); break;
    case State::failed: body = _error->heightForWidth(t.px(kWidth) - m.left() - m.right()) + _retry->sizeHint().height() + t.px(8); break;
    case State::empty: body = _empty->heightForWidth(t.px(kWidth) - m.left() - m.right()); break;
    case State::list: body = _scroll->height(); break;
  }
  return QSize(t.px(kWidth), m.top() + m.bottom() + _title->sizeHint().height() + body + _close->sizeHint().height() +
                                 2 * layout()->spacing());
}

// The cap depends on the window's height, so the list is measured again after a resize.
void ReadersView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (_state == State::list && _rows) _scroll->setFixedHeight(std::min(_rows->sizeHint().height(), listCap()));
}

// The chat counts as a group only if it is found in the loaded list with that kind; otherwise the
// title is the one for a single reader.
QCoro::Task<void> showMessageReaders(QWidget* from, PelkClient& client, const ChatMessage& message) {
  bool group = false;
  if (auto* chats = client.chats()) {
    for (const ChatDto& c : chats->chatList()) group = group || (c.id == message.chatId && c.kind == QLatin1String("group"));
  }
  const QString path = readersRoute(message.chatId, message.id);
  QPointer<PelkClient> owner(&client);
  // Holds the client weakly and the path by value, because a retry can call this long after the
  // dialog opened. The client and its connection are looked up anew on each call.
  ReadersView::Fetch fetch = [owner, path]() -> QCoro::Task<Json> {
    Api* api = owner ? owner->apiOrNull() : nullptr;
    if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto get = api->get(path);
    const J reply = co_await get;
    co_return reply.map();
  };
  auto shown = showPelkDialog(from, [group, fetch](PelkDialog& dialog) {
    auto* view = new ReadersView(group, fetch);
    QObject::connect(view, &ReadersView::closeRequested, &dialog, [&dialog] { dialog.close(); });
    return view;
  });
  co_await shown;
}

}  // namespace pelk
