#pragma once
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "json.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;

namespace pelk {

class PelkClient;
struct ChatMessage;

// One reader of a message: who, and when their read mark reached it (none for reads kept
// without a time).
struct MessageReader {
  qint64 userId = 0;
  QString name;
  std::optional<qint64> at;
  bool operator==(const MessageReader&) const = default;
};

// The readers of a reply; a missing list is empty. Raises FormatError for a list that is
// not one, or a reader without a numeric "userId" or a text "name": no partial list.
std::vector<MessageReader> parseReaders(const Json& reply);
// "Прочитано 01.01.1970, 03:00:00" in local time, or the text for reads without a time.
QString readerTimeText(std::optional<qint64> at);
QString readersRoute(qint64 chatId, qint64 messageId);

// The dialog's content: the title, the state of the last request and "Закрыть". The request
// runs when the view is made and again on "Повторить".
class ReadersView : public QWidget {
  Q_OBJECT
 public:
  using Fetch = std::function<QCoro::Task<Json>()>;
  enum class State { pending, failed, empty, list };

  ReadersView(bool group, Fetch fetch, QWidget* parent = nullptr);
  State state() const { return _state; }
  QString errorText() const;
  const std::vector<MessageReader>& readers() const { return _readers; }
  QPushButton* retryButton() const { return _retry; }
  QPushButton* closeButton() const { return _close; }
  QScrollArea* list() const { return _scroll; }
  QSize sizeHint() const override;

 signals:
  void closeRequested();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void load();
  QCoro::Task<void> run(quint64 generation);
  void show(State state);
  void fillList();
  int listCap() const;

  Fetch _fetch;
  State _state = State::pending;
  quint64 _generation = 0;
  std::vector<MessageReader> _readers;
  QLabel* _title;
  QStackedLayout* _stack;
  QWidget* _pending;
  QLabel* _error;
  QPushButton* _retry;
  QLabel* _empty;
  QScrollArea* _scroll;
  QWidget* _rows = nullptr;
  QPushButton* _close;
};

// Opens the readers dialog of an own message over the window of `from`; ends when it closes.
QCoro::Task<void> showMessageReaders(QWidget* from, PelkClient& client, const ChatMessage& message);

}  // namespace pelk
