#include "config/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace pelk {

QString AppConfig::defaultServer() {
  // Read once, at the first use during start-up: the server handed over at run time comes
  // before the build's setting, so one build serves any local server.
  static const QString chosen = [] {
    const QString handed = qEnvironmentVariable(defaultServerVariable).trimmed();
    if (!handed.isEmpty()) return handed;
    const QString built = QStringLiteral(PELK_DEFAULT_SERVER);
    return built.isEmpty() ? QStringLiteral("https://pelk.example") : built;
  }();
  return chosen;
}

QString AppConfig::initialServer(const std::optional<QString>& stored) {
  return stored ? *stored : defaultServer();
}

QString AppConfig::normalizeServer(const QString& text) {
  QString s = text.trimmed();
  if (s.isEmpty()) return defaultServer();
  if (!s.contains(QLatin1String("://"))) s.prepend(QLatin1String("https://"));
  while (s.endsWith(QLatin1Char('/'))) s.chop(1);
  return s;
}

std::optional<QByteArray> AppConfig::readDevCa() {
#ifndef PELK_DEVELOPMENT
  // Only a build made for development trusts a root of its own.
  return std::nullopt;
#endif
  const QString asset = QString::fromLatin1(devCaAsset);
  QStringList places{QStringLiteral(":/") + asset};
  if (QCoreApplication::instance()) {
    places << QDir(QCoreApplication::applicationDirPath()).filePath(asset);
  }
  for (const QString& path : places) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) return file.readAll();
  }
  return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> AppConfig::loadDevCa() { co_return readDevCa(); }

}  // namespace pelk
