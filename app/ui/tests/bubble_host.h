/*
 * Lays feed elements out in one column and passes them painting and mouse events in their own
 * coordinates. relayout() sets each row's top to the sum of the heights above it, and painting,
 * lookup and hit testing then use those tops by row index, so rows and tops must keep the same
 * length and order. Adding a row, a resize and an element's own relayout callback all lead back
 * there.
 */
#pragma once
// A small stand-in for the feed: stacks painted elements top to bottom and hands them the
// mouse, so tests can click real elements and grab real pictures.
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <memory>
#include <vector>

#include "chat/feed_element.h"
#include "theme/theme.h"

namespace pelk::test {

class BubbleHost : public QWidget {
 public:
  explicit BubbleHost(int width = 480) {
    resize(width, 200);
    setMouseTracking(true);
  }
  FeedElement* add(std::unique_ptr<FeedElement> e) {
    e->setCallbacks([this] { update(); }, [this] { relayout(); });
    _rows.push_back(std::move(e));
    relayout();
    return _rows.back().get();
  }
  void relayout() {
    int y = 0;
    _tops.clear();
    for (auto& e : _rows) {
      _tops.push_back(y);
      y += e->height(width());
    }
    _total = y;
    update();
  }
  int top(const FeedElement* e) const {
    for (size_t i = 0; i < _rows.size(); ++i)
      if (_rows[i].get() == e) return _tops[i];
    return 0;
  }
  int total() const { return _total; }
  // Click at a point of one element.
  QPoint at(const FeedElement* e, QPointF local) const { return (local + QPointF(0, top(e))).toPoint(); }
  // The last relayout() is called directly because a widget that is not shown yet gets its resize
  // event later. An empty or very low column still gets 40 px of height.
  void fit() {
    relayout();
    resize(width(), std::max(40, _total));
    relayout();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Theme::current().colors().wallpaperFirst);
    for (size_t i = 0; i < _rows.size(); ++i) {
      p.save();
      p.translate(0, _tops[i]);
      _rows[i]->paint(p, FeedPaint{width(), QRect(0, 0, width(), _rows[i]->height(width()))});
      p.restore();
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    send(e, e->button() == Qt::RightButton ? FeedPointer::Kind::secondaryClick : FeedPointer::Kind::press);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (e->buttons() & Qt::LeftButton) send(e, FeedPointer::Kind::move);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) send(e, FeedPointer::Kind::release);
  }
  void resizeEvent(QResizeEvent*) override { relayout(); }

 private:
  void send(QMouseEvent* e, FeedPointer::Kind kind) {
    const QPointF pos = e->position();
    for (size_t i = 0; i < _rows.size(); ++i) {
      const int h = _rows[i]->height(width());
      // The bottom edge is exclusive: with rows of 40 and 60 px, y = 40 belongs to the second. A
      // point below the last row reaches no element.
      if (pos.y() < _tops[i] || pos.y() >= _tops[i] + h) continue;
      FeedPointer ev;
      ev.kind = kind;
      ev.pos = pos - QPointF(0, _tops[i]);
      ev.globalPos = e->globalPosition();
      ev.button = kind == FeedPointer::Kind::secondaryClick ? Qt::RightButton : e->button();
      _rows[i]->pointer(ev);
      return;
    }
  }
  std::vector<std::unique_ptr<FeedElement>> _rows;
  std::vector<int> _tops;
  int _total = 0;
};

}  // namespace pelk::test
