/*
 * Maintains a JSON index of saved files in the preferences and runs the saves that fill it. The
 * index is read afresh for each question, while changes go through one queue as read, modify and
 * write. A save first looks for a copy that still matches its record and fetches only when there
 * is none; callers asking for the same key meanwhile share the running save through _inFlight. A
 * record holds size, hash and a time of access, which lets a later open skip hashing when the file
 * has not changed since.
 */
#include "downloads.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include "clock.h"
#include "data/prefs.h"
#include "media_util.h"

namespace pelk {

namespace {

using Saved = std::optional<QString>;

// A field of the wrong type reads as absent, so a malformed record fails the comparisons below
// instead of throwing.
std::optional<QString> textOf(const Json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return qs(it->get<std::string>());
}

std::optional<qint64> integerOf(const Json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

// Carries the user's own file over when a record is rebuilt, so a new saved copy does not make the
// index forget it.
Json sourceOf(const Json& old) {
  const auto source = old.is_object() ? textOf(old, "source") : std::nullopt;
  return source ? Json(ss(*source)) : Json(nullptr);
}

Json makeRecord(Json source, const QString& path, qint64 size, const QString& hash, qint64 now) {
  Json r = Json::object();
  r["source"] = std::move(source);
  r["path"] = ss(path);
  r["size"] = size;
  r["hash"] = ss(hash);
  r["accessed"] = now;
  return r;
}

// Passes the pieces on while counting and hashing them; the digest is set at the end.
QCoro::AsyncGenerator<QByteArray> checked(QCoro::AsyncGenerator<QByteArray> source, qint64 size,
                                          Cancellation cancellation, std::shared_ptr<QString> digest) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  qint64 total = 0;
  auto it = co_await source.begin();
  while (it != source.end()) {
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    QByteArray piece = *it;
    total += piece.size();
    // Tested before the piece is passed on: with size 10 and pieces of 6 and 5 bytes, the total of
    // 11 throws and the second piece is never written.
    if (total > size) throw StateError(QStringLiteral("Размер файла не совпал"));
    hash.addData(piece);
    co_yield piece;
    co_await ++it;
  }
  // Thrown while saveDownloadStream asks for the next piece, so a short stream ends there as a
  // failed save and is not renamed.
  if (total != size) throw StateError(QStringLiteral("Файл скачан не полностью"));
  *digest = QString::fromLatin1(hash.result().toHex());
}

}  // namespace

Downloads::Downloads(std::shared_ptr<Prefs> prefs, QString server, qint64 userId)
    : _prefs(std::move(prefs)), _accountKey(mediaAccountKey(server, userId)) {}

// Missing, unparsable or non-object text gives an empty index, so callers can rely on getting an
// object.
Json Downloads::entries() const {
  const auto text = _prefs->downloadRecords(_accountKey);
  if (!text) return Json::object();
  try {
    Json all = Json::parse(text->toStdString());
    return all.is_object() ? all : Json::object();
  } catch (const Json::exception&) {
    return Json::object();
  }
}

Json Downloads::record(const QString& key) const {
  const Json all = entries();
  const auto it = all.find(ss(key));
  return it == all.end() ? Json(nullptr) : *it;
}

bool Downloads::known(const QString& key) const { return entries().contains(ss(key)); }

qint64 Downloads::bytes() const {
  qint64 sum = 0;
  const Json all = entries();
  for (const auto& [k, r] : all.items()) {
    if (r.is_object()) sum += integerOf(r, "size").value_or(0);
  }
  return sum;
}

QCoro::Task<void> Downloads::update(QString key, std::optional<Json> value) {
  auto job = [this, key, value]() -> QCoro::Task<void> {
    // Read inside the job, not before it is queued: two updates that both started from the old
    // index would each write it back without the other's change.
    Json all = entries();
    if (value) {
      all[ss(key)] = *value;
    } else {
      all.erase(ss(key));
    }
    co_await _prefs->setDownloadRecords(_accountKey, qs(all.dump()));
  };
  auto queued = _updates.run(job);
  co_await std::move(queued);
}

QCoro::Task<std::optional<QString>> Downloads::existing(QString key) {
  Json r = record(key);
  if (!r.is_object()) co_return std::nullopt;
  const auto path = textOf(r, "path");
  if (!path) co_return std::nullopt;
  // Taken before hashing, so a change made while the file is being read gets a stamp no earlier
  // than this and openable checks again.
  const qint64 now = Clock::current().nowMs();
  const auto print = co_await fingerprint(*path);
  if (print && integerOf(r, "size") == print->size && textOf(r, "hash") == print->hash) {
    r["verified"] = true;
    r["accessed"] = now;
    co_await update(key, r);
    co_return path;
  }
  // Also reached when the file cannot be read. A record with a source stays, because location can
  // still offer that file.
  if (!textOf(r, "source")) co_await update(key, std::nullopt);
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> Downloads::openable(QString key) {
  const Json r = record(key);
  if (!r.is_object()) co_return std::nullopt;
  const auto path = textOf(r, "path");
  if (!path) co_return std::nullopt;
  if (const auto accessed = integerOf(r, "accessed")) {
    // rememberSourceHash stores a size and hash given by its caller, not read from the file, so
    // such a record needs one full check before the quick path applies.
    const bool ownUnverified = path == textOf(r, "source") && r.value("verified", Json()) != Json(true);
    if (!ownUnverified) {
      const auto stamp = co_await fileStamp(*path);
      // Strictly earlier: with accessed at 5000, a last change at 4999 opens without hashing,
      // while one at 5000 could lie on either side of that moment and falls through to existing.
      if (stamp && integerOf(r, "size") == stamp->size && stamp->lastChange < *accessed) {
        co_return path;
      }
    }
  }
  co_return co_await existing(key);
}

QCoro::Task<std::optional<QByteArray>> Downloads::read(QString key) {
  const auto path = co_await existing(key);
  if (!path) co_return std::nullopt;
  co_return co_await readDownload(*path);
}

// Tests existence alone; the content may differ from the record.
QCoro::Task<std::optional<QString>> Downloads::location(QString key) {
  const Json r = record(key);
  if (!r.is_object()) co_return std::nullopt;
  for (const char* name : {"source", "path"}) {
    const auto path = textOf(r, name);
    if (path && QFileInfo::exists(*path)) co_return path;
  }
  co_return std::nullopt;
}

QCoro::Task<void> Downloads::remember(QString key, QString path) {
  const auto print = co_await fingerprint(path);
  if (!print) throw StateError(QStringLiteral("Сохранённый файл недоступен"));
  const Json r = makeRecord(sourceOf(record(key)), path, print->size, print->hash,
                            Clock::current().nowMs());
  co_await update(key, r);
}

QCoro::Task<void> Downloads::rememberSource(QString key, QString path, QByteArray bytes) {
  const QString hash = co_await mediaHash(bytes);
  co_await rememberSourceHash(key, path, bytes.size(), hash);
}

QCoro::Task<void> Downloads::rememberSourceHash(QString key, QString path, qint64 size,
                                                QString hash) {
  if (!co_await fileExists(path)) co_return;
  // Path and source name the same file, and "verified" is left out until existing has hashed it.
  const Json r = makeRecord(Json(ss(path)), path, size, hash, Clock::current().nowMs());
  co_await update(key, r);
}

// Unregisters a save when it ends, whatever the outcome.
struct Downloads::InFlightEnd {
  Downloads* d;
  QString key;
  ~InFlightEnd() { d->_inFlight.remove(key); }
};

QCoro::Task<std::optional<QString>> Downloads::once(
    QString key, std::function<QCoro::Task<std::optional<QString>>()> start) {
  auto running = _inFlight.value(key);
  if (!running) {
    running = std::make_shared<SharedResult<Saved>>();
    // Registered before start() because a QCoro task runs at once until it first suspends: a save
    // that ended right there would otherwise find nothing to remove and leave a finished entry
    // behind. A later caller's own loader and cancellation are not used.
    _inFlight.insert(key, running);
    fillShared(start(), running);
  }
  typename SharedResult<Saved>::Awaiter wait{running};
  co_return co_await wait;
}

QCoro::Task<std::optional<QString>> Downloads::save(QString key, QString name, Load load,
                                                    Cancellation cancellation) {
  auto start = [=, this] { return runSave(key, name, load, cancellation); };
  return once(key, start);
}

QCoro::Task<std::optional<QString>> Downloads::saveStream(QString key, QString name, qint64 size,
                                                          Open open, Cancellation cancellation) {
  auto start = [=, this] { return runSaveStream(key, name, size, open, cancellation); };
  return once(key, start);
}

QCoro::Task<std::optional<QString>> Downloads::runSave(QString key, QString name, Load load,
                                                       Cancellation cancellation) {
  const InFlightEnd done{this, key};
  const auto found = co_await existing(key);
  if (cancellation) cancellation->check();
  if (found) co_return found;
  const QByteArray bytes = co_await load();
  if (cancellation) cancellation->check();
  const QString saved = co_await saveDownload(name, bytes, _prefs->downloadFolder(), cancellation);
  // The file is read back and compared with the loaded bytes before a record is made.
  const auto print = co_await fingerprint(saved);
  const QString expected = co_await mediaHash(bytes);
  if (!print || print->size != bytes.size() || print->hash != expected) {
    throw StateError(QStringLiteral("Записанная копия повреждена — попробуйте другую папку"));
  }
  co_await remember(key, saved);
  co_return saved;
}

QCoro::Task<std::optional<QString>> Downloads::runSaveStream(QString key, QString name, qint64 size,
                                                             Open open, Cancellation cancellation) {
  const InFlightEnd done{this, key};
  const auto found = co_await existing(key);
  if (cancellation) cancellation->check();
  if (found) co_return found;
  auto digest = std::make_shared<QString>();
  auto pieces = checked(open(), size, cancellation, digest);
  const QString saved =
      co_await saveDownloadStream(name, std::move(pieces), _prefs->downloadFolder(), cancellation);
  // The digest is set by now: the stream ended normally, so checked() has counted exactly size
  // bytes. Unlike in runSave, the hash is that of the pieces handed to the writer, not of a
  // read-back.
  const Json r = makeRecord(sourceOf(record(key)), saved, size, *digest, Clock::current().nowMs());
  co_await update(key, r);
  co_return saved;
}

}  // namespace pelk
