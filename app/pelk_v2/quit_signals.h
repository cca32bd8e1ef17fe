#pragma once
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace pelk {

// SIGTERM and SIGINT end the program in order: the handler only writes a byte to a socket
// pair, and the event loop reads it and runs `quit`. One per process; while it lives a later
// one does nothing, and when it goes both signals end the process again at once.
class QuitOnSignals : public QObject {
 public:
  explicit QuitOnSignals(std::function<void()> quit, QObject* parent = nullptr);
  ~QuitOnSignals() override;

 private:
  std::function<void()> _quit;
  QSocketNotifier* _notifier = nullptr;
};

}  // namespace pelk
