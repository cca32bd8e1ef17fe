/*
 * Keeps pinned chat ids and chat folders in step with a JSON document. load fetches the document
 * and read fills _pinned and _folders from it. Each editing method wraps its edit in a closure
 * over copied arguments and hands it to _save, which applies it to working copies, gives the
 * resulting document to _doc and makes the copies the new members in its last callback. Listeners
 * learn of new lists through changed.
 */
#include "state/chat_folders_model.h"

#include "clock.h"
#include "errors.h"
#include "json_lists.h"
#include "log.h"

namespace pelk {

// Takes whatever fields have the expected type and leaves the rest at their defaults: a chat id
// written as text is skipped, and a flag counts only when it is a real JSON true.
ChatFolder ChatFolder::fromJson(const Json& j) {
  ChatFolder f;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) f.id = qs(it->get<std::string>());
  if (auto it = j.find("name"); it != j.end() && it->is_string()) f.name = qs(it->get<std::string>()).trimmed();
  if (auto it = j.find("chats"); it != j.end() && it->is_array()) {
    for (const Json& c : *it) {
      if (c.is_number()) f.chats.insert(qint64(c.get<double>()));
    }
  }
  auto flag = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  f.allPrivate = flag("private");
  f.allGroups = flag("groups");
  f.unreadOnly = flag("unread");
  return f;
}

Json ChatFolder::toJson() const {
  Json j{{"id", ss(id)}, {"name", ss(name)}};
  if (!chats.isEmpty()) {
    // QSet has no fixed iteration order, so sorting makes equal sets come out alike. An empty set
    // and false flags are left out, which fromJson reads back as empty and false.
    std::vector<qint64> ids(chats.begin(), chats.end());
    std::sort(ids.begin(), ids.end());
    j["chats"] = ids;
  }
  if (allPrivate) j["private"] = true;
  if (allGroups) j["groups"] = true;
  if (unreadOnly) j["unread"] = true;
  return j;
}

ChatFolder ChatFolder::copyWith(const Changes& c) const {
  ChatFolder f = *this;
  if (c.name) f.name = *c.name;
  if (c.chats) f.chats = *c.chats;
  if (c.allPrivate) f.allPrivate = *c.allPrivate;
  if (c.allGroups) f.allGroups = *c.allGroups;
  if (c.unreadOnly) f.unreadOnly = *c.unreadOnly;
  return f;
}

// One of three rules must match, and unreadOnly can only narrow the result: a folder with nothing
// but unreadOnly set holds no chat at all.
bool ChatFolder::has(const ChatDto& chat) const {
  const bool group = chat.kind == QLatin1String("group");
  const bool match = chats.contains(chat.id) || (allPrivate && !group) || (allGroups && group);
  return match && !(unreadOnly && chat.unread < 1);
}

size_t qHash(const ChatFolder& f, size_t seed) {
  return qHashMulti(seed, f.id, f.name, qHashRangeCommutative(f.chats.begin(), f.chats.end()), f.allPrivate, f.allGroups,
                    f.unreadOnly);
}

ChatFoldersModel::ChatFoldersModel(PelkClient& client)
    : _client(client),
      _doc(client, QStringLiteral("chats"),
           QStringLiteral("Сохранённые папки не открываются на этом устройстве — изменения не сохранены")) {}

void ChatFoldersModel::read(const Json& document, std::vector<qint64>& pinned, std::vector<ChatFolder>& folders) {
  // Filled first and moved out at the end, so a FormatError leaves the caller's lists as they
  // were.
  std::vector<qint64> pins;
  std::vector<ChatFolder> list;
  if (document.is_object()) {
    if (auto it = document.find("pinned"); it != document.end()) {
      if (!it->is_array()) throw FormatError(QStringLiteral("\"pinned\" is not a list"));
      for (const Json& p : *it) {
        if (p.is_number()) pins.push_back(qint64(p.get<double>()));
      }
    }
    if (auto it = document.find("folders"); it != document.end()) {
      if (!it->is_array()) throw FormatError(QStringLiteral("\"folders\" is not a list"));
      logUnreadable(QStringLiteral("папки чатов"),
                    eachObjectOf(*it, [&list](const Json& f) { list.push_back(ChatFolder::fromJson(f)); }));
    }
  }
  pinned = std::move(pins);
  folders = std::move(list);
}

Json ChatFoldersModel::document(const std::vector<qint64>& pinned, const std::vector<ChatFolder>& folders) {
  Json pins = Json::array(), list = Json::array();
  for (size_t i = 0; i < pinned.size() && i < size_t(kMaxPins); ++i) pins.push_back(pinned[i]);
  for (size_t i = 0; i < folders.size() && i < size_t(kMaxFolders); ++i) list.push_back(folders[i].toJson());
  return Json{{"v", 1}, {"pinned", pins}, {"folders", list}};
}

QCoro::Task<void> ChatFoldersModel::load() {
  const auto alive = _doc.alive();
  try {
    auto fetch = _doc.fetch([this](const Json& d) { read(d, _pinned, _folders); });
    co_await std::move(fetch);
  } catch (const std::exception& e) {
    if (*alive) debugLog(QStringLiteral("папки чатов"), errorText(e));
  }
  // The model may be destroyed during the await, so the flag taken beforehand is checked before
  // the signal. changed goes out after a failed fetch too, with the lists then in place.
  if (!*alive) co_return;
  emit changed();
}

QCoro::Task<void> ChatFoldersModel::_save(Change change) {
  const Change apply = change;
  std::vector<qint64> pins;
  std::vector<ChatFolder> folders;
  auto save = _doc.save(
      [&] {
        // Copying from the members on each call means that building the document again, say after
        // the next callback has read a newer one, applies the edit to fresh lists and not to
        // already edited ones.
        pins = _pinned;
        folders = _folders;
        apply(pins, folders);
        return document(pins, folders);
      },
      [this](const Json& d) { read(d, _pinned, _folders); },
      [&] {
        // document writes no more than these limits, so the lists are cut the same way to match
        // it; of 11 pins the last one goes.
        if (pins.size() > size_t(kMaxPins)) pins.resize(kMaxPins);
        if (folders.size() > size_t(kMaxFolders)) folders.resize(kMaxFolders);
        _pinned = pins;
        _folders = folders;
        emit changed();
      },
      QStringLiteral("Не удалось сохранить: папки постоянно меняет другое устройство"));
  co_await std::move(save);
}

std::optional<ChatFolder> ChatFoldersModel::folder(const QString& id) const {
  for (const ChatFolder& f : _folders) {
    if (f.id == id) return f;
  }
  return std::nullopt;
}

QString ChatFoldersModel::newFolderId() {
  // Microseconds; two ids in the same millisecond still differ.
  static qint64 last = 0;
  // Taking at least last + 1 keeps ids rising within a run even if the clock stands still or steps
  // back: two calls at 5 ms give 5000 and 5001, written in base 36 as 3uw and 3ux.
  last = std::max(last + 1, Clock::current().nowMs() * 1000);
  return QString::number(last, 36);
}

QCoro::Task<void> ChatFoldersModel::saveFolder(ChatFolder folder) {
  const ChatFolder f = folder;
  // The limit concerns new ids alone; an existing folder can still be replaced when the list is
  // full.
  if (!this->folder(f.id) && _folders.size() >= size_t(kMaxFolders)) {
    throw ApiError(400, QStringLiteral("bad_request"), QStringLiteral("Папок может быть до 12"));
  }
  auto save = _save([f](std::vector<qint64>&, std::vector<ChatFolder>& folders) {
    for (ChatFolder& x : folders) {
      if (x.id == f.id) {
        x = f;
        return;
      }
    }
    folders.push_back(f);
  });
  co_await std::move(save);
}

QCoro::Task<void> ChatFoldersModel::deleteFolder(QString id) {
  const QString key = id;
  auto save = _save([key](std::vector<qint64>&, std::vector<ChatFolder>& folders) {
    std::erase_if(folders, [&](const ChatFolder& f) { return f.id == key; });
  });
  co_await std::move(save);
}

QCoro::Task<void> ChatFoldersModel::moveFolder(QString id, int position) {
  const QString key = id;
  const int to = position;
  auto save = _save([key, to](std::vector<qint64>&, std::vector<ChatFolder>& folders) {
    auto it = std::find_if(folders.begin(), folders.end(), [&](const ChatFolder& f) { return f.id == key; });
    if (it == folders.end()) return;
    const ChatFolder f = *it;
    folders.erase(it);
    // The position counts in the list after the removal: moving A in A, B, C to 1 gives B, A, C,
    // while 9 is clamped to 2 and gives B, C, A.
    const int at = std::clamp(to, 0, int(folders.size()));
    folders.insert(folders.begin() + at, f);
  });
  co_await std::move(save);
}

QCoro::Task<void> ChatFoldersModel::toggleInFolder(QString folderId, qint64 chatId) {
  const QString key = folderId;
  const qint64 chat = chatId;
  auto save = _save([key, chat](std::vector<qint64>&, std::vector<ChatFolder>& folders) {
    for (ChatFolder& f : folders) {
      if (f.id != key) continue;
      QSet<qint64> set = f.chats;
      if (!set.remove(chat)) set.insert(chat);
      f = f.copyWith({.chats = set});
      return;
    }
  });
  co_await std::move(save);
}

bool ChatFoldersModel::isPinned(qint64 chatId) const {
  return std::find(_pinned.begin(), _pinned.end(), chatId) != _pinned.end();
}

QCoro::Task<void> ChatFoldersModel::togglePin(qint64 chatId) {
  const qint64 chat = chatId;
  if (!isPinned(chat) && _pinned.size() >= size_t(kMaxPins)) {
    throw ApiError(400, QStringLiteral("bad_request"),
                   QStringLiteral("Закрепить можно до 10 чатов — сначала открепите какой-нибудь"));
  }
  auto save = _save([chat](std::vector<qint64>& pins, std::vector<ChatFolder>&) {
    // erase returns the number of entries removed; 0 means the chat was not pinned, so it is put
    // in front of the other pins.
    if (std::erase(pins, chat) == 0) pins.insert(pins.begin(), chat);
  });
  co_await std::move(save);
}

// Pins come in pin order, then the rest in the order given; a pin without a chat in the list is
// passed over. Pins 7, 3 over chats 1, 3, 5, 7 give 7, 3, 1, 5.
std::vector<const ChatDto*> ChatFoldersModel::ordered(const std::vector<ChatDto>& chats) const {
  std::vector<const ChatDto*> out;
  out.reserve(chats.size());
  for (qint64 pin : _pinned) {
    for (const ChatDto& c : chats) {
      if (c.id == pin) {
        out.push_back(&c);
        break;
      }
    }
  }
  for (const ChatDto& c : chats) {
    if (!isPinned(c.id)) out.push_back(&c);
  }
  return out;
}

void ChatFoldersModel::clear() {
  _doc.reset();
  _pinned.clear();
  _folders.clear();
  emit changed();
}

}  // namespace pelk
