#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

#include "json.h"

namespace pelk {

// Descriptor of one attachment, carried inside sealed message content.
struct MediaRef {
  QString id;  // 32 lowercase hex digits; empty in the placeholder of an unsent attachment
  std::optional<QString> cipherHash;
  std::optional<qint64> cipherSize;
  std::optional<qint64> chat;
  QByteArray key;  // 32 bytes; empty in the placeholder
  qint64 size = 0;
  QString mime = QStringLiteral("application/octet-stream");
  QString name;
  std::optional<qint64> w;
  std::optional<qint64> h;
  std::optional<double> dur;
  std::optional<QByteArray> thumb;
  std::optional<QByteArray> wave;

  // Raises FormatError for a malformed reference, including ids, keys and sizes that
  // could not have come from a real upload.
  static MediaRef fromJson(const Json& object);
  Json toJson() const;

  bool operator==(const MediaRef&) const = default;
};

// A JSON number truncated toward zero to an integer; nullopt for non-numbers, non-finite
// values and values outside the 64-bit range.
std::optional<qint64> truncatedNumber(const Json& value);

// "1:15": whole minutes, ":" and two-digit seconds of the rounded duration.
QString formatDuration(double seconds);
// "1.5 КБ".
QString formatBytes(qint64 n);

}  // namespace pelk
