#include "server_origin.h"

#include <QRegularExpression>
#include <algorithm>

#include "test_server.h"

namespace pelk::testserver {

namespace {

// A DNS name or a bracketed IPv6 address, then perhaps a port.
const QString kHost = QStringLiteral(
    R"((?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*|\[[0-9a-f:.]+\])(?::[0-9]{1,5})?)");

// The entries of a comma-separated list, lower case; false at the first that fails the form.
bool addEntries(QStringList& into, const QString& list, const QRegularExpression& form, const QString& what,
                QString& error) {
  for (const QString& part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QString entry = part.trimmed().toLower();
    if (entry.isEmpty()) continue;
    if (!form.match(entry).hasMatch()) {
      error = QStringLiteral("«%1» не %2").arg(part.trimmed(), what);
      return false;
    }
    if (!into.contains(entry)) into << entry;
  }
  return true;
}

// The values of every header of the name.
QList<QByteArray> valuesOf(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name) {
  QList<QByteArray> values;
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) values << value.trimmed();
  return values;
}

// The Host values clients send for the server itself: with its port, and without it only
// when the port is the scheme's default, which clients leave out.
bool ownHost(const QByteArray& host, quint16 port, bool tls) {
  static const QByteArray names[] = {"127.0.0.1", "localhost", "[::1]"};
  const QByteArray withPort = ':' + QByteArray::number(port);
  const bool defaultPort = port == (tls ? 443 : 80);
  for (const QByteArray& name : names)
    if (host == name + withPort || (defaultPort && host == name)) return true;
  return false;
}

}  // namespace

bool WebAccess::allowHosts(const QString& list, QString& error) {
  static const QRegularExpression form(QStringLiteral("^") + kHost + QStringLiteral("\\z"));
  return addEntries(hosts, list, form, QStringLiteral("имя узла (имя или адрес и, может быть, порт)"), error);
}

bool WebAccess::allowOrigins(const QString& list, QString& error) {
  // "null" is what any page in a sandbox sends: it names no one and is never allowed.
  static const QRegularExpression form(QStringLiteral("^[a-z][a-z0-9+.-]*://") + kHost + QStringLiteral("\\z"));
  return addEntries(origins, list, form, QStringLiteral("источник вида https://имя[:порт]"), error);
}

std::optional<WebRefusal> webRefusal(TestServer& server, const QList<QPair<QByteArray, QByteArray>>& headers) {
  const WebAccess& access = server.area<WebAccess>();
  const QList<QByteArray> hosts = valuesOf(headers, "host");
  const bool tls = server.baseUrl().scheme() == QLatin1String("https");
  if (hosts.size() != 1 ||
      !(ownHost(hosts.first().toLower(), server.port(), tls) ||
        access.hosts.contains(QString::fromLatin1(hosts.first().toLower())))) {
    return WebRefusal{421, QStringLiteral("misdirected"), QStringLiteral("Запрос адресован другому серверу")};
  }
  for (const QByteArray& origin : valuesOf(headers, "origin")) {
    if (!access.origins.contains(QString::fromLatin1(origin.toLower())))
      return WebRefusal{403, QStringLiteral("forbidden"), QStringLiteral("Сервер не принимает запросы веб-страниц")};
  }
  return std::nullopt;
}

WebRefusal notJsonRefusal() {
  return {415, QStringLiteral("unsupported_media_type"), QStringLiteral("Тело запроса должно быть в формате JSON")};
}

bool jsonBodyAllowed(const QList<QPair<QByteArray, QByteArray>>& headers, qsizetype bodySize) {
  const QList<QByteArray> types = valuesOf(headers, "content-type");
  if (types.isEmpty()) return bodySize == 0;
  return std::all_of(types.begin(), types.end(), [](const QByteArray& type) {
    return type.split(';').first().trimmed().toLower() == "application/json";
  });
}

}  // namespace pelk::testserver
