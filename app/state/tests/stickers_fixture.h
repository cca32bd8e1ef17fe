#pragma once
// Sessions of one or two accounts against the test server, for the models that keep their
// documents in sealed user blobs.
#include "client_fixture.h"

namespace pelk::testing {

class BlobFixture : public ClientFixture {
 public:
  static constexpr const char* kPassword = "пароль для блобов";

  // A signed-in device of the account (made on first use).
  Profile& device(const QString& name) {
    bool known = false;
    for (const auto& [id, u] : accounts().users) known = known || u.username == name;
    if (!known) seedUser(name, kPassword);
    Profile& p = profile();
    signIn(p, name, kPassword);
    return p;
  }
  testserver::Accounts::Blob& blob(Profile& p, const QString& name) {
    return accounts().users.at(p->ownId()).blobs[name];
  }
  // Writes a document sealed by this device straight into the server.
  void store(Profile& p, const QString& name, const Json& document) {
    auto& b = blob(p, name);
    b.blob = runTask(p->vault().sealBlob(name, document));
    ++b.version;
  }
  int puts(const QString& name) const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "PUT" && r.path() == QStringLiteral("/api/me/blobs/") + name;
    return n;
  }
  // Every PUT of the blob answers 409.
  void refuseAll(const QString& name) {
    server.answerOn("PUT", QStringLiteral("/api/me/blobs/") + name, 409,
                    Json{{"code", "conflict"}, {"message", "Версия устарела"}});
  }
};

}  // namespace pelk::testing
