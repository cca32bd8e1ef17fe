/*
 * Keeps the profile decorations of one account on this device and publishes them to its server.
 * Three JSON documents in the preferences hold the state: the assets by id, the presets by kind,
 * and the draft style; the picture files lie in a store shared with the client's contacts. Editing
 * goes through add, discard and the preset calls. A save stores the draft, uploads pictures the
 * server lacks, sends a copy of the style with server ids, compares what came back and only then
 * drops the draft. The account is fixed at construction, and a save checks it again after its
 * waits.
 */
#include "state/decoration_store.h"

#include <QSet>

#include "bytes.h"
#include "errors.h"
#include "media/media_service.h"
#include "state/client.h"
#include "state/personal_contacts.h"
#include "state/users_model.h"
#include "state/wallpaper_store.h"

namespace pelk {

namespace {

const QString kPictureFailed = QStringLiteral("Не удалось сохранить изображение");
const QString kSaveFailed = QStringLiteral("Не удалось сохранить оформление");
const QString kAccountChanged = QStringLiteral("Аккаунт изменился. Вернись в профиль и повтори сохранение.");
const QString kNoServer = QStringLiteral("Нет соединения с сервером");
const QString kIncomplete = QStringLiteral("Сервер не сохранил оформление полностью. Локальная копия сохранена.");
const QString kBlankName = QStringLiteral("Моё оформление");

QString dump(const Json& j) { return qs(j.dump()); }

}  // namespace

// User 42 on servers A and B gives "A|42" and "B|42", so a switch of either part makes another
// scope.
QString DecorationStore::scopeOf(const PelkClient& client) {
  return client.server() + QLatin1Char('|') + QString::number(client.ownId());
}

// Server and user id are copied, so the preference keys stay those of this account even when the
// client has moved to another one.
DecorationStore::DecorationStore(PelkClient& client, MediaService* media)
    : _client(&client),
      _media(media),
      _pictures(client.users().contacts().sharedPictures()),
      _server(client.server()),
      _userId(client.ownId()),
      _scope(scopeOf(client)) {}

// Missing text, broken JSON and JSON that is not an object, such as "[1]", all become an empty
// object. Callers can look up keys without checking the type first.
Json DecorationStore::_map(const std::optional<QString>& text) {
  try {
    Json value = Json::parse(ss(text.value_or(QStringLiteral("{}"))));
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// Read anew from the preferences on each call. An entry maps an asset id to "key", the name of the
// local file, "mime", and after an upload "remote", the id on the server.
Json DecorationStore::_assets() const {
  return _client ? _map(_client->prefs().decorationAssets(_server, _userId)) : Json::object();
}

// Stored text that cannot be parsed still counts as a draft: it goes through _map as an empty
// object and does not give none.
std::optional<ProfileStyle> DecorationStore::draft() const {
  if (!_client) return std::nullopt;
  const auto text = _client->prefs().decorationDraft(_server, _userId);
  if (!text) return std::nullopt;
  return ProfileStyle::fromJson(_map(text));
}

// Works on the client's current account, not on the scope of a store. An own id of 0 never
// matches, so the draft is used only for a real id equal to that of the user shown.
ProfileStyle DecorationStore::styleOf(PelkClient* client, const UserPublic& user) {
  if (client && client->ownId() != 0 && client->ownId() == user.id) {
    const auto text = client->prefs().decorationDraft(client->server(), client->ownId());
    if (text) return ProfileStyle::fromJson(_map(text));
  }
  return user.style.value_or(ProfileStyle{});
}

void DecorationStore::notify() const {
  if (_client) emit _client->changed();
}

// Called again after waits, since the client can be destroyed or change its account while a
// coroutine is suspended.
void DecorationStore::_checkAccount() const {
  if (!_client || scopeOf(*_client) != _scope) throw StateError(kAccountChanged);
}

// Turns a failed write into a StateError with the caller's text, so the user reads what was not
// saved instead of a storage message. No value is passed to remove an entry, as save() does with
// the draft.
QCoro::Task<void> DecorationStore::write(QString key, std::optional<QString> value, QString failure) {
  if (!_client) throw StateError(failure);
  try {
    auto writing = _client->prefs().setText(key, std::move(value));
    co_await writing;
  } catch (const std::exception&) {
    throw StateError(failure);
  }
}

QCoro::Task<QString> DecorationStore::add(QByteArray bytes, QString mime) {
  auto saving = _pictures->save(std::move(bytes), mime);
  const QString name = co_await saving;
  // 16 random bytes give an id of 32 hex digits.
  const QString id = hexOf(randomBytes(16));
  // Read after the file was saved, so entries written during that wait are kept.
  Json assets = _assets();
  assets[ss(id)] = Json{{"key", ss(name)}, {"mime", ss(mime)}};
  // A catch block cannot contain co_await, so the failure is carried out in this flag and the file
  // is removed below.
  bool written = true;
  try {
    auto writing = write(Prefs::decorationAssetsKey(_server, _userId), dump(assets), kPictureFailed);
    co_await writing;
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) {
    // No entry names the file: it goes again.
    auto removing = _pictures->remove(name);
    co_await removing;
    throw StateError(kPictureFailed);
  }
  co_return id;
}

// An id without an entry is skipped, which covers server ids and an id given twice. An entry
// without a readable "key" is erased though there is no file to delete.
QCoro::Task<void> DecorationStore::discard(QStringList ids) {
  if (ids.isEmpty() || !_client) co_return;
  Json assets = _assets();
  QStringList files;
  for (const QString& id : ids) {
    auto it = assets.find(ss(id));
    if (it == assets.end()) continue;
    if (it->is_object() && it->contains("key") && (*it)["key"].is_string()) files << qs((*it)["key"].get<std::string>());
    assets.erase(it);
  }
  for (const QString& file : files) {
    auto removing = _pictures->remove(file);
    co_await removing;
  }
  auto writing = write(Prefs::decorationAssetsKey(_server, _userId), dump(assets), kSaveFailed);
  co_await writing;
}

// Indexes count objects only: a stored [A, 5, B] gives [A, B], so B has index 1. savePreset and
// removePreset build on this same list and therefore agree with what the caller sees.
std::vector<Json> DecorationStore::library(const QString& kind) const {
  std::vector<Json> out;
  if (!_client) return out;
  const Json all = _map(_client->prefs().decorationLibrary(_server, _userId));
  auto it = all.find(ss(kind));
  if (it == all.end() || !it->is_array()) return out;
  for (const Json& e : *it)
    if (e.is_object()) out.push_back(e);
  return out;
}

QCoro::Task<void> DecorationStore::savePreset(QString kind, QString name, ProfileStyle style, std::optional<int> index) {
  if (!_client) throw StateError(kSaveFailed);
  Json all = _map(_client->prefs().decorationLibrary(_server, _userId));
  std::vector<Json> list = library(kind);
  const QString trimmed = name.trimmed();
  Json entry{{"name", ss(trimmed.isEmpty() ? kBlankName : trimmed)}, {"style", style.toJson()}};
  // With two presets, index 1 replaces the second, while 2, -1 or no index appends a third.
  if (index && *index >= 0 && *index < int(list.size())) list[size_t(*index)] = std::move(entry);
  else list.push_back(std::move(entry));
  // Only the list of this kind is replaced; the other kinds in the document are written back as
  // read.
  all[ss(kind)] = list;
  auto writing = write(Prefs::decorationLibraryKey(_server, _userId), dump(all), kSaveFailed);
  co_await writing;
  notify();
}

QCoro::Task<void> DecorationStore::removePreset(QString kind, int index) {
  if (!_client) throw StateError(kSaveFailed);
  Json all = _map(_client->prefs().decorationLibrary(_server, _userId));
  std::vector<Json> list = library(kind);
  // An index outside the list removes nothing, yet the document is still written and the change
  // announced.
  if (index >= 0 && index < int(list.size())) list.erase(list.begin() + index);
  all[ss(kind)] = list;
  auto writing = write(Prefs::decorationLibraryKey(_server, _userId), dump(all), kSaveFailed);
  co_await writing;
  notify();
}

QCoro::Task<void> DecorationStore::_remember(ProfileStyle style) {
  auto writing = write(Prefs::decorationDraftKey(_server, _userId), dump(style.toJson()), kSaveFailed);
  co_await writing;
  notify();
}

// Falls through to public media when the id has no usable entry or the store has no such file. The
// id is then taken as a server id.
QCoro::Task<QByteArray> DecorationStore::bytes(QString id) {
  const Json assets = _assets();
  auto it = assets.find(ss(id));
  if (it != assets.end() && it->is_object() && it->contains("key") && (*it)["key"].is_string()) {
    auto loading = _pictures->load(qs((*it)["key"].get<std::string>()));
    const auto local = co_await loading;
    if (local) co_return *local;
  }
  if (!_media) throw StateError(kNoServer);
  QPointer<MediaService> media = _media;
  auto fetching = media->fetchPublic(id);
  co_return co_await fetching;
}

QCoro::Task<bool> DecorationStore::save(ProfileStyle style) {
  // Checked before the draft is written, and the draft is written before any request: each later
  // false or exception leaves it in place for another try.
  _checkAccount();
  auto remembering = _remember(style);
  co_await remembering;

  ProfileStyle sent = style;
  if (style.hasDecorations()) {
    Api* api = _client->apiOrNull();
    if (!api) throw StateError(kNoServer);
    // A 404 means the server does not know the question and counts as no support, as does a
    // "decorations" value other than the number 1. Other errors are passed on, since they say
    // nothing about support.
    try {
      auto asking = api->get(QStringLiteral("/api/me/style-capabilities"));
      const J caps = co_await asking;
      auto it = caps.map().find("decorations");
      if (it == caps.map().end() || !it->is_number() || it->get<double>() != 1) co_return false;
    } catch (const ApiError& e) {
      if (e.status() == 404) co_return false;
      throw;
    }
    Json assets = _assets();
    // Local asset id to server id. Ids not in here are sent as they are.
    QHash<QString, QString> mapped;
    for (const QString& id : style.decorationFiles()) {
      _checkAccount();
      auto it = assets.find(ss(id));
      if (it == assets.end() || !it->is_object()) continue;  // a server id already
      // Uploaded by an earlier save, perhaps one that failed later: the same picture is not sent
      // twice.
      if (it->contains("remote") && (*it)["remote"].is_string()) {
        mapped.insert(id, qs((*it)["remote"].get<std::string>()));
        continue;
      }
      auto loading = bytes(id);
      QByteArray data = co_await loading;
      _checkAccount();
      if (!_media) throw StateError(kNoServer);
      auto uploading = _media->uploadPublic(std::move(data));
      const QString remote = co_await uploading;
      _checkAccount();
      mapped.insert(id, remote);
      // Read again because the entries may have changed during the upload. The server id is
      // written after each picture, so when the third of three fails, the next save uploads only
      // that one.
      assets = _assets();
      if (assets.contains(ss(id)) && assets[ss(id)].is_object()) assets[ss(id)]["remote"] = ss(remote);
      auto writing = write(Prefs::decorationAssetsKey(_server, _userId), dump(assets), kSaveFailed);
      co_await writing;
    }
    std::vector<ProfileLayer> layers;
    // With a1 mapped to r7, layers using a1 and r3 are sent with r7 and r3. The stored draft keeps
    // the local ids.
    for (const ProfileLayer& l : style.layers) layers.push_back(l.copyWith({.file = mapped.value(l.file, l.file)}));
    ProfileStyle::Changes changes{.layers = std::move(layers)};
    if (style.decorationEffect) {
      QStringList files;
      for (const QString& f : style.decorationEffect->files) files << mapped.value(f, f);
      changes.decorationEffect = style.decorationEffect->copyWith({.files = files});
    }
    sent = style.copyWith(changes);
  }

  _checkAccount();
  std::optional<Json> body;
  if (!sent.isEmpty()) body = sent.toJson();
  auto sending = _client->setProfileStyle(body);
  co_await sending;
  _checkAccount();
  // The style the client now holds for the user is compared with the one sent. A difference means
  // something was not kept, and the draft must survive.
  const ProfileStyle kept = _client->me() ? _client->me()->user.style.value_or(ProfileStyle{}) : ProfileStyle{};
  if (!(kept == sent)) throw StateError(kIncomplete);
  // From here on styleOf() no longer finds a draft and shows the user's own style.
  auto removing = write(Prefs::decorationDraftKey(_server, _userId), std::nullopt, kSaveFailed);
  co_await removing;
  notify();
  co_return true;
}

}  // namespace pelk
