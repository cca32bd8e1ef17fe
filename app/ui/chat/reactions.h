#pragma once
#include <QHash>
#include <QList>
#include <QMap>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "state/chat_message.h"
#include "theme/animation.h"

namespace pelk {

// The quick reactions of the message menu, in order; the heart carries its variation selector.
const QStringList& quickReactions();
// Results of the message menu's reaction bar.
QString reactionResult(const QString& emoji);  // "react:" + emoji
inline const QString kMoreReactions = QStringLiteral("react:+");

// The first grapheme cluster of a text on one line: what a chip draws of a reaction.
QString firstGrapheme(const QString& text);

// One chip: an emoji (the full text as sealed) and its users, oldest first.
struct ReactionChip {
  QString emoji;
  QList<qint64> users;
  bool mine = false;
  bool operator==(const ReactionChip&) const = default;
};

// Reactions grouped by their full text in the order of each emoji's first use.
QList<ReactionChip> groupReactions(const QMap<qint64, MessageReaction>& reactions, qint64 myId);

// The chips under a bubble: laid out left to right, wrapped, painted, hit-tested. A chip that
// becomes the user's own, or stops being it, changes colour over 200 ms when `animate` is set.
class ReactionsRow {
 public:
  // The colours of a chip.
  struct Look {
    QColor fill, outline, count;
    bool operator==(const Look&) const = default;
  };
  static Look lookOf(bool mine);

  void set(QList<ReactionChip> chips, std::function<QString(qint64)> nameOf, bool animate = false);
  // Asked for a repaint at every step of a colour change.
  void setRepaint(std::function<void()> repaint) { _repaint = std::move(repaint); }
  bool moving() const { return _motion.running(); }
  // The colours chip i is painted with now.
  Look shownLook(int index) const;
  const QList<ReactionChip>& chips() const { return _chips; }
  bool isEmpty() const { return _chips.isEmpty(); }
  QSizeF layout(double maxWidth);
  QSizeF size() const { return _size; }
  void paint(QPainter& p, QPointF at) const;
  // The chip under a local point: its emoji.
  std::optional<QString> hitAt(QPointF local) const;
  // The names of the chip's users joined with ", ".
  QString toolTipAt(QPointF local) const;
  QList<QRectF> boxes() const { return _boxes; }

 private:
  int indexAt(QPointF local) const;
  QList<ReactionChip> _chips;
  std::function<QString(qint64)> _nameOf;
  QList<QRectF> _boxes;
  QSizeF _size;
  double _width = -1;
  // The colours a changing chip moves from, by emoji.
  QHash<QString, Look> _from;
  Animation _motion;
  std::function<void()> _repaint;
};

// The row of quick reactions at the top of the message menu; `chosen` gives "react:" + the
// emoji or "react:+".
class ReactionMenuBar : public QWidget {
  Q_OBJECT
 public:
  explicit ReactionMenuBar(std::optional<QString> current, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // The tap target of a quick reaction, or of the "all" button at index 7.
  QRect targetRect(int index) const;

 signals:
  void chosen(const QString& result);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool event(QEvent*) override;

 private:
  int indexAt(QPoint p) const;
  std::optional<QString> _current;
  int _hover = -1;
};

}  // namespace pelk
