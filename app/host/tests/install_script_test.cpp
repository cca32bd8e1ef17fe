/*
 * Checks the bash script that buildHostInstallScript() generates, first as text and then by
 * running it. The text tests look for required and forbidden fragments, shell quoting and the
 * refusal to embed the SSH password. The run tests use the ScriptRun fixture: SetUp() puts stub
 * commands and a signed release into a temporary folder, a test adjusts them, and run() feeds the
 * script to bash. The results are then read from the exit code, the output, the files under the
 * fake home and a log that the stubs and the deploy scripts append to.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include "errors.h"
#include "host/install_script.h"
#include "release_signature.h"
#include "test_files.h"

namespace pelk {
namespace {

// Takes the domain before the user, the reverse of HostTarget::parse(), because tests set a domain
// more often than another user.
HostTarget target(const QString& host, const QString& domain = {}, const QString& user = QStringLiteral("root")) {
  return HostTarget::parse(host, user, domain);
}

QStringList linesOf(const QString& script) { return script.split(QLatin1Char('\n')); }

// Runs text with bash -c and gives its standard output.
QString bashOutput(const QString& text) {
  QProcess p;
  p.start(QStringLiteral("bash"), {QStringLiteral("-c"), text});
  // Waits at most 20 seconds. The exit code is not looked at, so a command that fails shows up as
  // output that differs from the expected text.
  p.waitForFinished(20000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Each value makes a round trip through a real shell. Had quoting let $(...), backquotes or
// ${HOME} through, bash would expand them and the output would differ. printf %s adds no newline,
// so the comparison is exact, including the line break inside one value.
TEST(InstallScript, QuotedValuesReadBackUnchanged) {
  const QString values[] = {QString(), QStringLiteral("plain"), QStringLiteral("it's"), QStringLiteral("'"),
                            QStringLiteral("$(touch /tmp/x) `id` ${HOME} \"q\" \\ ; | & \n next"),
                            QStringLiteral("''\"'\"''"), QStringLiteral("пароль ✓")};
  for (const QString& v : values) {
    SCOPED_TRACE(v.toStdString());
    EXPECT_EQ(bashOutput(QStringLiteral("printf %s ") + shellQuote(v)), v);
  }
}

// Downloaded code runs as root only when the build pinned its digest; else the host's package
// manager installs the engine.
TEST(InstallScript, ContainerEngineFromThePackageManagerOrAPinnedInstaller) {
  HostScriptSources sources = HostScriptSources::builtIn();
  const HostTarget host = target(QStringLiteral("203.0.113.10"));
  sources.engineInstaller = QStringLiteral("https://engine.example/install.sh");
  // The installer address stays set while the digest is empty, which shows that an address alone
  // does not select the installer.
  sources.engineInstallerSha256.clear();
  const QString unpinned = buildHostInstallScript(host, QString(), sources);
  EXPECT_TRUE(unpinned.contains(QStringLiteral("    as_root apt-get install -y docker.io\n")));
  EXPECT_FALSE(unpinned.contains(QStringLiteral("engine.example")));
  EXPECT_FALSE(unpinned.contains(QStringLiteral("| as_root sh")));
  // Has the length of a SHA-256 digest in hex. The script is only inspected here, so no file has
  // to match it.
  sources.engineInstallerSha256 = QString(64, QLatin1Char('a'));
  const QString pinned = buildHostInstallScript(host, QString(), sources);
  EXPECT_TRUE(pinned.contains(QStringLiteral("curl --proto '=https' --proto-redir '=https' --tlsv1.2 -fsSL -o "
                                             "\"$ENGINE_SH\" 'https://engine.example/install.sh'")));
  // Even a pinned installer is not piped straight into a root shell: it is saved to a file first,
  // which leaves room to compare its digest before it runs.
  EXPECT_FALSE(pinned.contains(QStringLiteral("| as_root sh")));
}

TEST(InstallScript, FixedTextsAndTheReadyLine) {
  const QString script = buildHostInstallScript(target(QStringLiteral("203.0.113.10:2222")), QString());
  const QStringList lines = linesOf(script);
  ASSERT_GE(lines.size(), 8);
  EXPECT_EQ(lines.mid(0, 5), (QStringList{QStringLiteral("#!/usr/bin/env bash"),
                                          QStringLiteral("# Свой сервер Pelk. Пароль SSH в этот файл не входит."),
                                          QStringLiteral("# Секреты из ~/pelk/.env не печатать и никуда не пересылать."),
                                          QStringLiteral("set -euo pipefail"),
                                          QStringLiteral("export DEBIAN_FRONTEND=noninteractive")}));
  // The SSH port 2222 from the address must not appear in the URL of the ready line.
  EXPECT_TRUE(script.endsWith(QStringLiteral("\n\necho \"PELK_READY https://203.0.113.10\"\n")));
  // Bash takes a carriage return as part of the word before it, so a single one could break a
  // command or a value.
  EXPECT_FALSE(script.contains(QLatin1Char('\r')));
  for (const char* line : {"RELEASE_VERSION='2.0.11'", "ROOT=\"$HOME/pelk\"", "SRC=\"$ROOT/src\"", "DOMAIN=''",
                           "CERT_HOST='203.0.113.10'", "-----END PUBLIC KEY-----'"})
    EXPECT_TRUE(lines.contains(QString::fromUtf8(line))) << line;
  EXPECT_TRUE(script.contains(
      QStringLiteral("echo 'Нужны права root или sudo без пароля: пароль SSH в скрипт не передаётся.' >&2")));
  // The run tests pass the script to bash on standard input. A child that read from the same input
  // would swallow the commands still to come, hence the redirect from /dev/null.
  EXPECT_TRUE(script.contains(QStringLiteral("sudo -n true </dev/null")));
  // With -n bash only parses the text, so a syntax error is found without running any step.
  EXPECT_EQ(QProcess::execute(QStringLiteral("bash"), {QStringLiteral("-n"), QStringLiteral("-c"), script}), 0);
}

// With a domain the script calls get-cert.sh; without one it calls make-dev-cert.sh and leaves
// get-cert.sh out altogether. A domain port such as 8443 belongs to the ready line.
TEST(InstallScript, CertificateStepFollowsTheDomain) {
  const QString withDomain =
      buildHostInstallScript(target(QStringLiteral("203.0.113.10"), QStringLiteral("chat.example.org:8443")), QString());
  EXPECT_TRUE(withDomain.contains(QStringLiteral("bash \"$SRC/deploy/get-cert.sh\" \"$DOMAIN\"")));
  EXPECT_FALSE(withDomain.contains(QStringLiteral("PELK_CERT_EXTRA")));
  EXPECT_TRUE(withDomain.endsWith(QStringLiteral("echo \"PELK_READY https://chat.example.org:8443\"\n")));
  const QString bare = buildHostInstallScript(target(QStringLiteral("[2001:db8::1]")), QString());
  EXPECT_FALSE(bare.contains(QStringLiteral("get-cert.sh")));
  EXPECT_TRUE(bare.contains(QStringLiteral("bash \"$SRC/deploy/make-dev-cert.sh\" \"$ROOT/data/certs\" --missing")));
  EXPECT_TRUE(bare.endsWith(QStringLiteral("echo \"PELK_READY https://[2001:db8::1]\"\n")));
}

// Building fails with StateError when the script text contains the password. A short password
// could match by chance, so 11 characters of "set -euo pipefail" pass while all 17 are refused.
// "deployer_acc" has 12 characters and passes because it matches only within the 16-character user
// name, which the caller supplied.
TEST(InstallScript, PasswordIsCheckedAgainstTheText) {
  const QString longUser = QStringLiteral("deployer_account");
  struct Case {
    QString password;
    QString user;
    bool refused;
  };
  const Case cases[] = {
      {QStringLiteral("set -euo pi"), QStringLiteral("root"), false},    // 11 characters: too short to matter
      {QStringLiteral("set -euo pipefail"), QStringLiteral("root"), true},
      {QStringLiteral("deployer_acc"), longUser, false},                 // only inside the user name
      {QStringLiteral("Unrelated-Secret-42"), QStringLiteral("root"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.toStdString());
    const HostTarget t = target(QStringLiteral("203.0.113.10"), {}, c.user);
    if (c.refused) {
      try {
        buildHostInstallScript(t, c.password);
        // Reached only when building did not throw; the failure is recorded and the next case
        // still runs.
        ADD_FAILURE() << "not refused";
      } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Скрипт установки содержит пароль SSH"));
      }
    } else {
      EXPECT_FALSE(buildHostInstallScript(t, c.password).isEmpty());
    }
  }
}

// HostTarget::parse() accepts this text, so the exception comes from building the script, and the
// caller gets no partial script.
TEST(InstallScript, LooseIpv6HostIsRefusedBeforeWriting) {
  EXPECT_THROW(buildHostInstallScript(target(QStringLiteral("abc:def:")), QString()), FormatError);
}

// ---- The script run on this machine against a fake host: stub commands, a signed release.

struct Keys {
  // An Ed25519 key pair made afresh for each object: the raw 32-byte public key goes into the
  // script, and the private half signs the release. The object owns the key and frees it in its
  // destructor, so pass it by reference.
  QByteArray publicKey;
  EVP_PKEY* key = nullptr;
  Keys() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    // Holds the buffer size on the way in and the written length on the way out, so it must match
    // the resize below.
    size_t n = 32;
    publicKey.resize(32);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &n);
  }
  ~Keys() { EVP_PKEY_free(key); }
  // Gives the raw 64-byte signature; callers encode it as Base64 before writing it. Ed25519 hashes
  // internally and signs in one call, which is why no digest is named and the whole message is
  // passed at once.
  QByteArray sign(const QByteArray& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    QByteArray sig(64, '\0');
    size_t n = 64;
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()));
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

using testing::writeFile;

// A file that cannot be opened reads as empty, the same as an empty file. Tests that care about
// absence ask QFile::exists() instead.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A fake host in a temporary folder. Googletest builds a new fixture for each test, so folder,
// keys and call log are not shared between tests; a test that loops over cases has to reset them
// itself.
class ScriptRun : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    home = dir.filePath(QStringLiteral("home"));
    bin = dir.filePath(QStringLiteral("bin"));
    releases = dir.filePath(QStringLiteral("releases"));
    calls = dir.filePath(QStringLiteral("calls.log"));
    QDir().mkpath(home);
    // curl serves the release folder and the address echo; docker and sudo are stand-ins.
    writeFile(bin + QStringLiteral("/curl"), QStringLiteral(R"(#!/bin/bash
echo "curl $*" >> %2
out=""; url=""
while [ $# -gt 0 ]; do
  case "$1" in -o) out="$2"; shift ;; https://*) url="$1" ;; esac
  shift
done
case "$url" in
  https://ip.test/*) echo 198.51.100.7 ;;
  https://releases.test/*) cp "%1/${url#https://releases.test/}" "$out" ;;
  https://engine.test/*) cp "%1/engine.sh" "$out" ;;
  *) exit 22 ;;
esac
)").arg(releases, calls).toUtf8(), true);
    // Logs the call and succeeds, so the engine looks installed and working unless a test removes
    // this stub.
    writeFile(bin + QStringLiteral("/docker"), QStringLiteral("#!/bin/bash\necho \"docker $*\" >> %1\n").arg(calls).toUtf8(), true);
    // Refuses every request by default. The engine test replaces this stub with one that runs the
    // command it is given.
    writeFile(bin + QStringLiteral("/sudo"), "#!/bin/bash\nexit 1\n", true);
    writeFile(bin + QStringLiteral("/usermod"), "#!/bin/bash\nexit 1\n", true);
    // The script installs what it misses through the package manager: never on this machine.
    writeFile(bin + QStringLiteral("/apt-get"), "#!/bin/bash\nexit 1\n", true);
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) << "the script checks signatures with openssl";
    makeRelease(QStringLiteral("2.0.11"), QStringLiteral("pelk-server-2.0.11.tar.gz"));
  }

  // A release whose deploy scripts write what they were given to the calls log.
  void makeRelease(const QString& version, const QString& checksumName) {
    // Writes version only into the marker inside the archive, and checksumName only into the
    // checksum list. The archive file keeps its 2.0.11 name, so a test can make either one
    // disagree with it. Calling this again overwrites the earlier release.
    const QString tree = dir.filePath(QStringLiteral("tree"));
    writeFile(tree + QStringLiteral("/src/.pelk-release"), version.toUtf8());
    writeFile(tree + QStringLiteral("/src/deploy/remote-up.sh"), QStringLiteral("echo \"remote-up\" >> %1\n").arg(calls).toUtf8());
    writeFile(tree + QStringLiteral("/src/deploy/get-cert.sh"), QStringLiteral("echo \"get-cert $*\" >> %1\n").arg(calls).toUtf8());
    writeFile(tree + QStringLiteral("/src/deploy/make-dev-cert.sh"),
              QStringLiteral("echo \"make-dev-cert $* [$PELK_CERT_EXTRA]\" >> %1\n").arg(calls).toUtf8());
    writeFile(tree + QStringLiteral("/web/index.html"), "<html></html>");
    QDir().mkpath(releases);
    const QString archive = QStringLiteral("pelk-server-2.0.11.tar.gz");
    ASSERT_EQ(QProcess::execute(QStringLiteral("tar"), {QStringLiteral("-czf"), releases + QLatin1Char('/') + archive,
                                                        QStringLiteral("-C"), tree, QStringLiteral("src"), QStringLiteral("web")}),
              0);
    const QByteArray digest =
        QCryptographicHash::hash(readFile(releases + QLatin1Char('/') + archive), QCryptographicHash::Sha256).toHex();
    // The sha256sum format: hex digest, two spaces, file name.
    const QByteArray sums = digest + "  " + checksumName.toUtf8() + "\n";
    writeFile(releases + QLatin1Char('/') + archive + QStringLiteral(".sha256"), sums);
    // The signature covers the checksum list, not the archive. The archive is vouched for through
    // its digest in that list, so archive, list and signature must be produced in this order.
    writeFile(releases + QLatin1Char('/') + archive + QStringLiteral(".sha256.sig"), keys.sign(sums).toBase64() + "\n");
  }

  struct Outcome {
    int code;
    QString out, err;
  };
  // Builds the script for the target with the test addresses and key, runs it and collects the
  // exit code and both outputs. It reads engineSha256 and the stubs as they are at the time of the
  // call, so set them up beforehand.
  Outcome run(const HostTarget& t) {
    const QString script = buildHostInstallScript(
        t, QString(), {QStringLiteral("https://releases.test"), QStringLiteral("2.0.11"), keys.publicKey,
                       QStringLiteral("https://engine.test/install.sh"), engineSha256, QStringLiteral("https://ip.test/")});
    QProcess p;
    // Starts empty, so the script sees only HOME and PATH and nothing from the environment of the
    // person running the tests.
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), home);
    // The stub folder comes first, so its commands win over the system ones, while tar, openssl
    // and the like are still found.
    env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"), {QStringLiteral("-s")});
    p.write(script.toUtf8());
    // Bash reads the script from this channel and needs the end of input to know that it is
    // complete.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
  }
  // A path below the installation folder, or the folder itself when rel is empty.
  QString root(const QString& rel = {}) const { return home + QStringLiteral("/pelk") + (rel.isEmpty() ? QString() : QLatin1Char('/') + rel); }
  QStringList callLines() const { return QString::fromUtf8(readFile(calls)).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

  QTemporaryDir dir;
  Keys keys;
  QString home, bin, releases, calls;
  // Empty unless a test sets it, which makes the script use the package manager if the engine is
  // missing.
  QString engineSha256;
};

TEST_F(ScriptRun, InstallsWithoutDomainAndKeepsTheCertificateNamesUnique) {
  writeFile(root(QStringLiteral(".env")), "SECRET=x\nPELK_CERT_EXTRA=\"203.0.113.10\"\nOTHER=y\n");
  const Outcome o = run(target(QStringLiteral("203.0.113.10:2222")));
  ASSERT_EQ(o.code, 0) << o.err.toStdString();
  // The leading line break makes sure the ready line stands alone, and endsWith that nothing
  // follows it.
  EXPECT_TRUE(o.out.endsWith(QStringLiteral("\nPELK_READY https://203.0.113.10\n"))) << o.out.toStdString();
  // Checks the start of the backup path only, because the script adds a suffix after the version.
  EXPECT_TRUE(o.out.contains(QStringLiteral("Устанавливаю Pelk 2.0.11. Предыдущие файлы: ") + root(QStringLiteral("backups/install-2.0.11."))));
  EXPECT_EQ(readFile(root(QStringLiteral(".env"))), "SECRET=x\nOTHER=y\nPELK_CERT_EXTRA=203.0.113.10 198.51.100.7\n");
  EXPECT_TRUE(QFile::exists(root(QStringLiteral("src/deploy/remote-up.sh"))));
  EXPECT_TRUE(QFile::exists(root(QStringLiteral("web/index.html"))));
  const QStringList log = callLines();
  EXPECT_TRUE(log.contains(QStringLiteral("remote-up")));
  // The brackets hold PELK_CERT_EXTRA as the deploy script saw it, so the names must reach its
  // environment as well as the .env file.
  EXPECT_TRUE(log.contains(QStringLiteral("make-dev-cert %1 --missing [203.0.113.10 198.51.100.7]").arg(root(QStringLiteral("data/certs")))));
  EXPECT_FALSE(log.join(QLatin1Char('\n')).contains(QStringLiteral("get-cert")));
  // No staging folder is left behind.
  EXPECT_TRUE(QDir(root()).entryList({QStringLiteral(".install.*")}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

// A host without the engine: the package manager installs it, or the pinned installer runs
// only when its bytes match; every download is https only, redirects included.
TEST_F(ScriptRun, TheEngineComesFromThePackageManagerOrAMatchingPinnedInstaller) {
  // sudo runs what it is given; installing the engine puts the docker stand-in in place.
  writeFile(bin + QStringLiteral("/sudo"), "#!/bin/bash\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n", true);
  // Read before the loop, which deletes the docker stub ahead of each case.
  const QByteArray dockerStub = readFile(bin + QStringLiteral("/docker"));
  // Stands for a successful engine installation. Both the apt-get stub and the fake installer run
  // it, so docker appears in either way.
  const QString installDocker = QStringLiteral("cp %1/docker.stub %2/docker; chmod +x %2/docker").arg(dir.path(), bin);
  writeFile(dir.filePath(QStringLiteral("docker.stub")), dockerStub);
  writeFile(bin + QStringLiteral("/systemctl"), "#!/bin/bash\nexit 0\n", true);
  const QByteArray installer =
      QStringLiteral("#!/bin/sh\necho engine-installer >> %1\n%2\n").arg(calls, installDocker).toUtf8();
  writeFile(releases + QStringLiteral("/engine.sh"), installer);
  // Taken over the exact bytes that the curl stub will serve, so a change to the installer text
  // has to come before this line.
  const QString sha = QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
  struct Case {
    const char* name;
    QString pinned;  // the digest the build pinned
    bool installs;
    QString called;
  };
  const Case cases[] = {
      {"no pinned installer: the package manager", QString(), true, QStringLiteral("apt-get install -y docker.io")},
      {"pinned and matching", sha, true, QStringLiteral("engine-installer")},
      {"pinned and different", QString(64, QLatin1Char('0')), false, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left an installation, a log that is only appended to, and perhaps a docker
    // stub. Without this reset, a case could pass on what an earlier one did.
    QDir(root()).removeRecursively();
    QFile::remove(calls);
    QFile::remove(bin + QStringLiteral("/docker"));
    writeFile(bin + QStringLiteral("/apt-get"),
              QStringLiteral("#!/bin/bash\necho \"apt-get $*\" >> %1\n[ \"$1\" = install ] && { %2; }\nexit 0\n")
                  .arg(calls, installDocker).toUtf8(), true);
    engineSha256 = c.pinned;
    const Outcome o = run(target(QStringLiteral("203.0.113.10")));
    const QStringList log = callLines();
    if (c.installs) {
      EXPECT_EQ(o.code, 0) << o.err.toStdString();
      EXPECT_TRUE(log.contains(c.called)) << log.join(QLatin1Char('\n')).toStdString();
    } else {
      // A mismatch ends the whole installation: the installer has not run, and the release is not
      // brought up either.
      EXPECT_NE(o.code, 0);
      EXPECT_TRUE(o.err.contains(QStringLiteral("Установщик docker не совпал с ожидаемым — не запускаю его.")))
          << o.err.toStdString();
      EXPECT_FALSE(log.contains(QStringLiteral("engine-installer")));
      EXPECT_FALSE(log.contains(QStringLiteral("remote-up")));
    }
    // The log shows arguments after bash has removed the quotes, so '=https' in the script reads
    // =https here. In the package manager case there is no such line to check.
    for (const QString& line : log) {
      if (line.startsWith(QStringLiteral("curl ")) && line.contains(QStringLiteral("engine.test"))) {
        EXPECT_TRUE(line.contains(QStringLiteral("--proto =https --proto-redir =https"))) << line.toStdString();
      }
    }
  }
  engineSha256.clear();
}

TEST_F(ScriptRun, Ipv6HostAddsOnlyTheEchoedAddress) {
  const Outcome o = run(target(QStringLiteral("2001:db8::1")));
  ASSERT_EQ(o.code, 0) << o.err.toStdString();
  EXPECT_EQ(readFile(root(QStringLiteral(".env"))), "PELK_CERT_EXTRA=198.51.100.7\n");
  EXPECT_TRUE(o.out.endsWith(QStringLiteral("PELK_READY https://[2001:db8::1]\n")));
}

TEST_F(ScriptRun, DomainGetsItsCertificate) {
  const Outcome o = run(target(QStringLiteral("203.0.113.10"), QStringLiteral("chat.example.org")));
  ASSERT_EQ(o.code, 0) << o.err.toStdString();
  EXPECT_TRUE(callLines().contains(QStringLiteral("get-cert chat.example.org")));
  EXPECT_FALSE(QFile::exists(root(QStringLiteral(".env"))));
  EXPECT_TRUE(o.out.endsWith(QStringLiteral("PELK_READY https://chat.example.org\n")));
}

// The .pelk-release marker identifies src as an earlier Pelk installation, which may be replaced.
// Both src and web move to the backup, including old.html, which the new release does not have.
TEST_F(ScriptRun, EarlierReleaseIsMovedToTheBackup) {
  writeFile(root(QStringLiteral("src/.pelk-release")), "2.0.10");
  writeFile(root(QStringLiteral("web/old.html")), "old");
  const Outcome o = run(target(QStringLiteral("203.0.113.10")));
  ASSERT_EQ(o.code, 0) << o.err.toStdString();
  const QStringList backups = QDir(root(QStringLiteral("backups"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  // Stops the test on a wrong count, because front() below needs an entry.
  ASSERT_EQ(backups.size(), 1);
  const QString backup = root(QStringLiteral("backups/") + backups.front());
  EXPECT_EQ(readFile(backup + QStringLiteral("/src/.pelk-release")), "2.0.10");
  EXPECT_TRUE(QFile::exists(backup + QStringLiteral("/web/old.html")));
  EXPECT_EQ(readFile(root(QStringLiteral("src/.pelk-release"))), "2.0.11");
}

// Each case spoils one thing, and the script must fail before it makes a backup, installs web,
// starts the release or prints the ready line.
TEST_F(ScriptRun, RefusalsStopBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::function<void(ScriptRun&)> prepare;
    // %1 is filled with the src path. An empty text means that only the failure itself is checked,
    // not its wording.
    QString error;
  };
  const Case cases[] = {
      {"foreign installation",
       [](ScriptRun& s) { writeFile(s.root(QStringLiteral("src/mine.txt")), "keep"); },
       QStringLiteral("В %1 есть неизвестная установка. Сохрани её отдельно перед установкой Pelk.")},
      {"checksum of another archive",
       [](ScriptRun& s) { s.makeRelease(QStringLiteral("2.0.11"), QStringLiteral("other.tar.gz")); }, QString()},
      {"release of another version",
       [](ScriptRun& s) { s.makeRelease(QStringLiteral("2.0.12"), QStringLiteral("pelk-server-2.0.11.tar.gz")); }, QString()},
      {"signature by another key",
       [](ScriptRun& s) {
         // A well-formed signature over the correct checksum list, but by a key other than the one
         // in the script, so only verification against the pinned key can reject it.
         Keys other;
         const QByteArray sums = readFile(s.releases + QStringLiteral("/pelk-server-2.0.11.tar.gz.sha256"));
         writeFile(s.releases + QStringLiteral("/pelk-server-2.0.11.tar.gz.sha256.sig"), other.sign(sums).toBase64());
       },
       QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(root()).removeRecursively();
    QFile::remove(calls);
    // Restores a good release, since the previous case may have left a wrong name, version or
    // signature. It has to come before prepare(), which spoils it again.
    makeRelease(QStringLiteral("2.0.11"), QStringLiteral("pelk-server-2.0.11.tar.gz"));
    c.prepare(*this);
    const Outcome o = run(target(QStringLiteral("203.0.113.10")));
    EXPECT_NE(o.code, 0);
    if (!c.error.isEmpty()) {
      EXPECT_TRUE(o.err.contains(c.error.arg(root(QStringLiteral("src"))))) << o.err.toStdString();
    }
    EXPECT_FALSE(o.out.contains(QStringLiteral("PELK_READY")));
    EXPECT_FALSE(QFile::exists(root(QStringLiteral("backups"))));
    // The foreign installation case creates src itself, so the checks look at web and backups,
    // which only the script would create.
    EXPECT_FALSE(QFile::exists(root(QStringLiteral("web"))));
    EXPECT_FALSE(callLines().contains(QStringLiteral("remote-up")));
  }
}

}  // namespace
}  // namespace pelk
