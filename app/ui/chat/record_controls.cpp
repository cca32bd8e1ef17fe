/*
 * Draws the recording controls of a chat and turns mouse input into calls on a recording session.
 * The button, bar, camera overlay and slot of a page share the one RecordSession that
 * recordSessionOf finds or creates. Presses, drags and releases go to the session, and its changed
 * signal makes the widgets read phase, mode and progress again, so the recording state lives there
 * and not in them. The floating bubble and the camera switch button are children of the page,
 * outside the widgets that control them, so those widgets delete them in their destructors.
 */
#include "chat/record_controls.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <cmath>

#include "chat/chat_view.h"
#include "chat/composer.h"
#include "chat/record_session.h"
#include "media/media_ref.h"
#include "media/round_recorder.h"
#include "media/voice_recorder.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// Metrics, in logical pixels.
constexpr double kButton = 48;
constexpr double kIdleIcon = 26;
constexpr double kBubble = 64;
constexpr double kBubbleIcon = 30;
// Added to the bubble's diameter in proportion to _halo: at 0.5 the halo is 64 + 28 = 92 across.
constexpr double kHaloGrowth = 56;
// Milliseconds, like kBlinkMs below.
constexpr qint64 kHaloMs = 90;
// Height of the lock pill's lower edge above the button's lower edge before the finger moves.
constexpr double kLockRise = 84;
constexpr double kPillWidth = 40;
constexpr double kPillPadding = 8;
constexpr double kPillIcon = 20;
constexpr double kBarHeight = 56;
constexpr double kDot = 12;
constexpr qint64 kBlinkMs = 700;
constexpr double kTimeFont = 17;
// Strip at the bottom of the page that the camera overlay leaves uncovered.
constexpr double kOverlayBottom = 64;
constexpr double kCircleMax = 300;
constexpr double kRingStroke = 4;
constexpr double kFlipGap = 14;
constexpr double kFlipButton = 48;
const QColor kRed(0xE5, 0x39, 0x35);

enum class RecGlyph { mic, record, camera, send, lockOpen, lockClosed, chevronUp, chevronLeft, flip };

// Line glyphs on a 24 × 24 grid, drawn into box.
void paintGlyph(QPainter& p, RecGlyph g, const QRectF& box, const QColor& color) {
  // Scaling the painter scales the stroke too: the 2-unit pen in a 26-pixel box is about 2.2
  // pixels wide. The save and restore pair leaves the caller's pen and brush as they were.
  p.save();
  p.translate(box.topLeft());
  p.scale(box.width() / 24.0, box.height() / 24.0);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (g) {
    case RecGlyph::mic:
      p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
      // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock, so this is the
      // lower half of the ellipse.
      p.drawArc(QRectF(5.5, 6.5, 13, 11), 180 * 16, 180 * 16);
      p.drawLine(QPointF(12, 17.5), QPointF(12, 21));
      break;
    case RecGlyph::record:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRectF(7.5, 7.5, 9, 9));
      break;
    case RecGlyph::camera:
      p.drawRoundedRect(QRectF(2.5, 6.5, 13, 11), 2.5, 2.5);
      p.drawPolygon(QPolygonF({QPointF(15.5, 10.5), QPointF(21.5, 7), QPointF(21.5, 17), QPointF(15.5, 13.5)}));
      break;
    case RecGlyph::send:
      p.drawLine(QPointF(12, 19), QPointF(12, 5.5));
      p.drawLine(QPointF(6, 11), QPointF(12, 5));
      p.drawLine(QPointF(18, 11), QPointF(12, 5));
      break;
    case RecGlyph::lockOpen:
    case RecGlyph::lockClosed: {
      p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
      QPainterPath shackle;
      shackle.moveTo(8, 11);
      shackle.lineTo(8, 7.5);
      // arcTo takes whole degrees, unlike drawArc. The sweep runs from (8, 7.5) over the top to
      // (16, 7.5); the closed lock then reaches the body at y = 11, while the open one stops at
      // 8.5, above it.
      shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
      if (g == RecGlyph::lockClosed) {
        shackle.lineTo(16, 11);
      } else {
        shackle.lineTo(16, 8.5);
      }
      p.drawPath(shackle);
      break;
    }
    case RecGlyph::chevronUp:
      p.drawPolyline(QPolygonF({QPointF(6, 15), QPointF(12, 9), QPointF(18, 15)}));
      break;
    case RecGlyph::chevronLeft:
      p.drawPolyline(QPolygonF({QPointF(15, 6), QPointF(9, 12), QPointF(15, 18)}));
      break;
    case RecGlyph::flip: {
      p.drawRoundedRect(QRectF(2.5, 6.5, 19, 13), 2.5, 2.5);
      p.drawLine(QPointF(9, 6.5), QPointF(10.5, 4));
      p.drawLine(QPointF(10.5, 4), QPointF(13.5, 4));
      p.drawLine(QPointF(13.5, 4), QPointF(15, 6.5));
      // Two arcs of 150° leave gaps of 30° between them, from 0° to 30° and from 180° to 210°.
      p.drawArc(QRectF(8, 9.5, 8, 7), 30 * 16, 150 * 16);
      p.drawArc(QRectF(8, 9.5, 8, 7), 210 * 16, 150 * 16);
      break;
    }
  }
  p.restore();
}

QColor blend(const QColor& a, const QColor& b, double t) {
  // The clamp lets callers pass a progress outside 0 to 1 without producing invalid colour
  // components.
  t = std::clamp(t, 0.0, 1.0);
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// Stacks translucent shapes from the largest to the smallest, so the shade deepens towards the
// box. A blur of 8 gives four layers grown by 4, 3, 2 and 1, each with alpha int(255 × 0.26 / 4) =
// 16. It leaves the painter without a pen, which the fills drawn after it rely on.
void softShadow(QPainter& p, const QRectF& box, double radius, double blur, double down) {
  p.setPen(Qt::NoPen);
  const int steps = std::max(1, int(blur / 2));
  for (int i = steps; i >= 1; --i) {
    const double grow = blur * i / steps / 2;
    p.setBrush(QColor(0, 0, 0, int(255 * 0.26 / steps)));
    p.drawRoundedRect(box.adjusted(-grow, -grow + down, grow, grow + down), radius + grow, radius + grow);
  }
}

// The bubble, its halo and the lock pill: drawn over the page so they may reach beyond the
// 48 × 48 button. Takes no input.
class RecordBubbleLayer : public QWidget {
 public:
  // The layer keeps references to the session and to the button's _halo, so it must not outlive
  // either; the button's destructor deletes it.
  RecordBubbleLayer(RecordSession& session, double& halo, QWidget* button, QWidget* page)
      : QWidget(page), _session(session), _halo(halo), _button(button) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("record.bubble"));
    setProperty(kAbovePanel, true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (_session.phase() == RecPhase::idle || !_button) return;
    const Theme& t = Theme::current();
    // Where the button is now: the composer may have laid its row out again since.
    const QPoint topLeft = _button->mapTo(parentWidget(), QPoint(0, 0)) - pos();
    const QPointF centre = QPointF(topLeft) + QPointF(_button->width() / 2.0, _button->height() / 2.0);
    const double buttonBottom = topLeft.y() + _button->height();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The session keeps the drag in logical pixels, so it is scaled to the screen here.
    const QPointF c = centre + QPointF(t.pxf(_session.dx()), t.pxf(_session.dy()));
    const QColor primary = t.scheme().primary;
    if (_session.phase() == RecPhase::recording) {
      // The lock pill rises at half the finger's speed.
      const double h = t.pxf(kPillPadding * 2 + kPillIcon * 2);
      // Upward movement is negative: at dy = -40 the lower edge stands 84 + 20 = 104 logical
      // pixels above the button's.
      const double bottom = buttonBottom - t.pxf(kLockRise - _session.dy() * 0.5);
      const QRectF pill(centre.x() - t.pxf(kPillWidth) / 2, bottom - h, t.pxf(kPillWidth), h);
      softShadow(p, pill, pill.width() / 2, t.pxf(6), 0);
      // A scheme may come without a container colour; the plain surface colour then takes its
      // place.
      p.setBrush(t.scheme().surfaceContainer.isValid() ? t.scheme().surfaceContainer : t.scheme().surface);
      p.drawRoundedRect(pill, pill.width() / 2, pill.width() / 2);
      const double progress = _session.lockProgress();
      const double icon = t.pxf(kPillIcon);
      const double x = pill.center().x() - icon / 2;
      paintGlyph(p, progress >= 1 ? RecGlyph::lockClosed : RecGlyph::lockOpen,
                 QRectF(x, pill.top() + t.pxf(kPillPadding), icon, icon), blend(t.colors().muted, primary, progress));
      paintGlyph(p, RecGlyph::chevronUp, QRectF(x, pill.top() + t.pxf(kPillPadding) + icon, icon, icon), t.colors().muted);
    }
    const bool voice = _session.mode() == RecMode::voice;
    // The halo appears only once a voice recorder exists, so it is absent while there is no level
    // to follow.
    if (voice && _session.voiceRecorder()) {
      const double d = t.pxf(kBubble + _halo * kHaloGrowth);
      QColor halo = primary;
      halo.setAlphaF(0.22f);
      p.setPen(Qt::NoPen);
      p.setBrush(halo);
      p.drawEllipse(c, d / 2, d / 2);
    }
    const double r = t.pxf(kBubble) / 2;
    const QRectF bubble(c.x() - r, c.y() - r, 2 * r, 2 * r);
    softShadow(p, bubble, r, t.pxf(8), t.pxf(2));
    p.setBrush(primary);
    p.drawEllipse(bubble);
    // A locked recording shows the send arrow because a tap on the button then finishes it.
    const RecGlyph g = _session.phase() == RecPhase::locked ? RecGlyph::send : voice ? RecGlyph::mic : RecGlyph::camera;
    const double icon = t.pxf(kBubbleIcon);
    paintGlyph(p, g, QRectF(c.x() - icon / 2, c.y() - icon / 2, icon, icon), Qt::white);
  }

 private:
  RecordSession& _session;
  double& _halo;
  QPointer<QWidget> _button;
};

}  // namespace

// Returns the page's session, creating it on first use. The new session is parented to the page,
// which both ties its lifetime to the page and lets the next call find it among the direct
// children.
RecordSession& recordSessionOf(ChatView& page) {
  if (auto* s = page.findChild<RecordSession*>(QString(), Qt::FindDirectChildrenOnly)) return *s;
  // The callback holds a guarded pointer, so a message that arrives once the page is gone is
  // dropped.
  QPointer<ChatView> p = &page;
  return *new RecordSession(page.chatId(), page.model(), [p](const QString& text) {
    if (p) p->snack(text);
  }, &page);
}

// ---- RecordButton

RecordButton::RecordButton(RecordSession& session, QWidget* parent) : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("record.button"));
  setCursor(Qt::PointingHandCursor);
  connect(&_session, &RecordSession::changed, this, &RecordButton::refresh);
  onThemeChanged(this, [this] {
    setFixedSize(Theme::current().px(kButton), Theme::current().px(kButton));
    refresh();
  });
  setFixedSize(Theme::current().px(kButton), Theme::current().px(kButton));
  refresh();
}

// The layer belongs to the page, so it would survive the button and keep a reference to its _halo.
// The guarded pointer is null if the page has already deleted it.
RecordButton::~RecordButton() { delete _layer.data(); }

QSize RecordButton::sizeHint() const { return {Theme::current().px(kButton), Theme::current().px(kButton)}; }

// Runs on session and theme changes: updates the texts, shows or hides the bubble layer and steers
// the halo.
void RecordButton::refresh() {
  const bool voice = _session.mode() == RecMode::voice;
  setAccessibleName(voice ? QStringLiteral("Удерживайте, чтобы записать голосовое. Нажатие — переключить на кружок")
                          : QStringLiteral("Удерживайте, чтобы записать кружок. Нажатие — переключить на голосовое"));
  setToolTip(accessibleName());
  const bool active = _session.phase() != RecPhase::idle;
  // The layer is created at the first recording and afterwards only hidden and shown.
  if (active && !_layer) {
    QWidget* page = window();
    // The nearest chat page hosts the layer; without one among the ancestors, the window does.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
      if (qobject_cast<ChatView*>(w)) {
        page = w;
        break;
      }
    }
    auto* layer = new RecordBubbleLayer(_session, _halo, this, page);
    _layer = layer;
    layer->show();
  }
  if (_layer) {
    _layer->setVisible(active);
    if (active) {
      placeLayer();
      // Again once the composer has laid out its recording row.
      QTimer::singleShot(0, this, [this] { placeLayer(); });
    }
  }
  // The halo follows the microphone's level.
  const double level = voice && _session.voiceRecorder() ? _session.voiceRecorder()->level() : 0.0;
  // Starts a new run only if the level differs from the animation's present value, or to bring the
  // halo back to 0 when idle. It begins at the halo shown now, so frequent level changes do not
  // make it jump.
  if (std::abs(level - _haloAnim.value()) > 1e-6 || !active) {
    _haloAnim.start(_halo, active ? level : 0.0, Motion::reduced() ? 0 : kHaloMs, [this] {
      _halo = _haloAnim.value();
      if (_layer) _layer->update();
    });
  }
  update();
  if (_layer) _layer->update();
}

void RecordButton::placeLayer() {
  if (!_layer || !_layer->parentWidget()) return;
  // The whole page: the bubble follows the finger anywhere, and the layer takes no input.
  _layer->setGeometry(_layer->parentWidget()->rect());
  // Siblings added to the page since the last call would otherwise cover the bubble.
  _layer->raise();
  _layer->update();
}

void RecordButton::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  // A hidden layer needs no placing, since refresh places it whenever it shows it.
  if (_layer && _layer->isVisible()) placeLayer();
}

void RecordButton::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (_layer && _layer->isVisible()) placeLayer();
}

void RecordButton::paintEvent(QPaintEvent*) {
  // During a recording the layer draws the bubble at this spot, so the button itself stays blank.
  if (_session.phase() != RecPhase::idle) return;
  const Theme& t = Theme::current();
  QPainter p(this);
  const double icon = t.pxf(kIdleIcon);
  const QRectF box(width() / 2.0 - icon / 2, height() / 2.0 - icon / 2, icon, icon);
  paintGlyph(p, _session.mode() == RecMode::voice ? RecGlyph::mic : RecGlyph::record, box, t.colors().muted);
}

// A press becomes a hold once kLongPressMs passes; until then it is still a possible tap, and no
// recording starts.
void RecordButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  _pressed = true;
  _long = false;
  _origin = e->position();
  _longPress.start(kLongPressMs, [this] {
    // A press that has already ended must not start a recording.
    if (!_pressed) return;
    _long = true;
    spawn(_session.begin(), QStringLiteral("Запись"));
  });
}

void RecordButton::mouseMoveEvent(QMouseEvent* e) {
  // Moves before the hold begins are not reported, but _origin stays at the press point, so the
  // first drag carries the whole distance.
  if (!_pressed || !_long) return;
  const double scale = Theme::current().pxf(1);
  // The session works in logical pixels: at a scale of 1.5, a move of 30 pixels is passed on as
  // 20.
  _session.drag((e->position() - _origin) / scale);
}

void RecordButton::mouseReleaseEvent(QMouseEvent* e) {
  // A release whose press was already given up by lost() is ignored here, so it neither taps nor
  // releases a second time.
  if (e->button() != Qt::LeftButton || !_pressed) return;
  _pressed = false;
  _longPress.stop();
  if (_long) {
    _long = false;
    // The session decides what the end of a hold means; the button only reports it.
    spawn(_session.release(), QStringLiteral("Запись"));
  } else {
    tap();
  }
}

// A tap finishes a locked recording or, when idle, switches between voice and circle. While the
// session is starting or recording it does nothing.
void RecordButton::tap() {
  if (_session.phase() == RecPhase::locked) {
    spawn(_session.finish(), QStringLiteral("Запись"));
  } else if (_session.phase() == RecPhase::idle) {
    _session.toggleMode();
    Haptics::selection();
  }
}

// Ends a press that will get no proper release. A hold is reported as interrupted, and a press
// still waiting for the long-press timer just ends. Clearing _pressed first makes repeated calls
// harmless, such as a hide followed by a window deactivation.
void RecordButton::lost() {
  if (!_pressed) return;
  _pressed = false;
  _longPress.stop();
  if (_long) {
    _long = false;
    _session.interrupted();
  }
}

bool RecordButton::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::TouchCancel:
    case QEvent::UngrabMouse:
    case QEvent::WindowDeactivate:
      lost();
      break;
    case QEvent::Hide:
      // Hidden while held (the composer was rebuilt): the press is lost, not released.
      lost();
      break;
    default:
      break;
  }
  // The event still reaches the base class, as lost() only observes it.
  return QWidget::event(e);
}

// ---- RecordingBar

RecordingBar::RecordingBar(RecordSession& session, QWidget* parent) : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("record.bar"));
  _cancel = new QPushButton(QStringLiteral("Отмена"), this);
  _cancel->setObjectName(QStringLiteral("record.cancel"));
  _cancel->setFlat(true);
  _cancel->setCursor(Qt::PointingHandCursor);
  connect(_cancel, &QPushButton::clicked, this, [this] { spawn(_session.cancel(), QStringLiteral("Запись")); });
  connect(&_session, &RecordSession::changed, this, &RecordingBar::refresh);
  onThemeChanged(this, [this] { refresh(); });
  refresh();
}

// paintEvent draws this text while starting and recording; in the locked phase the cancel button
// takes that place.
QString RecordingBar::statusText() const {
  switch (_session.phase()) {
    case RecPhase::starting:
      return _session.mode() == RecMode::voice ? QStringLiteral("Включаю микрофон…") : QStringLiteral("Включаю камеру…");
    case RecPhase::recording:
      return QStringLiteral("Влево — отмена");
    case RecPhase::locked:
      return QStringLiteral("Отмена");
    case RecPhase::idle:
      break;
  }
  return {};
}

void RecordingBar::refresh() {
  const Theme& t = Theme::current();
  setFixedHeight(t.px(kBarHeight));
  _cancel->setFont(t.font(15, QFont::Medium));
  _cancel->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:transparent;border:none;padding:4px 12px;}")
                             .arg(t.scheme().error.name()));
  // While the finger is down, cancelling is done by dragging left, so the button is offered only
  // once the recording is locked.
  _cancel->setVisible(_session.phase() == RecPhase::locked);
  // A new font changes the button's size without resizing the bar, so the placement is run by
  // hand. The handler must therefore never read its event, which is null here.
  resizeEvent(nullptr);
  update();
}

void RecordingBar::resizeEvent(QResizeEvent*) {
  const Theme& t = Theme::current();
  // Room for the dot and the time: 12 + 12 + 10 = 34 logical pixels, plus the font height and 60
  // more.
  const int start = t.px(12 + kDot + 10) + fontMetrics().height() + t.px(60);
  const QSize hint = _cancel->sizeHint();
  const int free = width() - start;
  // Centred in the remaining space; if that is too narrow, the button starts right after the time.
  _cancel->setGeometry(start + std::max(0, (free - hint.width()) / 2), (height() - hint.height()) / 2, hint.width(),
                       hint.height());
}

void RecordingBar::showEvent(QShowEvent*) { blink(false); }

void RecordingBar::hideEvent(QHideEvent*) { _dot.stop(); }

// Runs one half of the blink, and each half starts the other: 700 ms down to 0.25, then 700 ms
// back up to 1.
void RecordingBar::blink(bool up) {
  if (Motion::reduced()) {
    // With reduced motion the dot stays fully opaque and no further half is scheduled.
    _dot.start(1, 1, 0, [] {});
    return;
  }
  _dot.start(up ? 0.25 : 1.0, up ? 1.0 : 0.25, kBlinkMs, [this, up] {
    update();
    // The next half is queued so that the animation is not restarted from inside its own callback.
    // Once the bar is hidden the chain ends, and showEvent begins a new one.
    if (!_dot.running() && isVisible()) QMetaObject::invokeMethod(this, [this, up] { blink(!up); }, Qt::QueuedConnection);
  });
}

void RecordingBar::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const RecPhase phase = _session.phase();
  double x = t.pxf(12);
  const double mid = height() / 2.0;
  QColor dot = kRed;
  // The clamp keeps the dot visible whatever the animation's value is before its first run.
  dot.setAlphaF(float(Motion::reduced() ? 1.0 : std::clamp(_dot.value(), 0.25, 1.0)));
  p.setPen(Qt::NoPen);
  p.setBrush(dot);
  p.drawEllipse(QRectF(x, mid - t.pxf(kDot) / 2, t.pxf(kDot), t.pxf(kDot)));
  x += t.pxf(kDot + 10);
  // Qt 6.4 has no font features: the time gets a fixed slot so it does not jitter.
  const QFont timeFont = t.font(kTimeFont, QFont::Medium);
  p.setFont(timeFont);
  p.setPen(t.scheme().onSurface);
  const QString time = formatDuration(_session.elapsed().count() / 1000.0);
  const QFontMetricsF tm(timeFont);
  p.drawText(QRectF(x, 0, tm.horizontalAdvance(time) + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, time);
  // The text after the time starts at a place set by the width of "00:00", not by the digits
  // shown.
  x += tm.horizontalAdvance(QStringLiteral("00:00")) + t.pxf(8);
  const QRectF rest(x, 0, width() - x, height());
  if (phase == RecPhase::starting) {
    p.setFont(t.font(15));
    p.setPen(t.colors().muted);
    p.drawText(rest, Qt::AlignCenter, statusText());
  } else if (phase == RecPhase::recording) {
    const double progress = _session.cancelProgress();
    // The hint turns to the error colour past 0.7, announcing the cancel before progress is
    // complete.
    const QColor colour = progress > 0.7 ? t.scheme().error : t.colors().muted;
    // Fades with the drag: at progress 0.5 the opacity is 0.7, and at 1 it is 0.4.
    p.setOpacity(1 - progress * 0.6);
    // The hint follows at 0.6 of the finger's movement: a drag of 50 to the left shifts it by 30.
    // The dot and time are already drawn, so they stay in place.
    p.translate(t.pxf(_session.dx()) * 0.6, 0);
    const QFont f = t.font(15);
    p.setFont(f);
    const QFontMetricsF fm(f);
    const double icon = t.pxf(20);
    // The text may not exceed the space beside the arrow; a longer one is elided below.
    const double textW = std::min(fm.horizontalAdvance(statusText()), rest.width() - icon);
    const double left = rest.left() + std::max(0.0, (rest.width() - icon - textW) / 2);
    paintGlyph(p, RecGlyph::chevronLeft, QRectF(left, mid - icon / 2, icon, icon), colour);
    p.setPen(colour);
    p.drawText(QRectF(left + icon, 0, textW, height()), Qt::AlignVCenter | Qt::AlignLeft,
               fm.elidedText(statusText(), Qt::ElideRight, textW));
  }
}

// ---- CircleRecordingOverlay

CircleRecordingOverlay::CircleRecordingOverlay(RecordSession& session, QWidget* page)
    : QWidget(page), _session(session), _page(page) {
  setObjectName(QStringLiteral("record.circle"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // The switch button sits beside the overlay on the page, so it alone takes the mouse.
  _flip = new QToolButton(page);
  _flip->setObjectName(QStringLiteral("record.flip"));
  _flip->setToolTip(QStringLiteral("Повернуть камеру"));
  _flip->setAccessibleName(QStringLiteral("Повернуть камеру"));
  _flip->setCursor(Qt::PointingHandCursor);
  connect(_flip, &QToolButton::clicked, this, [this] { spawn(_session.flipCamera(), QStringLiteral("Камера")); });
  _spinner = new Spinner(28, 3, this);
  _spinner->setColor(Qt::white);
  // The overlay is in no layout, so it learns of the page's new size through this filter.
  page->installEventFilter(this);
  connect(&_session, &RecordSession::changed, this, &CircleRecordingOverlay::refresh);
  onThemeChanged(this, [this] { refresh(); });
  refresh();
}

// The switch button is a child of the page and would otherwise stay there after the overlay is
// gone.
CircleRecordingOverlay::~CircleRecordingOverlay() { delete _flip; }

// In logical pixels, from the window's shorter side: 400 gives 0.7 × 400 = 280, while 600 would
// give 420 and is held to 300.
double CircleRecordingOverlay::diameter() const {
  const QWidget* w = window();
  const double shorter = std::min(w->width(), w->height()) / Theme::current().pxf(1);
  return std::min(0.7 * shorter, kCircleMax);
}

bool CircleRecordingOverlay::eventFilter(QObject* watched, QEvent* e) {
  if (watched == _page && e->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, e);
}

// Follows the recorder's current preview sink and updates the controls; the recorder, its
// controller and the sink may each be absent.
void CircleRecordingOverlay::refresh() {
  CircleRecorder* rec = _session.circleRecorder();
  CameraController* camera = rec ? rec->controller() : nullptr;
  QVideoSink* sink = camera ? camera->preview() : nullptr;
  // This runs on every session change, so the frame connection is made again only when the sink is
  // a different one.
  if (sink != _sink.data()) {
    if (_sink) disconnect(_sink, nullptr, this, nullptr);
    _sink = sink;
    // Drops the last picture of the previous sink so that it is not shown as the new one.
    _frame = QImage();
    if (sink) {
      connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        _frame = frame.toImage();
        update();
      });
      // Takes a frame the sink already holds, so the picture need not wait for the next signal.
      const QVideoFrame current = sink->videoFrame();
      if (current.isValid()) _frame = current.toImage();
    }
  }
  const Theme& t = Theme::current();
  const int b = t.px(kFlipButton);
  _flip->setFixedSize(b, b);
  _flip->setIconSize(QSize(t.px(26), t.px(26)));
  {
    // Twice as many pixels with a ratio of 2: at a scale of 1 the pixmap is 52 pixels wide but
    // painted as 26, which keeps the glyph sharp on dense screens.
    QPixmap pm(t.px(26) * 2, t.px(26) * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintGlyph(p, RecGlyph::flip, QRectF(0, 0, t.px(26), t.px(26)), Qt::white);
    p.end();
    _flip->setIcon(QIcon(pm));
  }
  _flip->setStyleSheet(QStringLiteral("QToolButton{background:rgba(0,0,0,115);border:none;border-radius:%1px;}").arg(b / 2));
  _flip->setVisible(_session.canFlip());
  // Shown until the recorder is ready, the same condition under which paintEvent begins to draw
  // frames.
  _spinner->setVisible(!(rec && rec->ready()));
  place();
  update();
}

void CircleRecordingOverlay::place() {
  if (!_page) return;
  const Theme& t = Theme::current();
  setGeometry(0, 0, _page->width(), std::max(0, _page->height() - t.px(kOverlayBottom)));
  const double d = t.pxf(diameter());
  const QPointF c(width() / 2.0, height() / 2.0);
  _spinner->move(int(c.x() - _spinner->width() / 2.0), int(c.y() - _spinner->height() / 2.0));
  // The ring is 12 wider than the circle and its stroke adds 4, hence the 16. With a diameter of
  // 280 the button's top lies 296 / 2 + 14 = 162 logical pixels below the centre.
  _flip->move(int(c.x() - _flip->width() / 2.0), int(c.y() + (d + t.pxf(16)) / 2 + t.pxf(kFlipGap)));
  // The order matters: raising the overlay last would put its dimming over the switch button.
  raise();
  _flip->raise();
}

void CircleRecordingOverlay::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.fillRect(rect(), QColor(0, 0, 0, int(255 * 0.55)));
  const double d = t.pxf(diameter());
  const QPointF c(width() / 2.0, height() / 2.0);
  const QRectF circle(c.x() - d / 2, c.y() - d / 2, d, d);
  QPainterPath clip;
  clip.addEllipse(circle);
  p.save();
  p.setClipPath(clip);
  // The circle is black until a frame can be drawn.
  p.fillRect(circle, Qt::black);
  CircleRecorder* rec = _session.circleRecorder();
  if (!_frame.isNull() && rec && rec->ready()) {
    // The camera reports its frame lying down: a portrait box with the sides swapped, then
    // the frame scaled to cover it.
    const QSizeF portrait = QSizeF(_frame.height(), _frame.width()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
    // For a 1280 × 720 frame and a 300 circle, the portrait box is 300 × 533 and the frame covers
    // it at about 948 × 533. It is centred, and the clip shows only the middle.
    const QSizeF drawn = QSizeF(_frame.size()).scaled(portrait, Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF(c.x() - drawn.width() / 2, c.y() - drawn.height() / 2, drawn.width(), drawn.height()), _frame);
  }
  p.restore();
  const double ring = t.pxf(diameter() + 12);
  // Share of the time limit used so far, held at 1 so the ring never passes a full turn.
  const double value = std::min(1.0, _session.elapsed().count() / (RecordSession::kCircleLimitSeconds * 1000.0));
  if (value > 0) {
    p.setPen(QPen(kRed, t.pxf(kRingStroke), Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Starts at the top and, being negative, runs clockwise: a quarter of the limit gives -1440
    // sixteenths, or 90°.
    p.drawArc(QRectF(c.x() - ring / 2, c.y() - ring / 2, ring, ring), 90 * 16, -int(value * 360 * 16));
  }
}

// ---- RecordSlot

RecordSlot::RecordSlot(ChatView& page, bool voice, bool circles) : _page(page), _session(recordSessionOf(page)) {
  setObjectName(QStringLiteral("record.slot"));
  // The allowed modes are set before the bar and the button are built, since their constructors
  // already read the session.
  _session.applyAllows(voice, circles);
  _bar = new RecordingBar(_session, this);
  _button = new RecordButton(_session, this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(_bar, 1);
  row->addWidget(_button, 0, Qt::AlignVCenter);
  connect(&_session, &RecordSession::changed, this, &RecordSlot::refresh);
  if (ChatsModel* m = _page.model()) connect(m, &ChatsModel::changed, this, &RecordSlot::applyRights);
  refresh();
}

// Works the rights out again on each change of the chats model, for the present time. Without a
// model they are derived from an empty chat.
void RecordSlot::applyRights() {
  ChatsModel* m = _page.model();
  const ComposerRights r = ComposerRights::of(m ? m->byId(_page.chatId()) : std::nullopt, Clock::current().nowMs());
  _session.applyAllows(r.voice, r.circles);
}

// Switches the slot between a fixed square holding just the button and a stretching row with the
// bar.
void RecordSlot::refresh() {
  const bool recording = _session.phase() != RecPhase::idle;
  const QString hint = _session.hint().value_or(QString());
  _bar->setVisible(recording);
  setSizePolicy(recording ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedHeight(recording ? Theme::current().px(kBarHeight) : Theme::current().px(kButton));
  if (recording) {
    // setFixedWidth in the idle branch sets both limits, so both must be lifted here or the slot
    // would stay as narrow as the button.
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
  } else {
    setFixedWidth(Theme::current().px(kButton));
  }
  // The properties are written before the signal below, so whoever reacts to it reads the new
  // values.
  setProperty("pelk.recording", recording);
  setProperty("pelk.recordHint", hint);
  // The session may signal changes that touch neither value; those do not disturb the composer.
  if (recording != _recording || hint != _hint) {
    _recording = recording;
    _hint = hint;
    emit ComposerState::of(_page).changed();
  }
}

}  // namespace pelk
