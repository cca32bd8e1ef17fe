/*
 * Shows a panel over the call for choosing the microphone, camera and sound output. The
 * constructor builds the fixed frame and calls load, which asks the manager for the devices
 * asynchronously and stores the result; rebuild then turns that result and the current session
 * into rows. sync leads to the same rebuild, which compares a text key of everything shown and
 * leaves the rows alone when it is unchanged. A click on an entry only starts a manager action;
 * the radio mark moves when a later rebuild sees the new state.
 */
#include "calls/call_devices_panel.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "calls/call_icons.h"
#include "calls/call_manager.h"
#include "calls/call_texts.h"
#include "clock.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

const QColor kPanel(0x1B, 0x1E, 0x28);
const QColor kAccent(0x7C, 0x9C, 0xFF);

// One entry of a group: a radio mark and its label on at most two lines.
class DeviceEntry : public QAbstractButton {
 public:
  // Selection is fixed for the entry's lifetime; a change of device replaces the entry in rebuild.
  // The checked state mirrors it for assistive tools, while the painting uses _selected.
  DeviceEntry(QString label, bool selected, bool enabled, QWidget* parent)
      : QAbstractButton(parent), _selected(selected) {
    setText(label);
    setAccessibleName(label);
    setCheckable(true);
    setChecked(selected);
    setEnabled(enabled);
    setCursor(enabled && !selected ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const Theme& t = Theme::current();
    const QFontMetrics fm(t.font(14));
    // The 44 is the same as in paintEvent, so text is measured at the width it is drawn in. The
    // floor of 10 keeps the rectangle valid before the entry has a real width.
    const int textW = std::max(10, width() - t.px(44));
    const QRect r = fm.boundingRect(QRect(0, 0, textW, fm.height() * 2), Qt::TextWordWrap, text());
    // Text counts for two lines at most, plus 16 of padding, and the entry is never lower than 40.
    // At scale 1 with a line height of 20, one line gives 36 and is raised to 40, while two or
    // more give 56.
    return {t.px(280), std::max(t.px(40), std::min(r.height(), fm.height() * 2) + t.px(16))};
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override { return sizeHint().height(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() && isEnabled() && !_selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 14));
      p.drawRoundedRect(rect(), t.pxf(10), t.pxf(10));
    }
    const double r = t.pxf(9);
    const QPointF c(t.pxf(18), height() / 2.0);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(_selected ? kAccent : QColor(255, 255, 255, isEnabled() ? 110 : 60), t.pxf(2)));
    p.drawEllipse(c, r, r);
    if (_selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent);
      p.drawEllipse(c, r * 0.5, r * 0.5);
    }
    p.setPen(QColor(255, 255, 255, isEnabled() ? 235 : 130));
    p.setFont(t.font(14));
    const QFontMetrics fm = p.fontMetrics();
    const QRect box(t.px(38), 0, width() - t.px(44), height());
    // Two lines at most: the second one ends with an ellipsis.
    QString text = this->text();
    if (fm.boundingRect(box, Qt::TextWordWrap, text).height() > fm.height() * 2) {
      // Drops one character at a time until the text with its ellipsis fits in two lines, and
      // stops at a single character so the loop ends even in a very narrow box.
      while (text.size() > 1 && fm.boundingRect(box, Qt::TextWordWrap, text + u'…').height() > fm.height() * 2)
        text.chop(1);
      text += u'…';
    }
    p.drawText(box, Qt::AlignVCenter | Qt::TextWordWrap, text);
  }
  // Left empty so that a click does not toggle the check mark: the mark must follow the session,
  // not the click, which may fail to change the device.
  void nextCheckState() override {}

 private:
  bool _selected;
};

// Plain text is forced because device names and error messages pass through here and must not be
// read as markup.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  l->setWordWrap(true);
  // HexArgb writes the alpha too, so translucent colours such as white at 140 keep their
  // transparency.
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name(QColor::HexArgb)));
  return l;
}

// A moving stripe under the header while the list loads.
class LoadingLine : public QWidget {
 public:
  explicit LoadingLine(QWidget* parent) : QWidget(parent) {
    _frames.setInterval(33);
    connect(&_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  }

 protected:
  void showEvent(QShowEvent*) override { _frames.start(); }
  void hideEvent(QHideEvent*) override { _frames.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(255, 255, 255, 25));
    const double v = double(Clock::current().nowMs() % 1400) / 1400;
    const int w = width() / 3;
    p.fillRect(QRect(int(v * (width() + w)) - w, 0, w, height()), kAccent);
  }

 private:
  QTimer _frames;
};

}  // namespace

CallDevicesPanel::CallDevicesPanel(CallManager& calls, std::function<void()> close, QWidget* parent)
    : QWidget(parent), _calls(calls), _close(std::move(close)), _box(new QWidget(this)) {
  setObjectName(QStringLiteral("call.devices"));
  const Theme& t = Theme::current();
  _box->setObjectName(QStringLiteral("call.devices.box"));
  _box->setAttribute(Qt::WA_StyledBackground);
  _box->setStyleSheet(QStringLiteral("#call\\.devices\\.box { background: %1; border-radius: %2px; }")
                          .arg(kPanel.name())
                          .arg(t.px(22)));
  auto* column = new QVBoxLayout(_box);
  column->setContentsMargins(t.px(18), t.px(12), t.px(10), t.px(12));
  column->setSpacing(t.px(6));
  auto* header = new QHBoxLayout;
  header->addWidget(label(QStringLiteral("Устройства"), t.font(18, QFont::DemiBold), Qt::white, _box), 1);
  // Adds each button to the header as it is made, so the order of the calls is the order on
  // screen.
  const auto tool = [&](CallIcon icon, const QString& tip, const QString& name) {
    auto* b = new QToolButton(_box);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setAutoRaise(true);
    b->setIcon(callIcon(icon, Qt::white, t.px(22)));
    b->setIconSize(QSize(t.px(22), t.px(22)));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: %1px; border-radius: %2px; }"
                                    "QToolButton:hover { background: rgba(255,255,255,0.1); }"
                                    "QToolButton:disabled { opacity: 0.4; }")
                         .arg(t.px(7))
                         .arg(t.px(18)));
    header->addWidget(b);
    return b;
  };
  _refresh = tool(CallIcon::refresh, QStringLiteral("Обновить список"), QStringLiteral("call.devices.refresh"));
  auto* closeButton = tool(CallIcon::close, QStringLiteral("Закрыть"), QStringLiteral("call.devices.close"));
  connect(_refresh, &QToolButton::clicked, this, [this] { load(); });
  connect(closeButton, &QToolButton::clicked, this, [this] {
    if (_close) _close();
  });
  column->addLayout(header);
  _progress = new LoadingLine(_box);
  _progress->setFixedHeight(t.px(3));
  column->addWidget(_progress);
  auto* scroll = new QScrollArea(_box);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(callScrollStyle());
  _list = new QWidget;
  _rows = new QVBoxLayout(_list);
  _rows->setContentsMargins(0, t.px(4), t.px(8), 0);
  _rows->setSpacing(t.px(2));
  scroll->setWidget(_list);
  column->addWidget(scroll, 1);
  // Must stay last: load runs rebuild at once, and that uses _refresh, _progress, _rows and _list.
  load();
}

CallDevicesPanel::~CallDevicesPanel() = default;

// Shows the loading state first, then requests the list. Each request takes a new ticket from the
// shared counter; if two overlap with tickets 1 and 2, the answer to 1 finds the counter at 2 and
// is dropped, so a slow old answer cannot overwrite a newer one.
void CallDevicesPanel::load() {
  _loading = true;
  rebuild();
  const int ticket = ++*_loads;
  auto loads = _loads;
  QPointer<CallDevicesPanel> self = this;
  // Everything the coroutine needs is passed as a parameter, since parameters are copied into its
  // frame, while captures would die with the temporary lambda at the first suspension.
  spawn([](QPointer<CallDevicesPanel> self, CallManager* calls, std::shared_ptr<int> loads,
           int ticket) -> QCoro::Task<void> {
    auto listing = calls->devices();
    auto [devices, problem] = co_await listing;
    // A result for a closed panel, or an older request, is dropped.
    if (!self || *loads != ticket) co_return;
    self->_devices = std::move(devices);
    self->_problem = std::move(problem);
    self->_loading = false;
    self->rebuild();
  }(self, &_calls, loads, ticket),
        QStringLiteral("устройства звонка"));
}

// The argument is not needed: rebuild reads the current session from the manager itself.
void CallDevicesPanel::sync(const CallSession&) { rebuild(); }

// Brings the header state up to date on every call, then replaces all rows if the key differs.
// Anything new that the rows display must also go into the key, or its changes will not appear.
void CallDevicesPanel::rebuild() {
  const Theme& t = Theme::current();
  _refresh->setEnabled(!_loading);
  _progress->setVisible(_loading);
  const CallSessionPtr& s = _calls.current();
  // Rebuilt only when something shown changed, so hover and scroll stay.
  QString key = QString::number(_loading) + u'|' + _problem.value_or(QString()) + u'|';
  // Control characters separate the fields and the devices, so neighbouring texts cannot run
  // together into the same key.
  for (const auto& d : _devices) key += d.id + u'\x1f' + d.kind + u'\x1f' + d.label + u'\x1e';
  if (s) {
    key += QStringLiteral("|%1|%2|%3|%4|%5|%6|%7")
               .arg(bool(s->audioTrack))
               .arg(s->micId.value_or(QStringLiteral("-")))
               .arg(s->micStarting)
               .arg(s->camId.value_or(QStringLiteral("-")))
               .arg(s->camStarting)
               .arg(s->camOn)
               .arg(_calls.outputId().value_or(QStringLiteral("-")));
  }
  if (key == _built) return;
  _built = key;
  // takeAt hands the item over to the caller, so it is deleted here. Its widget is deleted later,
  // because a rebuild can be set off by a click on one of these very entries. The closing stretch
  // is an item without a widget.
  while (auto* item = _rows->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  // A problem replaces the device groups, and a stored one stays visible during a reload until the
  // new answer arrives. Without a problem the groups wait for the loading to end and need a
  // session.
  if (_problem) {
    _rows->addWidget(label(*_problem, t.font(14), kCallAmber, _list));
  } else if (!_loading && s) {
    struct Group {
      QString kind, title;
      CallIcon icon;
      std::optional<QString> selected;
      std::function<void(std::optional<QString>)> choose;
      bool busy;
      std::optional<QString> note;
    };
    QPointer<CallManager> m = &_calls;
    // Turns a manager call into a handler that takes a device id, or no id for the system default.
    // It holds a QPointer, so a click after the manager is gone does nothing.
    const auto chooser = [m](auto f) {
      return [m, f](std::optional<QString> id) {
        if (m) spawn(f(*m, std::move(id)), QStringLiteral("устройства звонка"));
      };
    };
    std::vector<Group> groups{
        {QStringLiteral("audioinput"), QStringLiteral("Микрофон"), CallIcon::mic,
         s->audioTrack ? s->micId : std::nullopt,
         chooser([](CallManager& c, std::optional<QString> id) { return c.selectMic(std::move(id)); }),
         s->micStarting, std::nullopt},
        {QStringLiteral("videoinput"), QStringLiteral("Камера"), CallIcon::cam, s->camId,
         chooser([](CallManager& c, std::optional<QString> id) { return c.selectCamera(std::move(id)); }),
         s->camStarting,
         s->camOn ? std::nullopt
                  : std::optional<QString>(QStringLiteral("Камера выключена — выбранная включится кнопкой «Камера»"))}};
    // The microphone and camera groups appear even with no devices, but the output group only when
    // at least one output is listed.
    if (!callDevicesOf(_devices, QStringLiteral("audiooutput")).empty()) {
      groups.push_back({QStringLiteral("audiooutput"), QStringLiteral("Звук собеседника"), CallIcon::speaker,
                        _calls.outputId(),
                        chooser([](CallManager& c, std::optional<QString> id) { return c.selectOutput(std::move(id)); }),
                        false, std::nullopt});
    }
    for (const auto& g : groups) {
      const auto devices = callDevicesOf(_devices, g.kind);
      const auto labels = callDeviceLabels(devices, g.title);
      // A stored device that is gone shows as the system default.
      std::optional<QString> shown;
      // shown is set only if the stored id is still in the list; otherwise it stays empty and
      // equals the empty id of the system entry, which is then marked. A stored id "b" with only
      // "a" listed therefore marks the system entry.
      for (const auto& d : devices)
        if (g.selected && d.id == *g.selected) shown = d.id;
      auto* head = new QWidget(_list);
      head->setObjectName(QStringLiteral("call.devices.group"));
      head->setAccessibleName(g.title);
      auto* row = new QHBoxLayout(head);
      row->setContentsMargins(0, t.px(12), 0, t.px(4));
      row->setSpacing(t.px(8));
      auto* icon = new QLabel(head);
      icon->setTextFormat(Qt::PlainText);
      icon->setPixmap(callIcon(g.icon, QColor(255, 255, 255, 200), t.px(20)).pixmap(t.px(20), t.px(20)));
      row->addWidget(icon);
      row->addWidget(label(g.title, t.font(15, QFont::DemiBold), Qt::white, head));
      if (g.busy) {
        auto* spin = new Spinner(16, 2, head);
        spin->setObjectName(QStringLiteral("call.devices.busy"));
        spin->setColor(QColor(Qt::white));
        row->addWidget(spin);
      }
      row->addStretch(1);
      _rows->addWidget(head);
      if (g.note) _rows->addWidget(label(*g.note, t.font(12.5), QColor(255, 255, 255, 140), _list));
      const auto add = [&](const QString& text, std::optional<QString> id) {
        const bool selected = id == shown;
        auto* entry = new DeviceEntry(text, selected, !g.busy, _list);
        entry->setObjectName(QStringLiteral("call.devices.entry"));
        // The values are copied because the groups are local to this rebuild, while the handler
        // lives as long as the entry. Clicking the marked entry does not start the device again.
        connect(entry, &QAbstractButton::clicked, this, [choose = g.choose, id, selected, busy = g.busy] {
          if (busy || selected) return;
          choose(id);
        });
        _rows->addWidget(entry);
      };
      add(QStringLiteral("Как в системе"), std::nullopt);
      for (size_t i = 0; i < devices.size(); ++i) add(labels[int(i)], devices[i].id);
      if (devices.empty()) _rows->addWidget(label(QStringLiteral("Не найдено"), t.font(13), QColor(255, 255, 255, 120), _list));
    }
  }
  // Takes up the spare height, so a short list stays at the top.
  _rows->addStretch(1);
}

void CallDevicesPanel::resizeEvent(QResizeEvent*) {
  const Theme& t = Theme::current();
  const int margin = t.px(12);
  const int w = std::min(t.px(460), width() - 2 * margin);
  // At most three quarters of the height, anchored to the bottom. At scale 1 and 800 high that is
  // 600, so the box starts at 188 and ends 12 above the edge. In a very low panel the limit of
  // both margins takes over.
  const int h = std::min(int(height() * 0.75), height() - 2 * margin);
  _box->setGeometry((width() - w) / 2, height() - margin - h, w, h);
}

void CallDevicesPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 138));
}

// Presses ignored inside the box also arrive here, so only those outside its rectangle close the
// panel.
void CallDevicesPanel::mousePressEvent(QMouseEvent* e) {
  if (!_box->geometry().contains(e->position().toPoint()) && _close) _close();
}

}  // namespace pelk
