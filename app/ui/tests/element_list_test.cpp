// The element list keeps the drawing of still elements as pictures: drawn once, the same as
// drawing in place, made again only for a new element, a hovered one or a changed look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "widgets/element_list.h"

using namespace pelk;

namespace {

// A row with antialiased shapes and text, counting its paints.
class Row : public ListElement {
 public:
  Row(int n, bool still, int* paints) : _n(n), _still(still), _paints(paints) {}
  QString key() const override { return QString::number(_n); }
  int height(int) const override { return 37 + _n % 3 * 10; }
  bool still() const override { return _still; }
  void paint(QPainter& p, const QRect& r, const ElementState& state) const override {
    ++*_paints;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(r, state.hovered ? QColor(0xE0, 0xE8, 0xF0) : QColor(0xFA, 0xFA, 0xFA));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromHsv(_n * 37 % 360, 160, 220));
    p.drawEllipse(QRectF(r.left() + 6.5, r.top() + 4.25, r.height() - 8.5, r.height() - 8.5));
    p.setPen(Theme::current().scheme().onSurface);
    p.setFont(Theme::current().font(15));
    p.drawText(r.adjusted(r.height() + 6, 0, -8, 0), Qt::AlignVCenter, QStringLiteral("Строка %1 — текст").arg(_n));
    p.restore();
  }

 private:
  int _n;
  bool _still;
  int* _paints;
};

struct Fixture {
  int paints = 0;
  QWidget window;
  ElementList list{&window};
  explicit Fixture(bool still, int n = 40) {
    // Inside a window, off its corner: a window's grab draws the list at an offset.
    window.resize(360, 440);
    list.setGeometry(17, 23, 320, 400);
    std::vector<ListElementPtr> rows;
    for (int i = 0; i < n; ++i) rows.push_back(std::make_shared<Row>(i, still, &paints));
    list.setElements(std::move(rows));
    window.show();
  }
  QImage frame() { return window.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied); }
};

}  // namespace

TEST(ElementList, KeptPicturesDrawLikeDrawingInPlace) {
  Fixture kept(true), direct(false);
  for (const int y : {0, 13, 250, 777, kept.list.maxScroll(), 40}) {
    kept.list.scrollTo(y);
    direct.list.scrollTo(y);
    // Twice: the second frame comes from the pictures.
    kept.frame();
    const QImage a = kept.frame(), b = direct.frame();
    ASSERT_FALSE(a.isNull());
    EXPECT_EQ(a, b) << "scrolled to " << y;
  }
  EXPECT_GT(kept.list.drawn(), 0);
  EXPECT_EQ(direct.list.drawn(), 0);
}

TEST(ElementList, DrawsOnlyWhatIsNewOrChanged) {
  Fixture f(true);
  f.frame();
  const qint64 first = f.list.drawn();
  EXPECT_GE(first, 8);  // about 400 px of rows 37 to 57 px tall
  EXPECT_EQ(f.paints, first);

  // Drawn again: nothing new.
  f.frame();
  EXPECT_EQ(f.list.drawn(), first);

  // A small scroll draws only the rows that come into view.
  f.list.scrollTo(60);
  f.frame();
  EXPECT_LE(f.list.drawn() - first, 2);
  const qint64 scrolled = f.list.drawn();

  // A changed row is a new element: only it is drawn; the others keep their pictures.
  std::vector<ListElementPtr> rows;
  for (int i = 0; i < f.list.count(); ++i) rows.push_back(f.list.at(i));
  rows[3] = std::make_shared<Row>(3, true, &f.paints);
  std::rotate(rows.begin(), rows.begin() + 3, rows.begin() + 4);  // and moves to the top
  f.list.scrollTo(0);
  f.list.setElements(rows);
  f.frame();
  EXPECT_EQ(f.list.drawn() - scrolled, 1);

  // The hovered row is drawn in place with its hover, every frame.
  const int paints = f.paints;
  const QPoint at = f.list.rectOf(2).center();
  QMouseEvent move(QEvent::MouseMove, at, f.list.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&f.list, &move);
  const QImage hovered = f.frame();
  f.frame();
  EXPECT_EQ(f.paints - paints, 2);
  const QPoint inWindow = f.list.mapTo(&f.window, QPoint(f.list.rectOf(2).left() + 2, at.y()));
  EXPECT_EQ(hovered.pixelColor(inWindow), QColor(0xE0, 0xE8, 0xF0));

  // A dropped picture set or a new look draws everything in view again.
  const qint64 before = f.list.drawn();
  f.list.dropPictures();
  f.frame();
  const qint64 again = f.list.drawn() - before;
  EXPECT_GE(again, first - 1);
  Theme::current().apply(PelkTheme::dark(), false);
  f.frame();
  Theme::current().apply(PelkTheme::light(), false);
  EXPECT_EQ(f.list.drawn() - before, 2 * again);
}

TEST(ElementList, PicturesStayWithinTheirBudget) {
  // Rows of 2000 x 47 px: about 376 KB each, a budget's worth after about 67 of them.
  int paints = 0;
  ElementList list;
  list.resize(2000, 400);
  std::vector<ListElementPtr> rows;
  for (int i = 0; i < 600; ++i) rows.push_back(std::make_shared<Row>(i, true, &paints));
  list.setElements(std::move(rows));
  list.show();
  for (int y = 0; y <= list.maxScroll(); y += 300) {
    list.scrollTo(y);
    list.grab();
  }
  EXPECT_LE(list.pictureBytes(), ElementList::kPictureBudget);
  // The rows in view are kept: drawing them again draws nothing new.
  const qint64 drawn = list.drawn();
  list.grab();
  EXPECT_EQ(list.drawn(), drawn);
}

TEST(ElementList, ReusedPictureBuffersKeepNothingOfTheirLastRow) {
  // Rows that leave most of their rectangle transparent, in a few colours and sizes: once the
  // budget is full, new pictures take the buffers of dropped ones, which must start clear.
  class Dot : public ListElement {
   public:
    explicit Dot(int n) : _n(n) {}
    QString key() const override { return QString::number(_n); }
    int height(int) const override { return 40 + _n % 2 * 7; }
    bool still() const override { return _still; }
    void paint(QPainter& p, const QRect& r, const ElementState&) const override {
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromHsv(_n * 53 % 360, 200, 200));
      const double d = 10 + _n % 5 * 6;
      p.drawEllipse(QRectF(r.left() + 30 + _n * 97 % 1500, r.top() + 3.5, d, std::min(d, r.height() - 7.0)));
      p.restore();
    }
    bool _still = true;

   private:
    int _n;
  };
  const auto make = [](bool still) {
    auto list = std::make_unique<ElementList>();
    list->resize(2000, 400);
    std::vector<ListElementPtr> rows;
    for (int i = 0; i < 600; ++i) {
      auto row = std::make_shared<Dot>(i);
      row->_still = still;
      rows.push_back(std::move(row));
    }
    list->setElements(std::move(rows));
    list->show();
    return list;
  };
  const auto kept = make(true), direct = make(false);
  const auto frame = [](ElementList& list) { return list.grab().toImage().convertToFormat(QImage::Format_ARGB32); };
  for (int y = 0; y <= kept->maxScroll(); y += 300) {
    kept->scrollTo(y);
    frame(*kept);
  }
  const qint64 reused = kept->reused();
  EXPECT_GT(reused, 100);
  EXPECT_LE(kept->pictureBytes() + kept->spareBytes(), ElementList::kPictureBudget);
  // Back up and down again through rows whose pictures come from reused buffers.
  for (const int y : {0, 911, 5000, 12345, kept->maxScroll() / 2, kept->maxScroll()}) {
    kept->scrollTo(y);
    direct->scrollTo(y);
    EXPECT_EQ(frame(*kept), frame(*direct)) << "scrolled to " << y;
  }
  EXPECT_GT(kept->reused(), reused);
  EXPECT_LE(kept->pictureBytes() + kept->spareBytes(), ElementList::kPictureBudget);
}
