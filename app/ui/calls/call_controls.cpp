/*
 * Draws the round buttons of a call and the picker for a screen or window to share.
 * CallControls::sync turns the session into a list of specs, compares it with the buttons on show,
 * and replaces them only when the look differs; place then lays them out. The same place code,
 * with apply off, answers the size queries, so measured and real heights agree. A tap runs the
 * callback stored in the spec, which starts a CallManager action or calls the devices or share
 * function given at construction. In CallSourcePicker a tile, the cancel button and a press
 * outside the box all end in finish, which reports once.
 */
#include "calls/call_controls.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "calls/call_manager.h"
#include "calls/call_texts.h"
#include "clock.h"
#include "spawn.h"
#include "theme/theme.h"
#include "theme/animation.h"

namespace pelk {

namespace {

const QColor kRed(0xF0, 0x52, 0x5A);
const QColor kGreen(0x4C, 0xC7, 0x64);
constexpr qint64 kButtonPulseMs = 1100;
constexpr int kGapX = 18, kGapY = 14, kEndedHeight = 92;

// Wraps a manager action as a button callback. The QPointer is captured by value, so a tap that
// arrives after the manager is destroyed does nothing; otherwise f runs and its result goes to
// spawn.
template <typename F>
std::function<void()> run(CallManager& calls, F f) {
  QPointer<CallManager> m = &calls;
  return [m, f] {
    if (m) spawn(f(*m), QStringLiteral("звонок"));
  };
}

CallButton::Spec makeButton(CallIcon icon, QString label, std::function<void()> onTap,
                        std::optional<QColor> color = std::nullopt) {
  CallButton::Spec spec;
  spec.icon = icon;
  spec.label = std::move(label);
  spec.onTap = std::move(onTap);
  spec.color = color;
  return spec;
}

}  // namespace

CallButton::CallButton(Spec spec, QWidget* parent) : QAbstractButton(parent), _spec(std::move(spec)) {
  setText(_spec.label);
  setAccessibleName(_spec.label);
  setCursor(Qt::PointingHandCursor);
  // Tab reaches the button but a click does not give it focus, so the ring drawn in paintEvent
  // follows keyboard use.
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (_spec.onTap) _spec.onTap();
  });
  // About 30 repaints a second. showEvent starts the timer only for a pulsing button, so the
  // others cost nothing while idle.
  _frames.setInterval(33);
  connect(&_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

// The width follows the label but stays between 76 and 116 scaled pixels; paintEvent elides a
// label that needs more. The 67 in the height is the disc of 60 plus a gap of 7 and must match the
// label offset in paintEvent.
QSize CallButton::sizeHint() const {
  const Theme& t = Theme::current();
  const QFontMetrics fm(t.font(12.5));
  const int w = std::clamp(fm.horizontalAdvance(_spec.label) + t.px(8), t.px(76), t.px(116));
  return {w, t.px(60 + 7) + fm.height()};
}

// A triangle wave: the elapsed time is folded into 0..2 and mirrored above 1, so the scale goes
// from 1 to 1.08 and back in 2200 ms. At 1650 ms the cycle is 1.5, v is 0.5 and the scale is 1.04.
double CallButton::discScale() const {
  if (!_spec.pulse || Motion::reduced()) return 1;
  // Back and forth over 1.1 s from the first show.
  const double cycle = double((Clock::current().nowMs() - _pulseFrom) % (2 * kButtonPulseMs)) / kButtonPulseMs;
  const double v = cycle <= 1 ? cycle : 2 - cycle;
  return 1 + 0.08 * v;
}

void CallButton::showEvent(QShowEvent*) {
  if (!_spec.pulse || Motion::reduced()) return;
  // Zero means not shown yet. A later show keeps the first start time, so hiding the button does
  // not restart the wave.
  if (!_pulseFrom) _pulseFrom = Clock::current().nowMs();
  _frames.start();
}

void CallButton::hideEvent(QHideEvent*) { _frames.stop(); }

void CallButton::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double d = t.pxf(60);
  const QPointF c(width() / 2.0, d / 2);
  p.save();
  // With the origin at the disc's centre, scaling grows the disc evenly on every side. The label
  // is drawn after restore, so it neither moves nor grows with the pulse.
  p.translate(c);
  const double k = discScale();
  p.scale(k, k);
  const QRectF disc(-d / 2, -d / 2, d, d);
  // An explicit colour wins over highlighted; without either the disc is white at alpha 51. The
  // ink below turns dark only for the white highlighted disc, where a white icon would vanish.
  QColor fill = _spec.color ? *_spec.color : (_spec.highlighted ? QColor(Qt::white) : QColor(255, 255, 255, 51));
  if (isDown()) fill = fill.darker(115);
  else if (underMouse()) fill = fill.lighter(108);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(disc);
  const QColor ink = (!_spec.color && _spec.highlighted) ? QColor(0x1D, 0x20, 0x2A) : QColor(Qt::white);
  const double is = t.pxf(28);
  paintCallIcon(p, _spec.icon, QRectF(-is / 2, -is / 2, is, is), ink);
  if (_spec.warning) {
    const double b = t.pxf(16);
    // Coordinates are relative to the disc's centre. At scale 1, d is 60 and b is 16, so the badge
    // spans 13..29 across and -29..-13 down: the top right corner, 1 px in.
    const QRectF badge(d / 2 - b - t.pxf(1), -d / 2 + t.pxf(1), b, b);
    p.setBrush(kRed);
    p.setPen(QPen(Qt::white, t.pxf(2)));
    p.drawEllipse(badge);
    p.setPen(Qt::white);
    p.setFont(t.font(11, QFont::Bold));
    p.drawText(badge, Qt::AlignCenter, QStringLiteral("!"));
  }
  p.restore();
  p.setPen(QColor(255, 255, 255, 230));
  p.setFont(t.font(12.5));
  const QRect label(0, t.px(60 + 7), width(), height() - t.px(67));
  p.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
             p.fontMetrics().elidedText(_spec.label, Qt::ElideRight, width()));
  if (hasFocus()) {
    p.setPen(QPen(QColor(255, 255, 255, 160), t.pxf(1.5)));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(c.x() - d / 2 - 2, 0 - 2 + 0, d + 4, d + 4));
  }
}

// Order in the list is order on screen. Ended gives an empty list, incoming gives its own set, and
// any other phase falls through to the in-call buttons.
std::vector<CallButton::Spec> CallControls::specs(CallManager& calls, const CallSession& s,
                                                  std::function<void()> devices, std::function<void()> share) {
  std::vector<CallButton::Spec> out;
  if (s.phase == CallPhase::ended) return out;
  if (s.phase == CallPhase::incoming) {
    out.push_back(makeButton(CallIcon::hangup, QStringLiteral("Отклонить"), run(calls, [](CallManager& m) { return m.decline(); }),
                   kRed));
    // Only a video call offers answering without video; accept(false) is what sets this button
    // apart from the answer button's plain accept().
    if (s.video) {
      out.push_back(makeButton(CallIcon::camOff, QStringLiteral("Без видео"),
                     run(calls, [](CallManager& m) { return m.accept(false); })));
    }
    CallButton::Spec answer = makeButton(s.video ? CallIcon::cam : CallIcon::phone, QStringLiteral("Ответить"),
                            run(calls, [](CallManager& m) { return m.accept(); }), kGreen);
    answer.pulse = true;
    out.push_back(answer);
    return out;
  }
  CallButton::Spec cam = makeButton(s.camOn ? CallIcon::cam : CallIcon::camOff,
                       s.camStarting ? QStringLiteral("Включаю…") : QStringLiteral("Камера"),
                       run(calls, [](CallManager& m) { return m.toggleCam(); }));
  cam.highlighted = !s.camOn;
  out.push_back(cam);
  // Flipping needs a live camera picture and a second camera to flip to.
  if (s.videoTrack && s.camOn && s.cameraCount > 1) {
    out.push_back(makeButton(CallIcon::flip, QStringLiteral("Повернуть"), run(calls, [](CallManager& m) { return m.flipCamera(); })));
  }
  if (calls.canShareScreen()) {
    CallButton::Spec screen = makeButton(s.sharingScreen ? CallIcon::screenStop : CallIcon::screen,
                            s.screenStarting  ? QStringLiteral("Открываю…")
                            : s.sharingScreen ? QStringLiteral("Не показывать")
                                              : QStringLiteral("Экран"),
                            share);
    screen.highlighted = s.sharingScreen;
    out.push_back(screen);
  }
  // A microphone counts as live only with both a track and micOn. With a track but micOn false the
  // button shows the off icon, is highlighted and has no badge; with no track and no start under
  // way it also gets the warning badge. A start in progress takes precedence in the label.
  const bool micLive = s.audioTrack && s.micOn;
  CallButton::Spec mic = makeButton(micLive ? CallIcon::mic : CallIcon::micOff,
                       s.micStarting   ? QStringLiteral("Включаю…")
                       : !s.audioTrack ? QStringLiteral("Нет микрофона")
                       : s.micOn       ? QStringLiteral("Микрофон")
                                       : QStringLiteral("Без звука"),
                       run(calls, [](CallManager& m) { return m.toggleMic(); }));
  mic.highlighted = !micLive;
  mic.warning = !s.audioTrack && !s.micStarting;
  out.push_back(mic);
  out.push_back(makeButton(CallIcon::tune, QStringLiteral("Устройства"), devices));
  out.push_back(makeButton(CallIcon::hangup, QStringLiteral("Завершить"), run(calls, [](CallManager& m) { return m.hangup(); }),
                 kRed));
  return out;
}

CallControls::CallControls(CallManager& calls, std::function<void()> devices, std::function<void()> share,
                           QWidget* parent)
    : QWidget(parent), _calls(calls), _devices(std::move(devices)), _share(std::move(share)) {
  setObjectName(QStringLiteral("call.controls"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Matches the exact text on show. Labels change with state, so a camera button that is starting is
// not found under its usual name, and the result is then nullptr.
CallButton* CallControls::button(const QString& label) const {
  for (auto* b : _buttons)
    if (b->spec().label == label) return b;
  return nullptr;
}

// Can be called on every session change: when count and looks match, the present widgets stay, and
// with them hover, focus and the pulse. Actions are not compared, so an action that differs must
// also differ in look, or the old callback stays in use.
void CallControls::sync(const CallSession& s) {
  auto next = specs(_calls, s, _devices, _share);
  _incoming = s.phase == CallPhase::incoming;
  _ended = s.phase == CallPhase::ended;
  bool same = next.size() == _buttons.size();
  for (size_t i = 0; same && i < next.size(); ++i) same = next[i].sameLook(_buttons[i]->spec());
  if (same) return;
  // Deletion is deferred because a tap can lead back here while that button's click handler is
  // still running.
  for (auto* b : _buttons) b->deleteLater();
  _buttons.clear();
  for (auto& spec : next) {
    auto* b = new CallButton(std::move(spec), this);
    // A child created after its parent is already visible stays hidden until shown.
    b->show();
    _buttons.push_back(b);
  }
  // Placed at once, since a new set of buttons brings no resize event if the size stays the same;
  // updateGeometry then lets the parent layout ask for the new height.
  place(width(), true);
  updateGeometry();
}

// Returns the height needed at this width and moves the buttons only when apply is true. Without
// buttons it returns a fixed height, so the area does not collapse when the call ends.
int CallControls::place(int width, bool apply) const {
  const Theme& t = Theme::current();
  if (_ended || _buttons.empty()) return t.px(kEndedHeight);
  if (_incoming) {
    // One row, even spacing.
    const int n = int(_buttons.size());
    int total = 0;
    for (auto* b : _buttons) total += b->sizeHint().width();
    // The gap also goes before the first and after the last button. Three buttons of 76 in 480
    // leave 252, so the gap is 63 and they start at 63, 202 and 341. When space runs out the gap
    // is 0 and the row runs over to the right.
    const int gap = std::max(0, (width - total) / (n + 1));
    int x = gap;
    int h = 0;
    for (auto* b : _buttons) {
      const QSize sz = b->sizeHint();
      if (apply) b->setGeometry(x, 0, sz.width(), sz.height());
      x += sz.width() + gap;
      h = std::max(h, sz.height());
    }
    return h;
  }
  // Centred rows.
  std::vector<std::vector<CallButton*>> rows(1);
  int rowW = 0;
  for (auto* b : _buttons) {
    const int w = b->sizeHint().width();
    const int need = rows.back().empty() ? w : rowW + t.px(kGapX) + w;
    // Wraps before the button that would overflow. At 300 wide with buttons of 76 and gaps of 18,
    // a row grows 76, 170, 264, and the fourth would need 358, so it starts a new row. The check
    // for an empty row lets a button wider than the whole width stand alone without leaving a
    // blank row above it.
    if (!rows.back().empty() && need > width) {
      rows.emplace_back();
      rowW = w;
    } else {
      rowW = need;
    }
    rows.back().push_back(b);
  }
  int y = 0;
  for (const auto& row : rows) {
    int w = 0, h = 0;
    for (auto* b : row) {
      w += b->sizeHint().width();
      h = std::max(h, b->sizeHint().height());
    }
    w += t.px(kGapX) * int(row.size() - 1);
    int x = (width - w) / 2;
    for (auto* b : row) {
      const QSize sz = b->sizeHint();
      if (apply) b->setGeometry(x, y, sz.width(), sz.height());
      x += sz.width() + t.px(kGapX);
    }
    y += h + t.px(kGapY);
  }
  // Each row added a gap below itself; the last one is taken off.
  return y - t.px(kGapY);
}

int CallControls::heightForWidth(int w) const { return place(w, false); }

QSize CallControls::sizeHint() const { return {Theme::current().px(480), place(Theme::current().px(480), false)}; }

void CallControls::resizeEvent(QResizeEvent*) { place(width(), true); }

// ---- screen-source picker

namespace {

class SourceTile : public QAbstractButton {
 public:
  SourceTile(rtc::ScreenSource source, QString label, QWidget* parent)
      : QAbstractButton(parent), _source(std::move(source)), _label(std::move(label)) {
    setText(_label);
    setAccessibleName(_label);
    setCursor(Qt::PointingHandCursor);
  }
  const rtc::ScreenSource& source() const { return _source; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(t.font(13));
    const QRectF area(0, 0, width(), height() - fm.height() - t.px(6));
    p.setPen(Qt::NoPen);
    p.setBrush(underMouse() ? QColor(0x30, 0x34, 0x44) : QColor(0x22, 0x25, 0x31));
    p.drawRoundedRect(area, t.pxf(10), t.pxf(10));
    if (!_source.thumbnail.isNull()) {
      // Fits the thumbnail inside the area with at least 6 scaled pixels free on each side,
      // keeping its proportions.
      QSizeF sz = QSizeF(_source.thumbnail.size()).scaled(area.size() - QSizeF(t.pxf(12), t.pxf(12)), Qt::KeepAspectRatio);
      const QRectF r(area.center() - QPointF(sz.width() / 2, sz.height() / 2), sz);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(r, _source.thumbnail);
    } else {
      const double s = t.pxf(40);
      paintCallIcon(p, _source.type == QLatin1String("window") ? CallIcon::window : CallIcon::monitor,
                    QRectF(area.center() - QPointF(s / 2, s / 2), QSizeF(s, s)), QColor(255, 255, 255, 200));
    }
    p.setPen(Qt::white);
    p.setFont(t.font(13));
    p.drawText(QRectF(0, area.bottom() + t.px(6), width(), fm.height()), Qt::AlignHCenter,
               fm.elidedText(_label, Qt::ElideRight, width()));
  }

 private:
  rtc::ScreenSource _source;
  QString _label;
};

}  // namespace

CallSourcePicker::CallSourcePicker(const std::vector<rtc::ScreenSource>& sources,
                                   std::function<void(std::optional<QString>)> done, QWidget* parent)
    : QWidget(parent), _box(new QWidget(this)), _done(std::move(done)) {
  setObjectName(QStringLiteral("call.sourcePicker"));
  const Theme& t = Theme::current();
  _box->setObjectName(QStringLiteral("call.sourcePicker.box"));
  _box->setAttribute(Qt::WA_StyledBackground);
  // The dots in the object name are escaped, or the style sheet would read them as class
  // selectors.
  _box->setStyleSheet(QStringLiteral("#call\\.sourcePicker\\.box { background: #1B1E28; border-radius: %1px; }")
                          .arg(t.px(20)));
  auto* column = new QVBoxLayout(_box);
  column->setContentsMargins(t.px(20), t.px(18), t.px(20), t.px(14));
  column->setSpacing(t.px(12));
  auto* title = new QLabel(QStringLiteral("Что показать собеседнику?"), _box);
  title->setTextFormat(Qt::PlainText);
  title->setFont(t.font(18, QFont::DemiBold));
  title->setStyleSheet(QStringLiteral("color: white;"));
  column->addWidget(title);
  auto* scroll = new QScrollArea(_box);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(callScrollStyle());
  auto* grid = new QWidget;
  auto* layout = new QGridLayout(grid);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(t.px(12));
  const auto ordered = callSourcesOrdered(sources);
  const auto labels = callSourceLabels(sources);
  const int columns = 3;
  const int tileW = t.px(200 - 20), tileH = int(tileW / 1.3);
  for (size_t i = 0; i < ordered.size(); ++i) {
    auto* tile = new SourceTile(ordered[i], labels[int(i)], grid);
    tile->setFixedSize(tileW, tileH);
    // The id is copied into the handler because the ordered list is gone once the constructor
    // returns.
    connect(tile, &QAbstractButton::clicked, this, [this, id = ordered[i].id] { finish(id); });
    layout->addWidget(tile, int(i) / columns, int(i) % columns, Qt::AlignLeft | Qt::AlignTop);
  }
  // The stretch goes to the first row and column past the tiles, which keeps them packed at the
  // top left. Seven tiles fill rows 0 to 2, and (7 + 2) / 3 gives row 3.
  layout->setRowStretch(int(ordered.size() + columns - 1) / columns, 1);
  layout->setColumnStretch(columns, 1);
  scroll->setWidget(grid);
  column->addWidget(scroll, 1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), _box);
  cancel->setObjectName(QStringLiteral("call.sourcePicker.cancel"));
  cancel->setFlat(true);
  cancel->setCursor(Qt::PointingHandCursor);
  cancel->setStyleSheet(QStringLiteral("QPushButton { color: #9DB4FF; padding: 6px 14px; border: none; }"));
  connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
  column->addWidget(cancel, 0, Qt::AlignRight);
}

// Reports at most once: the exchange empties _done, so a second click before the deferred deletion
// returns early. The callback is held in a local and called last, so it stays alive even if it
// destroys the picker.
void CallSourcePicker::finish(std::optional<QString> id) {
  if (!_done) return;
  auto done = std::exchange(_done, nullptr);
  hide();
  deleteLater();
  done(std::move(id));
}

void CallSourcePicker::resizeEvent(QResizeEvent*) {
  const Theme& t = Theme::current();
  // The box is in no layout, so its place is set here: centred, at most 620 by 440, with at least
  // 12 scaled pixels free on each side.
  const QSize sz(std::min(t.px(620), width() - t.px(24)), std::min(t.px(440), height() - t.px(24)));
  _box->setGeometry(QRect(QPoint((width() - sz.width()) / 2, (height() - sz.height()) / 2), sz));
}

void CallSourcePicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 138));
}

void CallSourcePicker::mousePressEvent(QMouseEvent* e) {
  // Presses that the box's children ignore travel up to this widget, so the position has to be
  // checked before treating one as a cancel.
  if (!_box->geometry().contains(e->position().toPoint())) finish(std::nullopt);
}

}  // namespace pelk
