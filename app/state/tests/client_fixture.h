#pragma once
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

#include "bytes.h"
#include "clock.h"
#include "data/prefs.h"
#include "net/tests/net_fixture.h"
#include "platform/pref_store.h"
#include "platform/secure_storage.h"
#include "run_task.h"
#include "server_accounts.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "state/vault_model.h"
#include "test_server.h"
#include "vault.h"

namespace pelk::testing {

// One installation of the program: its preference file and secure storage, and the client
// running over them (made again by restart()).
struct Profile {
  std::shared_ptr<Prefs> prefs;
  std::shared_ptr<FakeSecureStorage> secure = std::make_shared<FakeSecureStorage>();
  std::unique_ptr<PelkClient> client;

  DevCa devCa;

  explicit Profile(const QString& path, DevCa ca = std::nullopt) : devCa(std::move(ca)) {
    prefs = std::make_shared<Prefs>(PrefStore::open(path));
    client = std::make_unique<PelkClient>(prefs, devCa, secure);
  }
  PelkClient* operator->() { return client.get(); }
  // A new client over the same files, as after a restart; restore is left to the caller.
  void restart() {
    client.reset();
    client = std::make_unique<PelkClient>(prefs, devCa, secure);
  }
};

class ClientFixture : public ::testing::Test {
 public:
  // The lowest count a client accepts keeps the password derivation of sign-ins cheap.
  static constexpr qint64 kCheapIterations = PelkClient::kMinIterations;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(server.start());
  }
  void TearDown() override {
    spin(50);  // answers in flight land before their models go
    for (auto& p : profiles) p->client.reset();
    spin(20);
  }

  QString address() const { return server.baseUrl().toString(); }
  // Requests the server saw with this method and decoded path.
  int requestCount(const QByteArray& method, const QString& path) const {
    const auto& all = server.requests();
    return int(std::count_if(all.begin(), all.end(),
                             [&](const testserver::Request& r) { return r.method == method && r.path() == path; }));
  }
  testserver::Accounts& accounts(testserver::TestServer& s) { return s.area<testserver::Accounts>(); }
  testserver::Accounts& accounts() { return accounts(server); }

  Profile& profile() {
    profiles.push_back(std::make_unique<Profile>(dir.filePath(QStringLiteral("prefs%1.json").arg(profiles.size()))));
    return *profiles.back();
  }

  // An account on the server whose password derivation is cheap.
  qint64 seedUser(testserver::TestServer& s, const QString& name, const QString& password) {
    const QByteArray salt = randomBytes(16);
    const LoginKeys keys = LoginKeys::deriveBlocking(password, salt, int(kCheapIterations));
    return accounts(s).addUser(name, name, salt, kCheapIterations, keys.authKey);
  }
  qint64 seedUser(const QString& name, const QString& password) { return seedUser(server, name, password); }

  // Signs in and waits until the end-to-end engine runs.
  void signIn(Profile& p, const QString& name, const QString& password, const QString& at = QString()) {
    const auto pending = runTask(p->login(at.isEmpty() ? address() : at, name, password));
    ASSERT_FALSE(pending.has_value());
    ASSERT_TRUE(waitUntil([&] { return p->e2e().ready(); }));
  }

  QTemporaryDir dir;
  testserver::TestServer server;
  std::vector<std::unique_ptr<Profile>> profiles;
};

// A runtime configuration document as a server sends it.
inline QByteArray runtimeConfigText(qint64 revision, std::optional<QString> notice = std::nullopt,
                                    const QString& minVersion = QStringLiteral("1.0.0")) {
  Json doc{{"schema", 1}, {"revision", revision}, {"minVersion", ss(minVersion)}, {"values", {{"searchHint", "Найти"}}}};
  if (notice) doc["notice"] = ss(*notice);
  return QByteArray::fromStdString(doc.dump());
}

// Virtual time for a whole test: installed before the server and the clients are made and
// removed after they are gone.
struct VirtualTime {
  FakeClock clock;
  ScopedClock scoped{clock};
};

class ClockedClientFixture : public VirtualTime, public ClientFixture {};

}  // namespace pelk::testing
