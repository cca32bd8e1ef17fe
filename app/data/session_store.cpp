/*
 * Keeps the session as JSON text in secure storage and a copy of it in memory. save() fills the
 * copy before it writes, load() tries the storage first and falls back to the copy, and clear()
 * drops the copy before it asks the storage to remove the record, so a failing storage costs
 * persistence but not the running session.
 */
#include "data/session_store.h"

#include "log.h"

namespace pelk {

Json SavedSession::toJson() const {
  Json out = Json::object();
  out["server"] = ss(server);
  out["token"] = ss(token);
  out["userId"] = userId;
  out["username"] = ss(username);
  // JSON text cannot hold raw bytes, so the key goes in as base64.
  out["vaultKey"] = ss(b64e(vaultKey));
  return out;
}

SavedSession SavedSession::fromJson(const Json& map) {
  const J j(map);
  SavedSession s;
  s.server = j.str("server");
  s.token = j.str("token");
  s.userId = j.integer("userId");
  s.username = j.str("username");
  s.vaultKey = j.bytes("vaultKey");
  return s;
}

std::optional<SavedSession> SessionStore::memoryCopy() const {
  if (!_memory) return std::nullopt;
  return SavedSession::fromJson(*_memory);
}

QCoro::Task<std::optional<SavedSession>> SessionStore::load() {
  std::optional<QString> text;
  try {
    text = co_await _storage.read(QString::fromLatin1(key));
  } catch (const std::exception&) {
    co_return memoryCopy();
  }
  if (text) {
    // A damaged record ends in the memory copy as well, not in an error.
    try {
      co_return SavedSession::fromJson(J::decode(*text).map());
    } catch (const std::exception&) {
    }
  }
  co_return memoryCopy();
}

QCoro::Task<void> SessionStore::save(SavedSession session) {
  _memory = session.toJson();
  try {
    co_await _storage.write(QString::fromLatin1(key), QString::fromStdString(_memory->dump()));
  } catch (const std::exception& e) {
    debugLog(secureStorageDown(), errorText(e));
  }
}

QCoro::Task<void> SessionStore::clear() {
  _memory.reset();
  try {
    co_await _storage.remove(QString::fromLatin1(key));
  } catch (const std::exception&) {
  }
}

}  // namespace pelk
