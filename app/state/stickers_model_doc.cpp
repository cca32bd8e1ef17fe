/*
 * Reads and writes one sealed user blob under optimistic versioning. save builds, seals and PUTs
 * the document with the version it knows; a 409 sends it through fetch, which takes over the
 * stored version, and the loop builds again. checkAlive after an await stops a task whose document
 * was destroyed meanwhile, before it uses a member.
 */
#include "state/stickers_model_doc.h"

#include "chat_models.h"
#include "errors.h"
#include "net/api.h"
#include "state/client.h"
#include "state/vault_model.h"

namespace pelk {

namespace {

Api& apiOf(PelkClient& client) {
  Api* api = client.apiOrNull();
  if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
  return *api;
}

void checkAlive(const std::shared_ptr<bool>& alive) {
  if (!*alive) throw StateError(QStringLiteral("Аккаунт закрыт"));
}

}  // namespace

QCoro::Task<void> SealedDocument::fetch(std::function<void(const Json& document)> read) {
  const std::shared_ptr<bool> alive = _alive;
  Api& api = apiOf(_client);
  const QString path = QStringLiteral("/api/me/blobs/") + _name;
  auto get = api.get(path);
  const J reply = co_await std::move(get);
  checkAlive(alive);
  const UserBlobDto dto = UserBlobDto::fromJson(reply);
  Json document;
  try {
    if (!dto.blob.isEmpty()) {
      auto open = _client.vault().openBlob(_name, dto.blob);
      document = co_await std::move(open);
      checkAlive(alive);
    }
    read(document);
  } catch (...) {
    // Saves refuse from here until a later fetch succeeds or reset is called.
    if (*alive) _blocked = true;
    throw;
  }
  _version = dto.version;
  _blocked = false;
}

QCoro::Task<void> SealedDocument::save(std::function<Json()> build, std::function<void(const Json&)> read,
                                       std::function<void()> commit, QString conflict) {
  if (_blocked) throw StateError(_unreadable);
  const std::shared_ptr<bool> alive = _alive;
  const QString path = QStringLiteral("/api/me/blobs/") + _name;
  for (int attempt = 1;; ++attempt) {
    // Built anew on each try, because read may have changed what the caller's build uses.
    const Json document = build();
    auto seal = _client.vault().sealBlob(_name, document);
    const QByteArray sealed = co_await std::move(seal);
    checkAlive(alive);
    const Json body = UserBlobDto{_version, sealed}.toJson();
    bool refused = false;
    try {
      auto put = apiOf(_client).put(path, body);
      const J reply = co_await std::move(put);
      checkAlive(alive);
      _version = reply.integer("version");
      commit();
      co_return;
    } catch (const ApiError& e) {
      if (e.status() != 409) throw;
      // C++ forbids co_await inside a catch handler, so the refetch waits until the handler is
      // left.
      refused = true;
    }
    // With kTries at 5, the fifth 409 ends the loop: at most five PUTs and four refetches.
    if (refused && attempt >= kTries) throw ApiError(409, QStringLiteral("conflict"), conflict);
    auto again = fetch(read);
    co_await std::move(again);
  }
}

}  // namespace pelk
