/*
 * Stores device cookies as one JSON array, mirrored in _entries. Both find() and keep() start from
 * list(), which reloads the mirror when stored text exists and keeps it when the read fails.
 * keep() then replaces the account's entry and writes the whole array back.
 */
#include "data/device_cookies.h"

#include "config/config.h"
#include "json.h"
#include "log.h"

namespace pelk {

namespace {

// Names are one account's whatever their case, as the server finds them.
bool sameName(const QString& a, const QString& b) { return a.toCaseFolded() == b.toCaseFolded(); }

}  // namespace

QCoro::Task<QList<DeviceCookies::Entry>> DeviceCookies::list() {
  try {
    if (const auto text = co_await _storage.read(QString::fromLatin1(key))) {
      // Parsing without exceptions yields a discarded value for bad text; that is not an array, so
      // the entries become empty rather than keeping the mirror.
      const Json value = Json::parse(text->toStdString(), nullptr, false);
      QList<Entry> entries;
      for (const Json& item : value.is_array() ? value : Json::array()) {
        try {
          const J j(item);
          entries.append(Entry{AppConfig::normalizeServer(j.str("server")), j.integer("userId"), j.str("username"),
                               j.str("cookie")});
        } catch (const std::exception&) {
        }
      }
      _entries = entries;
    }
  } catch (const std::exception& e) {
    debugLog(secureStorageDown(), errorText(e));
  }
  co_return QList<Entry>(_entries);  // a copy: a member lvalue would be moved out
}

QCoro::Task<std::optional<QString>> DeviceCookies::find(QString server, QString username) {
  server = AppConfig::normalizeServer(server);
  for (const Entry& e : co_await list()) {
    if (e.server == server && sameName(e.username, username)) co_return e.cookie;
  }
  co_return std::nullopt;
}

QCoro::Task<void> DeviceCookies::keep(QString server, qint64 userId, QString username, QString cookie) {
  server = AppConfig::normalizeServer(server);
  QList<Entry> entries = co_await list();
  // Matching by id or by name leaves one entry per account. With user 7 stored as "ann", keeping 7
  // as "anna" replaces it, and so does keeping user 9 as "ANN".
  entries.removeIf([&](const Entry& e) {
    return e.server == server && (e.userId == userId || sameName(e.username, username));
  });
  entries.append(Entry{server, userId, username, cookie});
  // Set before the write, so a failed write still leaves the new cookie in memory.
  _entries = entries;
  Json array = Json::array();
  for (const Entry& e : entries)
    array.push_back(Json{{"server", ss(e.server)}, {"userId", e.userId}, {"username", ss(e.username)}, {"cookie", ss(e.cookie)}});
  try {
    co_await _storage.write(QString::fromLatin1(key), QString::fromStdString(array.dump()));
  } catch (const std::exception& e) {
    debugLog(secureStorageDown(), errorText(e));
  }
}

}  // namespace pelk
