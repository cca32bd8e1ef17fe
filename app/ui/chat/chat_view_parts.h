#pragma once
// The private controls of the conversation page.
#include <QWidget>
#include <functional>
#include <optional>

#include "chat/chat_icons.h"
#include "clock.h"
#include "chat/chat_view.h"

class QLabel;
class QPainterPath;
class QToolButton;

namespace pelk {

class Avatar;

// The header status line and whether it is highlighted (typing, or a direct peer online).
struct HeaderStatus {
  QString text;
  bool highlight = false;
};
HeaderStatus headerStatus(const ChatViewFacts& f, const std::function<std::optional<UserPublic>(qint64)>& user);
// The header's name line.
QString headerTitle(const ChatViewFacts& f);

// The 76-high bar over the page: leading control, avatar with name and status, actions.
class ChatHeader : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 76;
  explicit ChatHeader(ChatView& page);
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QToolButton* button(const QString& name, ChatIcon icon, const QString& tip);
  void place();
  QCoro::Task<void> chatMenu();
  ChatView& _page;
  QToolButton *_lead, *_search, *_video, *_call, *_menu;
  QLabel *_title, *_status;
  QRect _avatar, _titleArea;
  Avatar* _face = nullptr;  // the person or the group
  bool _tappable = false;
  ClockTimer _presenceTick;  // writes a last-seen line again when its text changes
};

// The warning about changed safety codes over the feed.
class IdentityBanner : public QWidget {
  Q_OBJECT
 public:
  IdentityBanner(ChatView& page, std::vector<qint64> ids, QStringList names);
  const std::vector<qint64>& ids() const { return _ids; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<qint64> _ids;
};

// An icon and a text in place of the composer.
class NoticeBar : public QWidget {
  Q_OBJECT
 public:
  NoticeBar(ChatIcon icon, const QString& text, bool glass, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ChatIcon _icon;
  bool _glass;
  QLabel* _label;
};

// The card of an empty thread.
class EmptyThreadCard : public QWidget {
  Q_OBJECT
 public:
  EmptyThreadCard(bool saved, QWidget* parent = nullptr);
  QString title() const;
  QString text() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool _saved;
};

// Covers the page while files are dragged over it; lets every pointer event through.
class DropHint : public QWidget {
  Q_OBJECT
 public:
  explicit DropHint(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Paints a panel's shape: with glass, frosted (the colour at 0.72 over a blur of sigma 24 of
// what lies behind the panel), else solid.
void paintPanel(QPainter& p, QWidget* panel, const QPainterPath& shape, bool glass, const QColor& colour);
void paintPanel(QPainter& p, QWidget* panel, bool glass, const QColor& colour);

}  // namespace pelk
