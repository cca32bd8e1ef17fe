/*
 * Shows a file passed directly between devices as a card in a message: a painted header with the
 * name and size, and below it a body that depends on the transfer. The body is not updated in
 * place. A change of the engine, the client's encryption model, the theme or the message leads to
 * rebuild(), which replaces the body with sharing, earlier share or download controls. Buttons
 * start coroutines on the engine, whose changed signal leads back to rebuild(). Heights follow
 * from the width, and onHeightChanged runs when a rebuild alters them.
 */
#include "chat/p2p_file_card.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "providers/providers.h"
#include "chat/chat_icons.h"
#include "e2e_engine.h"
#include "errors.h"
#include "media/media_ref.h"
#include "platform/open_received.h"
#include "spawn.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

using Status = P2pTransfers::Status;

const QString kDirect = QStringLiteral(" · напрямую, без сервера");

QColor sideText(bool mine) { return mine ? Theme::current().colors().textOut : Theme::current().colors().textIn; }
QColor sideTime(bool mine) { return mine ? Theme::current().colors().timeOut : Theme::current().colors().timeIn; }

// Two vertical arrows, up and down, in a circle, on the 24-unit grid.
void paintDirectIcon(QPainter& p, const QRectF& box, const QColor& color) {
  p.save();
  // Moves and scales the painter so that the coordinates below stay in grid units. The pen scales
  // too: in a 48-pixel box its 1.8 units become 3.6 pixels. restore() undoes both for the caller.
  p.translate(box.topLeft());
  p.scale(box.width() / 24.0, box.height() / 24.0);
  p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(2, 2, 20, 20));
  p.drawLine(QPointF(9, 16.5), QPointF(9, 7.5));
  p.drawPolyline(QPolygonF{QPointF(6.5, 10), QPointF(9, 7.5), QPointF(11.5, 10)});
  p.drawLine(QPointF(15, 7.5), QPointF(15, 16.5));
  p.drawPolyline(QPolygonF{QPointF(12.5, 14), QPointF(15, 16.5), QPointF(17.5, 14)});
  p.restore();
}

// At most two lines of text in the width, the second cut with an ellipsis.
QStringList twoLines(const QString& text, const QFont& font, double width) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList out;
  // createLine() goes on where the previous line stopped and is invalid once the text is used up.
  // The second entry takes the whole remaining text, not just its own line, because elidedText()
  // must see the overflow to cut it with an ellipsis.
  while (out.size() < 2) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (out.size() == 1) {
      const QString rest = text.mid(line.textStart()).simplified();
      out << QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
    } else {
      out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
  }
  layout.endLayout();
  // The header counts these lines to find its height, so there is at least one.
  if (out.isEmpty()) out << QString();
  return out;
}

}  // namespace

// The badge, the name on at most two lines and the size line.
class P2pCardHeader : public QWidget {
 public:
  P2pCardHeader(QString name, qint64 size, bool mine, QWidget* parent)
      : QWidget(parent), _name(std::move(name)), _size(size), _mine(mine) {
    setObjectName(QStringLiteral("p2p.header"));
    setAccessibleName(_name);
  }
  // The side changes colours only, so a repaint is enough and the height stays as it was.
  void setMine(bool mine) {
    _mine = mine;
    update();
  }
  bool hasHeightForWidth() const override { return true; }
  // Must use the same fonts, text width and line split as paintEvent(), or the text would not fit
  // the height given. With a badge of 44, a name line of 18 and a size line of 16, one name line
  // needs 34 and the badge decides: 44. Two need 52, and the text decides.
  int heightForWidth(int width) const override {
    const auto& t = Theme::current();
    const int lines = int(twoLines(_name, nameFont(), textWidth(width)).size());
    const double h = lines * QFontMetricsF(nameFont()).height() + QFontMetricsF(sizeFont()).height();
    return int(std::ceil(std::max(t.pxf(44), h)));
  }
  QSize sizeHint() const override { return {Theme::current().px(240), heightForWidth(Theme::current().px(240))}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double d = t.pxf(44);
    const QRectF badge(0, 0, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(t.scheme().primary);
    p.drawEllipse(badge);
    const double icon = t.pxf(26);
    paintDirectIcon(p, QRectF(badge.center().x() - icon / 2, badge.center().y() - icon / 2, icon, icon), Qt::white);

    const double x = d + t.pxf(10);
    const double w = textWidth(width());
    const QStringList lines = twoLines(_name, nameFont(), w);
    const double nameH = QFontMetricsF(nameFont()).height();
    const double sizeH = QFontMetricsF(sizeFont()).height();
    const double total = lines.size() * nameH + sizeH;
    // Text shorter than the badge is centred against it, and taller text starts at the top: with a
    // badge of 44, a total of 34 starts at 5 and a total of 52 at 0.
    double y = std::max(0.0, (d - total) / 2);
    p.setFont(nameFont());
    p.setPen(sideText(_mine));
    for (const QString& line : lines) {
      p.drawText(QRectF(x, y, w, nameH), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += nameH;
    }
    p.setFont(sizeFont());
    p.setPen(sideTime(_mine));
    const QString size = QFontMetricsF(sizeFont()).elidedText(formatBytes(_size) + kDirect, Qt::ElideRight, w);
    p.drawText(QRectF(x, y, w, sizeH), Qt::AlignLeft | Qt::AlignVCenter, size);
  }

 private:
  QFont nameFont() const { return Theme::current().font(15, QFont::Medium); }
  QFont sizeFont() const { return Theme::current().font(13); }
  // What is left beside the badge and the gap: a width of 240 at scale 1 leaves 186. The lower
  // bound keeps the width positive for line breaking when the widget is very narrow.
  double textWidth(int width) const {
    const auto& t = Theme::current();
    return std::max(t.pxf(20), width - t.pxf(44) - t.pxf(10));
  }

  QString _name;
  qint64 _size;
  bool _mine;
};

namespace {

// A thin progress bar; without a value a short piece runs along it.
class P2pBar : public QWidget {
 public:
  // The value is fixed for the life of the bar; new progress comes as a new bar from
  // P2pFileCard::rebuild().
  P2pBar(std::optional<double> value, QWidget* parent) : QWidget(parent), _value(value) {
    setObjectName(QStringLiteral("p2p.bar"));
    setFixedHeight(Theme::current().px(4));
    if (!_value) run();
  }
  std::optional<double> value() const { return _value; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const double radius = r.height() / 2;
    QColor track = t.scheme().primary;
    track.setAlphaF(0.22f);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(r, radius, radius);
    p.setBrush(t.scheme().primary);
    if (_value) {
      const double w = r.width() * std::clamp(*_value, 0.0, 1.0);
      // A small value is widened to the bar's height so that its rounded ends keep their shape: 1%
      // of a 200 by 4 bar would be 2 wide and is drawn 4 wide. Zero draws only the track.
      if (w > 0) p.drawRoundedRect(QRectF(r.left(), r.top(), std::max(w, r.height()), r.height()), radius, radius);
    } else {
      const double piece = r.width() * 0.3;
      // Runs from wholly left of the bar to wholly right of it: for a width of 200 the piece is 60
      // and x goes from -60 to 200. The clip below cuts off what lies outside.
      const double x = r.left() - piece + (r.width() + piece) * _run.value();
      p.setClipRect(r);
      p.drawRoundedRect(QRectF(x, r.top(), piece, r.height()), radius, radius);
    }
  }

 private:
  void run() {
    // The callback begins the next lap once the animation has stopped. With reduced motion the
    // duration is 0 and no lap follows, as laps of no length would restart without a pause.
    _run.start(0, 1, Motion::reduced() ? 0 : 1200, [this] {
      update();
      if (!_run.running() && !Motion::reduced()) run();
    });
  }
  std::optional<double> _value;
  Animation _run;
};

// The card's buttons: compact text ones, and the tonal filled one with the download icon.
class P2pCardButton : public QPushButton {
 public:
  P2pCardButton(const QString& text, const QString& name, bool tonal, QWidget* parent)
      : QPushButton(text, parent), _tonal(tonal) {
    setObjectName(name);
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setFont(Theme::current().font(tonal ? 14 : 13.5, QFont::Medium));
    // With a fixed policy the layout gives the button exactly its sizeHint(), so the sums there
    // decide the real size.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const auto& t = Theme::current();
    const QFontMetricsF fm(font());
    // Icon 18, gap 6 and 16 of padding on either side, so a text 60 wide makes a button of 116 at
    // scale 1. paintEvent() uses the same numbers and starts the text at 40; change them together.
    if (_tonal) return QSizeF(fm.horizontalAdvance(text()) + t.pxf(18 + 6 + 16 + 16), t.pxf(36)).toSize();
    return QSizeF(fm.horizontalAdvance(text()) + t.pxf(16), fm.height() + t.pxf(4)).toSize();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    if (_tonal) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.scheme().secondaryContainer);
      p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
      // The hover tint is a second translucent layer over the same shape, so it must come after
      // the fill and before the icon and text.
      if (underMouse()) {
        p.setBrush(withAlpha(t.scheme().onSecondaryContainer, 0.08));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
      }
      const double icon = t.pxf(18);
      const double x = t.pxf(16);
      paintChatIcon(p, ChatIcon::download, QRectF(x, (r.height() - icon) / 2, icon, icon), t.scheme().onSecondaryContainer);
      p.setPen(t.scheme().onSecondaryContainer);
      p.setFont(font());
      p.drawText(r.adjusted(x + icon + t.pxf(6), 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
      return;
    }
    if (underMouse()) {
      p.setPen(Qt::NoPen);
      p.setBrush(withAlpha(t.scheme().primary, 0.08));
      p.drawRoundedRect(r, t.pxf(6), t.pxf(6));
    }
    p.setPen(t.scheme().primary);
    p.setFont(font());
    p.drawText(r, Qt::AlignCenter, text());
  }

 private:
  static QColor withAlpha(QColor c, double a) {
    c.setAlphaF(float(a));
    return c;
  }
  bool _tonal;
};

QLabel* addText(QVBoxLayout* box, const QString& text, double px, const QColor& color, const QString& name = {}) {
  auto* label = new QLabel(text);
  label->setObjectName(name.isEmpty() ? QStringLiteral("p2p.text") : name);
  // Some of these texts come from the engine, and plain format keeps Qt from reading them as rich
  // text.
  label->setTextFormat(Qt::PlainText);
  // Wrapping makes the label's height depend on its width, which is why the card has to compute
  // heightForWidth().
  label->setWordWrap(true);
  label->setFont(Theme::current().font(px));
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
  box->addWidget(label);
  return label;
}

// What went over the wire when compression saved some of it.
QString wireLine(qint64 wire, qint64 saved) {
  return QStringLiteral("По сети: ") + formatBytes(wire) + QStringLiteral(" · сжатие сэкономило ") + formatBytes(saved);
}

// Runs an action of the card; its failure shows in a transient bar while the card is on screen.
void runShown(QPointer<QWidget> card, QCoro::Task<void> task, const QString& prefix) {
  // The lambda captures nothing and takes the card and task as parameters, because parameters are
  // kept in the coroutine frame. Captures would live in the lambda object, which is gone when
  // runShown() returns while the task may still be running.
  auto run = [](QPointer<QWidget> card, QCoro::Task<void> task) -> QCoro::Task<void> {
    try {
      co_await task;
    } catch (const std::exception& err) {
      // The card may have been deleted or scrolled away during the await; then the error is
      // dropped without a message.
      if (card && card->isVisible()) showTransientBar(card, errorText(err));
    }
  };
  spawn(run(std::move(card), std::move(task)), prefix);
}

QHBoxLayout* addRow(QVBoxLayout* box) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(Theme::current().px(4));
  box->addLayout(row);
  return row;
}

}  // namespace

P2pFileCard::P2pFileCard(ChatMessagePtr message, P2pFileInfo file, bool mine, QWidget* parent, P2pTransfers* engine)
    : QWidget(parent), _message(std::move(message)), _file(std::move(file)), _mine(mine), _engine(engine) {
  setObjectName(QStringLiteral("p2p.card"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(Theme::current().px(6));
  _header = new P2pCardHeader(_file.name, _file.size, _mine, this);
  box->addWidget(_header);
  // The parameter hides the method of the same name, hence "this->". The signal is connected once,
  // to the engine found here, while the handlers below look the engine up again when they run.
  if (P2pTransfers* e = this->engine()) connect(e, &P2pTransfers::changed, this, &P2pFileCard::rebuild);
  onThemeChanged(this, [this] { rebuild(); });
}

// An engine given to the constructor wins over the one from the providers. The result may be null,
// so callers check it.
P2pTransfers* P2pFileCard::engine() const {
  if (_engine) return _engine;
  Providers* p = Providers::of(this);
  return p ? p->transfers : nullptr;
}

PelkClient* P2pFileCard::client() const {
  Providers* p = Providers::of(this);
  return p ? p->pelkClient() : nullptr;
}

void P2pFileCard::watchClient() {
  PelkClient* c = client();
  // rebuild() calls this each time, because the client may appear or change later. Leaving early
  // for the same client keeps a single connection; otherwise each rebuild would add one, and one
  // change would then run several rebuilds.
  if (c == _watched) return;
  if (_watched) disconnect(&_watched->e2e(), nullptr, this, nullptr);
  _watched = c;
  if (c) connect(&c->e2e(), &E2eModel::changed, this, &P2pFileCard::rebuild);
}

// The header learns only the new side: its name and size come from the file given to the
// constructor.
void P2pFileCard::setMessage(ChatMessagePtr message, bool mine) {
  _message = std::move(message);
  _mine = mine;
  _header->setMine(mine);
  rebuild();
}

// True only when the message is from this account and the file names this very device. The same
// account on another device gets false, and so the download controls.
bool P2pFileCard::sharesHere() const {
  PelkClient* c = client();
  if (!c || !c->me() || !_message || _message->senderId != c->me()->user.id) return false;
  if (!c->e2e().ready()) return false;
  E2eEngine* e2e = c->e2e().engine();
  return e2e && e2e->deviceId() == _file.dev;
}

void P2pFileCard::rebuild() {
  watchClient();
  if (_body) {
    // The old body is hidden at once so that the layout stops counting it beside the new one. Its
    // deletion waits for the event loop, because a click on one of its own buttons can lead here
    // and the button must outlive its signal.
    _body->hide();
    _body->deleteLater();
  }
  _body = new QWidget(this);
  _body->setObjectName(QStringLiteral("p2p.body"));
  auto* box = new QVBoxLayout(_body);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(Theme::current().px(3));
  // Without an engine the body stays empty and heightForWidth() gives the header alone.
  if (P2pTransfers* e = engine()) {
    if (sharesHere()) buildSharing(box, *e);
    else if (!buildEarlier(box, *e)) buildDownload(box, *e);
  }
  static_cast<QVBoxLayout*>(layout())->addWidget(_body);
  _body->show();  // now, so that the height below counts it
  const int h = heightForWidth(width() > 0 ? width() : Theme::current().px(300));
  // Progress causes many rebuilds that keep the same height. Comparing first spares the
  // surrounding layout that work and calls onHeightChanged only for a real change.
  if (h != _lastHeight) {
    _lastHeight = h;
    updateGeometry();
    if (onHeightChanged) onHeightChanged();
  }
}

void P2pFileCard::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Stores the height for the new width without reporting it, so that the next rebuild() compares
  // with the width now in use.
  _lastHeight = heightForWidth(width());
}

int P2pFileCard::heightForWidth(int width) const {
  const int header = _header->heightForWidth(width);
  if (!_body || !_body->layout()) return header;
  // A layout without wrapping labels, such as a lone button row, has no height for width, so its
  // size hint is used.
  const int body = _body->layout()->hasHeightForWidth() ? _body->layout()->heightForWidth(width)
                                                        : _body->layout()->sizeHint().height();
  // An empty body adds no spacing either. With a header of 44, spacing of 6 and a body of 40 the
  // card is 90 high.
  if (body <= 0) return header;
  return header + layout()->spacing() + body;
}

QSize P2pFileCard::sizeHint() const {
  const int w = Theme::current().px(300);
  return {w, heightForWidth(w)};
}

void P2pFileCard::buildSharing(QVBoxLayout* box, P2pTransfers& e) {
  const QColor secondary = sideTime(_mine);
  const QColor text = sideText(_mine);
  if (!e.sharing(_file.id)) {
    addText(box, QStringLiteral("Раздача остановлена"), 13, text, QStringLiteral("p2p.status"));
    return;
  }
  addText(box, QStringLiteral("Раздаётся с этого устройства — пока Pelk запущен"), 13, text, QStringLiteral("p2p.status"));
  for (const auto& u : e.uploads(_file.id)) {
    // A size of zero would divide by zero, so the bar is shown full. The download bar treats this
    // case differently and runs without a value.
    box->addWidget(new P2pBar(u.size > 0 ? double(u.offset) / double(u.size) : 1.0, _body));
    addText(box, QStringLiteral("Передано ") + formatBytes(u.offset) + QStringLiteral(" из ") + formatBytes(u.size), 12.5,
            secondary);
    if (u.savedBytes > 0) {
      addText(box, wireLine(u.wireBytes, u.savedBytes), 12.5, secondary);
    }
  }
  auto* row = addRow(box);
  auto* stop = new P2pCardButton(QStringLiteral("Остановить раздачу"), QStringLiteral("p2p.stop"), false, _body);
  // The engine is looked up again at the click, so the handler does not hold on to the reference
  // passed to this method.
  connect(stop, &QPushButton::clicked, this, [this] {
    if (P2pTransfers* e = engine()) spawn(e->stopSharing(_file.id), QStringLiteral("остановка раздачи"));
  });
  row->addWidget(stop);
  row->addStretch(1);
}

// False means that nothing was added and rebuild() goes on to buildDownload(); true means that the
// body is complete.
bool P2pFileCard::buildEarlier(QVBoxLayout* box, P2pTransfers& e) {
  const auto earlier = _message ? e.earlierShare(*_message) : P2pTransfers::Earlier::none;
  if (earlier == P2pTransfers::Earlier::none) return false;
  // That device is gone: nobody can download from it, but the file may still be here.
  addText(box, QStringLiteral("Раздача остановлена"), 13, sideText(_mine), QStringLiteral("p2p.status"));
  if (earlier == P2pTransfers::Earlier::here) {
    auto* row = addRow(box);
    auto* again = new P2pCardButton(QStringLiteral("Раздать снова"), QStringLiteral("p2p.shareAgain"), false, _body);
    connect(again, &QPushButton::clicked, this, [this] {
      // Goes through runShown(), so a failure to share again is shown to the user on the card.
      if (P2pTransfers* e = engine(); e && _message) runShown(this, e->shareAgain(_message), QStringLiteral("раздача файла"));
    });
    row->addWidget(again);
    row->addStretch(1);
  }
  return true;
}

// Minutes are rounded down and negative input counts as zero: 59 is less than a minute, 3599 gives
// "59 мин", 3600 gives "1 ч" and 7530 gives "2 ч 5 мин".
QString P2pFileCard::eta(qint64 seconds) {
  const qint64 s = std::max<qint64>(0, seconds);
  const qint64 h = s / 3600, m = (s % 3600) / 60;
  if (s < 60) return QStringLiteral("меньше минуты");
  if (h < 1) return QStringLiteral("%1 мин").arg(m);
  if (m < 1) return QStringLiteral("%1 ч").arg(h);
  return QStringLiteral("%1 ч %2 мин").arg(h).arg(m);
}

// The amount is always there, and the other parts join only when known. A speed under one byte per
// second is left out, so a stalled transfer does not show a rate of zero.
QString P2pFileCard::receivingLine(const P2pTransfers::Download& s, qint64 size) {
  QStringList parts{formatBytes(s.received) + QStringLiteral(" из ") + formatBytes(size)};
  if (s.speed >= 1) parts << formatBytes(qint64(std::llround(s.speed))) + QStringLiteral("/с");
  if (s.eta) parts << QStringLiteral("осталось ") + eta(*s.eta);
  if (s.lan) parts << QStringLiteral("по локальной сети");
  return parts.join(QStringLiteral(" · "));
}

void P2pFileCard::buildDownload(QVBoxLayout* box, P2pTransfers& e) {
  // A card without a message gets a default Download.
  const auto s = _message ? e.stateOf(*_message) : P2pTransfers::Download{};
  const auto& t = Theme::current();
  const QColor secondary = sideTime(_mine);
  PelkClient* c = client();
  const bool own = c && c->me() && _message && _message->senderId == c->me()->user.id;
  // An unknown or zero size gives no fraction, which avoids the division and makes P2pBar show its
  // running piece.
  const std::optional<double> fraction =
      _file.size > 0 ? std::optional<double>(double(s.received) / double(_file.size)) : std::nullopt;
  // This helper and the next two capture by reference, which holds only while this method runs.
  // The button actions below capture "this" instead, because they stay in connections after it
  // returns.
  auto bar = [&] { box->addWidget(new P2pBar(fraction, _body)); };
  auto status = [&](const QString& text) { return addText(box, text, 12.5, secondary, QStringLiteral("p2p.status")); };
  auto button = [&](QHBoxLayout* row, const QString& text, const QString& name, std::function<void()> act) {
    auto* b = new P2pCardButton(text, name, false, _body);
    connect(b, &QPushButton::clicked, this, std::move(act));
    row->addWidget(b);
  };
  // Download, retry, resume, open and download again share this action; their buttons differ only
  // in text and object name.
  auto startAct = [this] { start(); };
  auto cancelAct = [this] {
    if (P2pTransfers* e = engine()) spawn(e->cancel(_message), QStringLiteral("отмена загрузки"));
  };
  // A download standing still: the bar when part came, its status, a way on and "Отмена".
  auto stopped = [&](bool withBar, const QString& text, const QString& onText, const QString& onName) {
    if (withBar) bar();
    status(text);
    auto* row = addRow(box);
    button(row, onText, onName, startAct);
    button(row, QStringLiteral("Отмена"), QStringLiteral("p2p.cancel"), cancelAct);
    row->addStretch(1);
  };

  switch (s.status) {
    case Status::idle: {
      // An own message comes here when sharesHere() is false, as when another device of the
      // account offers the file.
      if (own) status(QStringLiteral("Раздаётся с другого вашего устройства"));
      auto* row = addRow(box);
      auto* b = new P2pCardButton(own ? QStringLiteral("Скачать сюда") : QStringLiteral("Скачать"),
                                  QStringLiteral("p2p.download"), true, _body);
      connect(b, &QPushButton::clicked, this, startAct);
      row->addWidget(b);
      row->addStretch(1);
      break;
    }
    case Status::connecting: {
      // An attempt that goes on from an earlier part keeps showing how much has already come.
      if (s.received > 0) bar();
      auto* line = addRow(box);
      auto* spin = new Spinner(12, 1.5, _body);
      spin->setObjectName(QStringLiteral("p2p.spinner"));
      line->addWidget(spin, 0, Qt::AlignVCenter);
      line->setSpacing(t.px(6));
      auto* label = new QVBoxLayout;
      label->setContentsMargins(0, 0, 0, 0);
      addText(label, s.message.value_or(QStringLiteral("Соединяюсь с отправителем…")), 12.5, secondary,
              QStringLiteral("p2p.status"));
      // The label inside was made without a parent; adding its layout to the row puts it under the
      // body widget.
      line->addLayout(label, 1);
      auto* row = addRow(box);
      button(row, QStringLiteral("Отмена"), QStringLiteral("p2p.cancel"), cancelAct);
      row->addStretch(1);
      break;
    }
    case Status::waiting:
      // Text from the engine replaces the default, and the bar is left out when nothing has
      // arrived yet.
      stopped(s.received > 0, s.message.value_or(QStringLiteral("Отправитель не в сети")),
              QStringLiteral("Попробовать сейчас"), QStringLiteral("p2p.retry"));
      break;
    case Status::receiving: {
      bar();
      status(receivingLine(s, _file.size));
      if (s.savedBytes > 0) {
        addText(box, wireLine(s.wireBytes, s.savedBytes), 12.5, secondary, QStringLiteral("p2p.saving"));
      }
      auto* row = addRow(box);
      button(row, QStringLiteral("Пауза"), QStringLiteral("p2p.pause"), [this] {
        if (P2pTransfers* e = engine()) spawn(e->pause(_message), QStringLiteral("пауза загрузки"));
      });
      button(row, QStringLiteral("Отмена"), QStringLiteral("p2p.cancel"), cancelAct);
      row->addStretch(1);
      break;
    }
    case Status::paused:
      // The bar is shown even at zero received, where it is just the empty track.
      stopped(true,
              s.message.value_or(QStringLiteral("Пауза: ") + formatBytes(s.received) + QStringLiteral(" из ") +
                                 formatBytes(_file.size)),
              QStringLiteral("Продолжить"), QStringLiteral("p2p.resume"));
      break;
    case Status::done: {
      status(s.savedPath ? QStringLiteral("Скачано") : QStringLiteral("Скачано — браузер сохранил файл в «Загрузки»"));
      if (s.savedBytes > 0) {
        addText(box, QStringLiteral("Сжатие сэкономило ") + formatBytes(s.savedBytes), 12.5, secondary,
                QStringLiteral("p2p.saving"));
      }
      // Opening the file and showing its folder are offered only when the path is known.
      if (s.savedPath) {
        auto* row = addRow(box);
        button(row, QStringLiteral("Открыть"), QStringLiteral("p2p.open"), startAct);
        // Copied out because the click comes after this method has returned and its state is gone.
        const QString path = *s.savedPath;
        button(row, QStringLiteral("Показать в папке"), QStringLiteral("p2p.reveal"),
               [path] { spawn(revealReceived(path), QStringLiteral("показ файла")); });
        row->addStretch(1);
      }
      break;
    }
    case Status::failed: {
      // Replaces the palette that addText() set, so that the status takes the error colour instead
      // of the secondary one.
      status(s.message.value_or(QStringLiteral("Не скачалось")))->setPalette([&] {
        QPalette pal;
        pal.setColor(QPalette::WindowText, t.scheme().error);
        return pal;
      }());
      auto* row = addRow(box);
      button(row, QStringLiteral("Скачать заново"), QStringLiteral("p2p.again"), startAct);
      row->addStretch(1);
      break;
    }
  }
}

// Does nothing without an engine or a message. A failure of the download call is shown in a bar by
// runShown(), while progress comes back through the engine's changed signal.
void P2pFileCard::start() {
  P2pTransfers* e = engine();
  if (!e || !_message) return;
  runShown(this, e->startDownload(_message), QStringLiteral("загрузка файла"));
}

}  // namespace pelk
