#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

#include "json.h"
#include "version.h"

namespace pelk {

// The interface settings the server announces. Built only through parse/decode, which
// validate strictly; every failure is a FormatError with one fixed message.
class RuntimeConfig {
 public:
  static constexpr qint64 kMaxRevision = 9007199254740991;  // 2^53 - 1
  static constexpr qsizetype kMaxBytes = 32768;

  static RuntimeConfig parse(const Json& raw, bool allowUnknown = false);
  // Size check, JSON decode, then parse with unknown keys dropped.
  static RuntimeConfig decode(const QString& text);
  static RuntimeConfig decode(const QByteArray& utf8);
  static const RuntimeConfig& empty();

  // The eight settings with their defaults, in order.
  static const Json& defaults();
  static const QStringList& platformNames();

  qint64 revision() const { return _revision; }
  const QString& minVersion() const { return _minVersion; }
  const Json& values() const { return _values; }        // setting key -> value
  const Json& platforms() const { return _platforms; }  // platform -> settings
  const std::array<int, 3>& largeFileDays() const { return _largeFileDays; }
  const std::optional<QString>& notice() const { return _notice; }

  Json toJson() const;
  // The program's version is at least minVersion.
  bool compatible(const QString& programVersion = QString::fromLatin1(kAppVersion)) const;
  // All eight settings for a platform, in the order of the defaults.
  Json forClient(const QString& platform) const;

 private:
  RuntimeConfig() = default;

  qint64 _revision = 0;
  QString _minVersion = QStringLiteral("1.05.0");
  Json _values = Json::object();
  Json _platforms = Json::object();
  std::array<int, 3> _largeFileDays{5, 2, 1};
  std::optional<QString> _notice;
};

}  // namespace pelk
