#pragma once
// A child process of a benchmark takes commands one line at a time on standard input.
#include <QByteArray>
#include <QList>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace pelk::testing {

// Hands each line of standard input, split at spaces, to onLine on the event loop, and quits
// the application when the input closes. Reading stops when the notifier goes.
std::unique_ptr<QSocketNotifier> readStdinCommands(std::function<void(const QList<QByteArray>& words)> onLine);

}  // namespace pelk::testing
