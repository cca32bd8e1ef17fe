/*
 * Keeps the signed-in accounts and the used servers as JSON arrays, each with an in-memory copy.
 * Reads go through list() and servers(), which refresh the copy from storage when they can and
 * otherwise return what it last held. Changes read the current list first, edit it, then store it
 * whole. Server addresses are normalized before they are compared or saved, so different spellings
 * of one address count as one.
 */
#include "data/account_book.h"

#include "config/config.h"
#include "log.h"

namespace pelk {

namespace {

const QString kServersDown = QStringLiteral("Список серверов недоступен");

bool same(const SavedSession& a, const QString& server, qint64 userId) {
  return AppConfig::normalizeServer(a.server) == AppConfig::normalizeServer(server) && a.userId == userId;
}

SavedSession normalized(SavedSession s) {
  s.server = AppConfig::normalizeServer(s.server);
  // Building from pointer and size makes a deep copy, so the key no longer shares its buffer with
  // the caller's session.
  s.vaultKey = QByteArray(s.vaultKey.constData(), s.vaultKey.size());
  return s;
}

// The result always holds a value; malformed text leaves as a FormatError instead.
std::optional<Json> parseJson(const QString& text) {
  try {
    return Json::parse(text.toStdString());
  } catch (const Json::exception& e) {
    throw FormatError(QString::fromUtf8(e.what()));
  }
}

}  // namespace

// Text that is not JSON throws, other JSON than an array gives an empty list, and an entry that
// fails to decode is skipped so that it doesn't cost the remaining accounts.
QList<SavedSession> AccountBook::decodeAccounts(const QString& text) {
  const auto value = parseJson(text);
  QList<SavedSession> out;
  if (!value->is_array()) return out;
  for (const Json& item : *value) {
    if (!item.is_object()) continue;
    try {
      out.append(SavedSession::fromJson(item));
    } catch (const std::exception&) {
    }
  }
  return out;
}

QStringList AccountBook::decodeServers(const QString& text) {
  const auto value = parseJson(text);
  QStringList out;
  if (!value->is_array()) return out;
  for (const Json& item : *value) {
    if (!item.is_string()) continue;
    const QString s = qs(item.get<std::string>());
    if (s.trimmed().isEmpty()) continue;
    const QString n = AppConfig::normalizeServer(s);
    // Duplicates are judged after normalizing, and the first position is kept.
    if (!out.contains(n)) out.append(n);
  }
  return out;
}

QCoro::Task<QList<SavedSession>> AccountBook::list() {
  try {
    const auto text = co_await _storage.read(QString::fromLatin1(accountsKey));
    // Decoding throws before the assignment, so unreadable text leaves the previous accounts in
    // place, as does a missing value.
    if (text) _accounts = decodeAccounts(*text);
  } catch (const std::exception& e) {
    debugLog(secureStorageDown(), errorText(e));
  }
  co_return QList<SavedSession>(_accounts);  // a copy: a member lvalue would be moved out
}

QCoro::Task<void> AccountBook::upsert(SavedSession session) {
  session = normalized(std::move(session));
  auto accounts = co_await list();
  auto it = std::find_if(accounts.begin(), accounts.end(),
                         [&](const SavedSession& a) { return same(a, session.server, session.userId); });
  if (it == accounts.end()) {
    accounts.append(session);
  } else {
    *it = session;
  }
  co_await writeAccounts(std::move(accounts));
}

QCoro::Task<void> AccountBook::remove(QString server, qint64 userId) {
  server = AppConfig::normalizeServer(server);
  auto accounts = co_await list();
  accounts.removeIf([&](const SavedSession& a) { return same(a, server, userId); });
  co_await writeAccounts(std::move(accounts));
}

QCoro::Task<void> AccountBook::writeAccounts(QList<SavedSession> accounts) {
  // Memory is updated before the write, so list() has the new accounts to fall back on when
  // storage can't be read.
  _accounts = accounts;
  Json array = Json::array();
  for (const auto& a : accounts) array.push_back(a.toJson());
  try {
    co_await _storage.write(QString::fromLatin1(accountsKey), QString::fromStdString(array.dump()));
  } catch (const std::exception& e) {
    debugLog(secureStorageDown(), errorText(e));
  }
}

QCoro::Task<QStringList> AccountBook::servers() {
  try {
    if (const auto text = _prefs.servers()) _servers = decodeServers(*text);
  } catch (const std::exception& e) {
    debugLog(kServersDown, errorText(e));
  }
  co_return QStringList(_servers);  // a copy, as above
}

QCoro::Task<void> AccountBook::rememberServer(QString server) {
  server = AppConfig::normalizeServer(server);
  auto list = co_await servers();
  if (!list.contains(server)) list.append(server);
  _servers = list;
  try {
    Json array = Json::array();
    for (const auto& s : list) array.push_back(ss(s));
    co_await _prefs.setServers(QString::fromStdString(array.dump()));
    // this-> is needed because the local list hides the method. The single server preference is
    // set only when no saved account uses this server; if storing the server list throws, this
    // step is skipped too.
    const auto accounts = co_await this->list();
    const bool saved = std::any_of(accounts.begin(), accounts.end(), [&](const SavedSession& a) {
      return AppConfig::normalizeServer(a.server) == server;
    });
    if (!saved) co_await _prefs.setServer(server);
  } catch (const std::exception& e) {
    debugLog(kServersDown, errorText(e));
  }
}

}  // namespace pelk
