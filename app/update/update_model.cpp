/*
 * Runs the self-update as one state machine and words its state for the screens. A check fetches
 * the release manifest and sets the stage, a download stores a package path together with its
 * version, and an install passes that path on. Whether an update exists or a package is ready is
 * worked out from the manifest on each call, not stored. The tasks are coroutines over shared
 * members, so they set the stage before they suspend and test a QPointer before touching the model
 * again. The free functions at the end read the model and give a status text and an action.
 */
#include "update/update_model.h"

#include <cmath>

#include "data/prefs.h"
#include "log.h"
#include "release_signature.h"
#include "spawn.h"

namespace pelk {

UpdateDeps UpdateDeps::system(std::function<QString()> server, std::function<DevCa()> devCa,
                              std::function<std::shared_ptr<Prefs>()> prefs) {
  return UpdateDeps{std::move(server), std::move(devCa), std::move(prefs), ReleaseSignature::builtInPublicKey(),
                    UpdatePlace::system()};
}

UpdateModel::UpdateModel(UpdateDeps deps, QObject* parent) : QObject(parent), _deps(std::move(deps)) {}

UpdateModel::~UpdateModel() { dispose(); }

void UpdateModel::dispose() {
  _disposed = true;
  _firstCheck.stop();
  _timer.stop();
}

std::unique_ptr<HttpClient> UpdateModel::makeHttp() const {
  return createHttpClient(_deps.devCa ? _deps.devCa() : DevCa());
}

QString UpdateModel::folderUrl() const { return releaseFolder(_deps.server ? _deps.server() : QString()).toString(); }

std::optional<ReleaseFile> UpdateModel::release() const {
  return _manifest ? _manifest->forPlatform() : std::nullopt;
}

bool UpdateModel::hasUpdate() const {
  const auto r = release();
  return r && isNewerVersion(r->version);
}

// The version is stored beside the path because the manifest can move on: a package of 1.4 stops
// counting once the manifest lists 1.5, and a download is offered again.
bool UpdateModel::downloaded() const {
  const auto r = release();
  return _downloadedPath && r && _downloadedVersion == r->version;
}

bool UpdateModel::showBanner() const {
  if (!hasUpdate()) return false;
  if (_stage == UpdateStage::downloading || _stage == UpdateStage::installing || downloaded()) return true;
  const std::shared_ptr<Prefs> prefs = _deps.prefs ? _deps.prefs() : nullptr;
  const std::optional<QString> hidden = prefs ? prefs->updateDismissed() : std::nullopt;
  // release() has a value here because hasUpdate() was true. With nothing dismissed, hidden is
  // empty and differs from any version, so the banner shows; after 1.4 is dismissed, 1.5 brings it
  // back.
  return hidden != release()->version;
}

QCoro::Task<void> UpdateModel::start() {
  if (_started) co_return;
  _started = true;
  spawn(cleanupUpdates(_deps.place.dir), QStringLiteral("очистка обновления"));
  // Timers, not a suspended task: a program that quits before the first check leaves nothing
  // waiting.
  _firstCheck.start(kFirstCheckMs, [this] {
    const auto checkNow = [this] { spawn(check(true), QStringLiteral("проверка обновления")); };
    // The repeating timer starts before the first check, so the six hours count from the 8 s mark
    // and not from the end of that check.
    _timer.startRepeating(kPeriodMs, checkNow);
    checkNow();
  });
  co_return;
}

QCoro::Task<void> UpdateModel::check(bool silent) {
  if (_stage == UpdateStage::checking || _stage == UpdateStage::downloading || _stage == UpdateStage::installing) {
    co_return;
  }
  QPointer<UpdateModel> self(this);
  const UpdateStage before = _stage;
  _stage = UpdateStage::checking;
  _error.reset();
  emit changed();
  std::unique_ptr<HttpClient> http = makeHttp();
  std::optional<QString> failure;
  try {
    auto fetched = fetchReleaseManifest(*http, QUrl(folderUrl()), _deps.publicKey);
    ReleaseManifest manifest = co_await std::move(fetched);
    if (!self) co_return;
    _manifest = std::move(manifest);
  } catch (const std::exception& e) {
    failure = updateErrorText(e);
    if (silent) debugLog(QStringLiteral("проверка обновления: ") + errorText(e));
  }
  http->close();
  if (!self) co_return;
  if (!failure) {
    _stage = hasUpdate() ? (downloaded() ? UpdateStage::ready : UpdateStage::available) : UpdateStage::upToDate;
  } else if (silent) {
    _stage = before;
  } else {
    _error = failure;
    _stage = UpdateStage::failed;
  }
  emit changed();
}

QCoro::Task<void> UpdateModel::onAnnounced(QString version) {
  if (version.isEmpty() || version == _announced) co_return;
  _announced = version;
  emit changed();
  if (!isNewerVersion(version)) co_return;
  auto checked = check(true);
  co_await std::move(checked);
}

QCoro::Task<void> UpdateModel::download() {
  // A copy that lives in the coroutine frame: the version stored at the end is the one that was
  // fetched, even if _manifest is replaced meanwhile.
  const std::optional<ReleaseFile> file = release();
  if (!file || _stage == UpdateStage::downloading) co_return;
  QPointer<UpdateModel> self(this);
  _stage = UpdateStage::downloading;
  _progress = 0;
  _error.reset();
  emit changed();
  std::unique_ptr<HttpClient> http = makeHttp();
  double shown = 0;
  // _progress takes each value, but changed goes out in steps of at least 1%: 0.004 is silent,
  // 0.012 signals, 0.02 is silent, 0.03 signals. A value of 1 or more signals regardless. shown is
  // held by reference, so the callback must not outlive this coroutine.
  auto onProgress = [self, &shown](double p) {
    if (!self) return;
    self->_progress = p;
    if (p - shown >= 0.01 || p >= 1) {
      shown = p;
      emit self->changed();
    }
  };
  try {
    const QUrl uri = QUrl(folderUrl()).resolved(QUrl(file->file));
    auto fetching = downloadRelease(*http, uri, *file, onProgress, _deps.place.dir);
    const QString path = co_await std::move(fetching);
    if (!self) co_return;
    _downloadedPath = path;
    _downloadedVersion = file->version;
    _stage = UpdateStage::ready;
  } catch (const std::exception& e) {
    if (self) {
      _error = updateErrorText(e);
      _stage = UpdateStage::failed;
    }
  }
  http->close();
  if (self) emit changed();
}

QCoro::Task<void> UpdateModel::install() {
  if (!_downloadedPath || !downloaded()) co_return;
  QPointer<UpdateModel> self(this);
  _stage = UpdateStage::installing;
  _error.reset();
  emit changed();
  try {
    auto installing = installRelease(*_downloadedPath, _deps.place);
    const InstallResult result = co_await std::move(installing);
    if (!self) co_return;
    _stage = UpdateStage::ready;
    // The stage stays ready while _error holds the hint, so updateStatusText shows the hint and
    // updateAction still offers the install.
    if (result == InstallResult::needsPermission) {
      _error = QStringLiteral("Разрешите Pelk устанавливать приложения — сейчас откроются настройки. Потом вернитесь и "
                              "нажмите «Установить» ещё раз");
    }
  } catch (const std::exception& e) {
    if (!self) co_return;
    _error = updateErrorText(e);
    _stage = UpdateStage::failed;
  }
  emit changed();
}

QCoro::Task<void> UpdateModel::update() {
  QPointer<UpdateModel> self(this);
  if (!downloaded()) {
    auto fetching = download();
    co_await std::move(fetching);
  }
  // download() reports failure through _stage and _error instead of throwing, so success is read
  // from downloaded(). If another download was already running, download() returned at once and
  // this ends without installing.
  if (!self || !downloaded()) co_return;
  auto installing = install();
  co_await std::move(installing);
}

void UpdateModel::dismiss() {
  const std::optional<ReleaseFile> r = release();
  const std::shared_ptr<Prefs> prefs = _deps.prefs ? _deps.prefs() : nullptr;
  if (!r || !prefs) return;
  QPointer<UpdateModel> self(this);
  // Takes its values as parameters and captures nothing: the lambda object dies when dismiss()
  // returns, while the coroutine may still be suspended, and parameters are kept in its frame
  // where captures are not.
  auto stored = [](std::shared_ptr<Prefs> p, QString version, QPointer<UpdateModel> model) -> QCoro::Task<void> {
    auto set = p->setUpdateDismissed(version);
    co_await std::move(set);
    if (model) emit model->changed();
  };
  spawn(stored(prefs, r->version, self), QStringLiteral("обновление скрыто"));
}

QString updateMegabytes(qint64 bytes) {
  const double mb = double(bytes) / 1048576.0;
  // 5242880 gives 5.0 and 10485760 gives 10; just under the limit, 10485759 still takes the
  // decimal branch and rounds to 10.0.
  return QString::number(mb, 'f', bytes < 10485760 ? 1 : 0) + QStringLiteral(" МБ");
}

QString updateStatusText(const UpdateModel& m) {
  if (m.error()) return *m.error();
  switch (m.stage()) {
    case UpdateStage::checking:
      return QStringLiteral("Проверяю…");
    case UpdateStage::downloading: {
      QString text = QStringLiteral("Скачивается: ") + QString::number(int(std::floor(m.progress() * 100))) + u'%';
      if (const auto r = m.release()) text += QStringLiteral(" из ") + updateMegabytes(r->size);
      return text;
    }
    case UpdateStage::installing:
      return QStringLiteral("Pelk сейчас перезапустится новой версией");
    default:
      break;
  }
  if (m.downloaded()) return QStringLiteral("Скачано и проверено. Pelk закроется и откроется уже новой версией");
  if (!m.hasUpdate()) return m.stage() == UpdateStage::upToDate ? QStringLiteral("Установлена последняя версия") : QString();
  const QString title = m.manifest() ? m.manifest()->title : QString();
  return title.isEmpty() ? QStringLiteral("Можно обновиться") : title;
}

std::optional<UpdateAction> updateAction(const UpdateModel& m) {
  // The stages are tested before downloaded(), which stays true during an install. After a failed
  // install the package still counts, so the install is offered again rather than a new download.
  if (m.stage() == UpdateStage::downloading) return UpdateAction{QStringLiteral("Скачивается…"), {}};
  if (m.stage() == UpdateStage::installing) return UpdateAction{QStringLiteral("Ставится…"), {}};
  if (m.downloaded()) return UpdateAction{QStringLiteral("Перезапустить и обновить"), [](UpdateModel& u) { return u.install(); }};
  if (!m.hasUpdate()) return std::nullopt;
  return UpdateAction{m.stage() == UpdateStage::failed ? QStringLiteral("Повторить") : QStringLiteral("Обновить"),
                      [](UpdateModel& u) { return u.update(); }};
}

QStringList releaseNoteItems(const QString& notes) {
  QStringList items;
  // Four lines "Intro", "- a", "b", "- c" give three items: "Intro", "a b", "c". Blank lines are
  // skipped without ending an item. A lone dash has lost its space to trimmed(), so it starts no
  // item.
  for (const QString& raw : notes.split(u'\n')) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith(QStringLiteral("- "))) {
      items << line.mid(2);
    } else if (items.isEmpty()) {
      items << line;
    } else {
      items.last() += u' ' + line;
    }
  }
  return items;
}

}  // namespace pelk
