// The composer's field over 10,000 characters with 1,000 formatted runs, offscreen: one
// keystroke is the edit that follows the marks, the markup for the draft and the field's repaint
// of what the key changed. Prints the median and the worst keystroke (target: worst under 4 ms), in wall time and
// in the main thread's CPU time, which the load of other processes does not inflate.
// Measured in ten runs on an idle machine: median 1.2-1.4 ms, worst 2.1-3.7 ms; with an emoji
// in every tenth run, median 2.2-2.4 ms.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "chat/rich_message_controller.h"
#include "chat/rich_text_field.h"

using namespace pelk;
using pelk::test::threadMs;

namespace {

// Types `keys` characters into a field over 1,000 formatted runs of 10 characters, each with
// another format than the one before; every `emojiEvery`-th run ends in an emoji (0: none).
int measure(int keys, int emojiEvery) {
  const TextFormat formats[] = {TextFormat::bold, TextFormat::italic, TextFormat::underline, TextFormat::strike,
                                TextFormat::code, TextFormat::spoiler};
  QList<FormattedPart> parts;
  for (int i = 0; i < 1000; ++i) {
    FormattedPart p;
    p.text = emojiEvery > 0 && i % emojiEvery == 0 ? QStringLiteral("слово%1👍").arg(i, 3, 10, QLatin1Char('0'))
                                                   : QStringLiteral("слово%1 ").arg(i, 4, 10, QLatin1Char('0'));
    p.formats.insert(formats[i % 6]);
    parts.append(p);
  }
  RichMessageController controller;
  controller.loadWire(encodeMessageParts(parts));
  RichTextField field(&controller);
  field.resize(600, 400);
  field.show();
  QApplication::processEvents();
  std::printf("text: %lld characters, %zu marks, %s\n", (long long)controller.text().size(), controller.marks().size(),
              emojiEvery > 0 ? qPrintable(QStringLiteral("an emoji in every %1th run").arg(emojiEvery))
                             : "letters, digits and spaces");
  std::vector<double> times, cpu, moves, steps[3];
  times.reserve(keys);
  cpu.reserve(keys);
  QElapsedTimer clock;
  for (int i = 0; i < keys; ++i) {
    // The caret walks through the text so keystrokes land inside and between runs.
    QTextCursor c = field.textCursor();
    c.setPosition(int((qint64(i) * 7919) % controller.text().size()));
    const double moveStart = threadMs();
    field.setTextCursor(c);
    moves.push_back(threadMs() - moveStart);
    QApplication::processEvents();
    const QString ch = QString(QChar(u'а' + i % 32));
    const double cpuStart = threadMs();
    clock.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, ch);
    QApplication::sendEvent(&field, &press);
    const double edited = threadMs();
    const QString wire = controller.wireText();
    const double encoded = threadMs();
    // The field paints what the key changed, as the event loop has it do.
    QCoreApplication::sendPostedEvents(field.window(), QEvent::UpdateRequest);
    times.push_back(clock.nsecsElapsed() / 1e6);
    const double painted = threadMs();
    cpu.push_back(painted - cpuStart);
    steps[0].push_back(edited - cpuStart);
    steps[1].push_back(encoded - edited);
    steps[2].push_back(painted - encoded);
    if (wire.isEmpty()) return 1;
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::sort(moves.begin(), moves.end());
  for (auto& p : steps) std::sort(p.begin(), p.end());
  std::printf("keystrokes: %d, median %.3f ms, worst %.3f ms (target: worst under 4 ms)\n", keys,
              times[times.size() / 2], times.back());
  std::printf("main thread CPU per keystroke: median %.3f ms, 99th percentile %.3f ms, worst %.3f ms\n",
              cpu[cpu.size() / 2], cpu[cpu.size() * 99 / 100], cpu.back());
  std::printf("median CPU of its parts: edit and layout %.3f ms, wireText %.3f ms, repaint %.3f ms\n",
              steps[0][keys / 2], steps[1][keys / 2], steps[2][keys / 2]);
  std::printf("main thread CPU per caret move: median %.3f ms, worst %.3f ms\n", moves[moves.size() / 2], moves.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int keys = argc > 1 ? std::max(1, atoi(argv[1])) : 500;
  if (int failed = measure(keys, 0)) return failed;
  return measure(keys, 10);
}
