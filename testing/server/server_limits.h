#pragma once
// Limits of what one client may ask of the server: sizes of requests and frames, of what
// it keeps and hands to others, connections, and rates of the requests that guess at secrets
// or make accounts. Tests reach them through server.area<Limits>(); a rate of 0 is no limit.
#include <QHash>
#include <QString>
#include <set>
#include <utility>

namespace pelk::testserver {

// Values by key that end at a time of their own, indexed by that time: whatever ended is
// dropped as the table is used, so each use costs the same at any size.
template <typename Value>
class Expiring {
 public:
  // The key's value while it has not ended, else null.
  const Value* find(const QString& key, qint64 nowMs) const {
    auto it = _items.constFind(key);
    return it == _items.cend() || it->ends <= nowMs ? nullptr : &it->value;
  }
  // The key's value, a new one when it had none or it ended; lasts until endsMs.
  Value& put(const QString& key, qint64 endsMs, qint64 nowMs) {
    drop(nowMs);
    auto it = _items.find(key);
    if (it == _items.end()) {
      it = _items.insert(key, Item{Value{}, endsMs});
    } else {
      _order.erase({it->ends, key});
      it->ends = endsMs;
    }
    _order.insert({endsMs, key});
    return it->value;
  }
  qsizetype size() const { return _items.size(); }

 private:
  void drop(qint64 nowMs) {
    while (!_order.empty() && _order.begin()->first <= nowMs) {
      _items.remove(_order.begin()->second);
      _order.erase(_order.begin());
    }
  }
  struct Item {
    Value value;
    qint64 ends;
  };
  QHash<QString, Item> _items;
  std::set<std::pair<qint64, QString>> _order;  // end, key
};

// At most `count` events per key within a window of `windowMs`, counted in fixed windows.
class Rate {
 public:
  Rate(int count = 0, qint64 windowMs = 0) : _count(count), _windowMs(windowMs) {}
  // Counts one event of the key; false (and nothing counted) when its window is used up.
  bool take(const QString& key, qint64 nowMs);
  // Whether the key may have one more event now, without counting one.
  bool allows(const QString& key, qint64 nowMs) const;
  int count() const { return _count; }

 private:
  struct Window {
    qint64 start = 0;
    int used = 0;
  };
  int _count;
  qint64 _windowMs;
  Expiring<Window> _used;
};

// Failures of a key make it wait longer and longer before its next try is looked at: the
// first `free` cost nothing, then the wait is firstMs, doubling up to mostMs. A key quiet
// for forgetMs starts over.
class Backoff {
 public:
  Backoff(int free = 0, qint64 firstMs = 0, qint64 mostMs = 0, qint64 forgetMs = 0)
      : _free(free), _firstMs(firstMs), _mostMs(mostMs), _forgetMs(forgetMs) {}
  // How long the key must still wait before a try of it is looked at; 0 when it may try.
  qint64 waitMs(const QString& key, qint64 nowMs) const;
  // Counts a failure of the key; the wait it has now.
  qint64 fail(const QString& key, qint64 nowMs);
  // Keys it remembers.
  qsizetype size() const { return _failed.size(); }

 private:
  struct Failures {
    int count = 0;
    qint64 until = 0;  // no try before this
  };
  int _free;
  qint64 _firstMs, _mostMs, _forgetMs;
  Expiring<Failures> _failed;
};

// Whether an address is a client's own: a server on loopback (or behind a proxy there) sees
// every client at the same address, so a count per address would be everyone's. Every
// loopback address (127.0.0.0/8, ::1, and those mapped into IPv6) is one such address.
bool realAddress(const QString& address);

// Sizes of what the server keeps and shows to others. A public profile stays within
// kProfileBytes of JSON, so a chat list of a thousand chats with such peers stays far below
// the 16 MiB the client reads in one answer.
namespace bounds {
constexpr qsizetype kUsername = 32;       // Latin letters, digits and "_"
constexpr qsizetype kDisplayName = 64;
constexpr qsizetype kBio = 1024;
constexpr size_t kPictureId = 256;
constexpr qsizetype kIdentityBytes = 65;  // the public identity key
constexpr size_t kStyleBytes = 4096;      // a profile's style, as JSON
constexpr size_t kProfileBytes = 6144;    // the whole public profile, as JSON
constexpr qsizetype kDeviceText = 128;    // a device's name and platform
constexpr size_t kDeviceKeyBytes = 4096;  // one published key, as JSON
constexpr qsizetype kGroupAbout = 1024;
constexpr size_t kGroupLookBytes = 1024;  // a group's face and its policy, each as JSON
constexpr qsizetype kMessageBody = 64 * 1024;
constexpr qsizetype kMessageKey = 4096;          // one device's key of a message
constexpr qsizetype kHistoryRecord = 65 * 1024;  // the body and its sealing
constexpr qsizetype kReaction = 2048;
constexpr qsizetype kClientId = 128;
}  // namespace bounds

struct Limits {
  static constexpr qint64 kMinute = 60 * 1000;

  // Bodies and frames: the largest upload the client makes (a file of 210 MiB sealed)
  // with room to spare; everything else is JSON far below its cap. The largest frame the
  // client sends is a call's signal, an offer of some KiB sealed for each device of the
  // peer: a realtime message (and each of its frames) stays within frameBytes.
  qint64 uploadBytes = 256LL << 20;
  qint64 bodyBytes = 32LL << 20;
  qint64 frameBytes = 1LL << 20;

  // Connections open at once, from one client address and in all; past these a connection
  // is answered 503.
  int connectionsPerAddress = 64;
  int connections = 1024;
  // Memory the request bytes of all connections may take before their routes run (and the
  // unfinished messages of realtime channels), each byte that came counted at what it costs
  // (the socket's buffer and the parser's copy), together with what waits to be written to
  // them (answers and frames, each byte at its size), and the share of it one client
  // address may take where addresses tell clients apart. Bytes that find no room make a
  // holder of request bytes go (a request, a channel's unfinished message) whose going makes
  // the room: the one that moved the fewest bytes over the last paceMs, of those that moved
  // none the one silent longest, a request answered 503 and a channel cut off, and what it
  // held let go. Request bytes slower than all of those are refused themselves; answer bytes
  // that find none cut their connection off. A connection whose answer waits is never let
  // go for another's bytes: the drain floor governs it.
  qint64 bufferedBytes = 1LL << 30;
  qint64 bufferedPerAddress = 512LL << 20;
  static constexpr qint64 kByteCost = 2;
  qint64 paceMs = 1000;
  // While more than this waits to be written to a connection, nothing more is read from it
  // (no further request, frame or ping of it is taken).
  qint64 unsentBytes = 256 * 1024;

  // Time a connection may take: a whole request head (and a realtime channel its "auth"),
  // a body at least bodyFloorBytes in each bodyWindowMs (and so a channel's unfinished
  // message, and what waits to be written to it: an answer read slower is cut off), and
  // the quiet between requests (counted once its answer went out). A close the server starts
  // that is not done within closeMs is cut off.
  // A connection past one of them is closed, and what it held is let go.
  qint64 headMs = 10 * 1000;
  qint64 bodyWindowMs = 30 * 1000;
  qint64 bodyFloorBytes = 64 * 1024;
  qint64 idleMs = kMinute;
  qint64 closeMs = 5 * 1000;

  // Realtime channels open at once: of one account, and of one signed-in device (a new
  // channel of the device closes its oldest past this; the tests' servers let a test's
  // watchers share a token).
  int channelsPerAccount = 8;
  int channelsPerDevice = 0;

  // Copies of media one account's devices announce, and all accounts' together (about
  // 330 bytes each), shared evenly among the accounts that hold copies: an account may
  // hold at most replicas / holders, and a new holder's copies make room at the oldest of
  // those above that share; copies only of files the account may read. And the reports of missing sessions one account leaves (each
  // of at most reportBytes).
  qsizetype replicasPerAccount = 20000;
  qsizetype replicas = 200000;
  qsizetype reportsPerAccount = 100;
  qsizetype reportBytes = 4096;

  // One-time keys one account takes of another's, and the users a search lists.
  Rate oneTimeKeys{32, 60 * kMinute};
  int searchResults = 50;

  // Off unless the server is the program's (see forService).
  Rate registrations;       // per client address (real ones only)
  Rate allRegistrations;    // on the whole server
  Backoff failedSignIns;    // per account and client address, tries without a device cookie
  Backoff trustedSignIns;   // per device cookie of the account
  Rate codeChallenges;      // per account
  Rate codeChecks;          // per account

  // The limits of a server that people use.
  static Limits forService() {
    Limits l;
    l.registrations = Rate(20, 10 * kMinute);
    l.allRegistrations = Rate(500, 10 * kMinute);
    l.failedSignIns = Backoff(5, 1000, kMinute, 60 * kMinute);
    l.trustedSignIns = Backoff(5, 1000, kMinute, 60 * kMinute);
    l.codeChallenges = Rate(10, 60 * kMinute);
    l.codeChecks = Rate(30, 10 * kMinute);
    l.channelsPerDevice = 1;
    return l;
  }
};

}  // namespace pelk::testserver
