#include "server_limits.h"

#include <QHostAddress>
#include <algorithm>

namespace pelk::testserver {

namespace {
// Entries that ended are dropped now and then, so a table stays as small as its users.
template <typename Table, typename Ended>
void prune(Table& table, Ended ended) {
  if (table.size() <= 10000) return;
  for (auto it = table.begin(); it != table.end();) it = ended(it.value()) ? table.erase(it) : std::next(it);
}
}  // namespace

bool Rate::allows(const QString& key, qint64 nowMs) const {
  if (_count <= 0) return true;
  auto it = _used.find(key);
  return it == _used.end() || nowMs - it->first >= _windowMs || it->second < _count;
}

bool Rate::take(const QString& key, qint64 nowMs) {
  if (_count <= 0) return true;
  if (!allows(key, nowMs)) return false;
  prune(_used, [&](const auto& e) { return nowMs - e.first >= _windowMs; });
  auto& [start, used] = _used[key];
  if (nowMs - start >= _windowMs || used == 0) {
    start = nowMs;
    used = 0;
  }
  ++used;
  return true;
}

qint64 Backoff::fail(const QString& key, qint64 nowMs) {
  if (_firstMs <= 0) return 0;
  prune(_failed, [&](const auto& e) { return nowMs - e.first >= _forgetMs; });
  auto& [last, failures] = _failed[key];
  if (nowMs - last >= _forgetMs) failures = 0;
  last = nowMs;
  ++failures;
  if (failures <= _free) return 0;
  const int doublings = std::min(failures - _free - 1, 30);
  return std::min(_mostMs, _firstMs << doublings);
}

bool realAddress(const QString& address) { return !QHostAddress(address).isLoopback(); }

}  // namespace pelk::testserver
