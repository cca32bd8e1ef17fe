/*
 * Asks the user for a colour with three sliders and returns it, or nothing if the dialog is not
 * confirmed. pickColor splits the starting colour into a shared Hsv, which the sliders write to
 * directly and the strip paints from. After the dialog closes, the coroutine reads the result from
 * that same object. The caller's colour is only copied in, so cancelling needs no undo.
 */
#include "appearance/color_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <memory>

#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// Hue in degrees, saturation and value 0..1; the colour's own opacity.
struct Hsv {
  double h = 0, s = 0, v = 0, a = 1;
  // Qt wants the hue as a fraction of the circle, so 180 degrees becomes 0.5.
  QColor color() const { return QColor::fromHsvF(float(h / 360), float(s), float(v), float(a)); }
};

class ColorStrip : public QWidget {
 public:
  // Holds a share of the same Hsv the sliders change, so a call to update() is enough to show a
  // new colour.
  ColorStrip(std::shared_ptr<Hsv> hsv, QWidget* parent) : QWidget(parent), _hsv(std::move(hsv)) {
    setObjectName(QStringLiteral("color.strip"));
    setFixedHeight(Theme::current().px(56));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return QSize(Theme::current().px(360), Theme::current().px(56)); }
  QSize minimumSizeHint() const override { return QSize(Theme::current().px(120), Theme::current().px(56)); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_hsv->color());
    const double r = Theme::current().pxf(12);
    p.drawRoundedRect(QRectF(rect()), r, r);
  }

 private:
  std::shared_ptr<Hsv> _hsv;
};

}  // namespace

QCoro::Task<std::optional<QColor>> pickColor(QWidget* context, QColor initial) {
  auto hsv = std::make_shared<Hsv>();
  // An invalid colour has no usable components, so the sliders start from opaque black.
  const QColor start = initial.isValid() ? initial.toHsv() : QColor(Qt::black).toHsv();
  // Qt reports -1 as the hue of a grey, which would become -360 here without the lower limit.
  hsv->h = std::max(0.0, double(start.hsvHueF()) * 360);  // grey has no hue: 0
  hsv->s = start.hsvSaturationF();
  hsv->v = start.valueF();
  hsv->a = start.alphaF();
  auto dialog = showPelkDialog(context, [hsv](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("color.dialog"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(20), t.px(24), t.px(14));
    col->setSpacing(0);
    auto* head = new QLabel(QStringLiteral("Свой цвет"), box);
    head->setTextFormat(Qt::PlainText);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setFont(t.font(20, QFont::Medium));
    setLabelColor(head, t.scheme().onSurface);
    col->addWidget(head);
    col->addSpacing(t.px(14));
    auto* strip = new ColorStrip(hsv, box);
    col->addWidget(strip);
    col->addSpacing(t.px(12));
    // Pairs a slider with the Hsv component it edits. The pointer leads into the shared object, so
    // one handler serves the three axes.
    struct Axis {
      const char* key;
      QString title;
      double max;
      double* value;
    };
    // Sliders in thousandths of their range (hue in tenths of a degree).
    const Axis axes[] = {{"color.hue", QStringLiteral("Оттенок"), 360, &hsv->h},
                         {"color.saturation", QStringLiteral("Насыщенность"), 1, &hsv->s},
                         {"color.value", QStringLiteral("Яркость"), 1, &hsv->v}};
    for (const Axis& axis : axes) {
      auto* row = new QHBoxLayout;
      auto* name = new QLabel(axis.title, box);
      name->setTextFormat(Qt::PlainText);
      name->setFont(t.font(14));
      setLabelColor(name, t.scheme().onSurface);
      name->setFixedWidth(t.px(110));
      auto* slider = new QSlider(Qt::Horizontal, box);
      slider->setObjectName(QString::fromLatin1(axis.key));
      // A hue of 210 degrees sits at 210 / 360 * 3600 = step 2100, and moving there writes back
      // 360 * 2100 / 3600 = 210. A saturation of 0.25 sits at step 250 of 1000.
      const int steps = axis.max == 360 ? 3600 : 1000;
      slider->setRange(0, steps);
      // Set before the signal is connected, so rounding to a step does not change the colour: a
      // saturation of 0.2537 shows as step 254 but keeps its exact value until the slider moves.
      slider->setValue(qRound(*axis.value / axis.max * steps));
      // Copied out of the axis because the array ends with this function, while the handler runs
      // for as long as the dialog is open. The target stays valid since the strip and the waiting
      // coroutine both hold the Hsv.
      double* value = axis.value;
      const double max = axis.max;
      QObject::connect(slider, &QSlider::valueChanged, box, [value, max, steps, strip](int step) {
        *value = max * step / steps;
        strip->update();
      });
      row->addWidget(name);
      row->addWidget(slider, 1);
      col->addLayout(row);
    }
    col->addSpacing(t.px(10));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), box);
    cancel->setObjectName(QStringLiteral("dialog.no"));
    cancel->setFlat(true);
    auto* choose = new QPushButton(QStringLiteral("Выбрать"), box);
    choose->setObjectName(QStringLiteral("dialog.yes"));
    choose->setFlat(true);
    for (QPushButton* b : {cancel, choose}) {
      b->setFont(t.font(14, QFont::Medium));
      setLabelColor(b, t.scheme().primary);
    }
    buttons->addWidget(cancel);
    buttons->addWidget(choose);
    col->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(choose, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // A dialog that ends without an answer is treated like the cancel button.
  if (!answer || !answer->toBool()) co_return std::nullopt;
  // Opacity has no slider, so the result carries the opacity of the starting colour.
  co_return hsv->color();
}

}  // namespace pelk
