/*
 * Turns SIGTERM and SIGINT into a callback run by the event loop, where ordinary code may run. The
 * process-wide socket pair carries the wake-up and also marks that an instance is active.
 */
#include "pelk_v2/quit_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"

namespace pelk {

namespace {

// [0] is written by the handler, [1] read by the event loop.
int gPair[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
  // The signal may land between a failed call and its errno check, so write() must not change the
  // value.
  const int saved = errno;
  const char byte = 1;
  // A full pair already holds a wake-up.
  [[maybe_unused]] const ssize_t n = ::write(gPair[0], &byte, 1);
  errno = saved;
}

void handle(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

QuitOnSignals::QuitOnSignals(std::function<void()> quit, QObject* parent) : QObject(parent), _quit(std::move(quit)) {
  // _notifier stays null here, which makes the destructor leave the first instance's pair and
  // handlers alone.
  if (gPair[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, gPair) != 0) {
    debugLog(QStringLiteral("сигналы завершения"), QString::fromLocal8Bit(std::strerror(errno)));
    gPair[0] = gPair[1] = -1;
    return;
  }
  _notifier = new QSocketNotifier(gPair[1], QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Drains until the non-blocking read fails, so signals that pile up give one quit call.
    while (::read(gPair[1], bytes, sizeof bytes) > 0) {
    }
    if (_quit) _quit();
  });
  handle(onQuitSignal);
}

QuitOnSignals::~QuitOnSignals() {
  if (!_notifier) return;
  // Handlers go first, so none writes to a closed descriptor.
  handle(SIG_DFL);
  delete _notifier;
  ::close(gPair[0]);
  ::close(gPair[1]);
  gPair[0] = gPair[1] = -1;
}

}  // namespace pelk
