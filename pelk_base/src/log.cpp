#include "log.h"

#include <cstdio>

namespace pelk {
namespace {
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void setLogSink(LogSink s) { sink() = std::move(s); }

void debugLog(const QString& line) {
  if (sink()) {
    sink()(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

void debugLog(const QString& prefix, const QString& error) {
  debugLog(prefix + QStringLiteral(": ") + error);
}

}  // namespace pelk
