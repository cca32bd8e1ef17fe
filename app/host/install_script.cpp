/*
 * Holds the release settings of the build and writes the bash script that installs the server on
 * the host. The script makes sure of curl, openssl and docker, downloads and verifies the release
 * in a temporary folder, moves the old files to a backup, starts the new ones, sets up a
 * certificate and finally prints the address. Inserted settings and target fields pass through
 * shellQuote, while the final address has to pass plainHttps. The finished text is checked for
 * carriage returns and for the SSH password before it is returned.
 */
#include "host/install_script.h"

#include <QStringList>

#include "errors.h"
#include "release_signature.h"
#include "version.h"

#ifndef PELK_SERVER_RELEASES
#define PELK_SERVER_RELEASES ""
#endif
#ifndef PELK_ENGINE_INSTALLER
#define PELK_ENGINE_INSTALLER ""
#endif
#ifndef PELK_ENGINE_INSTALLER_SHA256
#define PELK_ENGINE_INSTALLER_SHA256 ""
#endif
#ifndef PELK_IPV4_ECHO
#define PELK_IPV4_ECHO ""
#endif

namespace pelk {

namespace {

// RFC 8410 SubjectPublicKeyInfo prefix of an Ed25519 key.
const QByteArray kEd25519Prefix = QByteArray::fromHex("302a300506032b6570032100");

// The 12 prefix bytes and a 32-byte key make 44 bytes, or 60 base64 characters, which fit on one
// PEM line. The key length is not checked here; missing() does that. The script's printf adds the
// final newline.
QString pemOf(const QByteArray& key) {
  return QStringLiteral("-----BEGIN PUBLIC KEY-----\n") + QString::fromLatin1((kEd25519Prefix + key).toBase64()) +
         QStringLiteral("\n-----END PUBLIC KEY-----");
}

bool plainHttps(const QString& url) {
  if (!url.startsWith(QLatin1String("https://")) || url.size() <= 8) return false;
  for (QChar c : url) {
    if (c.unicode() <= 32 || c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('\\') ||
        c == QLatin1Char('`'))
      return false;
  }
  return true;
}

}  // namespace

HostScriptSources HostScriptSources::builtIn() {
  return {QStringLiteral(PELK_SERVER_RELEASES), QString::fromLatin1(kAppVersion), ReleaseSignature::builtInPublicKey(),
          QStringLiteral(PELK_ENGINE_INSTALLER), QStringLiteral(PELK_ENGINE_INSTALLER_SHA256).toLower(),
          QStringLiteral(PELK_IPV4_ECHO)};
}

std::optional<QString> HostScriptSources::missing() const {
  if (releaseBase.isEmpty()) {
    return QStringLiteral("В этой сборке Pelk не задан адрес выпусков сервера — ставить нечего. На сервере ничего не "
                          "менялось");
  }
  if (!plainHttps(releaseBase)) {
    return QStringLiteral("Адрес выпусков сервера в этой сборке Pelk не простой https: ") + releaseBase +
           QStringLiteral(". На сервере ничего не менялось");
  }
  // A raw Ed25519 public key has 32 bytes, and pemOf relies on that length.
  if (releaseKey.size() != 32) {
    return QStringLiteral("В этой сборке Pelk нет ключа подписи выпусков — проверить комплект сервера нечем. На сервере "
                          "ничего не менялось");
  }
  return std::nullopt;
}

// The script spells the same name pattern in its ARCHIVE variable, so both must change together.
QString HostScriptSources::archive() const { return QStringLiteral("pelk-server-") + version + QStringLiteral(".tar.gz"); }

QString shellQuote(const QString& value) {
  QString inner = value;
  // Nothing can be escaped inside single quotes, so each one closes the text, adds a double-quoted
  // quote and opens it again: it's becomes 'it'"'"'s'. Everything else, "$" and spaces included,
  // stays literal.
  inner.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'"));
  return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString buildHostInstallScript(const HostTarget& target, const QString& password) {
  return buildHostInstallScript(target, password, HostScriptSources::builtIn());
}

QString buildHostInstallScript(const HostTarget& target, const QString& password, const HostScriptSources& sources) {
  // Throws FormatError for a host of hex digits and colons that is no IPv6 address, so such a
  // target gets no script at all.
  const QString url = target.httpsUrl();
  if (!plainHttps(url))
    throw HostArgumentError(QStringLiteral("httpsUrl"), QStringLiteral("необычный адрес результата"), url);
  const auto q = shellQuote;
  QStringList s;
  // With "set -euo pipefail" a failing command, an unset variable or a failure inside a pipe ends
  // the script with a non-zero code, which the caller reports. Steps that may fail therefore need
  // their own "|| true" or condition. ROOT lies in the home folder of the user who logs in, so a
  // different SSH user gets a separate installation.
  s << QStringLiteral("#!/usr/bin/env bash")
    << QStringLiteral("# Свой сервер Pelk. Пароль SSH в этот файл не входит.")
    << QStringLiteral("# Секреты из ~/pelk/.env не печатать и никуда не пересылать.")
    << QStringLiteral("set -euo pipefail")
    << QStringLiteral("export DEBIAN_FRONTEND=noninteractive")
    << QString()
    << QStringLiteral("RELEASE_BASE=") + q(sources.releaseBase)
    << QStringLiteral("RELEASE_VERSION=") + q(sources.version)
    << QStringLiteral("RELEASE_KEY=") + q(pemOf(sources.releaseKey))
    << QStringLiteral("ROOT=\"$HOME/pelk\"")
    << QStringLiteral("SRC=\"$ROOT/src\"")
    << QStringLiteral("DOMAIN=") + q(target.domain())
    << QStringLiteral("CERT_HOST=") + q(target.host())
    << QString();

  // Root runs the command directly; anyone else needs sudo without a password. "-n" makes sudo
  // fail instead of asking, since nobody could answer a prompt here. The exit in this function
  // ends the whole script unless the call is wrapped in a subshell.
  s << QStringLiteral("as_root() {")
    << QStringLiteral("  if [ \"$(id -u)\" -eq 0 ]; then")
    << QStringLiteral("    \"$@\"")
    << QStringLiteral("    return")
    << QStringLiteral("  fi")
    << QStringLiteral("  # Проверка не читает stdin.")
    << QStringLiteral("  if ! sudo -n true </dev/null 2>/dev/null; then")
    << QStringLiteral("    echo 'Нужны права root или sudo без пароля: пароль SSH в скрипт не передаётся.' >&2")
    << QStringLiteral("    exit 1")
    << QStringLiteral("  fi")
    << QStringLiteral("  sudo -n \"$@\"")
    << QStringLiteral("}")
    << QString();

  const QString packages = QStringLiteral("ca-certificates curl openssl");
  // "+" binds tighter than "<<", so each command and its package list become one line of the
  // script.
  s << QStringLiteral("if ! command -v curl >/dev/null 2>&1 || ! command -v openssl >/dev/null 2>&1; then")
    << QStringLiteral("  if command -v apt-get >/dev/null 2>&1; then")
    << QStringLiteral("    as_root apt-get update")
    << QStringLiteral("    as_root apt-get install -y ") + packages
    << QStringLiteral("  elif command -v dnf >/dev/null 2>&1; then")
    << QStringLiteral("    as_root dnf install -y ") + packages
    << QStringLiteral("  elif command -v yum >/dev/null 2>&1; then")
    << QStringLiteral("    as_root yum install -y ") + packages
    << QStringLiteral("  elif command -v pacman >/dev/null 2>&1; then")
    << QStringLiteral("    as_root pacman -Sy --noconfirm ") + packages
    << QStringLiteral("  else")
    << QStringLiteral("    echo 'Не найдены curl или openssl, и нет apt-get, dnf, yum или pacman.' >&2")
    << QStringLiteral("    exit 1")
    << QStringLiteral("  fi")
    << QStringLiteral("fi")
    << QString();

  // The engine comes from the host's own package manager; a downloaded installer runs as root
  // only when the build pinned its SHA-256, and only over https all the way.
  const bool pinned = !sources.engineInstaller.isEmpty() && !sources.engineInstallerSha256.isEmpty();
  // An engine that is already there is left alone, whatever its origin.
  s << QStringLiteral("if ! command -v docker >/dev/null 2>&1; then");
  if (pinned) {
    // A failed download and a wrong digest take the same branch, and the file is run only after
    // both tests pass. It is removed by hand on each way out, because the script sets its EXIT
    // trap only later. "--proto-redir" holds redirects to https as well.
    s << QStringLiteral("  ENGINE_SH=\"$(mktemp)\"")
      << QStringLiteral("  if ! curl --proto '=https' --proto-redir '=https' --tlsv1.2 -fsSL -o \"$ENGINE_SH\" ") +
             q(sources.engineInstaller) + QStringLiteral(" ||")
      << QStringLiteral("     ! printf '%s  %s\\n' ") + q(sources.engineInstallerSha256) +
             QStringLiteral(" \"$ENGINE_SH\" | sha256sum --check --status; then")
      << QStringLiteral("    rm -f \"$ENGINE_SH\"")
      << QStringLiteral("    echo 'Установщик docker не совпал с ожидаемым — не запускаю его.' >&2")
      << QStringLiteral("    exit 1")
      << QStringLiteral("  fi")
      << QStringLiteral("  as_root sh \"$ENGINE_SH\" </dev/null || { rm -f \"$ENGINE_SH\"; exit 1; }")
      << QStringLiteral("  rm -f \"$ENGINE_SH\"");
  } else {
    // Starting the service may fail, for instance where there is no systemd. The parentheses
    // matter: an exit inside as_root then ends only the subshell, and "|| true" lets the script go
    // on.
    s << QStringLiteral("  if command -v apt-get >/dev/null 2>&1; then")
      << QStringLiteral("    as_root apt-get update")
      << QStringLiteral("    as_root apt-get install -y docker.io")
      << QStringLiteral("  elif command -v dnf >/dev/null 2>&1; then")
      << QStringLiteral("    as_root dnf install -y moby-engine || as_root dnf install -y docker")
      << QStringLiteral("  elif command -v yum >/dev/null 2>&1; then")
      << QStringLiteral("    as_root yum install -y docker")
      << QStringLiteral("  elif command -v pacman >/dev/null 2>&1; then")
      << QStringLiteral("    as_root pacman -Sy --noconfirm docker")
      << QStringLiteral("  else")
      << QStringLiteral("    echo 'Нет docker. Поставьте docker и повторите.' >&2")
      << QStringLiteral("    exit 1")
      << QStringLiteral("  fi")
      << QStringLiteral("  (as_root systemctl enable --now docker) >/dev/null 2>&1 || true");
  }
  // Checked apart from docker itself, since an engine can be installed without the compose plugin.
  // Only apt is tried, with a second package name in case the first is not available; other
  // systems get a message and exit code 1.
  s << QStringLiteral("fi")
    << QStringLiteral("if ! docker compose version >/dev/null 2>&1; then")
    << QStringLiteral("  if command -v apt-get >/dev/null 2>&1; then")
    << QStringLiteral("    as_root apt-get update")
    << QStringLiteral("    as_root apt-get install -y docker-compose-plugin || as_root apt-get install -y docker-compose-v2")
    << QStringLiteral("  else")
    << QStringLiteral("    echo 'Нет docker compose. Поставьте docker-compose-plugin и повторите.' >&2")
    << QStringLiteral("    exit 1")
    << QStringLiteral("  fi")
    << QStringLiteral("fi")
    << QString();

  // Joining the group takes effect only at a new login, so for this session a shell function named
  // docker puts sudo in front. "export -f" passes it on to the bash scripts started further down;
  // without it they would call the plain command and be refused.
  s << QStringLiteral("# Группа docker не видна текущему сеансу — команды пойдут через sudo.")
    << QStringLiteral("if [ \"$(id -u)\" -ne 0 ]; then")
    << QStringLiteral("  (as_root usermod -aG docker \"$(id -un)\") >/dev/null 2>&1 || true")
    << QStringLiteral("fi")
    << QStringLiteral("if ! docker info >/dev/null 2>&1; then")
    << QStringLiteral("  docker() { sudo -n docker \"$@\"; }")
    << QStringLiteral("  export -f docker")
    << QStringLiteral("fi")
    << QString();

  // The order is the protection here: the signature vouches for the checksum file, the name in it
  // must be this archive, the digest must match the archive, and only then is anything unpacked.
  // "cut -f 3" counts from one and so picks the same field as the check in checkHostRelease. STAGE
  // lies under ROOT, so the later moves normally stay within one file system, and the trap clears
  // it whichever way the script ends.
  s << QStringLiteral("mkdir -p \"$ROOT\"")
    << QStringLiteral("STAGE=\"$(mktemp -d \"$ROOT/.install.XXXXXX\")\"")
    << QStringLiteral("trap 'rm -rf \"$STAGE\"' EXIT")
    << QStringLiteral("ARCHIVE=\"pelk-server-$RELEASE_VERSION.tar.gz\"")
    << QStringLiteral("for file in \"$ARCHIVE\" \"$ARCHIVE.sha256\" \"$ARCHIVE.sha256.sig\"; do")
    << QStringLiteral("  curl --proto '=https' --tlsv1.2 -fSL --retry 3 --connect-timeout 20 -o \"$STAGE/$file\" "
                      "\"$RELEASE_BASE/$file\"")
    << QStringLiteral("done")
    << QStringLiteral("cd \"$STAGE\"")
    << QStringLiteral("printf '%s\\n' \"$RELEASE_KEY\" > key.pem")
    << QStringLiteral("base64 -d \"$ARCHIVE.sha256.sig\" > signature")
    << QStringLiteral("openssl pkeyutl -verify -pubin -inkey key.pem -rawin -in \"$ARCHIVE.sha256\" -sigfile signature")
    << QStringLiteral("if [ \"$(cut -d ' ' -f 3 \"$ARCHIVE.sha256\")\" != \"$ARCHIVE\" ]; then")
    << QStringLiteral("  echo \"Контрольная сумма не для $ARCHIVE.\" >&2")
    << QStringLiteral("  exit 1")
    << QStringLiteral("fi")
    << QStringLiteral("sha256sum --check \"$ARCHIVE.sha256\"")
    << QStringLiteral("tar -xzf \"$ARCHIVE\"")
    << QStringLiteral("if [ \"$(cat src/.pelk-release)\" != \"$RELEASE_VERSION\" ] || [ ! -f src/deploy/remote-up.sh ] || "
                      "[ ! -f web/index.html ]; then")
    << QStringLiteral("  echo \"Комплект $ARCHIVE неполный или другой версии.\" >&2")
    << QStringLiteral("  exit 1")
    << QStringLiteral("fi")
    << QStringLiteral("cd \"$ROOT\"")
    << QString();

  // A src folder with neither .git nor .pelk-release is not recognised as an earlier installation
  // and stops the script before anything is moved. Old files are moved, not deleted, and mktemp
  // gives each run its own backup folder, even for the same version. ROOT/.env and ROOT/data stay
  // where they are. If remote-up.sh fails, the new files remain in place and the previous ones are
  // in BACKUP.
  s << QStringLiteral("if [ -e \"$SRC\" ] && [ ! -e \"$SRC/.git\" ] && [ ! -e \"$SRC/.pelk-release\" ]; then")
    << QStringLiteral("  echo \"В $SRC есть неизвестная установка. Сохрани её отдельно перед установкой Pelk.\" >&2")
    << QStringLiteral("  exit 1")
    << QStringLiteral("fi")
    << QStringLiteral("mkdir -p \"$ROOT/backups\"")
    << QStringLiteral("BACKUP=\"$(mktemp -d \"$ROOT/backups/install-$RELEASE_VERSION.XXXXXX\")\"")
    << QStringLiteral("if [ -e \"$SRC\" ]; then mv \"$SRC\" \"$BACKUP/src\"; fi")
    << QStringLiteral("if [ -e \"$ROOT/web\" ]; then mv \"$ROOT/web\" \"$BACKUP/web\"; fi")
    << QStringLiteral("mv \"$STAGE/src\" \"$SRC\"")
    << QStringLiteral("mv \"$STAGE/web\" \"$ROOT/web\"")
    << QStringLiteral("echo \"Устанавливаю Pelk $RELEASE_VERSION. Предыдущие файлы: $BACKUP\"")
    << QString()
    << QStringLiteral("bash \"$SRC/deploy/remote-up.sh\"")
    << QString();

  // With a domain the certificate is left to get-cert.sh. Otherwise make-dev-cert.sh makes one,
  // and the names it should cover are kept in PELK_CERT_EXTRA in .env. That line is replaced by
  // filtering the file into a temporary one and writing it back with cat, which keeps the owner
  // and mode of .env. "grep -v" reports failure when no other line is left, hence its "|| true".
  if (!target.domain().isEmpty()) {
    s << QStringLiteral("bash \"$SRC/deploy/get-cert.sh\" \"$DOMAIN\"");
  } else {
    // Names from earlier runs are kept and new ones added once. The spaces around both sides of
    // the comparison make it match whole entries: with "ab" in the list, "a" is still new and
    // gives "ab a". A host with a colon is not added. The answer of the address service is used
    // only if it looks like four groups of digits, so an error page cannot get into the file.
    // umask 077 makes a newly created .env readable by its owner alone.
    s << QStringLiteral("umask 077")
      << QStringLiteral("ENV_FILE=\"$ROOT/.env\"")
      << QStringLiteral("EXTRA=\"$(grep '^PELK_CERT_EXTRA=' \"$ENV_FILE\" 2>/dev/null | tail -n 1 | cut -d= -f2- | tr -d "
                        "'\"' || true)\"")
      << QStringLiteral("add_extra() {")
      << QStringLiteral("  [ -n \"$1\" ] || return 0")
      << QStringLiteral("  case \" $EXTRA \" in *\" $1 \"*) return 0 ;; esac")
      << QStringLiteral("  EXTRA=\"${EXTRA:+$EXTRA }$1\"")
      << QStringLiteral("}")
      << QStringLiteral("case \"$CERT_HOST\" in *:*) ;; *) add_extra \"$CERT_HOST\" ;; esac")
      << QStringLiteral("PUBLIC_IP=\"$(curl -4 -fsS --max-time 8 ") + q(sources.ipEcho) +
             QStringLiteral(" 2>/dev/null || true)\"")
      << QStringLiteral("if [[ \"$PUBLIC_IP\" =~ ^[0-9]{1,3}(\\.[0-9]{1,3}){3}$ ]]; then add_extra \"$PUBLIC_IP\"; fi")
      << QStringLiteral("if grep -q '^PELK_CERT_EXTRA=' \"$ENV_FILE\" 2>/dev/null; then")
      << QStringLiteral("  ENV_NEW=\"$(mktemp \"$ROOT/.env.XXXXXX\")\"")
      << QStringLiteral("  grep -v '^PELK_CERT_EXTRA=' \"$ENV_FILE\" > \"$ENV_NEW\" || true")
      << QStringLiteral("  echo \"PELK_CERT_EXTRA=$EXTRA\" >> \"$ENV_NEW\"")
      << QStringLiteral("  cat \"$ENV_NEW\" > \"$ENV_FILE\"")
      << QStringLiteral("  rm -f \"$ENV_NEW\"")
      << QStringLiteral("else")
      << QStringLiteral("  echo \"PELK_CERT_EXTRA=$EXTRA\" >> \"$ENV_FILE\"")
      << QStringLiteral("fi")
      << QStringLiteral("PELK_CERT_EXTRA=\"$(grep '^PELK_CERT_EXTRA=' \"$ENV_FILE\" | tail -n 1 | cut -d= -f2- | tr -d "
                        "'\"')\"")
      << QStringLiteral("export PELK_CERT_EXTRA")
      << QStringLiteral("bash \"$SRC/deploy/make-dev-cert.sh\" \"$ROOT/data/certs\" --missing")
      << QStringLiteral("docker compose --project-directory \"$ROOT\" -f \"$SRC/deploy/docker-compose.yml\" exec -T web "
                        "nginx -s reload");
  }
  // Reached only when the steps before it succeeded. The line has to keep the form hostReadyUrl
  // searches for.
  s << QString() << QStringLiteral("echo \"PELK_READY ") + url + QLatin1Char('"');
  const QString script = s.join(QLatin1Char('\n')) + QLatin1Char('\n');

  // bash would take a carriage return as part of the command or value before it.
  if (script.contains(QLatin1Char('\r'))) throw StateError(QStringLiteral("Скрипт установки должен быть с переводами строк LF"));
  // A short password can occur in the fixed text by chance, "docker" for example, and a perfectly
  // good script would then be refused. The search is therefore made only from 12 characters on.
  if (password.size() < 12) return script;
  // If the password is part of the host, user, domain or address, finding it in the script would
  // prove nothing, so the script is returned without the search.
  for (const QString& value : {target.host(), target.user(), target.domain(), url})
    if (value.contains(password)) return script;
  // The message does not quote the password; installOwnServer turns the exception into a failed
  // result before connecting.
  if (script.contains(password)) throw StateError(QStringLiteral("Скрипт установки содержит пароль SSH"));
  return script;
}

}  // namespace pelk
