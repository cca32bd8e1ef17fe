#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

// Server address rules and the optional development root certificate.
class AppConfig {
 public:
  // The server offered when none is stored: the environment's PELK_DEFAULT_SERVER when set
  // at start, else the build's PELK_DEFAULT_SERVER when given.
  static QString defaultServer();
  static constexpr const char* defaultServerVariable = "PELK_DEFAULT_SERVER";
  static constexpr const char* devCaAsset = "assets/certs/pelk-dev-ca.crt";

  // The stored text unchanged, or the default server when there is none.
  static QString initialServer(const std::optional<QString>& stored);
  // Trimmed; blank gives the default server; "https://" in front when there is no "://";
  // trailing slashes removed. Nothing else changes.
  static QString normalizeServer(const QString& text);
  // PEM bytes of the development CA from the program's assets, or nothing.
  static QCoro::Task<std::optional<QByteArray>> loadDevCa();
  // Where loadDevCa looks: the resource bundle, then beside the executable.
  static std::optional<QByteArray> readDevCa();
};

}  // namespace pelk
