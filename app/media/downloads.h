#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "chain.h"
#include "download_files.h"
#include "json.h"
#include "awaitables.h"

namespace pelk {

class Prefs;

// The saved copies of one account: an index in the preferences ("download.records." + the
// account key) of files in the download folder, trusted only while size and hash match.
class Downloads {
 public:
  using Load = std::function<QCoro::Task<QByteArray>()>;
  using Open = std::function<QCoro::AsyncGenerator<QByteArray>()>;

  Downloads(std::shared_ptr<Prefs> prefs, QString server, qint64 userId);
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  const QString& accountKey() const { return _accountKey; }

  bool known(const QString& key) const;
  // A saved copy that may be opened: unchanged since its last check, else checked now.
  QCoro::Task<std::optional<QString>> openable(QString key);
  // A saved copy whose size and hash are checked now; a failed check drops the record
  // unless it names the user's own source file.
  QCoro::Task<std::optional<QString>> existing(QString key);
  QCoro::Task<std::optional<QByteArray>> read(QString key);
  // The first of "source" and "path" that names an existing file.
  QCoro::Task<std::optional<QString>> location(QString key);
  qint64 bytes() const;

  // StateError "Сохранённый файл недоступен" when the file cannot be read.
  QCoro::Task<void> remember(QString key, QString path);
  QCoro::Task<void> rememberSource(QString key, QString path, QByteArray bytes);
  QCoro::Task<void> rememberSourceHash(QString key, QString path, qint64 size, QString hash);

  // Saves once per key at a time: a second call while one runs gets the same result.
  QCoro::Task<std::optional<QString>> save(QString key, QString name, Load load,
                                           Cancellation cancellation = {});
  QCoro::Task<std::optional<QString>> saveStream(QString key, QString name, qint64 size, Open open,
                                                 Cancellation cancellation = {});

 private:
  Json entries() const;
  Json record(const QString& key) const;
  QCoro::Task<void> update(QString key, std::optional<Json> record);
  // The running save of key, or the one that start() begins now.
  QCoro::Task<std::optional<QString>> once(
      QString key, std::function<QCoro::Task<std::optional<QString>>()> start);
  QCoro::Task<std::optional<QString>> runSave(QString key, QString name, Load load,
                                              Cancellation cancellation);
  QCoro::Task<std::optional<QString>> runSaveStream(QString key, QString name, qint64 size,
                                                    Open open, Cancellation cancellation);

  struct InFlightEnd;
  std::shared_ptr<Prefs> _prefs;
  QString _accountKey;
  QHash<QString, std::shared_ptr<SharedResult<std::optional<QString>>>> _inFlight;
  Chain _updates;
};

}  // namespace pelk
