/*
 * Runs a full-window camera page that looks for QR codes and hands one accepted text back to a
 * coroutine. scanQr builds the scanner, puts the page up with showOverlay and waits, while the
 * scanner's signals feed the page preview pictures, decoded codes and failures. The first text the
 * accept callback takes closes the overlay, and scanQr returns it; a close without a value gives
 * nullopt.
 */
#include "widgets/qr_scan.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/menus.h"

namespace pelk {

std::function<std::unique_ptr<QrScanner>()> QrScanPage::scannerFactory;

QrScanPage::QrScanPage(QString title, Accept accept, std::unique_ptr<QrScanner> scanner, QWidget* parent)
    : Overlay(parent), _title(std::move(title)), _accept(std::move(accept)), _scanner(std::move(scanner)) {
  setObjectName(QStringLiteral("qrScan"));
  // Promises Qt that every pixel gets painted; paintEvent keeps it by filling the whole rect black
  // first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  _bar = new QWidget(this);
  auto* row = new QHBoxLayout(_bar);
  auto* back = new IconButton(IconKind::back, QStringLiteral("Назад"), 40, 22, _bar);
  back->setObjectName(QStringLiteral("page.back"));
  back->setIconColor(QColor(Qt::white));
  auto* heading = new QLabel(_title, _bar);
  heading->setObjectName(QStringLiteral("qrScan.title"));
  heading->setTextFormat(Qt::PlainText);
  row->addWidget(back);
  row->addWidget(heading, 1);
  _error = new QLabel(this);
  _error->setObjectName(QStringLiteral("qrScan.error"));
  _error->setTextFormat(Qt::PlainText);
  _error->setWordWrap(true);
  _error->setAlignment(Qt::AlignCenter);
  _error->hide();
  connect(back, &QPushButton::clicked, this, [this] { close(); });
  // However the page ends (Escape included), the camera goes with it.
  connect(this, &Overlay::finished, this, [this] { _scanner->stop(); });
  connect(_scanner.get(), &QrScanner::captured, this, &QrScanPage::onCapture);
  connect(_scanner.get(), &QrScanner::preview, this, [this](const QImage& picture) {
    _picture = picture;
    update();
  });
  // Once this label is shown, paintEvent stops drawing the picture and errorText starts returning
  // the text.
  connect(_scanner.get(), &QrScanner::failed, this, [this](const QrScanError& e) {
    _error->setText(QStringLiteral("Камера недоступна: ") + e.message.value_or(e.code));
    _error->show();
    relayout();
  });
  onThemeChanged(this, [this, row, heading] {
    const auto& t = Theme::current();
    row->setContentsMargins(t.px(8), t.px(8), t.px(16), t.px(8));
    row->setSpacing(t.px(12));
    heading->setFont(t.font(20, QFont::Medium));
    setLabelColor(heading, Qt::white);
    _error->setFont(t.font(16));
    setLabelColor(_error, Qt::white);
    relayout();
  });
}

// Covers a page destroyed without finishing. After a normal close this is a second stop, so a
// scanner has to accept repeated calls.
QrScanPage::~QrScanPage() {
  if (_scanner) _scanner->stop();
}

// isHidden reads the label's own flag, so the answer is right even while the page itself is off
// screen.
QString QrScanPage::errorText() const { return _error->isHidden() ? QString() : _error->text(); }

void QrScanPage::showEvent(QShowEvent*) {
  relayout();
  // Show events can repeat, for example when a minimised window is restored; the camera is started
  // on the first one only.
  if (_started) return;
  _started = true;
  _scanner->start();
}

void QrScanPage::relayout() {
  if (parentWidget()) setGeometry(parentWidget()->rect());
  const auto& t = Theme::current();
  _bar->setGeometry(0, 0, width(), t.px(56));
  const int m = t.px(24);
  _error->setGeometry(m, _bar->height() + m, std::max(0, width() - 2 * m), std::max(0, height() - _bar->height() - 2 * m));
}

void QrScanPage::onCapture(const QList<QrCode>& codes) {
  if (_done) return;
  for (const QrCode& code : codes) {
    if (!code.text) continue;
    if (!_accept || !_accept(*code.text)) continue;
    // Set before closing, so captures that still arrive meanwhile are ignored and close gets one
    // text.
    _done = true;
    close(*code.text);
    return;
  }
}

void QrScanPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (_picture.isNull() || !_error->isHidden()) return;
  // Scaled to cover the page below the bar, cropped at the sides or the ends.
  const QRect body(0, _bar->height(), width(), height() - _bar->height());
  // A 640x480 picture over a 400x600 body grows by 1.25 to 800x600, so about 200 is cropped at
  // each side.
  const QSizeF size = QSizeF(_picture.size()).scaled(body.size(), Qt::KeepAspectRatioByExpanding);
  const QRectF target(body.center().x() - size.width() / 2, body.center().y() - size.height() / 2, size.width(),
                      size.height());
  // The enlarged picture may reach above the body; the clip keeps the bar's strip black.
  p.setClipRect(body);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, _picture);
}

QCoro::Task<std::optional<QString>> scanQr(QWidget* from, QString title, QrScanPage::Accept accept) {
  std::unique_ptr<QrScanner> scanner =
      QrScanPage::scannerFactory ? QrScanPage::scannerFactory() : std::make_unique<CameraQrScanner>();
  auto* page = new QrScanPage(std::move(title), std::move(accept), std::move(scanner));
  auto shown = showOverlay(from, page);
  const std::optional<QVariant> result = co_await std::move(shown);
  if (!result) co_return std::nullopt;
  co_return result->toString();
}

}  // namespace pelk
