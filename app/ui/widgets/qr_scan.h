#pragma once
#include <QImage>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "media/qr_scanner.h"
#include "widgets/overlays.h"

class QLabel;

namespace pelk {

// A full-window page over the window (under the lock screen and the call layer) showing the
// camera; it closes with the text of the first code its caller accepts.
class QrScanPage : public Overlay {
  Q_OBJECT
 public:
  using Accept = std::function<bool(const QString&)>;
  QrScanPage(QString title, Accept accept, std::unique_ptr<QrScanner> scanner, QWidget* parent = nullptr);
  ~QrScanPage() override;

  void relayout() override;
  QrScanner* scanner() const { return _scanner.get(); }
  bool done() const { return _done; }
  // The camera failure text, empty while the camera works.
  QString errorText() const;

  // Makes the scanner of the pages opened by scanQr (the camera when unset).
  static std::function<std::unique_ptr<QrScanner>()> scannerFactory;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void onCapture(const QList<QrCode>& codes);

  QString _title;
  Accept _accept;
  std::unique_ptr<QrScanner> _scanner;
  QImage _picture;
  QWidget* _bar;
  QLabel* _error;
  bool _done = false;
  bool _started = false;
};

// Shows the page over the window of `from`; the first accepted text, or none when the user
// leaves by the back arrow or Escape.
QCoro::Task<std::optional<QString>> scanQr(QWidget* from, QString title, QrScanPage::Accept accept);

}  // namespace pelk
