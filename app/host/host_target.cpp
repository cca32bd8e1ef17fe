/*
 * Turns the typed server address, SSH user and optional domain into a checked HostTarget, and
 * forms the https address under which the server will answer. Address and domain go through the
 * same splitHost, which strips the parts of a pasted link, separates the port and validates the
 * host. parse then applies a different port rule to each, because one port is for SSH and the
 * other for the web. Unusable input ends in a FormatError carrying a sentence for the user.
 */
#include "host/host_target.h"

#include <QHostAddress>
#include <QRegularExpression>

#include "errors.h"

namespace pelk {

namespace {

const QString kBadAddress = QStringLiteral("Непонятный адрес");
const QString kBadPort = QStringLiteral("Непонятный порт");

// The port stays 64 bits wide so that a number such as 70000 survives until parse can refuse it.
// web is set only by an http or https scheme.
struct Split {
  QString host;
  std::optional<qint64> port;
  bool web = false;
};

struct Site {
  QString host;
  std::optional<int> port;
};

bool validHost(const QString& host) {
  static const QRegularExpression quad(QStringLiteral(R"(^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$)"));
  static const QRegularExpression hexColons(QStringLiteral("^[0-9A-Fa-f:]+$"));
  static const QRegularExpression name(QStringLiteral(
      "^(?=.{1,253}$)(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)*[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
  if (const auto m = quad.match(host); m.hasMatch()) {
    for (int i = 1; i <= 4; ++i)
      if (m.captured(i).toInt() > 255) return false;
    return true;
  }
  // Only the characters are checked, so "1:2" passes; httpsUrl does the real IPv6 test. A zone
  // suffix with "%" is refused.
  if (host.contains(QLatin1Char(':'))) return hexColons.match(host).hasMatch();
  return name.match(host).hasMatch();
}

// A decimal port; too many digits to read is a refusal like any port out of range.
qint64 portOf(const QString& digits) {
  bool ok = false;
  const qint64 port = digits.toLongLong(&ok);
  if (!ok) throw FormatError(kBadPort);
  return port;
}

Split splitHost(const QString& raw, const QString& emptyMessage) {
  static const QRegularExpression scheme(QStringLiteral("^([a-zA-Z][a-zA-Z0-9+.-]*)://"));
  static const QRegularExpression bracket(QStringLiteral(R"(^\[([^\]]+)\](?::([0-9]+))?$)"));
  static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  Split out;
  QString text = raw.trimmed();
  if (text.isEmpty()) throw FormatError(emptyMessage);
  if (const auto m = scheme.match(text); m.hasMatch()) {
    const QString name = m.captured(1).toLower();
    // Every scheme is cut off, but only these two mark the text as a web link, whose port says
    // nothing about SSH.
    out.web = name == QLatin1String("https") || name == QLatin1String("http");
    text = text.mid(m.capturedLength());
  } else if (text.startsWith(QLatin1String("//"))) {
    text = text.mid(2);
  }
  // "root@host:2222" becomes "host:2222". The user in it is dropped, as the user field decides.
  if (const qsizetype at = text.lastIndexOf(QLatin1Char('@')); at >= 0) text = text.mid(at + 1);
  static const QRegularExpression tail(QStringLiteral("[/?#]"));
  if (const qsizetype cut = text.indexOf(tail); cut >= 0) text = text.left(cut);
  text = text.trimmed();
  if (text.isEmpty()) throw FormatError(emptyMessage);

  if (text.startsWith(QLatin1Char('['))) {
    const auto m = bracket.match(text);
    if (!m.hasMatch()) throw FormatError(kBadAddress);
    // The brackets are removed: "[::1]:2222" gives host "::1" and port 2222.
    out.host = m.captured(1);
    if (m.hasCaptured(2) && !m.captured(2).isEmpty()) out.port = portOf(m.captured(2));
  } else {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    out.host = text;
    if (colon > 0) {
      const QString before = text.left(colon);
      const QString after = text.mid(colon + 1);
      // A port is recognised only after a single colon. "host:2222" is split, while "fe80::1:22"
      // has more colons in front and stays whole as an IPv6 address. "host:abc" also stays whole
      // and then fails validHost.
      if (!before.contains(QLatin1Char(':')) && digits.match(after).hasMatch()) {
        out.host = before;
        out.port = portOf(after);
      }
    }
  }
  // One closing dot, as in a fully qualified name, is dropped because the name pattern would
  // refuse it.
  if (out.host.endsWith(QLatin1Char('.'))) out.host.chop(1);
  if (!validHost(out.host)) throw FormatError(kBadAddress);
  return out;
}

bool inRange(qint64 port) { return port >= 1 && port <= 65535; }

}  // namespace

HostTarget HostTarget::parse(const QString& host, const QString& user, const QString& domain) {
  static const QRegularExpression userPattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9._-]{0,31}$"));
  HostTarget t;
  t._user = user.trimmed();
  if (t._user.isEmpty()) throw FormatError(QStringLiteral("Укажите пользователя SSH"));
  if (!userPattern.match(t._user).hasMatch()) throw FormatError(QStringLiteral("Неподходящее имя пользователя"));

  const Split address = splitHost(host, QStringLiteral("Укажите адрес сервера"));
  // For a web link, no port, 443 and 80 all lead to 22, while 2222 stays. Without a web scheme,
  // "host:443" keeps 443.
  qint64 port = address.port.value_or(22);
  // A pasted web link names the host, not its https port.
  if (address.web && (!address.port || *address.port == 443 || *address.port == 80)) port = 22;
  if (!inRange(port)) throw FormatError(kBadPort);
  t._host = address.host;
  t._port = int(port);

  if (!domain.trimmed().isEmpty()) {
    const Split site = splitHost(domain, QStringLiteral("Непонятный домен"));
    if (site.port && !inRange(*site.port)) throw FormatError(kBadPort);
    t._domain = site.host;
    // 443 and 80 are left out, so httpsUrl adds no port for them; 8443 would be kept and shown.
    if (site.port && *site.port != 443 && *site.port != 80) t._domainPort = int(*site.port);
  }
  return t;
}

QString HostTarget::httpsUrl() const {
  // Written by hand: a URL parser would read "1.2.3" as the IPv4 address 1.2.0.3.
  const QString host = (_domain.isEmpty() ? _host : _domain).toLower();
  QString text = QStringLiteral("https://");
  if (host.contains(QLatin1Char(':'))) {
    if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol) throw FormatError(kBadAddress);
    text += QLatin1Char('[') + host + QLatin1Char(']');
  } else {
    text += host;
  }
  // Only the domain's port appears here; the SSH port does not belong in a web address.
  if (_domainPort) text += QLatin1Char(':') + QString::number(*_domainPort);
  return text;
}

}  // namespace pelk
