/*
 * Holds the state that one refresh shares with the next: the task in flight, the refetch flag, the
 * epoch and the current HTTP client. start begins the polling, useServer changes the address, and
 * changed tells listeners to read config and notice again.
 */
#pragma once
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "data/prefs.h"
#include "platform/net_platform.h"
#include "runtime_config.h"
#include "awaitables.h"

namespace pelk {

// The runtime configuration of the current server: the saved copy at once, a fresh one at
// start, every 300 s and on announcement; saved per server.
class RuntimeConfigModel : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kPollMs = 300000;
  static constexpr qint64 kTimeoutMs = 15000;

  RuntimeConfigModel(std::shared_ptr<Prefs> prefs, DevCa devCa) : _prefs(std::move(prefs)), _devCa(std::move(devCa)) {}
  ~RuntimeConfigModel() override {
    dispose();
    *_alive = false;
  }

  const RuntimeConfig& config() const { return _config; }
  const std::optional<QString>& server() const { return _server; }
  const std::optional<QString>& error() const { return _error; }

  void start(const QString& server);
  void useServer(const QString& server);
  QCoro::Task<void> refresh();
  void onAnnounced(qint64 revision);
  std::optional<QString> notice() const;
  void dismissNotice();
  void dispose();

 signals:
  void changed();

 private:
  QCoro::Task<void> _fetch(QString server, qint64 epoch);
  // True once the model is disposed or has moved to another server; a fetch passes the epoch it
  // was started with.
  bool stale(qint64 epoch) const { return _disposed || epoch != _epoch; }

  std::shared_ptr<Prefs> _prefs;
  DevCa _devCa;
  RuntimeConfig _config = RuntimeConfig::empty();
  std::optional<QString> _server;
  std::optional<QString> _error;
  qint64 _epoch = 0;
  ClockTimer _poll;
  bool _started = false;
  bool _disposed = false;
  bool _refetch = false;
  std::shared_ptr<SharedResult<void>> _fetchTask;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  // The client belongs to the running _fetch; the pointer is kept so that a change of server or
  // dispose can close it.
  HttpClient* _http = nullptr;
};

}  // namespace pelk
