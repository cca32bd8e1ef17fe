#include "log.h"

#include <algorithm>
#include <cstdio>

namespace pelk {
namespace {
LogSink& sink() {
  static LogSink s;
  return s;
}
// Control characters (terminal escapes, line breaks) and line separators from server or peer
// text are written as \xNN / \uNNNN, so one call stays one line and nothing reaches a terminal
// as a command. A backslash is doubled so an escape cannot be faked.
QString escaped(const QString& line) {
  auto plain = [](QChar c) {
    const auto cat = c.category();
    return c != QLatin1Char('\\') && cat != QChar::Other_Control && cat != QChar::Separator_Line &&
           cat != QChar::Separator_Paragraph;
  };
  if (std::all_of(line.begin(), line.end(), plain)) return line;
  QString out;
  out.reserve(line.size() + 8);
  for (QChar c : line) {
    if (plain(c)) {
      out += c;
    } else if (c == QLatin1Char('\\')) {
      out += QStringLiteral("\\\\");
    } else if (c.unicode() < 0x100) {
      out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    } else {
      out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
  }
  return out;
}

}  // namespace

void setLogSink(LogSink s) { sink() = std::move(s); }

void debugLog(const QString& text) {
  const QString line = escaped(text);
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
