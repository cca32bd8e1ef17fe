// The data folder of the server: records the areas keep, read back at start and written
// after each request or realtime frame that changed them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QDir>

#include "server_store.h"
#include "test_server.h"

namespace pelk::testserver {

void TestServer::keep(const QString& kind, Kept kept) { _kept.emplace_back(kind, std::move(kept)); }

void TestServer::keepJson(const QString& kind, std::function<std::optional<Json>(const QString& id)> save,
                          std::function<void(const QString& id, const Json& body)> load) {
  keep(kind, Kept{[save](const QString& id) -> std::optional<QByteArray> {
                    const std::optional<Json> body = save(id);
                    if (!body) return std::nullopt;
                    return QByteArray::fromStdString(body->dump());
                  },
                  [load](const QString& id, const QByteArray& body) {
                    load(id, Json::parse(body.constData(), body.constData() + body.size()));
                  }});
}

void TestServer::keepCounter(const QString& name, qint64* value) { _counters.emplace_back(name, value, *value); }

void TestServer::changed(const QString& kind, const QString& id) {
  // Taken as it is at the end of the request: later changes of the same request ride along.
  if (_store) _marked.emplace(kind, id);
}

bool TestServer::openData(const QString& dir, QString& error) {
  std::unique_ptr<Store> store = Store::open(dir, error);
  if (!store || !Store::writePrivate(QDir(dir).filePath(QStringLiteral("server.secret")), _secret, error)) return false;
  try {
    for (const auto& [id, body] : store->records(QStringLiteral("counter"))) {
      for (auto& [name, value, kept] : _counters) {
        if (id == name) *value = kept = body.toLongLong();
      }
    }
    for (const auto& [kind, k] : _kept) {
      for (const auto& [id, body] : store->records(kind)) k.load(id, body);
    }
  } catch (const std::exception& e) {
    error = QStringLiteral("данные повреждены: %1").arg(QString::fromUtf8(e.what()));
    return false;
  }
  _store = std::move(store);
  return true;
}

void TestServer::commit() {
  if (!_store) return;
  std::vector<Store::Change> changes;
  for (auto& [name, value, kept] : _counters) {
    if (*value != kept) changes.push_back({QStringLiteral("counter"), name, QByteArray::number(*value)});
  }
  for (const auto& [kind, id] : _marked) {
    const QString& wanted = kind;  // a structured binding, which older compilers cannot capture
    auto k = std::find_if(_kept.begin(), _kept.end(), [&wanted](const auto& e) { return e.first == wanted; });
    if (k != _kept.end()) changes.push_back({kind, id, k->second.save(id)});
  }
  _marked.clear();
  QString error;
  if (_store->write(changes, error)) {
    for (auto& [name, value, kept] : _counters) kept = *value;
    return;
  }
  // The answers of this turn are still in the sockets' buffers: stopping here sends none
  // of them, so nothing is acknowledged that the next start would not have.
  std::fprintf(stderr, "pelk-test-server: запись данных не удалась: %s\n", error.toLocal8Bit().constData());
  std::fflush(stderr);
  std::_Exit(3);
}

}  // namespace pelk::testserver
