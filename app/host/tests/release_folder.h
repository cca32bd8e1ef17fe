#pragma once
// A server release folder over https on 127.0.0.1: the archive's checksum file and its
// signature under a release key of the test's own, from a certificate of the test's CA.
#include <QSslCertificate>
#include <QSslKey>

#include "host/host_install_io.h"
#include "identity.h"
#include "test_ca.h"
#include "test_server.h"

namespace pelk::test {

struct ReleaseFolder {
  testing::TestCa ca;
  SigningKeyPair signer = SigningKeyPair::generate();
  testserver::TestServer server{testserver::Areas::core};
  HostReleases releases;

  ReleaseFolder() {
    const testing::IssuedCertificate issued = ca.issue(QStringLiteral("127.0.0.1"));
    started = server.startTls(QSslCertificate(issued.certPem), QSslKey(issued.keyPem, QSsl::Ec));
    releases.sources = HostScriptSources::builtIn();
    releases.sources.releaseBase = server.baseUrl().toString() + QStringLiteral("/releases/server");
    releases.sources.releaseKey = signer.publicKey();
    releases.devCa = ca.rootPem();
    publish(QByteArray(64, 'a') + "  " + releases.sources.archive().toUtf8() + "\n");
  }

  // Serves sums as the checksum file, signed by key (the folder's own unless given).
  void publish(const QByteArray& sums, const SigningKeyPair* key = nullptr) {
    const QString path = QStringLiteral("/releases/server/") + releases.sources.archive() + QStringLiteral(".sha256");
    server.clearAnswers();
    server.answerOn("GET", path, testserver::FixedAnswer{200, sums, "text/plain"});
    server.answerOn("GET", path + QStringLiteral(".sig"),
                    testserver::FixedAnswer{200, (key ? *key : signer).sign(sums).toBase64() + "\n", "text/plain"});
  }

  bool started = false;
};

}  // namespace pelk::test
