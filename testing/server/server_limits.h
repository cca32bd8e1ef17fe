#pragma once
// Limits of what one client may ask of the server: sizes of requests and frames, and rates
// of the requests that guess at secrets or make accounts. Tests reach them through
// server.area<Limits>(); a rate of 0 is no limit.
#include <QHash>
#include <QString>
#include <utility>

namespace pelk::testserver {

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
  int _count;
  qint64 _windowMs;
  QHash<QString, std::pair<qint64, int>> _used;  // key -> window start, events in it
};

struct Limits {
  static constexpr qint64 kMinute = 60 * 1000;

  // Bodies and frames: the largest upload the client makes (a file of 210 MiB sealed)
  // with room to spare; everything else is JSON far below its cap.
  qint64 uploadBytes = 256LL << 20;
  qint64 bodyBytes = 32LL << 20;
  qint64 frameBytes = 4LL << 20;

  // One-time keys one account takes of another's, and the users a search lists.
  Rate oneTimeKeys{32, 60 * kMinute};
  int searchResults = 50;

  // Off unless the server is the program's (see forService).
  Rate registrations;   // per address
  Rate failedSignIns;   // per user name
  Rate codeChallenges;  // per account
  Rate codeChecks;      // per address

  // The limits of a server that people use.
  static Limits forService() {
    Limits l;
    l.registrations = Rate(20, 10 * kMinute);
    l.failedSignIns = Rate(10, 10 * kMinute);
    l.codeChallenges = Rate(10, 60 * kMinute);
    l.codeChecks = Rate(30, 10 * kMinute);
    return l;
  }
};

}  // namespace pelk::testserver
