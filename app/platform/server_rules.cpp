/*
 * Decides from a URL's scheme and host alone, without looking any name up, whether plain text may
 * be used and whether the development CA may vouch; both answers rest on the same loopback test.
 */
#include "platform/server_rules.h"

#include <QHostAddress>


namespace pelk {

bool isLoopbackHost(const QString& host) {
  const QString h = host.toLower();
  if (h == QLatin1String("localhost")) return true;
  // A name that is no IP address parses to a null address, so 127.0.0.1.pelk.example is not
  // loopback.
  const QHostAddress address(h);
  return !address.isNull() && address.isLoopback();
}

std::optional<QString> plainTextRefusal(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("ws")) return std::nullopt;
  if (isLoopbackHost(url.host())) return std::nullopt;
  return QStringLiteral("Без шифрования (http://) можно подключиться только к серверу на этом компьютере. "
                        "Укажите адрес, начинающийся с https://");
}

bool devCaAllowedFor(const QUrl& url) {
  if (isLoopbackHost(url.host())) return true;
  const QString built = QStringLiteral(PELK_DEFAULT_SERVER);
  const QString devHost = built.isEmpty() ? QString() : QUrl(built).host();
  return !devHost.isEmpty() && url.host().compare(devHost, Qt::CaseInsensitive) == 0;
}

}  // namespace pelk
