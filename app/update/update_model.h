#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "update/release_manifest.h"
#include "update/update_io.h"
#include "platform/net_platform.h"

namespace pelk {

class Prefs;

enum class UpdateStage { idle, checking, upToDate, available, downloading, ready, installing, failed };

// What the update model reads of the client session and the system.
struct UpdateDeps {
  std::function<QString()> server;                 // the current server address
  std::function<DevCa()> devCa;                    // its development CA, if any
  std::function<std::shared_ptr<Prefs>()> prefs;   // nullptr until a client exists
  QByteArray publicKey;                            // the release-signing key
  UpdatePlace place;
  // The system's: the built-in key and the system's update folder and program.
  static UpdateDeps system(std::function<QString()> server, std::function<DevCa()> devCa,
                           std::function<std::shared_ptr<Prefs>()> prefs);
};

// The self-update: checks the signed release list of the current server after start, every
// six hours and when the server announces a version; downloads, verifies and installs the
// package of this platform. `changed` follows every change.
class UpdateModel : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kFirstCheckMs = 8000;
  static constexpr qint64 kPeriodMs = 21600000;

  explicit UpdateModel(UpdateDeps deps, QObject* parent = nullptr);
  ~UpdateModel() override;

  // The clean-up, one silent check after 8 s, then one every 6 h. Effective once.
  QCoro::Task<void> start();
  bool started() const { return _started; }
  // One check; a silent one shows nothing when it fails.
  QCoro::Task<void> check(bool silent = false);
  // A version the server announced.
  QCoro::Task<void> onAnnounced(QString version);
  QCoro::Task<void> download();
  QCoro::Task<void> install();
  // Downloads when needed, then installs.
  QCoro::Task<void> update();
  // Hides the chat list's banner for this release's version.
  void dismiss();
  void dispose();

  UpdateStage stage() const { return _stage; }
  const std::optional<ReleaseManifest>& manifest() const { return _manifest; }
  const std::optional<QString>& announced() const { return _announced; }
  double progress() const { return _progress; }
  const std::optional<QString>& error() const { return _error; }
  const std::optional<QString>& downloadedPath() const { return _downloadedPath; }

  std::optional<ReleaseFile> release() const;
  bool hasUpdate() const;
  bool downloaded() const;
  bool showBanner() const;

 signals:
  void changed();

 private:
  std::unique_ptr<HttpClient> makeHttp() const;
  QString folderUrl() const;

  UpdateDeps _deps;
  UpdateStage _stage = UpdateStage::idle;
  std::optional<ReleaseManifest> _manifest;
  std::optional<QString> _announced, _error, _downloadedPath, _downloadedVersion;
  double _progress = 0;
  bool _started = false;
  bool _disposed = false;
  ClockTimer _firstCheck, _timer;
};

// The status line and the one action of the update screens.
QString updateStatusText(const UpdateModel& model);
struct UpdateAction {
  QString label;
  std::function<QCoro::Task<void>(UpdateModel&)> run;  // empty: shown disabled
};
std::optional<UpdateAction> updateAction(const UpdateModel& model);
// bytes / 1 MiB with one decimal under 10 MiB, else none, and " МБ".
QString updateMegabytes(qint64 bytes);
// The release notes' items: "- " starts an item, other lines join the one before.
QStringList releaseNoteItems(const QString& notes);

}  // namespace pelk
