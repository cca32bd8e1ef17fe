#include "server_limits.h"

namespace pelk::testserver {

bool Rate::allows(const QString& key, qint64 nowMs) const {
  if (_count <= 0) return true;
  auto it = _used.find(key);
  return it == _used.end() || nowMs - it->first >= _windowMs || it->second < _count;
}

bool Rate::take(const QString& key, qint64 nowMs) {
  if (_count <= 0) return true;
  if (!allows(key, nowMs)) return false;
  // Windows that ended are dropped now and then, so the table stays as small as its users.
  if (_used.size() > 10000) {
    for (auto it = _used.begin(); it != _used.end();) it = nowMs - it->first >= _windowMs ? _used.erase(it) : std::next(it);
  }
  auto& [start, used] = _used[key];
  if (nowMs - start >= _windowMs || used == 0) {
    start = nowMs;
    used = 0;
  }
  ++used;
  return true;
}

}  // namespace pelk::testserver
