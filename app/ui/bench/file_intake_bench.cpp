// A large file dropped onto a conversation and shared through the system share queue, each
// in a child process against its own pelk-test-server process: seconds from the drop or the
// queued share to the message delivered, and the rise of the child's peak resident memory
// over that time (target: under 64 MiB).
//
//   pelk_file_intake_bench [file]     (without a file: a sparse 1 GiB file of its own)
#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <cstdio>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "app/workspace.h"
#include "chat/chat_view.h"
#include "chat/composer.h"
#include "chat/incoming_share.h"
#include "chats_fixture.h"
#include "pelk_v2/client_adapters.h"
#include "platform/share_queue.h"
#include "theme/animation.h"

using namespace pelk;
using namespace pelk::test;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// Runs one program in two roles. As the parent, main() starts a server for each mode, runs its own
// executable again with --child and reads one RESULT line from that process. As the child, it
// signs up two users, opens their direct chat in a real window, hands the file in and polls the
// thread until the message appears. A process per mode gives each its own memory counters. The
// child's exit codes 2 to 6 tell which step stopped it.
constexpr double kTargetMiB = 64;

// A field of /proc/self/status in kB.
qint64 statusKb(const char* field) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    // The caller passes the name with its colon. "VmRSS:   204800 kB" loses the name, then the
    // padding, and the first word left is 204800.
    if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').front().toLongLong();
  }
  return -1;
}

// Starts the peak over from the current resident size.
void resetPeak() {
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  if (f.open(QIODevice::WriteOnly)) f.write("5");
}

// Several widgets may share an object name, so hidden or disabled ones are passed over; null when
// none can be clicked.
QAbstractButton* visibleButton(QWidget& root, const QString& name) {
  for (auto* b : root.findChildren<QAbstractButton*>(name)) {
    if (b->isVisible() && b->isEnabled()) return b;
  }
  return nullptr;
}

// Waits up to two minutes, then looks the button up afresh instead of keeping a pointer from
// inside the wait. False means that it never became clickable.
bool clickWhenShown(QWidget& root, const QString& name) {
  if (!waitUntil([&] { return visibleButton(root, name) != nullptr; }, 120000)) return false;
  visibleButton(root, name)->click();
  return true;
}

// Registration alone is not enough: the client is returned once its e2e() is ready and its chats
// are loaded, or null if that takes over a minute.
std::unique_ptr<ChatClient> signUp(Profile& profile, const QString& url, const QString& name) {
  auto c = std::make_unique<ChatClient>(profile);
  runTask(c->client->registerAccount(url, name, name, QStringLiteral("correct horse battery")), 60000);
  if (!waitUntil([&] { return c->client->e2e().ready() && c->chats->loaded(); }, 60000)) return nullptr;
  c->withMedia();
  return c;
}

// One run in this process: "drop" or "share" of `path` to the server at `url`.
int child(const QString& mode, const QString& url, const QString& path) {
  Motion::setReduced(true);
  Profile pa, pb;
  auto a = signUp(pa, url, QStringLiteral("alice"));
  auto b = signUp(pb, url, QStringLiteral("bobby"));
  if (!a || !b) return 2;
  auto bob = runTask(a->client->users().get(b->id()));
  const qint64 chat = runTask(a->chats->openDirect(*bob));
  // The wait for delivery below reads this thread's messages.
  runTask(a->chats->openThread(chat));

  ClientAdapter session;
  session.attach(a->client.get());
  Providers providers;
  providers.client = &session;
  providers.prefs = [&] { return a->prefs; };
  providers.media = [&] { return a->media.get(); };
  // Declared after the session and the providers, whose addresses it depends on, so it is
  // destroyed before them.
  RootWindow window;
  window.setProviders(&providers);
  window.resize(1280, 800);
  window.show();
  QTemporaryDir queueDir;
  ShareQueue queue(queueDir.path());
  IncomingShareGate::useChannel(&queue);
  auto* ws = new PelkWorkspace;
  window.setPage(ws);
  ws->setApplicationState(Qt::ApplicationActive);
  // A drop needs the conversation open beforehand, while a share picks its chat from a list later.
  if (mode == QLatin1String("drop")) {
    ws->controller().open(ChatPage{chat}, true);
    if (!waitUntil([&] { return window.findChild<ChatView*>() != nullptr; })) return 3;
  }
  const qint64 size = QFileInfo(path).size();
  QApplication::processEvents();

  // The peak would otherwise still cover sign-up and building the window. The baseline is read
  // straight after, so the difference belongs to the transfer.
  resetPeak();
  const qint64 before = statusKb("VmRSS:");
  QElapsedTimer clock;
  clock.start();
  if (mode == QLatin1String("drop")) {
    ChatView* page = window.findChild<ChatView*>();
    // Carries the file's URL, not its bytes. Both events point to this object, which is fine on
    // the stack because sendEvent returns only after delivery.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    const QPoint at = page->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(page, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(page, &dropped);
  } else {
    // The path is queued before the signal, so whoever reacts to the signal finds it there.
    queue.enqueue({path});
    emit queue.handedOver();
    const QString row = QStringLiteral("share.row");
    if (!waitUntil([&] { return visibleButton(window, row) != nullptr; }, 60000)) return 4;
    visibleButton(window, row)->click();
  }
  // Both ways meet here: the file goes out only after the caption's send button is clicked.
  if (!clickWhenShown(window, QStringLiteral("caption.send"))) return 5;
  // The message is recognised by a non-zero id and a media size equal to the file's, with a limit
  // of 30 minutes.
  const bool sent = waitUntil(
      [&] {
        for (const auto& m : a->chats->thread(chat).messages) {
          if (m->id != 0 && m->content && m->content->media() && m->content->media()->size == size) return true;
        }
        return false;
      },
      1800000);
  const double seconds = clock.nsecsElapsed() / 1e9;
  const qint64 peak = statusKb("VmHWM:");
  if (!sent) return 6;
  // Kilobytes become MiB: from 204800 to 245760 kB is a rise of 40.0. The parent expects exactly
  // three words separated by single spaces.
  std::printf("RESULT %.2f %.1f\n", seconds, (peak - before) / 1024.0);
  // Standard output is a pipe here and so fully buffered; the flush hands the result over before
  // the teardown starts.
  std::fflush(stdout);
  window.setPage(new QWidget);
  // The gate was given the address of a local queue, so it is detached before that queue is
  // destroyed.
  IncomingShareGate::useChannel(nullptr);
  a->close();
  b->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  // Program, --child, mode, URL and path make five. This comes before the file is made, so a child
  // never creates one.
  if (args.size() == 5 && args[1] == QLatin1String("--child")) return child(args[2], args[3], args[4]);

  QTemporaryDir dir;
  QString path = args.size() > 1 ? args[1] : QString();
  if (path.isEmpty()) {
    // Sparse: made at once, read back as zeros.
    path = dir.filePath(QStringLiteral("большой.bin"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(qint64(1) << 30)) {
      std::printf("cannot make the file\n");
      return 1;
    }
  }
  const double gib = QFileInfo(path).size() / double(qint64(1) << 30);
  int failures = 0;
  for (const QString& mode : {QStringLiteral("drop"), QStringLiteral("share")}) {
    // A server of its own for each run: it keeps what it receives in memory.
    QProcess server;
    server.start(QStringLiteral(PELK_TEST_SERVER_EXE), {QStringLiteral("0")});
    if (!server.waitForReadyRead(30000)) {
      std::printf("the test server did not start\n");
      return 1;
    }
    // The server's first line of output is its URL, so its arrival also shows that the server is
    // up.
    const QString url = QString::fromUtf8(server.readLine()).trimmed();
    QProcess run;
    // Errors go straight to the terminal, which leaves standard output to the RESULT line alone.
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QApplication::applicationFilePath(), {QStringLiteral("--child"), mode, url, path});
    run.waitForFinished(-1);
    const QStringList result = QString::fromUtf8(run.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
    server.kill();
    server.waitForFinished();
    // Extra output fails the run as well, since the word count would no longer be three. The other
    // mode is still tried.
    if (run.exitCode() != 0 || result.size() != 3 || result[0] != QLatin1String("RESULT")) {
      std::printf("%s: failed (exit %d)\n", qPrintable(mode), run.exitCode());
      ++failures;
      continue;
    }
    const double seconds = result[1].toDouble(), rise = result[2].toDouble();
    std::printf("%s of %.2f GiB: %.1f s (%.0f MiB/s), peak resident memory rise %.1f MiB (target < %.0f MiB): %s\n",
                qPrintable(mode), gib, seconds, gib * 1024 / seconds, rise, kTargetMiB,
                rise < kTargetMiB ? "met" : "NOT met");
  }
  // A missed memory target is only printed; the exit code reflects runs that failed.
  return failures ? 1 : 0;
}
