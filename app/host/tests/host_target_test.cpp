/*
 * Runs HostTarget::parse over tables of address, user and domain texts and compares the parsed
 * fields, or the error message, with what each row expects. Accepted rows go through the getters
 * and httpsUrl(), so they pin both the SSH side (host, port, user) and the web side (domain,
 * domainPort, URL). Refused rows pin which message wins when input fails. A last test covers text
 * that parse() accepts but httpsUrl() refuses.
 */
#include <gtest/gtest.h>

#include "errors.h"
#include "host/host_target.h"

namespace pelk {
namespace {

// The first three fields are the input to parse(), the rest the expected results. The user has no
// expected field, because the loop derives it from the input.
struct Accepted {
  const char* address;
  const char* user;
  const char* domain;
  const char* host;
  int port;
  const char* domainName;
  // Stays empty when the domain names no port, and also for :443 and :80. With 8443 it is set, and
  // the port then shows up in the URL as well.
  std::optional<int> domainPort;
  const char* url;
};

TEST(HostTarget, AcceptsAndNormalises) {
  const Accepted cases[] = {
      {"203.0.113.10", "root", "", "203.0.113.10", 22, "", std::nullopt, "https://203.0.113.10"},
      {"203.0.113.10:2222", "root", "", "203.0.113.10", 2222, "", std::nullopt, "https://203.0.113.10"},
      {"deploy@203.0.113.10:2222", " admin ", "", "203.0.113.10", 2222, "", std::nullopt, "https://203.0.113.10"},
      {"https://Chat.Example.org", "root", "", "Chat.Example.org", 22, "", std::nullopt, "https://chat.example.org"},
      {"https://host.example:443", "root", "", "host.example", 22, "", std::nullopt, "https://host.example"},
      {"http://host.example:80/path", "root", "", "host.example", 22, "", std::nullopt, "https://host.example"},
      {"https://host.example:8443", "root", "", "host.example", 8443, "", std::nullopt, "https://host.example"},
      {"ssh://host.example:2200", "root", "", "host.example", 2200, "", std::nullopt, "https://host.example"},
      {"//host.example:2200", "root", "", "host.example", 2200, "", std::nullopt, "https://host.example"},
      {"[2001:db8::1]:2222", "root", "", "2001:db8::1", 2222, "", std::nullopt, "https://[2001:db8::1]"},
      {"2001:db8::1", "root", "", "2001:db8::1", 22, "", std::nullopt, "https://[2001:db8::1]"},
      {"host.example.", "root", "", "host.example", 22, "", std::nullopt, "https://host.example"},
      {"host.example/a?b#c", "root", "", "host.example", 22, "", std::nullopt, "https://host.example"},
      {"1.2.3", "root", "", "1.2.3", 22, "", std::nullopt, "https://1.2.3"},
      {"203.0.113.10", "_a.b-c9", "chat.example.org:443", "203.0.113.10", 22, "chat.example.org", std::nullopt,
       "https://chat.example.org"},
      {"203.0.113.10", "root", "https://chat.example.org:8443/x", "203.0.113.10", 22, "chat.example.org", 8443,
       "https://chat.example.org:8443"},
      {"203.0.113.10", "root", "chat.example.org:80", "203.0.113.10", 22, "chat.example.org", std::nullopt,
       "https://chat.example.org"},
      {"2001:db8::1", "root", "198.51.100.7", "2001:db8::1", 22, "198.51.100.7", std::nullopt, "https://198.51.100.7"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.address);
    const HostTarget t = HostTarget::parse(QString::fromUtf8(c.address), QString::fromUtf8(c.user),
                                           QString::fromUtf8(c.domain));
    EXPECT_EQ(t.host(), QString::fromUtf8(c.host));
    EXPECT_EQ(t.port(), c.port);
    // " admin " must come back as "admin". That row's address starts with "deploy@", which must
    // not replace the user passed separately.
    EXPECT_EQ(t.user(), QString::fromUtf8(c.user).trimmed());
    EXPECT_EQ(t.domain(), QString::fromUtf8(c.domainName));
    EXPECT_EQ(t.domainPort(), c.domainPort);
    EXPECT_EQ(t.httpsUrl(), QString::fromUtf8(c.url));
  }
}

// The user is a QString here because one row needs a name built at run time.
struct Refused {
  const char* address;
  QString user;
  const char* domain;
  const char* message;
};

// Fields are checked in the order user, address, domain. The first row has a blank user and an
// empty address and reports the user; the row with a blank address and "bad domain" reports the
// address. Keep that order when adding checks, since the message tells which field to correct.
TEST(HostTarget, RefusesWithTheFirstFailingField) {
  // Made only of permitted letters, so its length is the one reason left to refuse it.
  const QString thirtyThree(33, QLatin1Char('a'));
  const Refused cases[] = {
      {"", "  ", "", "Укажите пользователя SSH"},
      {"203.0.113.10", "9root", "", "Неподходящее имя пользователя"},
      {"203.0.113.10", thirtyThree, "", "Неподходящее имя пользователя"},
      {"203.0.113.10", "root;rm", "", "Неподходящее имя пользователя"},
      {"203.0.113.10", "$(id)", "", "Неподходящее имя пользователя"},
      {"  ", "root", "bad domain", "Укажите адрес сервера"},
      {"https:///path", "root", "", "Укажите адрес сервера"},
      {"user@", "root", "", "Укажите адрес сервера"},
      {"[2001:db8::1", "root", "", "Непонятный адрес"},
      {"host.example:", "root", "", "Непонятный адрес"},
      {"203.0.113.256", "root", "", "Непонятный адрес"},
      {"host.example;reboot", "root", "", "Непонятный адрес"},
      {"-oProxyCommand=x", "root", "", "Непонятный адрес"},
      {"host'$(id)'", "root", "", "Непонятный адрес"},
      {"203.0.113.10:0", "root", "", "Непонятный порт"},
      {"203.0.113.10:65536", "root", "", "Непонятный порт"},
      {"203.0.113.10:99999999999999999999999", "root", "", "Непонятный порт"},
      {"https://host.example:0", "root", "", "Непонятный порт"},
      {"203.0.113.10", "root", "/only/path", "Непонятный домен"},
      {"203.0.113.10", "root", "chat.example.org:70000", "Непонятный порт"},
      {"203.0.113.10", "root", "bad_domain.example", "Непонятный адрес"},
      {"203.0.113.10", "root", "x.example'\"`", "Непонятный адрес"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.address);
    try {
      HostTarget::parse(QString::fromUtf8(c.address), c.user, QString::fromUtf8(c.domain));
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
    }
  }
}

// The refusal comes only when the URL is built, so code that calls httpsUrl() must be ready for
// FormatError even after parse() succeeded.
TEST(HostTarget, LooseIpv6TextCannotFormTheAddress) {
  // Hex digits and colons pass the address check but are no IPv6 address.
  const HostTarget t = HostTarget::parse(QStringLiteral("abc:def:"), QStringLiteral("root"), QString());
  EXPECT_EQ(t.host(), QStringLiteral("abc:def:"));
  EXPECT_THROW(t.httpsUrl(), FormatError);
}

}  // namespace
}  // namespace pelk
