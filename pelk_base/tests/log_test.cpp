/*
 * Checks that text passed to the debug log cannot start a new line or send control codes to a
 * terminal. Each case's text goes through debugLog() into a sink that collects the finished lines.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "log.h"

using namespace pelk;

TEST(DebugLog, EscapesControlCharactersFromOutside) {
  struct Case {
    QString text, line;
  };
  const Case cases[] = {
      {QStringLiteral("обычный текст"), QStringLiteral("обычный текст")},
      {QStringLiteral("a\nфальшивая строка"), QStringLiteral("a\\x0aфальшивая строка")},
      {QStringLiteral("\x1b[2J\x1b]0;title\x07"), QStringLiteral("\\x1b[2J\\x1b]0;title\\x07")},
      {QStringLiteral("cr\rtab\tdel\x7f"), QStringLiteral("cr\\x0dtab\\x09del\\x7f")},
      {QStringLiteral("c1\u009b31m"), QStringLiteral("c1\\x9b31m")},
      {QStringLiteral("ls\u2028ps\u2029"), QStringLiteral("ls\\u2028ps\\u2029")},
      // A backslash is doubled, so text cannot pass for an escape.
      {QStringLiteral("\\x0a"), QStringLiteral("\\\\x0a")},
  };
  QStringList lines;
  setLogSink([&](const QString& l) { lines << l; });
  for (const Case& c : cases) debugLog(QStringLiteral("сервер"), c.text);
  // The sink refers to the local list, so it goes before the ASSERT, which may leave the test
  // early.
  setLogSink({});
  ASSERT_EQ(lines.size(), qsizetype(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[qsizetype(i)], "сервер: " + cases[i].line);
}
