#pragma once
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "calls/rtc/stack.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace pelk {

class CallManager;
struct CallSession;

// The microphone, camera and output lists over the call screen; a choice goes to the engine.
class CallDevicesPanel : public QWidget {
  Q_OBJECT
 public:
  CallDevicesPanel(CallManager& calls, std::function<void()> close, QWidget* parent);
  ~CallDevicesPanel() override;
  // Rebuilds from the session (selection, busy flags) without reloading.
  void sync(const CallSession& s);
  // Asks the engine for the list again.
  void load();
  bool loading() const { return _loading; }
  QWidget* box() const { return _box; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void rebuild();
  CallManager& _calls;
  std::function<void()> _close;
  QWidget* _box;
  QToolButton* _refresh;
  QWidget* _progress;
  QWidget* _list;
  QVBoxLayout* _rows;
  std::vector<rtc::Device> _devices;
  std::optional<QString> _problem;
  bool _loading = true;
  std::shared_ptr<int> _loads = std::make_shared<int>(0);
  // What the list was built from last.
  QString _built;
};

}  // namespace pelk
