#include <QUuid>
#include <gmock/gmock.h>

#include "platform/net_platform.h"
#include "platform/secure_storage.h"
#include "run_task.h"

namespace pelk {
namespace {

// Sets environment variables for one test and restores them.
class EnvGuard {
 public:
  void set(const char* name, const QByteArray& value) {
    _saved.emplace_back(name, qgetenv(name), qEnvironmentVariableIsSet(name));
    qputenv(name, value);
  }
  ~EnvGuard() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      if (std::get<2>(*it)) {
        qputenv(std::get<0>(*it), std::get<1>(*it));
      } else {
        qunsetenv(std::get<0>(*it));
      }
    }
  }

 private:
  std::vector<std::tuple<const char*, QByteArray, bool>> _saved;
};

TEST(ProxyRuleTest, LocalAndPrivateHostsGoDirect) {
  EnvGuard env;
  env.set("http_proxy", "http://proxy.test:3128");
  env.set("https_proxy", "proxy.test:8443");
  env.set("no_proxy", "skip.example,.inner.example");
  const std::pair<const char*, const char*> cases[] = {
      {"https://localhost/api", "DIRECT"},
      {"http://[::1]:8080/", "DIRECT"},
      {"https://printer.local/", "DIRECT"},
      {"http://127.0.0.1/", "DIRECT"},
      {"http://10.1.2.3/", "DIRECT"},
      {"http://192.168.0.9/", "DIRECT"},
      {"http://172.20.1.5/", "DIRECT"},
      {"http://172.32.0.1/", "PROXY proxy.test:3128"},
      {"http://172.15.0.1/", "PROXY proxy.test:3128"},
      {"https://chat.example/", "PROXY proxy.test:8443"},
      {"wss://chat.example/ws", "PROXY proxy.test:8443"},
      {"https://skip.example/", "DIRECT"},
      {"https://a.inner.example/", "DIRECT"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(proxyFor(QUrl(QString::fromLatin1(url))), want) << url;
}

TEST(ProxyRuleTest, NoProxyVariablesMeansDirect) {
  EnvGuard env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) env.set(name, "");
  EXPECT_EQ(proxyFor(QUrl(QStringLiteral("https://chat.example/"))), "DIRECT");
}

TEST(SecureStorageTest, SystemKeychainRoundTrip) {
  auto storage = createSecureStorage();
  const QString key = QStringLiteral("pelk.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  try {
    testing::runTask(storage->write(key, QStringLiteral("value")), 5000);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no system keyring answers here: " << e.what();
  }
  EXPECT_EQ(testing::runTask(storage->read(key), 5000), "value");
  testing::runTask(storage->remove(key), 5000);
  EXPECT_EQ(testing::runTask(storage->read(key), 5000), std::nullopt);
}

}  // namespace
}  // namespace pelk
