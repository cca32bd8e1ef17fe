#pragma once
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <map>
#include <optional>

#include <qcoro/qcorotask.h>

#include "errors.h"
#include "json.h"
#include "version.h"

namespace pelk {

class HttpClient;

// The release list's key of this build's platform.
inline constexpr char kReleasePlatform[] = "linux";

// The one error of the update path whose text the user sees as it is.
class UpdateException : public PelkError {
 public:
  using PelkError::PelkError;
};

// One platform's package in the signed release list.
struct ReleaseFile {
  QString version;
  QString file;    // a bare name: letters, digits, ".", "_" and "-", not starting with "."
  qint64 size = 0;
  QString sha256;  // lower-case hex

  static ReleaseFile fromJson(const J& j);
  bool operator==(const ReleaseFile&) const = default;
};

// The signed release list ("version.json").
struct ReleaseManifest {
  QString version, title, notes;
  std::map<QString, ReleaseFile> files;  // by platform key

  static ReleaseManifest fromJson(const J& j);
  std::optional<ReleaseFile> forPlatform() const;
};

// What a system installer answered; only needsPermission is acted upon.
enum class InstallResult { started, needsPermission };

// Whether version is newer than the running one: the first three numeric components decide.
bool isNewerVersion(const QString& version, const QString& running = QString::fromLatin1(kAppVersion));

// The server's release folder: its normalised address followed by "/releases/".
QUrl releaseFolder(const QString& server);

// Plain http reaches only this computer, as for the API: UpdateException for any other address.
void checkUpdateAddress(const QUrl& url);

// GETs version.json (at most 256 KiB) and its signature (at most 4 KiB) from folder, checks the signature with publicKey and
// only then reads the list. UpdateException, TimeoutError or FormatError on failure.
QCoro::Task<ReleaseManifest> fetchReleaseManifest(HttpClient& http, QUrl folder, QByteArray publicKey);

// The text the user sees for a failure of the update path.
QString updateErrorText(const std::exception& e);

}  // namespace pelk
