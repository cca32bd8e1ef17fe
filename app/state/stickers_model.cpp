/*
 * Keeps an ordered sticker list in memory and in one sealed document on the server. load reads the
 * document into _items; each edit is a function from list to list that _save applies, writes and,
 * after a conflict, applies again to the freshly read list. Pictures are uploaded before the list
 * is touched, so a failed upload leaves the collection as it was. New and recently used stickers
 * go to the front, and the cap cuts from the end.
 */
#include "state/stickers_model.h"

#include "clock.h"
#include "errors.h"
#include "json_lists.h"
#include "log.h"
#include "media/media_service.h"
#include "state/client.h"

namespace pelk {

Sticker Sticker::fromJson(const Json& j) {
  const Json& media = j.at("media");
  if (!media.is_object()) throw FormatError(QStringLiteral("sticker media is not an object"));
  Sticker s;
  s.media = MediaRef::fromJson(media);
  // Read as a double, so 1.5e12 is accepted as well as 1500000000000; a missing or non-numeric
  // value leaves 0.
  if (auto it = j.find("added"); it != j.end() && it->is_number()) s.added = qint64(it->get<double>());
  if (auto it = j.find("from"); it != j.end() && it->is_string()) s.from = qs(it->get<std::string>());
  return s;
}

Json Sticker::toJson() const {
  Json j{{"media", media.toJson()}, {"added", added}};
  if (from) j["from"] = ss(*from);
  return j;
}

StickersModel::StickersModel(PelkClient& client, MediaService* media)
    : _client(client),
      _media(media),
      _doc(client, QStringLiteral("stickers"),
           QStringLiteral("Сохранённые стикеры не открываются на этом устройстве — изменения не сохранены")) {}

std::vector<Sticker> StickersModel::read(const Json& document) {
  std::vector<Sticker> out;
  if (!document.is_object()) return out;
  auto it = document.find("items");
  if (it == document.end() || !it->is_array()) return out;
  logUnreadable(QStringLiteral("стикеры"), eachObjectOf(*it, [&out](const Json& e) { out.push_back(Sticker::fromJson(e)); }));
  return out;
}

Json StickersModel::document(const std::vector<Sticker>& items) {
  Json list = Json::array();
  // The list is cut to its first kMax entries: with 501, the last one is not written.
  for (size_t i = 0; i < items.size() && i < size_t(kMax); ++i) list.push_back(items[i].toJson());
  return Json{{"v", 1}, {"items", list}};
}

QCoro::Task<void> StickersModel::load() {
  const auto alive = _doc.alive();
  try {
    auto fetch = _doc.fetch([this](const Json& d) { _items = read(d); });
    co_await std::move(fetch);
  } catch (const std::exception& e) {
    if (*alive) debugLog(QStringLiteral("мои стикеры"), errorText(e));
  }
  if (!*alive) co_return;
  // Set after a failed fetch too: loaded means that the attempt has ended, not that the document
  // was readable.
  _loaded = true;
  emit changed();
}

QCoro::Task<void> StickersModel::_save(Change change) {
  const Change apply = change;
  // Only result carries the change until the write is accepted. After a 409 the change runs again
  // on the list just read, so an edit from another device survives. The lambdas hold result by
  // reference, which works because this frame lives until the save ends.
  std::vector<Sticker> result = apply(_items);
  auto save = _doc.save([&] { return document(result); },
                        [&](const Json& d) {
                          _items = read(d);
                          result = apply(_items);
                        },
                        [&] {
                          // The same cut as in document, so memory matches what was written.
                          if (result.size() > size_t(kMax)) result.resize(kMax);
                          _items = result;
                          emit changed();
                        },
                        QStringLiteral("Не удалось сохранить стикеры: их постоянно меняет другое устройство"));
  co_await std::move(save);
}

MediaService& StickersModel::_mediaService() const {
  if (!_media) throw StateError(QStringLiteral("Нет медиа-сервиса"));
  return *_media;
}

QCoro::Task<Sticker> StickersModel::create(QByteArray picture) {
  auto upload = _mediaService().uploadShared(picture, qint64(512), QStringLiteral("image/png"), qint64(512));
  Sticker s;
  s.media = co_await std::move(upload);
  s.added = Clock::current().nowMs();
  auto save = _save([s](std::vector<Sticker> items) {
    items.insert(items.begin(), s);
    return items;
  });
  co_await std::move(save);
  co_return s;
}

QCoro::Task<std::optional<Sticker>> StickersModel::addFromMessage(MediaRef media) {
  const MediaRef ref = media;
  if (has(ref.id)) co_return std::nullopt;
  auto fetch = _mediaService().fetch(ref);
  const QByteArray bytes = co_await std::move(fetch);
  auto upload = _mediaService().uploadShared(bytes, ref.h, ref.mime, ref.w);
  Sticker s;
  s.media = co_await std::move(upload);
  s.added = Clock::current().nowMs();
  // The upload yields a new reference, so the original id is kept for has to recognise the same
  // message media next time.
  s.from = ref.id;
  auto save = _save([s](std::vector<Sticker> items) {
    items.insert(items.begin(), s);
    return items;
  });
  co_await std::move(save);
  co_return s;
}

bool StickersModel::has(const QString& mediaId) const {
  for (const Sticker& s : _items) {
    if (s.media.id == mediaId || s.from == mediaId) return true;
  }
  return false;
}

QCoro::Task<void> StickersModel::remove(QString mediaId) {
  const QString id = mediaId;
  auto save = _save([id](std::vector<Sticker> items) {
    // Compares the sticker's own id only; unlike in has, from plays no part.
    std::erase_if(items, [&](const Sticker& s) { return s.media.id == id; });
    return items;
  });
  co_await std::move(save);
}

QCoro::Task<void> StickersModel::used(QString mediaId) {
  const QString id = mediaId;
  auto at = std::find_if(_items.begin(), _items.end(), [&](const Sticker& s) { return s.media.id == id; });
  // Unknown or already first: there is nothing to write.
  if (at == _items.end() || at == _items.begin()) co_return;
  try {
    auto save = _save([id](std::vector<Sticker> items) {
      auto it = std::find_if(items.begin(), items.end(), [&](const Sticker& s) { return s.media.id == id; });
      // Moves one entry to the front and keeps the rest in order: a b c d with c used becomes c a
      // b d. The search is repeated here because the list may differ after a conflict.
      if (it != items.end() && it != items.begin()) std::rotate(items.begin(), it, it + 1);
      return items;
    });
    co_await std::move(save);
  } catch (...) {
  }
}

void StickersModel::clear() {
  _doc.reset();
  _loaded = false;
  _items.clear();
  emit changed();
}

}  // namespace pelk
