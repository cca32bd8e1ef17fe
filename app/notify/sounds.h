#pragma once
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <span>

#include <qcoro/qcorotask.h>

namespace pelk {

class WallpaperStore;

// The sounds a user can choose. A choice is a sound value: none (the kind's default),
// "siren", a key of the ring or message table, or a custom file "file:<store name>|<mime>|<label>".
class Sounds {
 public:
  struct Entry {
    QString key;
    QString label;
  };
  struct File {
    QString name;  // in the local picture store
    QString mime;
    QString label;
  };
  struct Sound {
    QByteArray bytes;
    QString mime;
  };

  static inline const QString kSiren = QStringLiteral("siren");
  static inline const QString kRingDefault = QStringLiteral("melody");
  static inline const QString kMessageDefault = QStringLiteral("ding");

  // The built-in choices of a kind, the default first.
  static std::span<const Entry> table(bool ring);
  static bool inTable(const QString& key, bool ring);
  static const QString& defaultKey(bool ring) { return ring ? kRingDefault : kMessageDefault; }

  // The custom file a value names, or none when it is no custom file value.
  static std::optional<File> file(const std::optional<QString>& value);
  // The value of a stored file; "|" in the file name becomes a blank.
  static QString fileChoice(const QString& name, const QString& mime, const QString& fileName);
  static QString label(const std::optional<QString>& value, bool ring);
  // Playable bytes; a missing custom file or an unknown key gives the kind's default tone.
  static QCoro::Task<Sound> resolve(std::shared_ptr<WallpaperStore> store, std::optional<QString> value, bool ring);
  // A built-in tone by key; unknown keys give the message tone.
  static const QByteArray& builtIn(const QString& key);
};

}  // namespace pelk
