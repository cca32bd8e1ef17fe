/*
 * Shows the current call over the window, either as a full screen or as a thin bar, and CallLayer
 * switches between the two. The views take the call's state from CallManager: its changed signal
 * runs sync() in the layer, the screen and the bar, and each reads the session again and adjusts
 * its widgets. Clicks go the other way, as calls or spawned tasks on the manager, and show up here
 * through the next changed. Video views poll their renderer on a timer while they are visible. The
 * renderers belong to the manager's side, so the layer deletes both views when the manager is
 * destroyed.
 */
#include "calls/call_screen.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "providers/window_layers.h"
#include "calls/call_controls.h"
#include "calls/call_devices_panel.h"
#include "calls/call_manager.h"
#include "calls/call_texts.h"
#include "calls/rtc/gst_stack.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/avatar.h"

namespace pelk {

namespace {

constexpr qint64 kFlowMs = 9000;
// Time for one ring to grow and fade. CallPulse draws two rings half a cycle apart, so a new one
// starts every 1100 ms.
constexpr qint64 kScreenPulseMs = 2200;

// Gradient stops from start to end. Phases that fall to the default share one palette, so moving
// between them starts no blend in CallBackdrop::setPhase.
std::array<QColor, 3> backdropColors(CallPhase phase) {
  switch (phase) {
    case CallPhase::active: return {QColor(0xFF172F2D), QColor(0xFF1E3044), QColor(0xFF292A46)};
    case CallPhase::ended: return {QColor(0xFF5E6170), QColor(0xFF3B3E4B), QColor(0xFF4A4D5C)};
    default: return {QColor(0xFF151C2D), QColor(0xFF353050), QColor(0xFF1D3347)};
  }
}

// Linear per channel: t = 0 gives a, t = 1 gives b. Alpha is not carried over, so the result is
// opaque.
QColor mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// Slow at both ends, with the halves meeting at 0.5: 0.25 gives 0.125 and 0.75 gives 0.875.
double easeInOut(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2; }

// Animations run on the injectable clock, so pictures taken on a stopped clock are stable.
bool moving() { return !Motion::reduced(); }

QLabel* whiteLabel(QWidget* parent, const QFont& font, Qt::Alignment align = Qt::AlignHCenter) {
  auto* l = new QLabel(parent);
  // Names come from the other side; as plain text, any markup in them is shown literally instead
  // of being rendered.
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  l->setAlignment(align);
  l->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  return l;
}

// Tabular figures would keep the running time still; Qt 6.4 has no font features, so the
// font's own figures are used.
QFont tabular(QFont f) { return f; }

// size is the icon's side before theme scaling. The corner radius is half of the icon plus its
// padding, so the hover mark is round: 24 gives a 40-wide button with radius 20. CallBar replaces
// the padding by searching for its exact text in this style sheet.
QToolButton* roundTool(QWidget* parent, CallIcon icon, const QString& name, const QString& tip, int size = 24) {
  const Theme& t = Theme::current();
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(callIcon(icon, Qt::white, t.px(size)));
  b->setIconSize(QSize(t.px(size), t.px(size)));
  b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: %1px; border-radius: %2px; background: transparent; }"
                                  "QToolButton:hover { background: rgba(255,255,255,0.14); }")
                       .arg(t.px(8))
                       .arg(t.px(size / 2 + 8)));
  return b;
}

}  // namespace

// ---- video

CallVideoView::CallVideoView(rtc::Renderer* renderer, bool mirror, bool cover, QWidget* parent)
    : QWidget(parent), _renderer(renderer), _mirror(mirror), _cover(cover) {
  // Promises Qt that each paint covers the whole widget; the black fill in paintEvent keeps that
  // promise.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // About 30 pictures a second. The timer is started by showEvent, so a hidden view costs nothing.
  _frames.setInterval(33);
  connect(&_frames, &QTimer::timeout, this, &CallVideoView::pull);
}

// Frames can be read from a GstRenderer; with another kind of renderer the image is null and the
// view stays black.
QImage CallVideoView::frameOf(rtc::Renderer* renderer) {
  if (auto* gst = dynamic_cast<rtc::GstRenderer*>(renderer)) return gst->frame();
  return {};
}

void CallVideoView::setCover(bool cover) {
  if (cover == _cover) return;
  _cover = cover;
  update();
}

// Takes the newest frame. A null frame after a real one is not skipped: it replaces the old
// picture, so the view turns black when the stream goes away, and counts as a change of size.
void CallVideoView::pull() {
  QImage next = frameOf(_renderer);
  const bool resized = next.size() != _frame.size();
  if (next.isNull() && _frame.isNull()) return;
  _frame = std::move(next);
  // Sent after _frame is replaced, because CallRemoteVideo::refit reads the new frame's size from
  // it.
  if (resized) emit frameSizeChanged();
  update();
}

void CallVideoView::showEvent(QShowEvent*) {
  // Pulls at once, so the view does not open on an old picture until the first tick.
  pull();
  _frames.start();
}

void CallVideoView::hideEvent(QHideEvent*) { _frames.stop(); }

void CallVideoView::mouseDoubleClickEvent(QMouseEvent*) { emit doubleTapped(); }

void CallVideoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (_frame.isNull()) return;
  const QSizeF box = size();
  // A 640 x 480 frame in a 1280 x 720 box becomes 960 x 720 when fitted, with 160 black on either
  // side. When covering it becomes 1280 x 960, and the centring offset of -120 cuts the top and
  // bottom evenly.
  const QSizeF scaled = QSizeF(_frame.size()).scaled(box, _cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  const QRectF target(QPointF((box.width() - scaled.width()) / 2, (box.height() - scaled.height()) / 2), scaled);
  if (_mirror) {
    // Maps x to width - x. The target is centred, so it stays in the same place and just the
    // picture is flipped.
    p.translate(width(), 0);
    p.scale(-1, 1);
  }
  p.drawImage(target, _frame);
}

CallRemoteVideo::CallRemoteVideo(rtc::Renderer* renderer, QWidget* parent) : CallVideoView(renderer, false, false, parent) {
  setObjectName(QStringLiteral("call.remoteVideo"));
  connect(this, &CallVideoView::frameSizeChanged, this, &CallRemoteVideo::refit);
  connect(this, &CallVideoView::doubleTapped, this, [this] {
    // Inverts what is on screen now, which may not have been chosen by hand. The result stays in
    // _chosen and is passed along in every later refit.
    _chosen = !cover();
    refit();
  });
}

void CallRemoteVideo::setPeerScreen(bool on) {
  if (_peerScreen == on) return;
  _peerScreen = on;
  refit();
}

void CallRemoteVideo::resizeEvent(QResizeEvent*) { refit(); }

// Runs again whenever one of the inputs changes: the widget's size, the frame's size, the peer's
// screen flag or the double click's choice. setCover ignores an unchanged answer.
void CallRemoteVideo::refit() { setCover(callVideoCovers(size(), frameSize(), 0, _peerScreen, _chosen)); }

// ---- backdrop

CallBackdrop::CallBackdrop(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("call.backdrop"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // The sway is measured from here, so it begins on the diagonal whatever the clock reads.
  _born = Clock::current().nowMs();
  _frames.setInterval(50);
  connect(&_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

// Fades to the phase's palette over 700 ms. The first call, and each call under reduced motion,
// sets the colours at once.
void CallBackdrop::setPhase(CallPhase phase) {
  const auto next = backdropColors(phase);
  if (_set && next == _to) return;
  if (!_set || Motion::reduced()) {
    _from = _to = next;
    _set = true;
    update();
    return;
  }
  // Reads the colours on screen before _to changes; a phase that arrives in the middle of a blend
  // then continues from there instead of jumping.
  _from = colors();
  _to = next;
  _blend.start(0, 1, 700, [this] { update(); });
}

std::array<QColor, 3> CallBackdrop::colors() const {
  if (!_blend.running()) return _to;
  const double t = _blend.value();
  return {mix(_from[0], _to[0], t), mix(_from[1], _to[1], t), mix(_from[2], _to[2], t)};
}

void CallBackdrop::showEvent(QShowEvent*) {
  // With reduced motion the timer stays off and the gradient stands still; setPhase still asks for
  // a repaint when the palette changes.
  if (moving()) _frames.start();
}

void CallBackdrop::hideEvent(QHideEvent*) { _frames.stop(); }

void CallBackdrop::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Back and forth over 9 s: the axis swings between the diagonal and nearly vertical.
  const qint64 span = moving() ? (Clock::current().nowMs() - _born) % (2 * kFlowMs) : 0;
  // Rises from 0 to 1 in the first 9 s and falls back in the next 9: 4500 ms and 13500 ms both
  // give 0.5.
  const double v = span <= kFlowMs ? double(span) / kFlowMs : 2 - double(span) / kFlowMs;
  const double t = easeInOut(v) * 0.8;
  // Turns coordinates from -1 to 1 into widget pixels. At t = 0 the axis runs from corner to
  // corner; at the largest t, 0.8, it runs from 0.4 of the width at the top to 0.6 at the bottom.
  const auto at = [&](double ax, double ay) { return QPointF((ax + 1) / 2 * width(), (ay + 1) / 2 * height()); };
  QLinearGradient g(at(t - 1, -1), at(1 - t, 1));
  const auto c = colors();
  g.setColorAt(0, c[0]);
  g.setColorAt(0.5, c[1]);
  g.setColorAt(1, c[2]);
  p.fillRect(rect(), g);
}

// ---- pulse

CallPulse::CallPulse(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("call.pulse"));
  _frames.setInterval(33);
  connect(&_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

// Can be called on every sync: the Avatar is rebuilt for a new size, gets a new spec when the
// person's name or picture changes, and is otherwise left alone.
void CallPulse::setAvatar(qint64 id, const QString& name, const std::optional<QString>& picture, int size) {
  AvatarSpec spec(AvatarKind::user, id, name, picture, false);
  if (!_avatar || _size != size) {
    delete _avatar;
    _avatar = new Avatar(spec, size, this);
    _avatar->show();
    _size = size;
  } else if (!(_avatar->spec() == spec)) {
    _avatar->setSpec(spec);
  }
  // 1.6 is the largest diameter a ring reaches in paintEvent, so the rings are not cut off. An
  // avatar of 150 gets a widget of 240.
  const int side = Theme::current().px(size * 1.6);
  setFixedSize(side, side);
  // Called by hand because an unchanged side brings no resize event, and a new Avatar still has to
  // be centred. The handler does not use its argument, so null is fine.
  resizeEvent(nullptr);
}

void CallPulse::setRinging(bool on) {
  if (_ringing == on) return;
  _ringing = on;
  if (on) {
    // Restarts the cycle, so ringing begins with a ring at the avatar's edge.
    _from = Clock::current().nowMs();
    if (moving()) _frames.start();
  } else {
    _frames.stop();
  }
  update();
}

void CallPulse::resizeEvent(QResizeEvent*) {
  if (!_avatar) return;
  const int s = Theme::current().px(_size);
  _avatar->setGeometry((width() - s) / 2, (height() - s) / 2, s, s);
}

void CallPulse::paintEvent(QPaintEvent*) {
  if (!_ringing) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Without motion the cycle is held at a quarter, which draws still rings at 1.15 and 1.45 times
  // the avatar's size.
  const double v = moving() ? double((Clock::current().nowMs() - _from) % kScreenPulseMs) / kScreenPulseMs : 0.25;
  const double size = Theme::current().pxf(_size);
  const QPointF c(width() / 2.0, height() / 2.0);
  // The second ring runs half a cycle ahead and wraps: v = 0.7 gives 0.7 and 0.2. Each grows from
  // the avatar's edge to 1.6 times its size while its opacity falls from 0.16 to 0.
  for (double offset : {0.0, 0.5}) {
    const double m = std::fmod(v + offset, 1.0);
    const double r = size * (1 + 0.6 * m) / 2;
    p.setBrush(QColor::fromRgbF(1, 1, 1, float((1 - m) * 0.16)));
    p.drawEllipse(c, r, r);
  }
}

// ---- pill

CallPill::CallPill(CallIcon icon, QString text, bool small, QWidget* parent)
    : QWidget(parent), _icon(icon), _text(std::move(text)), _small(small) {
  setObjectName(QStringLiteral("call.pill"));
  setAccessibleName(_text);
  // Maximum lets the pill shrink below its hint, where paintEvent elides the text, but not grow
  // beyond it.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize CallPill::sizeHint() const {
  const Theme& t = Theme::current();
  const QFontMetrics fm(t.font(_small ? 12 : 13.5));
  const int icon = t.px(_small ? 14 : 18);
  // Font, icon size and paddings are repeated in paintEvent and must be changed in both places, or
  // the text is elided or sits off balance.
  const int padX = t.px(_small ? 10 : 14), padY = t.px(_small ? 4 : 7);
  // A little room over the measured text: the painter's rounding must not elide it.
  return {padX * 2 + icon + t.px(6) + fm.horizontalAdvance(_text) + t.px(4), padY * 2 + std::max(icon, fm.height())};
}

void CallPill::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 56));
  p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
  const int icon = t.px(_small ? 14 : 18);
  const int padX = t.px(_small ? 10 : 14);
  paintCallIcon(p, _icon, QRectF(padX, (height() - icon) / 2.0, icon, icon), Qt::white);
  p.setPen(Qt::white);
  p.setFont(t.font(_small ? 12 : 13.5));
  // What remains after both paddings, the icon and the gap. At the hinted width this is the
  // measured text plus the 4 units of extra room.
  const QRect text(padX + icon + t.px(6), 0, width() - padX * 2 - icon - t.px(6), height());
  p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, p.fontMetrics().elidedText(_text, Qt::ElideRight, text.width()));
}

// ---- screen

namespace {

// Lets the pointer through; darkens the top and bottom of a video.
class Scrims : public QWidget {
 public:
  explicit Scrims(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(0, 0, 0, 153));
    // The middle stays clear: on a view 1000 high the top shade ends at 220 and the lower one
    // starts at 620, behind the name and the buttons.
    g.setColorAt(0.22, QColor(0, 0, 0, 0));
    g.setColorAt(0.62, QColor(0, 0, 0, 0));
    g.setColorAt(1, QColor(0, 0, 0, 171));
    p.fillRect(rect(), g);
  }
};

// The rounded translucent panel under the buttons; bare once the call has ended, when it only
// keeps its height.
class ControlsPanel : public QWidget {
 public:
  explicit ControlsPanel(QWidget* parent) : QWidget(parent) {}
  bool bare() const { return _bare; }
  void setBare(bool bare) {
    if (bare == _bare) return;
    _bare = bare;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (_bare) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(12, 14, 20, 150));
    const double r = Theme::current().pxf(28);
    p.drawRoundedRect(rect(), r, r);
  }

 private:
  bool _bare = false;
};

// The own camera's corner frame.
class PreviewFrame : public QWidget {
 public:
  explicit PreviewFrame(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 110), 1));
    p.setBrush(Qt::black);
    const double r = Theme::current().pxf(16);
    // The half pixel puts the one-pixel pen in the middle of a pixel row, so the border is sharp
    // and stays inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
  }
};

}  // namespace

// Builds each part once; sync() later shows, hides and fills them. Siblings created later lie
// higher, so the order here is the stacking: backdrop, videos, scrims, column, preview, toast.
CallScreen::CallScreen(CallManager& calls, QWidget* parent)
    : QWidget(parent), _calls(calls) {
  setObjectName(QStringLiteral("call.screen"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  const Theme& t = Theme::current();
  _backdrop = new CallBackdrop(this);
  // The video views keep plain pointers to the manager's renderers, so this screen has to be
  // deleted when the manager goes; CallLayer does that.
  _remote = new CallRemoteVideo(&calls.remoteRenderer(), this);
  _ownFull = new CallVideoView(&calls.localRenderer(), true, true, this);
  _ownFull->setObjectName(QStringLiteral("call.ownVideo"));
  _scrims = new Scrims(this);

  _column = new QWidget(this);
  _column->setObjectName(QStringLiteral("call.column"));
  auto* column = new QVBoxLayout(_column);
  column->setContentsMargins(t.px(12), 0, t.px(12), 0);
  column->setSpacing(0);

  _topBar = new QWidget(_column);
  _topBar->setFixedHeight(t.px(52));
  auto* top = new QHBoxLayout(_topBar);
  top->setContentsMargins(0, 0, 0, 0);
  _minimize = roundTool(_topBar, CallIcon::minimize, QStringLiteral("call.minimize"), QStringLiteral("Свернуть"));
  connect(_minimize, &QToolButton::clicked, this, [this] { _calls.setMinimized(true); });
  auto* slot = new QWidget(_topBar);
  // As wide as the button, a 24 icon with 8 of padding on each side. The slot keeps its width when
  // the button is hidden, and the spacer on the right matches it, so the pill stays centred.
  slot->setFixedWidth(t.px(24 + 16));
  auto* slotRow = new QHBoxLayout(slot);
  slotRow->setContentsMargins(0, 0, 0, 0);
  slotRow->addWidget(_minimize);
  top->addWidget(slot);
  top->addStretch(1);
  top->addWidget(new CallPill(CallIcon::lock, QStringLiteral("Сквозное шифрование"), true, _topBar));
  top->addStretch(1);
  auto* spacer = new QWidget(_topBar);
  spacer->setFixedWidth(t.px(24 + 16));
  top->addWidget(spacer);
  column->addWidget(_topBar);

  _peerInfo = new QWidget(_column);
  auto* info = new QVBoxLayout(_peerInfo);
  info->setContentsMargins(0, 0, 0, 0);
  info->setSpacing(t.px(6));
  info->addStretch(1);
  _pulse = new CallPulse(_peerInfo);
  info->addWidget(_pulse, 0, Qt::AlignHCenter);
  _name = whiteLabel(_peerInfo, t.font(28, QFont::Bold));
  _name->setObjectName(QStringLiteral("call.name"));
  _name->setWordWrap(true);
  info->addWidget(_name);
  _status = whiteLabel(_peerInfo, tabular(t.font(16)));
  _status->setObjectName(QStringLiteral("call.status"));
  _status->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.82); background: transparent;"));
  info->addWidget(_status);
  _hint = whiteLabel(_peerInfo, t.font(14));
  _hint->setObjectName(QStringLiteral("call.hint"));
  _hint->setWordWrap(true);
  _hint->setContentsMargins(t.px(24), t.px(4), t.px(24), 0);
  _hint->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(kCallAmber.name()));
  info->addWidget(_hint);
  info->addStretch(1);
  column->addWidget(_peerInfo, 1);

  _compact = new QWidget(_column);
  auto* compact = new QVBoxLayout(_compact);
  compact->setContentsMargins(0, t.px(4), 0, 0);
  compact->setSpacing(t.px(2));
  _compactName = whiteLabel(_compact, t.font(20, QFont::Bold));
  _compactName->setObjectName(QStringLiteral("call.compactName"));
  _compactStatus = whiteLabel(_compact, tabular(t.font(14)));
  _compactStatus->setObjectName(QStringLiteral("call.compactStatus"));
  compact->addWidget(_compactName);
  compact->addWidget(_compactStatus);
  column->addWidget(_compact);
  // Gives way to _peerInfo, which has stretch 1, while that is shown. In the video layout
  // _peerInfo is hidden, and this spacer takes the free height and keeps the controls at the
  // bottom.
  column->addStretch(0);
  _hintBoxWrap = new QWidget(_column);
  auto* hintRow = new QHBoxLayout(_hintBoxWrap);
  hintRow->setContentsMargins(0, 0, 0, t.px(10));
  _hintBox = whiteLabel(_hintBoxWrap, t.font(14));
  _hintBox->setObjectName(QStringLiteral("call.hintBox"));
  _hintBox->setWordWrap(true);
  _hintBox->setMaximumWidth(t.px(520));
  _hintBox->setStyleSheet(QStringLiteral("color: %1; background: rgba(0,0,0,0.35); border-radius: %2px; padding: %3px %4px;")
                              .arg(kCallAmber.name())
                              .arg(t.px(14))
                              .arg(t.px(8))
                              .arg(t.px(14)));
  hintRow->addWidget(_hintBox, 0, Qt::AlignHCenter);
  column->addWidget(_hintBoxWrap);

  _pills = new QWidget(_column);
  auto* pills = new QVBoxLayout(_pills);
  pills->setContentsMargins(0, 0, 0, 0);
  pills->setSpacing(t.px(8));
  column->addWidget(_pills);
  column->addSpacing(t.px(18));

  _panel = new ControlsPanel(_column);
  auto* panel = new QVBoxLayout(_panel);
  panel->setContentsMargins(t.px(14), t.px(14), t.px(14), t.px(14));
  QPointer<CallScreen> self = this;
  // Opening the device list just sets the state in the manager; the panel itself is created in
  // sync(). The guarded pointer turns both callbacks into no-ops once the screen is gone.
  _controls = new CallControls(
      calls, [self] { if (self) self->_calls.showDevices(true); },
      [self] { if (self) self->shareScreen(); }, _panel);
  panel->addWidget(_controls);
  _panel->setMaximumWidth(t.px(600));
  column->addWidget(_panel, 0, Qt::AlignHCenter);
  column->addSpacing(t.px(28));

  _preview = new PreviewFrame(this);
  _preview->setObjectName(QStringLiteral("call.preview"));
  auto* shadow = new QGraphicsDropShadowEffect(_preview);
  shadow->setBlurRadius(t.px(18));
  shadow->setOffset(0, t.px(4));
  shadow->setColor(QColor(0, 0, 0, 120));
  _preview->setGraphicsEffect(shadow);
  // A second view on the local renderer. ownCameraFull and ownCameraInCorner exclude each other,
  // so one of the two is visible at a time and the hidden one's timer is stopped.
  _previewVideo = new CallVideoView(&calls.localRenderer(), true, true, _preview);

  _toast = new QLabel(this);
  _toast->setTextFormat(Qt::PlainText);
  _toast->setObjectName(QStringLiteral("call.toast"));
  _toast->setAlignment(Qt::AlignCenter);
  _toast->setFont(t.font(14));
  _toast->setStyleSheet(QStringLiteral("color: white; background: #2A2D38; border-radius: %1px; padding: %2px %3px;")
                            .arg(t.px(12))
                            .arg(t.px(10))
                            .arg(t.px(16)));
  _toast->hide();

  // Comes last because sync() touches nearly every widget made above.
  connect(&calls, &CallManager::changed, this, &CallScreen::sync);
  sync();
}

CallScreen::~CallScreen() { *_life = false; }

bool CallScreen::controlsPanelPainted() const { return !static_cast<ControlsPanel*>(_panel)->bare(); }

CallDevicesPanel* CallScreen::devicesPanel() const { return _devices.data(); }

// Limited to connecting and active, so the peer's last picture does not stay up once the call has
// ended.
bool CallScreen::remoteShown() const {
  const auto& s = _calls.current();
  return s && s->remoteVideo && (s->phase == CallPhase::connecting || s->phase == CallPhase::active);
}

// The own camera fills the screen while there is nothing else to see: before the call is active
// and before remote video is shown. On an outgoing call it is full; once the call is active it
// moves to the corner, even if the peer sends no video.
bool CallScreen::ownCameraFull() const {
  const auto& s = _calls.current();
  const bool on = s && s->camOn && s->videoTrack && s->phase != CallPhase::ended;
  return on && !remoteShown() && s->phase != CallPhase::active;
}

bool CallScreen::ownCameraInCorner() const {
  const auto& s = _calls.current();
  const bool on = s && s->camOn && s->videoTrack && s->phase != CallPhase::ended;
  return on && !ownCameraFull();
}

QString CallScreen::statusText() const { return _calls.current() ? callStatusText(*_calls.current()) : QString(); }

std::optional<QString> CallScreen::hintText() const {
  return _calls.current() ? callHintText(*_calls.current()) : std::nullopt;
}

QStringList CallScreen::pills() const { return _pillTexts; }

// The label keeps its text after hiding, so visibility decides whether there is a toast.
QString CallScreen::toastText() const { return _toast->isVisible() ? _toast->text() : QString(); }

// Derives the whole screen from the session and can be repeated freely; it runs on each change and
// each resize. Without a session it leaves everything as it was, since CallLayer hides the screen
// then.
void CallScreen::sync() {
  const CallSessionPtr s = _calls.current();
  if (!s) return;
  const Theme& t = Theme::current();
  const bool live = s->phase == CallPhase::connecting || s->phase == CallPhase::active;
  const bool ended = s->phase == CallPhase::ended;
  // A camera in the corner does not count: an active call without remote video keeps the avatar
  // layout.
  _videoLayout = remoteShown() || ownCameraFull();
  _backdrop->setPhase(s->phase);
  _remote->setVisible(remoteShown());
  _remote->setPeerScreen(s->peerScreen);
  _ownFull->setVisible(ownCameraFull());
  _scrims->setVisible(_videoLayout);
  _minimize->setVisible(!ended);

  const QString status = callStatusText(*s);
  const auto hint = callHintText(*s);
  _peerInfo->setVisible(!_videoLayout);
  _compact->setVisible(_videoLayout);
  _hintBoxWrap->setVisible(_videoLayout && hint);
  if (!_videoLayout) {
    // A fifth of the height in unscaled units, kept between 48 and 150: a height of 600 at scale 1
    // gives 120, 900 gives 150 and 200 gives 48. The 0.01 guards the division against a zero
    // scale.
    const int size = std::min(150, int(height() / std::max(0.01, t.scale()) * 0.2));
    _pulse->setAvatar(s->peer.id, s->peer.displayName, s->peer.avatar, std::max(48, size));
    _pulse->setRinging(s->phase == CallPhase::outgoing || s->phase == CallPhase::incoming);
    const QFontMetrics fm(_name->font());
    // At most two lines, the second ending with an ellipsis.
    QString name = s->peer.displayName;
    const int w = std::max(100, width() - t.px(48));
    // Drops one character at a time until the rest fits in two lines together with the ellipsis.
    // The rectangle's height of 10000 leaves the measurement free to exceed two lines; a single
    // character ends the loop in any case.
    while (name.size() > 1 && fm.boundingRect(QRect(0, 0, w, 10000), Qt::TextWordWrap, name).height() > fm.height() * 2) {
      name.chop(1);
      name = name.trimmed();
      if (fm.boundingRect(QRect(0, 0, w, 10000), Qt::TextWordWrap, name + u'…').height() <= fm.height() * 2) {
        name += u'…';
        break;
      }
    }
    _name->setText(name);
    _status->setText(status);
    _hint->setText(hint.value_or(QString()));
    _hint->setVisible(bool(hint));
  } else {
    // The pulse is hidden in this layout, but its timer does not depend on visibility and has to
    // be stopped here.
    _pulse->setRinging(false);
    _compactName->setText(QFontMetrics(_compactName->font()).elidedText(s->peer.displayName, Qt::ElideRight,
                                                                       std::max(100, width() - t.px(24))));
    _compactStatus->setText(status);
    _hintBox->setText(hint.value_or(QString()));
  }

  QStringList pills;
  std::vector<std::pair<CallIcon, QString>> specs;
  if (s->sharingScreen) specs.emplace_back(CallIcon::screen, QStringLiteral("Собеседник видит ваш экран"));
  // A broken microphone wins over a muted one, so the peer's microphone gets one pill at most.
  if (live && s->peerNoMic) specs.emplace_back(CallIcon::micOff, QStringLiteral("У собеседника не работает микрофон"));
  else if (live && !s->peerMic) specs.emplace_back(CallIcon::micOff, QStringLiteral("У собеседника выключен микрофон"));
  for (const auto& [icon, text] : specs) pills << text;
  // Pills are rebuilt when their texts differ, not on every change. The icon is not compared, so
  // each icon needs a text of its own.
  if (pills != _pillTexts) {
    _pillTexts = pills;
    auto* layout = static_cast<QVBoxLayout*>(_pills->layout());
    // takeAt hands over the layout item but leaves the widget with its parent, so both are
    // deleted.
    while (auto* item = layout->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const auto& [icon, text] : specs) layout->addWidget(new CallPill(icon, text, false, _pills), 0, Qt::AlignHCenter);
    _pills->setVisible(!pills.isEmpty());
  }

  _controls->sync(*s);
  static_cast<ControlsPanel*>(_panel)->setBare(ended);

  // The session's devicesOpen decides, not the panel: its close callback changes the manager, and
  // the sync that follows takes the panel away.
  const bool devicesShown = s->devicesOpen && !ended;
  if (devicesShown && !_devices) {
    QPointer<CallManager> m = &_calls;
    _devices = new CallDevicesPanel(_calls, [m] { if (m) m->showDevices(false); }, this);
    _devices->setGeometry(rect());
    _devices->show();
    _devices->raise();
  } else if (!devicesShown && _devices) {
    // Closed from inside its own mouse handler: it goes once the event is done.
    _devices->hide();
    _devices->deleteLater();
    // Deletion is still pending, so the pointer is cleared by hand; a reopening before then builds
    // a new panel instead of reusing the dying one.
    _devices = nullptr;
  } else if (_devices) {
    _devices->sync(*s);
  }
  if (ended && _picker) _picker->deleteLater();
  place();
}

// Sets the geometry and stacking of everything outside the column's layout. Each raise() goes
// above the one before, so the order is preview, devices, picker, and the toast on top.
void CallScreen::place() {
  const Theme& t = Theme::current();
  const QRect r = rect();
  for (QWidget* w : {static_cast<QWidget*>(_backdrop), static_cast<QWidget*>(_remote), static_cast<QWidget*>(_ownFull),
                     _scrims, _column})
    w->setGeometry(r);
  // At scale 1 a screen 400 wide gives 376, and from 624 on the panel stays at 600.
  _panel->setFixedWidth(std::min(t.px(600), width() - t.px(24)));
  // At scale 1 the preview is 150 x 210 on a screen at least 600 wide and 104 x 145 on a narrower
  // one. Its top at 64 clears the 52-high top bar.
  const int pw = t.px(width() >= t.px(600) ? 150 : 104);
  const int ph = int(pw * 1.4);
  _preview->setGeometry(width() - t.px(14) - pw, t.px(64), pw, ph);
  // One pixel smaller on each side, so the frame's border stays visible around the video.
  _previewVideo->setGeometry(_preview->rect().adjusted(1, 1, -1, -1));
  _preview->setVisible(ownCameraInCorner());
  _preview->raise();
  if (_devices) {
    _devices->setGeometry(r);
    _devices->raise();
  }
  if (_picker) {
    _picker->setGeometry(r);
    _picker->raise();
  }
  if (_toast->isVisible()) {
    _toast->adjustSize();
    _toast->move((width() - _toast->width()) / 2, height() - _toast->height() - t.px(24));
    _toast->raise();
  }
}

// Runs the whole sync, because the avatar's size and the shortened names depend on the screen's
// size as well.
void CallScreen::resizeEvent(QResizeEvent*) { sync(); }

void CallScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

void CallScreen::toast(const QString& text) {
  _toast->setText(text);
  // Shown before place(), which skips a hidden toast and would leave it at its old size and
  // position.
  _toast->show();
  place();
  _toastTimer.start(4000, [this] { _toast->hide(); });
}

// Works as a toggle: a running share is stopped. Otherwise the manager tells whether a source has
// to be picked here first; if not, startScreen is called without one.
void CallScreen::shareScreen() {
  const auto& s = _calls.current();
  if (!s) return;
  if (s->sharingScreen) {
    spawn(_calls.stopScreen(), QStringLiteral("показ экрана"));
    return;
  }
  if (!_calls.picksScreenSource()) {
    spawn(_calls.startScreen(), QStringLiteral("показ экрана"));
    return;
  }
  spawn(pickAndShare(), QStringLiteral("показ экрана"));
}

// Asks for the list of sources, then opens the picker. The screen may be deleted during the wait,
// so what is needed right after it lives in local variables.
QCoro::Task<void> CallScreen::pickAndShare() {
  std::weak_ptr<bool> life = _life;
  CallManager* calls = &_calls;
  auto listing = calls->screenSources();
  const auto sources = co_await listing;
  // The order matters: life is tested first, so neither this widget nor the manager is touched
  // once the screen is gone. A manager that is destroyed takes the screen with it through
  // CallLayer, which makes this test cover both.
  if (life.expired() || !isVisible() || !calls->inCall()) co_return;
  if (sources.empty()) {
    toast(QStringLiteral("Не нашлось, что показать"));
    co_return;
  }
  // Tested after the wait, since two quick clicks can both get this far; the second one to finish
  // finds the picker open and stops.
  if (_picker) co_return;
  QPointer<CallManager> m = calls;
  _picker = new CallSourcePicker(sources, [m](std::optional<QString> id) {
    // An empty id means nothing was picked, and no share starts.
    if (id && m) spawn(m->startScreen(*id), QStringLiteral("показ экрана"));
  }, this);
  _picker->setGeometry(rect());
  _picker->show();
  _picker->raise();
}

// ---- bar

int CallBar::barHeight() { return Theme::current().px(40); }

CallBar::CallBar(CallManager& calls, QWidget* parent) : QWidget(parent), _calls(calls) {
  setObjectName(QStringLiteral("call.bar"));
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  const Theme& t = Theme::current();
  row->setContentsMargins(t.px(6), 0, t.px(6), 0);
  _mic = roundTool(this, CallIcon::mic, QStringLiteral("call.bar.mic"), QStringLiteral("Микрофон"), 18);
  _hangup = roundTool(this, CallIcon::hangup, QStringLiteral("call.bar.hangup"), QStringLiteral("Завершить"), 18);
  // Finds the padding by the exact text roundTool wrote; if that text changes, nothing is replaced
  // and the buttons keep their wider padding. With 5 instead of 8, an 18 icon makes a button 28
  // wide in the bar's 40.
  _mic->setStyleSheet(_mic->styleSheet().replace(QStringLiteral("padding: %1px").arg(t.px(8)),
                                                 QStringLiteral("padding: %1px").arg(t.px(5))));
  _hangup->setStyleSheet(_mic->styleSheet());
  _label = whiteLabel(this, tabular(t.font(14, QFont::DemiBold)), Qt::AlignCenter);
  _label->setObjectName(QStringLiteral("call.bar.text"));
  // Clicks on the text land on the bar itself, whose release handler reopens the screen.
  _label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(_mic);
  row->addWidget(_label, 1);
  row->addWidget(_hangup);
  QPointer<CallManager> m = &calls;
  connect(_mic, &QToolButton::clicked, this, [m] {
    if (m) spawn(m->toggleMic(), QStringLiteral("звонок"));
  });
  connect(_hangup, &QToolButton::clicked, this, [m] {
    if (m) spawn(m->hangup(), QStringLiteral("звонок"));
  });
  connect(&calls, &CallManager::changed, this, &CallBar::sync);
  sync();
}

QString CallBar::text() const {
  const auto& s = _calls.current();
  return s ? s->peer.displayName + QStringLiteral(" · ") + callStatusText(*s) : QString();
}

QColor CallBar::color() const {
  const auto& s = _calls.current();
  return s && s->phase == CallPhase::active ? QColor(0xFF3FAE62) : QColor(0xFF4F6AD7);
}

void CallBar::sync() {
  const auto& s = _calls.current();
  if (!s) return;
  const Theme& t = Theme::current();
  // Without an audio track the microphone is shown as off, even if micOn is set.
  const bool micLive = s->audioTrack && s->micOn;
  _mic->setIcon(callIcon(micLive ? CallIcon::mic : CallIcon::micOff, Qt::white, t.px(18)));
  _mic->setToolTip(micLive ? QStringLiteral("Выключить микрофон") : QStringLiteral("Включить микрофон"));
  // The label's own width is not known before the first layout: the bar's less its buttons.
  const int room = width() - _mic->sizeHint().width() - _hangup->sizeHint().width() - t.px(24);
  _label->setText(QFontMetrics(_label->font()).elidedText(text(), Qt::ElideRight, std::max(40, room)));
  update();
}

void CallBar::resizeEvent(QResizeEvent*) { sync(); }

void CallBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), color());
}

void CallBar::mouseReleaseEvent(QMouseEvent* e) {
  // A press dragged off the bar before release does nothing. Clearing the flag is enough: the
  // layer swaps the views on the manager's change.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) _calls.setMinimized(false);
}

// ---- layer

CallLayer::CallLayer(CallManager& calls, QWidget& window, WindowLayers& root)
    : QWidget(&window), _calls(calls), _root(root), _screen(nullptr), _bar(nullptr) {
  setObjectName(QStringLiteral("callLayer"));
  makeViews();
  onThemeChanged(this, [this] {
    // The views compute their pixel sizes while being built, so a new scale needs new views; other
    // theme changes do not. _screen is null once the manager has gone, and _calls must not be used
    // then.
    if (_screen && Theme::current().scale() != _scale) makeViews();
  });
  connect(&calls, &CallManager::changed, this, &CallLayer::sync);
  // An engine that goes first (tests, shutdown) takes its renderers along: so do the views.
  connect(&calls, &QObject::destroyed, this, [this] {
    delete _screen;
    delete _bar;
    _screen = nullptr;
    _bar = nullptr;
    // Tells the window that no call takes up space any more. With _screen null, later calls of
    // sync() return at once.
    _band = Band::none;
    _root.setCallBand(0, 0);
  });
  sync();
}

// Replaces both views, or creates them the first time, when both pointers are null and the deletes
// do nothing. An open picker or toast goes with the old screen.
void CallLayer::makeViews() {
  _scale = Theme::current().scale();
  delete _screen;
  delete _bar;
  _screen = new CallScreen(_calls, this);
  _bar = new CallBar(_calls, this);
  _screen->hide();
  _bar->hide();
  // Makes the sync below see a change when a call is on, so the new screen gets the focus the old
  // one had.
  _band = Band::none;
  sync();
}

void CallLayer::sync() {
  if (!_screen) return;
  const auto& s = _calls.current();
  const Band band = !s ? Band::none : s->minimized ? Band::bar : Band::screen;
  const bool changed = band != _band;
  _band = band;
  _screen->setVisible(band == Band::screen);
  _bar->setVisible(band == Band::bar);
  // Just on the switch to the screen; doing it on each change would take the focus from a panel
  // open over it.
  if (band == Band::screen && changed) _screen->setFocus();
  // The window's own value is compared too, so the band is set again if the two have drifted
  // apart. rect() is read afterwards, so a resize of this layer made in that call is already
  // counted.
  if (changed || _root.callBand() != int(band)) _root.setCallBand(int(band), CallBar::barHeight());
  if (band == Band::bar) _bar->setGeometry(rect());
  if (band == Band::screen) _screen->setGeometry(rect());
}

}  // namespace pelk
