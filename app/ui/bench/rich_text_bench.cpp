// The composer's field over 10,000 characters with 1,000 formatted runs, offscreen: one
// keystroke is the edit that follows the marks, the markup for the draft and a repaint of the
// field. Prints the median and the worst keystroke (target: worst under 4 ms).
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "chat/rich_message_controller.h"
#include "chat/rich_text_field.h"

using namespace pelk;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int keys = argc > 1 ? std::max(1, atoi(argv[1])) : 500;

  // 1,000 formatted runs of 10 characters, each with another format than the one before.
  const TextFormat formats[] = {TextFormat::bold, TextFormat::italic, TextFormat::underline, TextFormat::strike,
                                TextFormat::code, TextFormat::spoiler};
  QList<FormattedPart> parts;
  for (int i = 0; i < 1000; ++i) {
    FormattedPart p;
    p.text = QStringLiteral("слово%1 ").arg(i, 4, 10, QLatin1Char('0'));
    p.formats.insert(formats[i % 6]);
    parts.append(p);
  }
  RichMessageController controller;
  controller.loadWire(encodeMessageParts(parts));
  RichTextField field(&controller);
  field.resize(600, 400);
  field.show();
  QApplication::processEvents();
  std::printf("text: %lld characters, %zu marks\n", (long long)controller.text().size(), controller.marks().size());

  std::vector<double> times;
  times.reserve(keys);
  QElapsedTimer clock;
  for (int i = 0; i < keys; ++i) {
    // The caret walks through the text so keystrokes land inside and between runs.
    QTextCursor c = field.textCursor();
    c.setPosition(int((qint64(i) * 7919) % controller.text().size()));
    field.setTextCursor(c);
    QApplication::processEvents();
    const QString ch = QString(QChar(u'а' + i % 32));
    clock.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, ch);
    QApplication::sendEvent(&field, &press);
    const QString wire = controller.wireText();
    field.viewport()->repaint();
    times.push_back(clock.nsecsElapsed() / 1e6);
    if (wire.isEmpty()) return 1;
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double worst = times.back();
  std::printf("keystrokes: %d, median %.3f ms, worst %.3f ms (target: worst under 4 ms)\n", keys, median, worst);
  return 0;
}
