#pragma once
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chain.h"
#include "json.h"

namespace pelk {

// The preference store: one JSON object in one file, keys kept as given (they may hold
// "/" and "://"). Reads come from memory; each change is written to a temporary file that
// then replaces the store file, so a crash leaves the old or the new file, never half of one.
class PrefStore : public std::enable_shared_from_this<PrefStore> {
 public:
  // The file in the application-data folder.
  static QString defaultPath();
  // Reads the file when it exists. A damaged file is kept aside as
  // "<name>.damaged-<ms>" and the store starts empty.
  static std::shared_ptr<PrefStore> open(const QString& path = defaultPath());

  const QString& path() const { return _path; }
  std::optional<Json> value(const QString& key) const;
  bool contains(const QString& key) const;
  // Both write the whole store and end when it is on disk; a failed write raises.
  QCoro::Task<void> set(const QString& key, Json value);
  QCoro::Task<void> remove(const QString& key);
  // Ends when every write queued so far has ended.
  QCoro::Task<void> flush();

 private:
  explicit PrefStore(QString path) : _path(std::move(path)) {}
  QCoro::Task<void> save();

  QString _path;
  Json _values = Json::object();
  Chain _chain;
};

}  // namespace pelk
