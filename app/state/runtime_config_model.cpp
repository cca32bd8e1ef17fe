/*
 * Keeps one server's configuration current. useServer switches the address, takes up the saved
 * copy and makes fetches for the old address stale; refresh starts a fetch or joins the one in
 * flight, and _fetch asks with the known revision and stores what comes back. A result counts only
 * while _epoch still equals the epoch its fetch began with, and members are used after an await
 * only if the alive flag still holds.
 */
#include "state/runtime_config_model.h"

#include "config/config.h"
#include "platform/server_rules.h"
#include "spawn.h"

namespace pelk {

void RuntimeConfigModel::start(const QString& server) {
  _started = true;
  useServer(server);
  if (!_poll.active()) _poll.startRepeating(kPollMs, [this] { spawn(refresh(), QStringLiteral("настройки")); });
  // useServer returns early for an unchanged address, so the first fetch is asked for here; if
  // useServer has already begun one that is in flight, this call joins it.
  spawn(refresh(), QStringLiteral("настройки"));
}

void RuntimeConfigModel::useServer(const QString& server) {
  const QString address = AppConfig::normalizeServer(server);
  if (_server == address) return;
  // The epoch moves before the client is closed, so a fetch that ends because of the close is
  // already stale.
  ++_epoch;
  _fetchTask.reset();
  _refetch = false;
  if (_http) _http->close();
  _http = nullptr;
  _server = address;
  _config = RuntimeConfig::empty();
  _error.reset();
  try {
    if (auto text = _prefs->runtimeConfig(address)) _config = RuntimeConfig::decode(*text);
  } catch (const std::exception&) {
    _config = RuntimeConfig::empty();
  }
  emit changed();
  if (_started) spawn(refresh(), QStringLiteral("настройки"));
}

QCoro::Task<void> RuntimeConfigModel::refresh() {
  if (_disposed || !_server) co_return;
  const std::shared_ptr<bool> alive = _alive;
  if (!_fetchTask) {
    auto op = SharedResult<void>::start(_fetch(*_server, _epoch));
    if (op->done()) co_return co_await op->wait();
    _fetchTask = op;
  }
  auto op = _fetchTask;
  std::exception_ptr error;
  try {
    co_await op->wait();
  } catch (...) {
    error = std::current_exception();
  }
  // Several callers can wait on one task; the first to resume clears it, and the others then see a
  // different pointer, so a pending refetch starts once.
  if (*alive && _fetchTask == op) {
    _fetchTask.reset();
    if (_refetch) {
      _refetch = false;
      spawn(refresh(), QStringLiteral("настройки"));
    }
  }
  if (error) std::rethrow_exception(error);
}

QCoro::Task<void> RuntimeConfigModel::_fetch(QString server, qint64 epoch) {
  const std::shared_ptr<bool> alive = _alive;
  auto http = createHttpClient(_devCa);
  _http = http.get();
  std::exception_ptr failure;
  try {
    if (auto refusal = plainTextRefusal(QUrl(server))) throw StateError(*refusal);
    QNetworkRequest request = http->request(QUrl(server + QStringLiteral("/api/client-config")));
    // Revision 7 goes out as "7", quotes included, and a 304 then means that the copy held here is
    // current.
    request.setRawHeader("if-none-match", '"' + QByteArray::number(_config.revision()) + '"');
    HttpStream stream(http->manager()->get(request));
    co_await stream.head(kTimeoutMs);
    const int status = stream.status();
    if (status == 304) {
      if (*alive && !stale(epoch)) _error.reset();
    } else if (status != 404) {
      if (status != 200) throw StateError(QStringLiteral("Сервер не отдал настройки (%1)").arg(status));
      QByteArray body;
      while (auto chunk = co_await stream.next(kTimeoutMs)) {
        body += *chunk;
        if (body.size() > RuntimeConfig::kMaxBytes) throw FormatError(QStringLiteral("Настройки слишком велики"));
      }
      const RuntimeConfig fresh = RuntimeConfig::decode(body);
      if (*alive && !stale(epoch)) {
        _config = fresh;
        _error.reset();
        co_await _prefs->setRuntimeConfig(server, qs(fresh.toJson().dump()));
        if (*alive && !stale(epoch)) emit changed();
      }
    }
  } catch (const std::exception& e) {
    if (*alive && !stale(epoch)) _error = errorText(e);
  }
  // A newer fetch may have put its own client in _http, so the pointer is cleared only if it is
  // still this one.
  if (*alive && _http == http.get()) _http = nullptr;
  http->close();
}

void RuntimeConfigModel::onAnnounced(qint64 revision) {
  if (revision == _config.revision()) return;
  // The running fetch may have been answered before the announced revision existed, so one more
  // follows it.
  if (_fetchTask) _refetch = true;
  spawn(refresh(), QStringLiteral("настройки"));
}

std::optional<QString> RuntimeConfigModel::notice() const {
  if (!_config.compatible() || !_server) return std::nullopt;
  if (_prefs->runtimeNoticeDismissed(*_server).value_or(QString()) == _config.notice()) return std::nullopt;
  return _config.notice();
}

void RuntimeConfigModel::dismissNotice() {
  if (!_server || !_config.notice()) return;
  spawn(_prefs->setRuntimeNoticeDismissed(*_server, *_config.notice()), QStringLiteral("настройки"));
  emit changed();
}

void RuntimeConfigModel::dispose() {
  if (_disposed) return;
  _disposed = true;
  ++_epoch;
  _poll.stop();
  if (_http) _http->close();
  _http = nullptr;
}

}  // namespace pelk
