/*
 * Downloads a server's release list and turns it into package entries by platform.
 * fetchReleaseManifest checks the address, reads the list and its signature within limits of size
 * and time, verifies the raw bytes and only then decodes them as UTF-8 and JSON. Failures travel
 * as typed exceptions, and updateErrorText picks the user's text by that type.
 */
#include "update/release_manifest.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include "awaitables.h"
#include "config/config.h"
#include "platform/net_platform.h"
#include "platform/server_rules.h"
#include "release_signature.h"

namespace pelk {
namespace {

constexpr qint64 kListMs = 20000;
// Far above a real list (a few KiB) and its signature (88 characters), far below harm.
constexpr qint64 kMaxListBytes = 256 << 10;
constexpr qint64 kMaxSignatureBytes = 4 << 10;
constexpr const char* kPlatforms[] = {"android", "windows", "linux", "linux-deb", "linux-rpm", "linux-arch"};

// An absent or null field becomes an empty string; a value of another type is a FormatError.
QString optionalText(const J& j, std::string_view key) { return j.strOrNull(key).value_or(QString()); }

// One GET of folder + name read whole, at most maxBytes of it; 404 and other statuses are the
// user's texts.
QCoro::Task<QByteArray> fetchWhole(HttpClient& http, QUrl url, qint64 maxBytes) {
  HttpStream stream(http.manager()->get(http.request(url)));
  co_await stream.head(kListMs);
  const int status = stream.status();
  if (status == 404) throw UpdateException(QStringLiteral("На сервере пока нет списка версий"));
  if (status != 200) {
    throw UpdateException(QStringLiteral("Сервер не отдал список версий (") + QString::number(status) + u')');
  }
  try {
    co_return co_await stream.readAll(kListMs, maxBytes);
  } catch (const BodyTooLarge&) {
    throw UpdateException(QStringLiteral("Список версий на сервере слишком большой — такое обновление не ставим"));
  }
}

QCoro::Task<QByteArray> fetchTimed(HttpClient& http, QUrl url, qint64 maxBytes) {
  // Bounds head and body together, where fetchWhole limits them one by one. An empty result means
  // that the time ran out.
  auto timed = withTimeout(fetchWhole(http, std::move(url), maxBytes), kListMs);
  std::optional<QByteArray> body = co_await std::move(timed);
  if (!body) throw TimeoutError(QStringLiteral("Сервер не отвечает"));
  co_return std::move(*body);
}

}  // namespace

ReleaseFile ReleaseFile::fromJson(const J& j) {
  // `\z` matches only at the very end; `$` would also accept a name followed by a newline.
  static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9._-]+\\z"));
  static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}\\z"));
  ReleaseFile f;
  f.file = optionalText(j, "file");
  // The pattern has no slash, so "a/b.zip" fails it; the test for a leading dot also refuses ".."
  // and ".hidden".
  if (f.file.isEmpty() || !name.match(f.file).hasMatch() || f.file.startsWith(u'.')) {
    throw FormatError(QStringLiteral("в списке версий странное имя файла"));
  }
  // Lowered before the match, so a digest in capitals is accepted and stored in one form.
  f.sha256 = optionalText(j, "sha256").toLower();
  if (!digest.match(f.sha256).hasMatch()) throw FormatError(QStringLiteral("в списке версий нет отпечатка файла"));
  f.version = optionalText(j, "version");
  if (const std::optional<Json> size = j.raw("size")) {
    if (!size->is_number()) throw FormatError(QStringLiteral("поле ") + j.pathOf("size") + QStringLiteral(": ожидалось число"));
    if (size->is_number_float()) {
      const double v = size->get<double>();
      // Casting a double outside the range of qint64 is undefined, so it is refused first. Written
      // as a negation, the condition refuses NaN too. A size of 10.9 passes and becomes 10.
      if (!(v > -9.2e18 && v < 9.2e18)) throw FormatError(QStringLiteral("поле ") + j.pathOf("size") + QStringLiteral(": слишком большое число"));
      f.size = qint64(v);  // towards zero
    } else {
      f.size = j.integer("size");
    }
  }
  return f;
}

ReleaseManifest ReleaseManifest::fromJson(const J& j) {
  const std::optional<Json> app = j.raw("app");
  // The type is tested before get_ref, which throws the JSON library's own exception for a
  // non-string.
  if (!app || !app->is_string() || app->get_ref<const std::string&>() != "pelk") {
    throw FormatError(QStringLiteral("это не список версий Pelk"));
  }
  ReleaseManifest m;
  m.version = optionalText(j, "version");
  m.title = optionalText(j, "title");
  m.notes = optionalText(j, "notes");
  optionalText(j, "date");  // type-checked only
  for (const char* key : kPlatforms) {
    const std::optional<Json> value = j.raw(key);
    // A platform whose value is not an object is skipped, but a malformed object refuses the whole
    // list, even for a platform other than this build's.
    if (!value || !value->is_object()) continue;
    m.files.emplace(QString::fromLatin1(key), ReleaseFile::fromJson(j.obj(key)));
  }
  return m;
}

std::optional<ReleaseFile> ReleaseManifest::forPlatform() const {
  const auto it = files.find(QString::fromLatin1(kReleasePlatform));
  if (it == files.end()) return std::nullopt;
  return it->second;
}

bool isNewerVersion(const QString& version, const QString& running) {
  const auto parts = [](const QString& v) {
    const QStringList pieces = v.section(u'+', 0, 0).split(u'.');
    std::array<qint64, 3> out{0, 0, 0};
    for (int i = 0; i < 3 && i < pieces.size(); ++i) {
      bool ok = false;
      const qint64 n = pieces[i].toLongLong(&ok);
      out[size_t(i)] = ok ? n : 0;
    }
    return out;
  };
  const auto offered = parts(version), own = parts(running);
  for (size_t i = 0; i < 3; ++i) {
    if (offered[i] != own[i]) return offered[i] > own[i];
  }
  return false;
}

QUrl releaseFolder(const QString& server) {
  return QUrl(AppConfig::normalizeServer(server) + QStringLiteral("/releases/"));
}

void checkUpdateAddress(const QUrl& url) {
  if (const std::optional<QString> refusal = plainTextRefusal(url)) throw UpdateException(*refusal);
}

QCoro::Task<ReleaseManifest> fetchReleaseManifest(HttpClient& http, QUrl folder, QByteArray publicKey) {
  checkUpdateAddress(folder);
  auto listed = fetchTimed(http, folder.resolved(QUrl(QStringLiteral("version.json"))), kMaxListBytes);
  const QByteArray list = co_await std::move(listed);
  auto signedBy = fetchTimed(http, folder.resolved(QUrl(QStringLiteral("version.json.sig"))), kMaxSignatureBytes);
  const QByteArray sigText = co_await std::move(signedBy);
  // Surrounding whitespace, such as a final newline, is dropped. Malformed Base64 yields an empty
  // signature, left for verify to judge.
  const QByteArray signature =
      QByteArray::fromBase64(QString::fromUtf8(sigText).trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // Verified over the bytes as received, before any parsing: decoding and encoding again could
  // change them.
  if (!ReleaseSignature::verify(list, signature, publicKey)) {
    throw UpdateException(QStringLiteral("Список версий на сервере подписан не ключом Pelk — такое обновление не ставим"));
  }
  QStringDecoder utf8(QStringConverter::Utf8);
  const QString text = utf8(list);
  // Has meaning only after the decoding above, which puts replacement characters for invalid bytes
  // instead of stopping.
  if (utf8.hasError()) throw FormatError(QStringLiteral("список версий не в UTF-8"));
  co_return ReleaseManifest::fromJson(J::decode(text));
}

QString updateErrorText(const std::exception& e) {
  if (const auto* u = dynamic_cast<const UpdateException*>(&e)) return u->message();
  if (const auto* a = dynamic_cast<const ApiError*>(&e)) return a->message();
  if (dynamic_cast<const TimeoutError*>(&e)) return QStringLiteral("Сервер не отвечает");
  if (const auto* f = dynamic_cast<const FormatError*>(&e)) {
    return QStringLiteral("Список версий на сервере не читается: ") + f->message();
  }
  return QStringLiteral("Не получилось: ") + errorText(e);
}

}  // namespace pelk
