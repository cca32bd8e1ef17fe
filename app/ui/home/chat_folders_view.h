#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "state/chat_folders_model.h"
#include "widgets/icons.h"

class QLabel;
class QVBoxLayout;

namespace pelk {

class HomeController;

// The painted folder rows with a drag handle at their end. A drag by the handle reports the
// dragged row and the drop row as list controls do: the gap before row `drop` of the list as
// it was, so a row moved down counts its own old slot.
class FolderReorderList : public QWidget {
  Q_OBJECT
 public:
  struct Row {
    QString id, title, subtitle;
  };
  explicit FolderReorderList(QWidget* parent = nullptr);
  void setRows(std::vector<Row> rows);
  const std::vector<Row>& rows() const { return _rows; }
  QRect rowRect(int index) const;
  QRect handleRect(int index) const;
  static int rowHeight();
  QSize sizeHint() const override;

 signals:
  void moved(int from, int drop);
  void opened(const QString& id);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  int dropRowAt(double y) const;

  std::vector<Row> _rows;
  int _pressed = -1;
  bool _dragging = false;
  double _grab = 0, _y = 0;
};

// "Папки чатов": the user's folders in order with drag handles, the ready-made folders and
// the button for a new one.
class ChatFoldersView : public QWidget {
  Q_OBJECT
 public:
  explicit ChatFoldersView(HomeController* home, QWidget* parent = nullptr);

  // The three ready-made folders, each with a fresh id.
  static std::vector<ChatFolder> presets(const ChatFoldersModel& model);
  // One-line summary of a folder's rules and chats.
  static QString describe(const ChatFolder& folder);
  // The count with the Russian word for chats.
  static QString _chats(qint64 n);
  // The position the model takes for a drop reported by the list: the index after removal.
  static int finalIndex(int from, int drop) { return drop > from ? drop - 1 : drop; }

  FolderReorderList* list() const { return _list; }
  // The names of the ready-made rows shown now.
  QStringList presetNames() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  void placeButton();
  // Awaits the action; an ApiError shows its message in a bar while the page is shown.
  void run(std::function<QCoro::Task<void>(ChatFoldersModel&)> action);

  QPointer<HomeController> _home;
  QPointer<ChatFoldersModel> _model;
  FolderReorderList* _list;
  QWidget* _presets;
  QVBoxLayout* _presetRows;
  QWidget* _scroll;
  QWidget* _newButton;
  bool _bound = false;
};

}  // namespace pelk
