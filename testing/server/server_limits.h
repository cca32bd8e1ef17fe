#pragma once
// Limits of what one client may ask of the server: sizes of requests and frames, of what
// it keeps and hands to others, connections, and rates of the requests that guess at secrets
// or make accounts. Tests reach them through server.area<Limits>(); a rate of 0 is no limit.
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

// Failures of a key answered later and later: the first `free` at once, then after
// firstMs, doubling up to mostMs. A key quiet for forgetMs starts over.
class Backoff {
 public:
  Backoff(int free = 0, qint64 firstMs = 0, qint64 mostMs = 0, qint64 forgetMs = 0)
      : _free(free), _firstMs(firstMs), _mostMs(mostMs), _forgetMs(forgetMs) {}
  // Counts a failure of the key; how long its answer waits.
  qint64 fail(const QString& key, qint64 nowMs);

 private:
  int _free;
  qint64 _firstMs, _mostMs, _forgetMs;
  QHash<QString, std::pair<qint64, int>> _failed;  // key -> last failure, failures
};

// Whether an address is a client's own: a server on loopback (or behind a proxy there) sees
// every client at the same address, so a count per address would be everyone's.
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
  // with room to spare; everything else is JSON far below its cap.
  qint64 uploadBytes = 256LL << 20;
  qint64 bodyBytes = 32LL << 20;
  qint64 frameBytes = 4LL << 20;

  // Connections open at once, from one client address and in all, and the request bytes
  // all of them may hold before their routes run; past these a connection is answered 503.
  int connectionsPerAddress = 64;
  int connections = 1024;
  qint64 bufferedBytes = 512LL << 20;

  // One-time keys one account takes of another's, and the users a search lists.
  Rate oneTimeKeys{32, 60 * kMinute};
  int searchResults = 50;

  // Off unless the server is the program's (see forService).
  Rate registrations;       // per client address (real ones only)
  Rate allRegistrations;    // on the whole server
  Backoff failedSignIns;    // per user name and address
  Rate codeChallenges;      // per account
  Rate codeChecks;          // per account

  // The limits of a server that people use.
  static Limits forService() {
    Limits l;
    l.registrations = Rate(20, 10 * kMinute);
    l.allRegistrations = Rate(500, 10 * kMinute);
    l.failedSignIns = Backoff(5, 1000, kMinute, 60 * kMinute);
    l.codeChallenges = Rate(10, 60 * kMinute);
    l.codeChecks = Rate(30, 10 * kMinute);
    return l;
  }
};

}  // namespace pelk::testserver
