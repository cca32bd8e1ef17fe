#pragma once
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "calls/rtc/stack.h"

class QVBoxLayout;

namespace pelk {

class CallManager;

// The calls page: the microphone, camera and output that calls should use. It only stores
// the choices; a call takes a chosen device only while it is connected.
class CallDevicesSection : public QWidget {
  Q_OBJECT
 public:
  CallDevicesSection(QWidget* header, CallManager* calls, QWidget* parent = nullptr);

  // The devices of a kind offered for choice: the system's aliases and empty ids left out.
  static std::vector<rtc::Device> offered(const std::vector<rtc::Device>& devices, const QString& kind);

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void rebuild();
  QCoro::Task<void> load(bool ask = false);
  QCoro::Task<void> tryOpen(bool audio);

  QPointer<CallManager> _calls;
  bool _bound = false;
  std::vector<rtc::Device> _devices;
  bool _loading = true;
  std::optional<QString> _error;
  QWidget* _body;
  QVBoxLayout* _column;
};

}  // namespace pelk
