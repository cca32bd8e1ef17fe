/*
 * Runs the composer's slash commands against the server and shows the results in dialogs.
 * runComposerCommand wraps runServerCommand and turns what it throws into a snack. A clear has a
 * fixed order: the period is previewed, the user confirms the figures, the preview's token is sent
 * back, and the job returned for it goes to ClearProgress, which polls it. The page and the API
 * object can disappear during an await, so both are held in QPointers, and the page is tested
 * before it is used again.
 */
#include "chat/server_commands.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <cmath>

#include "chat/chat_view.h"
#include "chat/composer.h"
#include "widgets/dialog_text.h"
#include "clock.h"
#include "errors.h"
#include "json.h"
#include "log.h"
#include "media/media_ref.h"
#include "net/api.h"
#include "spawn.h"
#include "state/client.h"
#include "state/message_actions.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

constexpr qint64 kPollMs = 1000;
const QString kHelp = QStringLiteral(
    "/help — этот список\n\n/memory — сколько места осталось на сервере\n\n/clear 01.10.2026-18.10.2026 — убрать "
    "серверные копии медиа за период, включая обе даты\n\nПамять и очистка доступны только владельцу сервера. Перед "
    "очисткой появится подтверждение. Сообщения, аватарки и копии файлов на устройствах останутся. Результаты команд "
    "собеседникам не отправляются.");

// The plain text format shows a title literally, even if it contains something that looks like
// markup.
QLabel* titleLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QStringLiteral("dialog.title"));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setFont(Theme::current().font(20, QFont::Medium));
  return l;
}

QPushButton* textButton(const QString& text, const QString& name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(Theme::current().font(14, QFont::Medium));
  QPalette pal = b->palette();
  pal.setColor(QPalette::ButtonText, Theme::current().scheme().primary);
  b->setPalette(pal);
  return b;
}

// Title, selectable scrolling text and "Закрыть".
QCoro::Task<void> showInfo(QWidget* from, QString title, QString text) {
  auto dialog = showPelkDialog(from, [title, text](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    followThemeText(box);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(12));
    col->addWidget(titleLabel(title, box));
    auto* body = new QPlainTextEdit(text, box);
    body->setObjectName(QStringLiteral("dialog.text"));
    body->setReadOnly(true);
    body->setFrameShape(QFrame::NoFrame);
    body->setFont(t.font(14));
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body->setStyleSheet(QStringLiteral("QPlainTextEdit{background:transparent;}"));
    // The height is estimated from explicit line breaks plus one spare line: the six lines of the
    // memory figures ask for seven line spacings and a small margin. Wrapped lines are not
    // counted, and the cap of 360 scaled pixels leaves longer texts to scroll.
    const int lines = int(text.count(QLatin1Char('\n'))) + 1;
    body->setMinimumHeight(std::min(t.px(360), QFontMetrics(body->font()).lineSpacing() * (lines + 1) + t.px(12)));
    col->addWidget(body, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* close = textButton(QStringLiteral("Закрыть"), QStringLiteral("dialog.close"), box);
    row->addWidget(close);
    col->addLayout(row);
    // The value passed here is not read: showInfo only waits for the dialog to end.
    QObject::connect(close, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  co_await dialog;
}

// "Отмена" answers no, the filled button yes; anything else is no.
QCoro::Task<bool> confirmClear(QWidget* from, QString text) {
  auto dialog = showPelkDialog(from, [text](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    followThemeText(box);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(12));
    col->addWidget(titleLabel(QStringLiteral("Удалить серверные копии?"), box));
    auto* body = new QLabel(text, box);
    body->setObjectName(QStringLiteral("dialog.text"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setFont(t.font(14));
    col->addWidget(body);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* no = textButton(QStringLiteral("Отмена"), QStringLiteral("dialog.no"), box);
    auto* yes = new QPushButton(QStringLiteral("Удалить копии с сервера"), box);
    yes->setObjectName(QStringLiteral("dialog.yes"));
    yes->setCursor(Qt::PointingHandCursor);
    yes->setFont(t.font(14, QFont::Medium));
    yes->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:%3px;padding:%4px %5px;}")
                           .arg(t.scheme().primary.name(), t.scheme().onPrimary.name())
                           .arg(t.px(18))
                           .arg(t.px(9))
                           .arg(t.px(18)));
    row->addWidget(no);
    row->addWidget(yes);
    col->addLayout(row);
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(yes, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  co_return answer && answer->toBool();
}

// Turns the memory answer into display lines. Free disk space is the one figure allowed to be
// unknown, so it is read raw and checked by hand, while the others go through integer().
QString memoryText(const J& a) {
  const std::optional<Json> free = a.raw("diskFree");
  std::optional<qint64> freeBytes;
  if (free && free->is_number()) {
    const double v = free->get<double>();
    // Converting a double that is not finite or does not fit into qint64 is undefined behaviour,
    // hence both tests. The bound 9.2e18 lies just under 2^63, about 9.223e18. A value that fails
    // them is shown as undetermined, like a null or a string.
    if (std::isfinite(v) && std::abs(v) < 9.2e18) freeBytes = qint64(v);
  }
  return QStringLiteral("Медиа на сервере: ") + formatBytes(a.integer("used")) + QStringLiteral("\nФайлов: ") +
         QString::number(a.integer("files")) + QStringLiteral("\nЛимит хранения медиа: ") + formatBytes(a.integer("limit")) +
         QStringLiteral("\nСвободно на диске: ") +
         (freeBytes ? formatBytes(*freeBytes) : QStringLiteral("не удалось определить")) +
         QStringLiteral("\nРезерв для работы сервера: ") + formatBytes(a.integer("reserve")) +
         QStringLiteral("\nДоступно для новых файлов: ") + formatBytes(a.integer("available"));
}

// The removal job's dialog: polls until done, a failure, or closing.
class ClearProgress : public PelkDialog {
 public:
  // Creates every widget before the closing rebuild(), which writes to all of them and sets their
  // first visibility. The label and button members have no initial value, so rebuild() must not
  // run any earlier.
  ClearProgress(Api* api, QString job) : PelkDialog(false), _api(api), _job(std::move(job)) {
    setObjectName(QStringLiteral("clear.progress"));
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    followThemeText(box);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(0);
    _title = titleLabel(QString(), box);
    col->addWidget(_title);
    col->addSpacing(t.px(16));
    _bar = new QProgressBar(box);
    // An equal minimum and maximum of 0 makes QProgressBar show a busy animation instead of a
    // share. The counts appear only as text in _figures.
    _bar->setRange(0, 0);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(t.px(4));
    col->addWidget(_bar);
    _figures = body(box, QStringLiteral("clear.figures"));
    _note = body(box, QStringLiteral("clear.note"));
    _note->setText(QStringLiteral("Место на диске освободится после уплотнения хранилища."));
    _error = body(box, QStringLiteral("clear.error"));
    for (QLabel* l : {_figures, _note, _error}) {
      col->addSpacing(t.px(12));
      col->addWidget(l);
    }
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    _check = textButton(QStringLiteral("Проверить"), QStringLiteral("clear.check"), box);
    _close = textButton(QString(), QStringLiteral("clear.close"), box);
    row->addWidget(_check);
    row->addWidget(_close);
    col->addSpacing(t.px(16));
    col->addLayout(row);
    // Stopping the timer first keeps a scheduled poll from running beside the one started by hand.
    QObject::connect(_check, &QPushButton::clicked, box, [this] {
      _error->clear();
      _pollTimer.stop();
      spawn(poll(), QStringLiteral("Очистка"));
    });
    QObject::connect(_close, &QPushButton::clicked, box, [this] { close(true); });
    setContent(box);
    rebuild();
  }
  // A suspended poll() holds its own reference to the flag, so it can still read it when this
  // object is gone.
  ~ClearProgress() override { *_alive = false; }
  bool closesOnEscape() const override { return false; }
  // Ends the watching only: no request is sent to stop the job. Lowering the flag makes a poll
  // that is still waiting for its answer return without touching the widgets or starting the timer
  // again.
  void close(QVariant result = {}) override {
    _pollTimer.stop();
    *_alive = false;
    PelkDialog::close(result);
  }

  // Makes one status request. A good answer that is not final schedules the next poll; a failure
  // schedules nothing, so polling then rests until "Проверить" is pressed.
  QCoro::Task<void> poll() {
    // Taken before the first suspension, because after an await `this` may be used only if the
    // flag still reads true.
    auto alive = _alive;
    QPointer<Api> api = _api;
    std::optional<Json> status;
    try {
      // A vanished API object takes the same path as a failed request: logged, then shown as a
      // lost connection.
      if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
      // An id the server gave is still one path segment: escaped, never a path.
      const QString path = QStringLiteral("/api/admin/clear/") + Api::segment(_job);
      auto request = api->get(path);
      const J answer = co_await request;
      status = answer.map();
    } catch (const std::exception& e) {
      // Tested in the handler as well as after it, so a request that fails after closing is not
      // even logged.
      if (!*alive) co_return;
      debugLog(QStringLiteral("Очистка"), errorText(e));
    }
    if (!*alive) co_return;
    // _status is left as it was, so the figures of the last good answer stay visible beside the
    // error.
    if (!status) {
      _errorText = QStringLiteral("Нет связи с сервером. Очистка могла продолжиться; проверь состояние.");
      rebuild();
      co_return;
    }
    _status = status;
    _errorText.clear();
    rebuild();
    // The timer starts only after an answer has been handled, so a slow server delays the next
    // request instead of collecting overlapping ones.
    if (!done()) _pollTimer.start(kPollMs, [this] { spawn(poll(), QStringLiteral("Очистка")); });
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {}  // a tap outside does not close it

 private:
  static QLabel* body(QWidget* parent, const QString& name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(Theme::current().font(14));
    return l;
  }
  bool done() const { return _status && (*_status)["done"].is_boolean() && (*_status)["done"].get<bool>(); }
  // Derives the whole dialog from _status and _errorText, so it must be called after either
  // changes. While running it shows the busy bar; after a failure, the error and "Проверить" in
  // place of the bar; when done, the new title, the note and "Закрыть". Before the first answer
  // the figures stay hidden.
  void rebuild() {
    _title->setText(done() ? QStringLiteral("Очистка завершена") : QStringLiteral("Очистка серверных копий"));
    _bar->setVisible(!done() && _errorText.isEmpty());
    if (_status) {
      const J s(*_status);
      // A count the answer does not give is shown as 0 rather than failing the dialog.
      auto num = [&](std::string_view key) { return s.intOrNull(key).value_or(0); };
      _figures->setText(QStringLiteral("Удалено: ") + QString::number(num("removed")) + QStringLiteral(" из ") +
                        QString::number(num("total")) + QStringLiteral("\nОбъём: ") + formatBytes(num("bytes")) +
                        QStringLiteral("\nНе удалось удалить: ") + QString::number(num("failed")));
    }
    _figures->setVisible(_status.has_value());
    _note->setVisible(done());
    _error->setText(_errorText);
    _error->setVisible(!_errorText.isEmpty());
    _check->setVisible(!_errorText.isEmpty());
    _close->setText(done() ? QStringLiteral("Закрыть") : QStringLiteral("Скрыть"));
    // Showing, hiding and refilling the labels changes the space the content needs.
    relayout();
  }

  QPointer<Api> _api;
  QString _job;
  // The last good answer; empty until the first one arrives.
  std::optional<Json> _status;
  QString _errorText;
  ClockTimer _pollTimer;
  // Shared with each running poll(). It goes from true to false once, on closing or destruction,
  // and is never raised again.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  QLabel *_title, *_figures, *_note, *_error;
  QProgressBar* _bar;
  QPushButton *_check, *_close;
};

// The conversation is still on screen (not closed, not replaced by another page).
bool mounted(const QPointer<ChatView>& page) { return page && page->isVisible(); }

// Makes the command match regardless of case and surrounding space: "  /CLEAR
// 01.10.2026-18.10.2026" gives "/clear". Blank text gives an empty word, which matches no command.
QString firstWord(const QString& text) {
  return text.trimmed().section(QRegularExpression(QStringLiteral("\\s+")), 0, 0).toLower();
}

}  // namespace

// Without an overlay host nothing is shown or polled. The dialog is pushed before its first poll
// starts, so an answer finds it already in place.
void showClearProgress(ChatView& page, Api* api, QString job) {
  OverlayHost* host = OverlayHost::of(&page);
  if (!host) return;
  auto* dialog = new ClearProgress(api, std::move(job));
  host->push(dialog);
  spawn(dialog->poll(), QStringLiteral("Очистка"));
}

// pageRef is used only before the first await; afterwards the QPointer stands in for it, since the
// page may be destroyed while a request or dialog is pending.
QCoro::Task<void> runServerCommand(ChatView& pageRef, QString text) {
  PelkClient* client = pageRef.client();
  QPointer<Api> api = client ? client->apiOrNull() : nullptr;
  // Thrown outside the try below, so it goes to the caller. The check comes before the command is
  // looked at, so it applies to /help too.
  if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
  QPointer<ChatView> page = &pageRef;
  const QString word = firstWord(text);
  if (word == QLatin1String("/help")) {
    auto shown = showInfo(page, QStringLiteral("Команды Pelk"), kHelp);
    co_await shown;
    co_return;
  }
  // Other words end silently, without a dialog or a request.
  if (word != QLatin1String("/memory") && word != QLatin1String("/clear")) co_return;
  // Carries the message out of the handler, because C++ does not allow co_await inside a catch
  // block and the failure dialog has to be awaited.
  std::optional<QString> failure;
  try {
    if (word == QLatin1String("/memory")) {
      auto request = api->get(QStringLiteral("/api/admin/memory"));
      const J answer = co_await request;
      // The answer is dropped if the user has left the conversation meanwhile, so no dialog
      // appears over another page.
      if (!mounted(page)) co_return;
      const QString figures = memoryText(answer);
      auto shown = showInfo(page, QStringLiteral("Память сервера"), figures);
      co_await shown;
      co_return;
    }
    // Parses the full text, not the lowered first word. Without a valid period the user gets the
    // format hint and no request is made.
    const std::optional<ClearPeriod> period = clearPeriod(text);
    if (!period) {
      auto shown = showInfo(page, QStringLiteral("Период очистки"),
                            QStringLiteral("Напиши, например:\n/clear 01.10.2026-18.10.2026\n\nМожно также использовать даты ГГГГ-ММ-ДД."));
      co_await shown;
      co_return;
    }
    // Asks what the period covers. The answer supplies the figures for the question and the token
    // that the confirmation needs.
    auto previewing = api->post(QStringLiteral("/api/admin/clear/preview"),
                                Json{{"from", period->start.toMSecsSinceEpoch()}, {"until", period->end.toMSecsSinceEpoch()}});
    const J preview = co_await previewing;
    if (!mounted(page)) co_return;
    const qint64 files = preview.integer("files");
    // With nothing to remove, the command ends before the question, and nothing is confirmed.
    if (files == 0) {
      auto shown = showInfo(page, QStringLiteral("Очистка медиа"), QStringLiteral("В этом периоде нет серверных копий медиа."));
      co_await shown;
      co_return;
    }
    const QString token = preview.str("token");
    // One hour is taken off the end so that an end at midnight shows the day before it: 19.10.2026
    // 00:00 becomes 18.10.2026 23:00 and reads "18.10.2026". Only the label is shifted; the
    // request above carries the unchanged end.
    const QString question =
        QStringLiteral("Период: ") + period->start.toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral("–") +
        period->end.addSecs(-3600).toString(QStringLiteral("dd.MM.yyyy")) +
        QStringLiteral(", по времени этого устройства.\n\n") + QString::number(files) + QStringLiteral(" файлов · ") +
        formatBytes(preview.integer("bytes")) + QStringLiteral("\n\nУ ") + QString::number(preview.integer("withoutReplica")) +
        QStringLiteral(" файлов нет подтверждённой копии на устройствах. Если копий нигде не осталось, скачать файл после "
                       "очистки будет невозможно.\n\nСообщения, аватарки и файлы на устройствах сохранятся.");
    auto asking = confirmClear(page, question);
    const bool yes = co_await asking;
    if (!mounted(page) || !yes) co_return;
    // The question can stay open for a long time, so the connection is tested again before the
    // removal is requested.
    if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
    // Only the token is sent, not the dates, so the confirmation refers to the preview the user
    // has just seen.
    auto confirming = api->post(QStringLiteral("/api/admin/clear/confirm"), Json{{"token", ss(token)}});
    const J confirmed = co_await confirming;
    // The removal is already requested at this point; leaving the page only skips its progress
    // dialog.
    if (!mounted(page)) co_return;
    const QString job = confirmed.str("job");
    // An empty id could not name a job in the status path, so it is reported as a malformed answer
    // instead of being polled.
    if (job.isEmpty()) throw FormatError(QStringLiteral("job: пустой идентификатор задачи"));
    showClearProgress(*page, api, job);
  } catch (const ApiError& e) {
    failure = e.message();
  }
  if (failure && mounted(page)) {
    auto shown = showInfo(page, QStringLiteral("Команда не выполнена"), *failure);
    co_await shown;
  }
}

// Last stop for errors of a command. API errors have already been shown by runServerCommand, so
// what arrives here is of other kinds, and the snack needs only a page that still exists, not a
// visible one.
QCoro::Task<void> runComposerCommand(ChatView& page, QString text) {
  QPointer<ChatView> p = &page;
  std::optional<QString> failure;
  try {
    auto running = runServerCommand(page, text);
    co_await running;
  } catch (const std::exception& e) {
    // A missing connection or a malformed answer ends here, not in the composer.
    debugLog(QStringLiteral("Команда"), errorText(e));
    failure = errorText(e);
  }
  if (failure && p) p->snack(QStringLiteral("Команда не выполнена: ") + *failure);
}

}  // namespace pelk
