// A long conversation soak. The child process runs the test server and the sender (Alice);
// this process is the receiver (Bob), so the memory printed is one client's alone:
//   1. 20,000 messages (or argv[1]) in bursts of 100 into Bob's open chat; every 1,000 it
//      prints Bob's RSS, private dirty memory, messages held and the latency from Alice's
//      sendText to the message in Bob's thread (median, p90, p99 of those 1,000);
//   2. 2,000 edits and 2,000 reactions;
//   3. 50 groups of 200 messages, each opened, paged back to its oldest message and left;
//      after the trim delay it prints the figures again.
// Nothing may be lost or doubled: the texts Bob holds are compared with what Alice sent.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <malloc.h>

#include "chain.h"
#include "chats_fixture.h"
#include "server_groups.h"
#include "spawn.h"
#include "stdin_commands.h"

using namespace pelk;
using namespace pelk::test;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

const QString kPassword = QStringLiteral("correct horse battery");

qint64 monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

qint64 procKb(const QString& file, const QByteArray& field) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  qint64 total = 0;
  bool found = false;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.startsWith(field)) continue;
    total += line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    found = true;
  }
  return found ? total : -1;
}

qint64 rssKb() { return procKb(QStringLiteral("/proc/self/status"), "VmRSS:"); }
qint64 dirtyKb() { return procKb(QStringLiteral("/proc/self/smaps_rollup"), "Private_Dirty:"); }

// The heap's bytes in use and free (all arenas), to tell live data from holes.
struct Heap {
  qint64 usedKb;
  qint64 freeKb;
};
Heap heap() {
  const struct mallinfo2 m = mallinfo2();
  return {qint64(m.uordblks + m.hblkhd) / 1024, qint64(m.fordblks) / 1024};
}

// The child: the server and Alice. Reads one command a line; answers on stdout.
//   peer ID            -> "chat CHAT" (the direct chat with that user)
//   burst CHAT FROM N  -> "t I NS" before each sendText of "m<I>", then "done"
//   react CHAT N       -> reacts to her last N messages, then "done"
//   edit CHAT N        -> edits her last N messages, then "done"
//   groups N M PEER    -> N groups with that user, M messages each, "group ID" each, then "done"
int serve() {
  testserver::TestServer server;
  if (!server.start()) return 1;
  Profile profile;
  ChatClient alice(profile);
  GroupsModel& groups = alice.withGroups();
  runTask(alice.client->registerAccount(server.baseUrl().toString(), QStringLiteral("alice"), QStringLiteral("Alice"),
                                        kPassword));
  if (!waitUntil([&] { return alice.client->e2e().ready(); }, 30000)) return 1;
  std::printf("%s\n", server.baseUrl().toString().toUtf8().constData());
  std::fflush(stdout);

  auto say = [](const QByteArray& line) {
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  auto own = [&](qint64 chat, int n) {
    std::vector<ChatMessagePtr> out;
    const auto& all = alice.chats->thread(chat).messages;
    for (auto it = all.rbegin(); it != all.rend() && int(out.size()) < n; ++it) {
      if ((*it)->id != 0) out.push_back(*it);
    }
    return out;
  };
  auto run = [&](QList<QByteArray> w) -> QCoro::Task<void> {
    const QByteArray cmd = w.value(0);
    if (cmd == "peer") {
      auto fetching = alice.client->users().get(w.value(1).toLongLong());
      auto user = co_await fetching;
      auto opening = alice.chats->openDirect(*user);
      const qint64 chat = co_await opening;
      auto thread = alice.chats->openThread(chat);
      co_await thread;
      say("chat " + QByteArray::number(chat));
    } else if (cmd == "burst") {
      const qint64 chat = w.value(1).toLongLong();
      const int from = w.value(2).toInt();
      const int n = w.value(3).toInt();
      for (int i = from; i < from + n; ++i) {
        say("t " + QByteArray::number(i) + ' ' + QByteArray::number(monotonicNs()));
        auto sending = alice.chats->sendText(chat, QStringLiteral("m%1").arg(i));
        co_await sending;
      }
      say("done");
    } else if (cmd == "react" || cmd == "edit") {
      const qint64 chat = w.value(1).toLongLong();
      for (const ChatMessagePtr& m : own(chat, w.value(2).toInt())) {
        if (cmd == "react") {
          auto reacting = alice.chats->react(m, QStringLiteral("👍"));
          co_await reacting;
        } else {
          auto editing = alice.chats->editText(m, m->content->text() + QStringLiteral(" (изм.)"));
          co_await editing;
        }
      }
      say("done");
    } else if (cmd == "groups") {
      auto fetching = alice.client->users().get(w.value(3).toLongLong());
      auto user = co_await fetching;
      for (int g = 0; g < w.value(1).toInt(); ++g) {
        auto creating = groups.create(QStringLiteral("Группа %1").arg(g), {*user});
        const qint64 chat = co_await creating;
        for (int i = 0; i < w.value(2).toInt(); ++i) {
          auto sending = alice.chats->sendText(chat, QStringLiteral("g%1 %2").arg(g).arg(i));
          co_await sending;
        }
        say("group " + QByteArray::number(chat));
      }
      say("done");
    }
  };

  Chain commands;
  auto input = pelk::testing::readStdinCommands([&](const QList<QByteArray>& words) {
    spawn(commands.run([&run, words]() { return run(words); }), QStringLiteral("команда"));
  });
  const int code = QCoreApplication::exec();
  alice.close();
  return code;
}

// Alice's side as seen from Bob's process.
class Child {
 public:
  bool start() {
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { _read(); });
    return waitUntil([&] { return !_lines.isEmpty(); }, 60000);
  }
  void send(const QByteArray& line) { _process.write(line + '\n'); }
  // The next line that is not a send time.
  QByteArray next(int timeoutMs = 600000) {
    waitUntil([&] { return !_lines.isEmpty(); }, timeoutMs);
    return _lines.isEmpty() ? QByteArray() : _lines.takeFirst();
  }
  qint64 sentAt(int i) const { return _sent.value(i, -1); }
  void stop() {
    _process.closeWriteChannel();
    _process.waitForFinished(20000);
  }

 private:
  void _read() {
    while (_process.canReadLine()) {
      const QByteArray line = _process.readLine().trimmed();
      if (line.startsWith("t ")) {
        const QList<QByteArray> w = line.split(' ');
        _sent.insert(w.value(1).toInt(), w.value(2).toLongLong());
      } else {
        _lines << line;
      }
    }
  }
  QProcess _process;
  QList<QByteArray> _lines;
  QHash<int, qint64> _sent;
};

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

QStringList texts(ChatsModel& m, qint64 chatId) {
  QStringList out;
  for (const auto& msg : m.thread(chatId).messages) out << (msg->content ? msg->content->text() : QString());
  return out;
}

size_t held(ChatsModel& chats) {
  size_t n = 0;
  for (const ChatDto& c : chats.chats()) {
    if (chats.hasThread(c.id)) n += chats.thread(c.id).messages.size();
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc > 1 && QByteArray(argv[1]) == "--serve") return serve();
  const int total = argc > 1 ? std::max(100, atoi(argv[1])) / 100 * 100 : 20000;
  const int groupCount = 50;
  const int groupSize = 200;

  Child child;
  if (!child.start()) return 1;
  const QString url = QString::fromUtf8(child.next());
  Profile profile;
  auto bob = std::make_unique<ChatClient>(profile);
  runTask(bob->client->registerAccount(url, QStringLiteral("bob"), QStringLiteral("Bob"), kPassword));
  if (!waitUntil([&] { return bob->client->e2e().ready() && bob->chats->loaded(); }, 30000)) return 1;
  ChatsModel& chats = *bob->chats;

  child.send("peer " + QByteArray::number(bob->id()));
  const qint64 chat = child.next().split(' ').value(1).toLongLong();
  if (!waitUntil([&] { return chats.byId(chat).has_value(); })) return 1;
  runTask(chats.openThread(chat));
  chats.setVisibleChatId(chat);
  auto view = chats.holdThread(chat);  // the open conversation stays whole throughout

  QHash<int, qint64> arrived;
  QObject::connect(&chats, &ChatsModel::incoming, [&](const ChatMessagePtr& m) {
    const QString text = m->content ? m->content->text() : QString();
    if (m->chatId == chat && text.startsWith(QLatin1Char('m'))) arrived.insert(text.mid(1).toInt(), monotonicNs());
  });

  std::printf("messages  RSS kB  dirty kB  held  latency ms: median  p90  p99\n");
  const qint64 startRss = rssKb();
  qint64 firstRss = 0;
  double firstP99 = 0;
  double lastP99 = 0;
  std::vector<double> window;
  for (int from = 0; from < total; from += 100) {
    child.send("burst " + QByteArray::number(chat) + ' ' + QByteArray::number(from) + " 100");
    if (child.next() != "done" || !waitUntil([&] { return arrived.size() >= from + 100; }, 60000)) {
      std::printf("burst from %d never arrived whole\n", from);
      return 1;
    }
    for (int i = from; i < from + 100; ++i) window.push_back(double(arrived.value(i) - child.sentAt(i)) / 1e6);
    if ((from + 100) % 1000 == 0) {
      const double p99 = at(window, 0.99);
      if (from + 100 == 1000) {
        firstRss = rssKb();
        firstP99 = p99;
      }
      lastP99 = p99;
      std::printf("%8d  %6lld  %8lld  %5zu  %6.2f  %6.2f  %6.2f\n", from + 100, (long long)rssKb(),
                  (long long)dirtyKb(), held(chats), at(window, 0.5), at(window, 0.9), p99);
      std::fflush(stdout);
      window.clear();
    }
  }
  QStringList expected;
  for (int i = 0; i < total; ++i) expected << QStringLiteral("m%1").arg(i);
  const qint64 lastRss = rssKb();
  bool whole = texts(chats, chat) == expected;

  const int changes = std::min(2000, total);
  // Edits first: an edit clears the message's reactions.
  child.send("edit " + QByteArray::number(chat) + ' ' + QByteArray::number(changes));
  child.send("react " + QByteArray::number(chat) + ' ' + QByteArray::number(changes));
  child.next();
  child.next();
  auto changed = [&] {
    int reacted = 0, edited = 0;
    for (const auto& m : chats.thread(chat).messages) {
      reacted += !m->reactions.isEmpty();
      edited += m->editedAt.has_value();
    }
    return std::pair{reacted, edited};
  };
  const bool changesArrived = waitUntil([&] { return changed() == std::pair{changes, changes}; }, 600000);
  std::printf("after %d edits and %d reactions: RSS %lld kB, dirty %lld kB, held %zu%s\n", changes, changes,
              (long long)rssKb(), (long long)dirtyKb(), held(chats), changesArrived ? "" : " (not all arrived)");

  child.send("groups " + QByteArray::number(groupCount) + ' ' + QByteArray::number(groupSize) + ' ' +
             QByteArray::number(bob->id()));
  std::vector<qint64> groups;
  for (QByteArray line = child.next(); line.startsWith("group "); line = child.next()) {
    groups.push_back(line.split(' ').value(1).toLongLong());
  }
  if (!waitUntil([&] {
        return std::all_of(groups.begin(), groups.end(), [&](qint64 g) {
          auto c = chats.byId(g);
          return c && c->unread >= groupSize;  // the group's service line counts too
        });
      }, 600000)) {
    std::printf("the groups' messages never arrived\n");
  }
  malloc_trim(0);
  const qint64 beforeGroups = rssKb();
  std::printf("before opening %d groups: RSS %lld kB, dirty %lld kB, heap in use %lld kB, free %lld kB, held %zu\n",
              groupCount, (long long)beforeGroups, (long long)dirtyKb(), (long long)heap().usedKb,
              (long long)heap().freeKb, held(chats));
  // No weak pointers to the groups' messages here: each would keep its message's block
  // (made with the control block) allocated after the trim and skew the figures below.
  size_t opened = 0;
  for (qint64 g : groups) {
    chats.setVisibleChatId(g);
    runTask(chats.openThread(g));
    while (chats.thread(g).hasMore) runTask(chats.loadOlder(g));
    // Alice's texts, each once (the thread also holds the group's service line).
    QSet<QString> sent;
    int count = 0;
    for (const auto& m : chats.thread(g).messages) {
      const QString text = m->content ? m->content->text() : QString();
      if (!text.startsWith(QLatin1Char('g'))) continue;
      ++count;
      sent.insert(text);
    }
    whole = whole && count == groupSize && sent.size() == groupSize;
    opened += chats.thread(g).messages.size();
    chats.setVisibleChatId(chat);
  }
  std::printf("all %d groups open: RSS %lld kB, heap in use %lld kB, free %lld kB, held %zu\n", groupCount,
              (long long)rssKb(), (long long)heap().usedKb, (long long)heap().freeKb, held(chats));
  pelk::testing::spin(int(ChatsModel::kTrimDelayMs) + 1000);
  size_t kept = 0;
  for (qint64 g : groups) kept += chats.hasThread(g) ? chats.thread(g).messages.size() : 0;
  malloc_trim(0);
  const qint64 afterGroups = rssKb();
  std::printf("after leaving them: RSS %lld kB (%+.1f %% of before), dirty %lld kB, heap in use %lld kB, "
              "free %lld kB, held %zu, messages the groups' threads keep %zu of %zu\n",
              (long long)afterGroups, 100.0 * double(afterGroups - beforeGroups) / double(beforeGroups),
              (long long)dirtyKb(), (long long)heap().usedKb, (long long)heap().freeKb, held(chats),
              kept, opened);
  std::printf("memory per 1,000 messages of the open chat: %.2f MB (start %lld kB)\n",
              total > 1000 ? double(lastRss - firstRss) / 1024.0 / ((total - 1000) / 1000.0) : 0.0,
              (long long)startRss);
  std::printf("p99 at %d / at 1,000: %.2f\n", total, firstP99 > 0 ? lastP99 / firstP99 : 0.0);
  std::printf("nothing lost or doubled: %s\n", whole ? "yes" : "NO");

  view.reset();
  bob->close();
  child.stop();
  return whole ? 0 : 1;
}
