/*
 * Turns a call session, a device list and a list of screen sources into the strings and small
 * decisions that the call views show. The functions keep no state, so a caller has to ask again
 * after a session changes. The status line hands its active phase to the timer, and the source
 * labels go through the source ordering, so a label and an ordered source with the same index
 * belong together.
 */
#include "calls/call_texts.h"

#include "calls/call_manager.h"

namespace pelk {

QString callTimer(qint64 ms) {
  // Negative times count as zero and fractions of a second are dropped: 3725900 ms is 3725 s,
  // shown as 1:02:05.
  const qint64 total = std::max<qint64>(0, ms / 1000);
  const qint64 h = total / 3600, m = total / 60 % 60, s = total % 60;
  const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  if (h == 0) return two(m) + u':' + two(s);
  return QString::number(h) + u':' + two(m) + u':' + two(s);
}

QString callStatusText(const CallSession& s) {
  switch (s.phase) {
    case CallPhase::outgoing: return s.peerRinging ? QStringLiteral("Звонок…") : QStringLiteral("Ожидание…");
    case CallPhase::incoming:
      return s.video ? QStringLiteral("Входящий видеозвонок") : QStringLiteral("Входящий звонок");
    case CallPhase::connecting: return QStringLiteral("Соединение…");
    case CallPhase::active: return callTimer(s.elapsedMs());
    case CallPhase::ended: return s.endMessage.value_or(QStringLiteral("Звонок завершён"));
  }
  return {};
}

std::optional<QString> callHintText(const CallSession& s) {
  if (s.phase == CallPhase::ended) return std::nullopt;
  // The first matching state wins, so a running sound check hides the device wait, and either one
  // hides the notices.
  if (s.checkingAudio) return QStringLiteral("Проверяю звук Windows…");
  if (s.slowDevices) {
    if (s.needsPermission) {
      return QStringLiteral("Разрешите Pelk доступ к ") +
             (s.video ? QStringLiteral("микрофону и камере") : QStringLiteral("микрофону"));
    }
    return QStringLiteral("Микрофон") + (s.video ? QStringLiteral(" или камера") : QString()) +
           QStringLiteral(" долго не отвечает — система открывает звуковое устройство…");
  }
  QStringList lines;
  for (const auto* n : {&s.micNotice, &s.outputNotice, &s.notice}) {
    // The notices may carry the same text; a repeat is dropped so that one problem takes one line.
    if (*n && !lines.contains(**n)) lines << **n;
  }
  if (lines.isEmpty()) return std::nullopt;
  return lines.join(u'\n');
}

bool callVideoCovers(QSizeF box, QSize frame, int rotation, bool peerScreen, std::optional<bool> chosen) {
  if (chosen) return *chosen;
  if (peerScreen) return false;
  int w = frame.width(), h = frame.height();
  if (w <= 0 || h <= 0) return false;
  // A quarter turn swaps the sides: 1280x720 at 90 degrees becomes 720x1280 with ratio 0.56, which
  // fills a 400x800 box of ratio 0.5. A square counts as landscape.
  if (rotation % 180 == 90) std::swap(w, h);
  const double video = double(w) / h;
  const double boxRatio = box.height() == 0 ? 1.0 : box.width() / box.height();
  return (video >= 1) == (boxRatio >= 1);
}

std::vector<rtc::Device> callDevicesOf(const std::vector<rtc::Device>& all, const QString& kind) {
  std::vector<rtc::Device> out;
  for (const auto& d : all) {
    if (d.kind != kind || d.id.isEmpty() || d.id == QLatin1String("default") || d.id == QLatin1String("communications"))
      continue;
    out.push_back(d);
  }
  return out;
}

QStringList callDeviceLabels(const std::vector<rtc::Device>& devices, const QString& title) {
  QStringList out;
  for (size_t i = 0; i < devices.size(); ++i) {
    // The number is the position in the whole list, named devices included, so an unnamed third
    // device gets 3.
    out << (devices[i].label.isEmpty() ? title + u' ' + QString::number(i + 1) : devices[i].label);
  }
  return out;
}

std::vector<rtc::ScreenSource> callSourcesOrdered(const std::vector<rtc::ScreenSource>& sources) {
  std::vector<rtc::ScreenSource> out;
  // Two passes keep the incoming order within both groups; a type other than "window" counts as a
  // screen.
  for (const auto& s : sources)
    if (s.type != QLatin1String("window")) out.push_back(s);
  for (const auto& s : sources)
    if (s.type == QLatin1String("window")) out.push_back(s);
  return out;
}

QStringList callSourceLabels(const std::vector<rtc::ScreenSource>& sources) {
  const auto ordered = callSourcesOrdered(sources);
  const auto screens = std::count_if(ordered.begin(), ordered.end(),
                                     [](const auto& s) { return s.type != QLatin1String("window"); });
  QStringList out;
  int n = 0;
  for (const auto& s : ordered) {
    if (s.type != QLatin1String("window")) {
      ++n;
      out << (screens == 1 ? QStringLiteral("Весь экран") : QStringLiteral("Экран ") + QString::number(n));
    } else {
      out << (s.name.isEmpty() ? QStringLiteral("Окно") : s.name);
    }
  }
  return out;
}

}  // namespace pelk
