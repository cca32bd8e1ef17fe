/*
 * Counts events and failures per key against the caller's clock, in Expiring tables where an ended
 * entry reads as absent.
 */
#include "server_limits.h"

#include <QHostAddress>
#include <algorithm>

namespace pelk::testserver {

bool Rate::allows(const QString& key, qint64 nowMs) const {
  if (_count <= 0) return true;
  const Window* window = _used.find(key, nowMs);
  return !window || window->used < _count;
}

bool Rate::take(const QString& key, qint64 nowMs) {
  if (_count <= 0) return true;
  const Window* window = _used.find(key, nowMs);
  if (window && window->used >= _count) return false;
  // Keeping the old start stops later events from extending the window; the values are copied
  // before put() changes the table.
  const Window next = window ? Window{window->start, window->used + 1} : Window{nowMs, 1};
  _used.put(key, next.start + _windowMs, nowMs) = next;
  return true;
}

qint64 Backoff::waitMs(const QString& key, qint64 nowMs) const {
  const Failures* failures = _failed.find(key, nowMs);
  return failures ? std::max<qint64>(0, failures->until - nowMs) : 0;
}

qint64 Backoff::fail(const QString& key, qint64 nowMs) {
  if (_firstMs <= 0) return 0;
  Failures& failures = _failed.put(key, nowMs + _forgetMs, nowMs);
  ++failures.count;
  if (failures.count <= _free) return 0;
  // With Backoff(5, 1000, 60000), failure six waits 1000 ms, seven 2000, and twelve 64000 cut to
  // 60000; capping at 30 bounds the shift.
  const int doublings = std::min(failures.count - _free - 1, 30);
  failures.until = nowMs + std::min(_mostMs, _firstMs << doublings);
  return failures.until - nowMs;
}

bool realAddress(const QString& address) { return !QHostAddress(address).isLoopback(); }

}  // namespace pelk::testserver
