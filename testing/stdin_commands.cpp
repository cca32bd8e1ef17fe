/*
 * Turns raw reads of standard input into whole commands: the notifier's handler gathers chunks in
 * a buffer that lives as long as the handler.
 */
#include "stdin_commands.h"

#include <QCoreApplication>
#include <unistd.h>

namespace pelk::testing {

std::unique_ptr<QSocketNotifier> readStdinCommands(std::function<void(const QList<QByteArray>& words)> onLine) {
  auto input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
  auto pending = std::make_shared<QByteArray>();
  QObject::connect(input.get(), &QSocketNotifier::activated, [pending, onLine = std::move(onLine)] {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    pending->append(buf, n);
    // A read may end mid-line, so "go 1\nst" hands on go and 1 and keeps st.
    qsizetype end;
    while ((end = pending->indexOf('\n')) >= 0) {
      const QList<QByteArray> words = pending->left(end).split(' ');
      pending->remove(0, end + 1);
      onLine(words);
    }
  });
  return input;
}

}  // namespace pelk::testing
