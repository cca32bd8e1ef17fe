// The program's start as main() composes it, up to the sign-in page: the time to the first
// window, resident memory and the shared libraries mapped by then. Each run is a fresh
// process (this executable with --child) on an empty profile, offscreen.
//
//   pelk_start_bench [runs]        runs (default 5): median and worst of each figure
//   pelk_start_bench --child       one start; prints one line of figures and the libraries
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>

#include "app/root_window.h"
#include "pelk_v2/program.h"

using namespace pelk;

namespace {

// The parent starts this same executable once per run and times it from outside, while the child
// reads its own memory from /proc/self and reports on stdout. The first characters tell the lines
// apart: "@@ ready" stops the clock, the other "@@ " line holds four numbers in a fixed order, and
// three spaces start a library. main() parses what child() prints, so both change together.
struct Figures {
  double rssMb = 0;
  double libRssMb = 0;   // resident pages of mapped .so files
  double libSizeMb = 0;  // address space of mapped .so files
  int libs = 0;
  QStringList names;
};

// Resident total from smaps_rollup; the libraries from smaps.
Figures readSelf() {
  Figures f;
  QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
  if (rollup.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : rollup.readAll().split('\n')) {
      // The kernel counts in kB: "Rss:  51200 kB" gives 51200 / 1024 = 50 MB.
      if (line.startsWith("Rss:")) f.rssMb = line.mid(4).trimmed().split(' ').first().toDouble() / 1024;
    }
  }
  QFile smaps(QStringLiteral("/proc/self/smaps"));
  if (!smaps.open(QIODevice::ReadOnly)) return f;
  // One library is mapped in several pieces, each with its own entry; summing by path counts it
  // once.
  std::map<QString, std::pair<qint64, qint64>> libs;  // path -> size, rss (kB)
  QString current;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    const QList<QByteArray> words = line.simplified().split(' ');
    // A mapping's header starts with an address range such as "7f00-7f10" and has the path as its
    // sixth word; an anonymous mapping has only five. Field lines start with a name and a colon.
    if (words.size() >= 5 && words[0].contains('-') && !line.endsWith(':')) {
      const QString path = words.size() >= 6 ? QString::fromLocal8Bit(words[5]) : QString();
      // Also matches versioned names such as libc.so.6. Any other mapping clears the path, so its
      // fields are not added to the library before it.
      current = path.contains(QLatin1String(".so")) ? path : QString();
      continue;
    }
    if (current.isEmpty() || words.size() < 2) continue;
    if (words[0] == "Size:") libs[current].first += words[1].toLongLong();
    if (words[0] == "Rss:") libs[current].second += words[1].toLongLong();
  }
  for (const auto& [path, sizes] : libs) {
    f.libSizeMb += double(sizes.first) / 1024;
    f.libRssMb += double(sizes.second) / 1024;
    f.names << QStringLiteral("%1 %2").arg(double(sizes.second) / 1024, 6, 'f', 2).arg(path);
  }
  f.libs = int(libs.size());
  return f;
}

int child(int argc, char** argv) {
  QTemporaryDir profile;
  // Set before prepareProcess(), which reads it to move the data folder into this profile.
  qputenv("PELK_PROFILE_DIR", profile.path().toLocal8Bit());
  prepareProcess();
  QApplication app(argc, argv);
  auto running = startPelk({});
  QTimer poll;
  poll.setInterval(1);
  // The page appears only after the asynchronous start-up, so page() may be null for a while. If
  // the sign-in page never shows, the child keeps polling until the parent kills it.
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    QWidget* page = running->window.page();
    if (!page || page->objectName() != QLatin1String("authPage") || !page->isVisible()) return;
    poll.stop();
    // One more turn of the loop: the page's first paint.
    QTimer::singleShot(0, &app, [&] {
      std::printf("@@ ready\n");
      // Stdout is a pipe here and would be buffered; the flush lets the parent stop its clock
      // before readSelf() spends time on the memory maps.
      std::fflush(stdout);
      const Figures f = readSelf();
      std::printf("@@ %.2f %.2f %.2f %d\n", f.rssMb, f.libRssMb, f.libSizeMb, f.libs);
      for (const QString& n : f.names) std::printf("   %s\n", n.toLocal8Bit().constData());
      std::fflush(stdout);
      app.quit();
    });
  });
  poll.start();
  const int code = app.exec();
  // The window must be destroyed while the QApplication still exists.
  running.reset();
  return code;
}

// Sorts its own copy. An even count gives the upper middle value: 10, 20, 30, 40 gives index 2, so
// 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before any application object is made: a process may have only one, and the child
  // needs a QApplication.
  if (argc > 1 && QByteArray(argv[1]) == "--child") return child(argc, argv);
  QCoreApplication app(argc, argv);
  // Text that is not a number converts to 0 and so means one run.
  const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
  std::vector<double> ms, rss, libRss, libSize, libs;
  QString lastList;
  for (int i = 0; i < runs; ++i) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    // Started before the process is, so loading and linking the executable count too.
    t.start();
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
    double ready = -1;
    QByteArray out;
    while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
      // Searched in all the output so far, as one read may end in the middle of the marker.
      if (ready < 0 && out.contains("@@ ready")) ready = double(t.nsecsElapsed()) / 1e6;
      if (p.state() == QProcess::NotRunning && p.bytesAvailable() == 0) break;
      // A child still running after 60 seconds is killed; without its marker or figures the check
      // below ends the whole benchmark.
      if (t.elapsed() > 60000) {
        p.kill();
        break;
      }
    }
    p.waitForFinished(10000);
    const QList<QByteArray> lines = out.split('\n');
    QList<QByteArray> figures;
    for (const QByteArray& l : lines) {
      if (l.startsWith("@@ ") && !l.startsWith("@@ ready")) figures = l.mid(3).split(' ');
    }
    // Both the marker and all four numbers are required, so a child that died between them is not
    // counted.
    if (ready < 0 || figures.size() != 4) {
      std::fprintf(stderr, "run %d: no first window\n%s\n", i + 1, out.constData());
      return 1;
    }
    ms.push_back(ready);
    rss.push_back(figures[0].toDouble());
    libRss.push_back(figures[1].toDouble());
    libSize.push_back(figures[2].toDouble());
    libs.push_back(figures[3].toDouble());
    std::printf("run %d: first window %.0f ms, resident %.1f MB, libraries %d (resident %.1f MB, mapped %.1f MB)\n", i + 1,
                ready, rss.back(), int(libs.back()), libRss.back(), libSize.back());
    lastList.clear();
    for (const QByteArray& l : lines) {
      if (l.startsWith("   ")) lastList += QString::fromLocal8Bit(l) + QLatin1Char('\n');
    }
  }
  std::printf("libraries of the last run (resident MB, path):\n%s", lastList.toLocal8Bit().constData());
  std::printf("median: first window %.0f ms, resident %.1f MB, libraries %.0f (resident %.1f MB, mapped %.1f MB)\n",
              median(ms), median(rss), median(libs), median(libRss), median(libSize));
  std::printf("worst:  first window %.0f ms, resident %.1f MB\n", *std::max_element(ms.begin(), ms.end()),
              *std::max_element(rss.begin(), rss.end()));
  // Printed for comparison only; the exit code does not depend on them.
  std::printf("targets: resident <= 55 MB, shared libraries resident <= 45 MB\n");
  return 0;
}
