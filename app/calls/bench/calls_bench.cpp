// Calls over the GStreamer stack, both clients in one process through the test server:
// the median time from accept to both sides active over 10 calls, and the CPU a 30 s
// 640 × 480 30 fps audio + video call takes per client.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <cstdio>
#include <sys/resource.h>

#include "call_fixture.h"
#include "calls/rtc/gst_stack.h"

using namespace pelk;
using namespace pelk::test;

namespace {

// Builds stack options that need no real devices: a sine tone at hz and a fixed video pattern take
// the place of microphone and camera. The two sides pass different values, so each sends media of
// its own.
rtc::GstStackOptions sources(int hz, const char* pattern) {
  rtc::GstStackOptions o;
  o.source = [hz, pattern](const QString& kind, const std::optional<QString>&) {
    if (kind == QLatin1String("audio")) return QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.5 freq=%1").arg(hz);
    return QStringLiteral("videotestsrc is-live=true pattern=%1 ! video/x-raw,width=640,height=480,framerate=30/1")
        .arg(QLatin1String(pattern));
  };
  // Received sound is dropped, and sync=false lets the sink take buffers as they come instead of
  // waiting for their timestamps.
  o.output = [](const std::optional<QString>&) { return QStringLiteral("fakesink sync=false"); };
  o.devices = std::vector<rtc::Device>{};
  return o;
}

// One end of the call. Members are destroyed in reverse order, so calls goes before audio, whose
// address its AudioGuard was given; keep calls declared last.
struct Side {
  Side(ChatClient* c, rtc::GstStackOptions o) : stack(std::make_shared<rtc::GstRtcStack>(std::move(o))) {
    calls = std::make_unique<CallManager>(CallDeps{stack, std::make_shared<FakeTones>(), AudioGuard(&audio),
                                                   std::make_shared<FakeWakeLock>()});
    calls->attach(c->client.get());
  }
  // No current call reads as ended, so the waits below can compare phases without a null check.
  CallPhase phase() const { return calls->current() ? calls->current()->phase : CallPhase::ended; }
  std::shared_ptr<rtc::GstRtcStack> stack;
  FakeAudio audio;
  std::unique_ptr<CallManager> calls;
};

// User plus system time of all the process's threads since it began, so only the difference
// between two readings is useful, and it covers both clients together.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits in an event loop that sleeps between checks, as the program's own loop does (the
// tests' wait helper polls without sleeping and takes a core from the media threads).
bool settle(const std::function<bool()>& done, int ms) {
  if (done()) return true;
  QEventLoop loop;
  QTimer check, limit;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  // A change is noticed at the next check, so a measured time can come out about 2 ms long.
  check.start(2);
  limit.start(ms);
  loop.exec();
  // The condition is asked once more, so the result does not depend on which of the two timers
  // ended the loop.
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // atoi gives 0 for text that is not a number and max raises that to 1, so ms below has at least
  // one entry to take a median from.
  const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 30;
  testserver::TestServer server;
  if (!server.start()) return 1;
  const QString url = server.baseUrl().toString();
  Profile pa, pb;
  ChatClient a(pa), b(pb);
  const QString password = QStringLiteral("correct horse battery");
  pelk::testing::runTask(a.client->registerAccount(url, QStringLiteral("alice"), QStringLiteral("Alice"), password));
  pelk::testing::runTask(b.client->registerAccount(url, QStringLiteral("bob"), QStringLiteral("Bob"), password));
  // CallManager::start throws until encryption is ready, so both clients must get there before the
  // first call.
  if (!pelk::testing::waitUntil([&] { return a.client->e2e().ready() && b.client->e2e().ready(); }, 30000)) return 1;
  auto bob = pelk::testing::runTask(a.client->users().get(b.id()));
  const qint64 chat = pelk::testing::runTask(a.chats->openDirect(*bob));
  pelk::testing::waitUntil([&] { return b.chats->byId(chat).has_value(); });

  Side A(&a, sources(440, "red")), B(&b, sources(880, "blue"));
  // Rings B from A with video on. It returns once start has finished and B shows the incoming
  // call, which keeps the setup before accept out of the measured time.
  auto place = [&]() -> bool {
    auto started = pelk::testing::launch(A.calls->start(chat, *bob, true));
    return pelk::testing::waitUntil([&] { return started->done && B.phase() == CallPhase::incoming; }, 60000);
  };
  auto finish = [&]() -> bool {
    pelk::testing::runTask(A.calls->hangup());
    // The ended calls' holds run out before the next call.
    return pelk::testing::waitUntil([&] { return !A.calls->current() && !B.calls->current(); }, 60000);
  };

  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    if (!place()) {
      std::printf("call %d never rang\n", i);
      return 1;
    }
    QElapsedTimer t;
    t.start();
    auto accepted = pelk::testing::launch(B.calls->accept());
    if (!settle([&] { return A.phase() == CallPhase::active && B.phase() == CallPhase::active; }, 60000)) {
      std::printf("call %d never became active\n", i);
      return 1;
    }
    ms.push_back(double(t.nsecsElapsed()) / 1e6);
    if (!finish()) return 1;
  }
  std::sort(ms.begin(), ms.end());
  // The samples are sorted by now; with 10 of them index 5 is taken, the sixth value.
  std::printf("accept to active over %d loopback calls: median %.1f ms, max %.1f ms (target under 1000 ms)\n", calls,
              ms[ms.size() / 2], ms.back());

  if (!place()) return 1;
  auto accepted = pelk::testing::launch(B.calls->accept());
  if (!settle([&] { return A.phase() == CallPhase::active && B.phase() == CallPhase::active; }, 60000)) return 1;
  // Media settles first.
  settle([] { return false; }, 2000);
  const double cpu0 = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  // Nothing but the call runs meanwhile.
  QEventLoop idle;
  QTimer::singleShot(seconds * 1000, &idle, &QEventLoop::quit);
  idle.exec();
  // CPU seconds over wall seconds: 24 s of CPU during a 30 s call is 0.80 cores, printed as 0.40
  // per client.
  const double cores = (cpuSeconds() - cpu0) / (double(wall.nsecsElapsed()) / 1e9);
  std::printf("%d s 640x480 30 fps audio + video call, both clients in one process: %.2f cores in all, %.2f per client "
              "(target under 0.5 per client)\n",
              seconds, cores, cores / 2);
  finish();
  return 0;
}
