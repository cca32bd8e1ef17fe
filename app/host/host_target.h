#pragma once
#include <QString>
#include <optional>

namespace pelk {

// The outcome of one own-server installation.
struct HostInstallResult {
  bool ok = false;
  std::optional<QString> url;    // the address the server announced, when ok
  std::optional<QString> error;  // a Russian sentence, when not ok
};

// A checked SSH host for the own-server installer: where to log in, and the domain (if any)
// under which the installed server answers.
class HostTarget {
 public:
  // Reads the three fields of the own-server section. Throws FormatError with a Russian
  // message; the checks run user, address, domain and the first failure wins.
  static HostTarget parse(const QString& host, const QString& user, const QString& domain);

  const QString& host() const { return _host; }
  int port() const { return _port; }
  const QString& user() const { return _user; }
  const QString& domain() const { return _domain; }
  std::optional<int> domainPort() const { return _domainPort; }

  // "https://" + the domain (else the host) + the domain's port; an IPv6 host in brackets.
  // Throws FormatError when the host cannot stand in an address (a hex-and-colons text that
  // is no IPv6 address).
  QString httpsUrl() const;

 private:
  HostTarget() = default;

  QString _host;
  int _port = 22;
  QString _user;
  QString _domain;
  std::optional<int> _domainPort;
};

}  // namespace pelk
