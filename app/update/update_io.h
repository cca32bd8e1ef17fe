#pragma once
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

#include <qcoro/qcorotask.h>

#include "update/release_manifest.h"

namespace pelk {

class HttpClient;

// Where the self-update keeps its files and how it hands over to a new program.
struct UpdatePlace {
  QString dir;      // the update folder, made when a download starts
  QString program;  // the running program's full path
  // Starts the new program detached; false when it could not be started.
  std::function<bool(const QString& program, const QStringList& args, const QString& workDir)> start;
  // Ends this process once the new program runs.
  std::function<void()> quit;

  // The application support folder's "update", this executable, a detached start and an
  // application exit with code 0.
  static UpdatePlace system();
};

// Downloads uri into the update folder as file.file and checks its size and SHA-256 against
// the signed list. Gives the verified package's path.
QCoro::Task<QString> downloadRelease(HttpClient& http, QUrl uri, ReleaseFile file,
                                     std::function<void(double)> onProgress, QString dir);

// Unpacks the package (a zip) beside it, starts its program of the running program's name with
// "--finish-update", the old folder and this process id, and quits.
QCoro::Task<InstallResult> installRelease(QString path, UpdatePlace place);

// Removes the update folder; a folder still in use is tried again every 3 s, ten times.
QCoro::Task<void> cleanupUpdates(QString dir);

// Puts every file under `from` into `to` (subfolders kept), all or nothing: each is copied in
// under a new name first, then every old file is moved aside and the new one renamed into its
// place. On any failure the old files go back and the new ones away, so `to` holds the old
// version whole; false then.
bool placeUpdate(const QString& from, const QString& to);

// The new program's side of "--finish-update <old folder> <pid>": waits for the old process to
// end, puts the files of its own folder into the old folder and starts the program there.
// Returns the exit code.
int finishUpdate(const QString& oldFolder, qint64 oldPid);

}  // namespace pelk
