/*
 * Keeps one source video in a temporary folder and has the native side probe and transcode it.
 * open writes the bytes to disk and probes them; compress goes through _chain to runCompress,
 * which transcodes, checks the result and returns either the new bytes or the source's. Both reach
 * the channel through native, which starts a task, polls it until it is done and then forgets it.
 * Cancellation is a shared flag looked at between steps. close cancels a running compression,
 * waits for it and removes the folder, after which compress throws.
 */
#include "media/video_compress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "clock.h"
#include "errors.h"
#include "platform/video_channel.h"

namespace pelk {
namespace {

quint64 nextTaskNumber() {
  static quint64 sequence = 0;
  return ++sequence;
}

// Whole-file reads and writes run on a worker: videos can be large.
QCoro::Task<void> writeFile(QString path, QByteArray bytes) {
  // Futures are made outside co_await: GCC 12 destroys the captures of a lambda that is a
  // temporary of a co_await expression twice.
  auto future = QtConcurrent::run([path, bytes] {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush()) return f.errorString();
    // A null string means success, which is why the check below uses isNull and not isEmpty.
    return QString();
  });
  const QString error = co_await future;
  if (!error.isNull()) throw StateError(QStringLiteral("Не удалось сохранить видео: ") + error);
}

QCoro::Task<QByteArray> readCompressed(QString path) {
  QString error;
  // The worker writes error through a reference into this coroutine's frame, so it is read only
  // after the future has finished.
  auto future = QtConcurrent::run([path, &error] {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
      error = f.errorString();
      return QByteArray();
    }
    return f.readAll();
  });
  QByteArray bytes = co_await future;
  if (!error.isNull()) throw StateError(QStringLiteral("Не удалось прочитать видео: ") + error);
  co_return bytes;
}

const QString kId = QStringLiteral("id");

// Task maps are built outside the coroutines: GCC 12 cannot take QStringLiteral in an
// initializer list inside one.
QVariantMap probeTask(const QString& input) {
  return {{QStringLiteral("task"), QStringLiteral("probe")}, {QStringLiteral("input"), input}};
}

QVariantMap compressTask(const QString& input, const QString& output, QSize size, qint64 bitrate) {
  return {{QStringLiteral("task"), QStringLiteral("compress")},
          {QStringLiteral("input"), input},
          {QStringLiteral("output"), output},
          {QStringLiteral("width"), size.width()},
          {QStringLiteral("height"), size.height()},
          {QStringLiteral("bitrate"), bitrate}};
}

QVariantMap idArgs(const QString& id) { return {{kId, id}}; }

}  // namespace

VideoCompression::VideoCompression(NativeChannel& channel, QByteArray bytes, QString mime, QString folder)
    : _channel(channel), _bytes(std::move(bytes)), _mime(std::move(mime)), _folder(std::move(folder)) {}

VideoCompression::~VideoCompression() {
  // Covers a session dropped without close, including an open that throws halfway. After close
  // _folder is empty and this does nothing.
  if (!_folder.isEmpty()) QDir(_folder).removeRecursively();
}

// Only the extension of the given name reaches the disk, lowercased and limited to 1 to 8 Latin
// letters or digits. Clip.MP4 gives source.mp4; a name without a dot, or ending in one, gives
// source.video.
QString VideoCompression::sourceName(const QString& name) {
  static const QRegularExpression ext(QStringLiteral("^\\.[a-z0-9]{1,8}\\z"));
  const QString lower = name.toLower();
  const int dot = lower.lastIndexOf(QLatin1Char('.'));
  const QString suffix = dot >= 0 ? lower.mid(dot) : QString();
  return QStringLiteral("source") + (ext.match(suffix).hasMatch() ? suffix : QStringLiteral(".video"));
}

QCoro::Task<std::unique_ptr<VideoCompression>> VideoCompression::open(QByteArray bytes, QString name,
                                                                      QString mime,
                                                                      VideoCancellation cancellation,
                                                                      NativeChannel* channel) {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pelk-video-XXXXXX"));
  if (!dir.isValid()) throw StateError(QStringLiteral("Не удалось создать временную папку: ") + dir.errorString());
  dir.setAutoRemove(false);
  // The session owns the folder from here on and removes it when destroyed.
  std::unique_ptr<VideoCompression> session(
      new VideoCompression(channel ? *channel : VideoChannel::instance(), std::move(bytes), std::move(mime),
                           dir.path()));
  session->_source = QDir(dir.path()).filePath(sourceName(name));
  co_await writeFile(session->_source, session->_bytes);
  cancellation.check();
  const QVariantMap reply = co_await session->native(probeTask(session->_source), cancellation);
  session->_info = VideoInfo::fromMap(reply);
  cancellation.check();
  co_return session;
}

// Runs one task on the channel to its end and returns the last poll reply. An exception from start
// leaves directly; once start has succeeded, both success and failure pass through forget.
QCoro::Task<QVariantMap> VideoCompression::native(QVariantMap task, VideoCancellation cancellation,
                                                  VideoProgress progress) {
  cancellation.check();
  // The running number keeps ids apart within one millisecond: two tasks at 5 ms get 5000-1 and
  // 5000-2.
  const QString id = QString::number(Clock::current().nowMs() * 1000) + QLatin1Char('-') +
                     QString::number(nextTaskNumber());
  task.insert(kId, id);
  co_await _channel.invoke(QStringLiteral("start"), task);
  const QVariantMap idArg = idArgs(id);
  QVariantMap reply;
  std::exception_ptr failure;
  try {
    bool cancelSent = false;
    for (;;) {
      // The cancel is sent once, and polling goes on until the native side reports done, so a task
      // is not forgotten while it is still stopping.
      if (cancellation.cancelled() && !cancelSent) {
        cancelSent = true;
        co_await _channel.invoke(QStringLiteral("cancel"), idArg);
      }
      reply = (co_await _channel.invoke(QStringLiteral("poll"), idArg)).toMap();
      if (reply.value(QStringLiteral("done")).toBool()) break;
      if (progress) {
        const double p = reply.value(QStringLiteral("progress")).toDouble();
        // NaN and infinity become 0. The ceiling is 0.99 because runCompress reports 1.0 itself
        // once the output has passed its checks.
        progress(std::isfinite(p) ? std::clamp(p, 0.0, 0.99) : 0.0);
      }
      co_await sleepFor(kPollMs);
    }
    // Comes before the error, so a cancelled task ends as VideoCancelled whatever its reply says.
    cancellation.check();
    const QVariant error = reply.value(QStringLiteral("error"));
    if (error.isValid() && !error.isNull()) throw StateError(error.toString());
  } catch (...) {
    // co_await is not allowed inside a handler, so the exception is kept until forget has been
    // sent.
    failure = std::current_exception();
  }
  try {
    co_await _channel.invoke(QStringLiteral("forget"), idArg);
  } catch (...) {
    // A failed forget is reported only when the task itself succeeded; otherwise the first failure
    // wins.
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

QCoro::Task<PreparedVideo> VideoCompression::compress(VideoQuality quality, VideoCancellation cancellation,
                                                      VideoProgress progress) {
  if (_closed || _running) throw StateError(QStringLiteral("Подготовка видео уже идёт"));
  _running = true;
  // Kept so that close can cancel this compression; the guard below clears it and _running however
  // the coroutine ends.
  _cancellation = cancellation;
  struct Running {
    VideoCompression* self;
    ~Running() {
      self->_running = false;
      self->_cancellation.reset();
    }
  } running{this};
  co_return co_await _chain.run([&] { return runCompress(quality, cancellation, progress); });
}

QCoro::Task<PreparedVideo> VideoCompression::runCompress(VideoQuality quality, VideoCancellation cancellation,
                                                         VideoProgress progress) {
  cancellation.check();
  // The original quality starts no task and hands back the source bytes with transcoded false.
  if (quality == VideoQuality::original) co_return PreparedVideo{_bytes, _mime, _info, false};

  const QString output = QDir(_folder).filePath(QStringLiteral("compressed.mp4"));
  std::exception_ptr failure;
  try {
    const QSize size = dimensions(quality, _info);
    co_await native(compressTask(_source, output, size, preset(quality).bitrate), cancellation, progress);
    cancellation.check();
    const qint64 outSize = QFileInfo(output).size();
    if (outSize <= 0) throw StateError(QStringLiteral("Получилось пустое видео"));
    // A result no smaller than the source is thrown away: a 5 MB source that comes out at 5 MB or
    // more is returned unchanged.
    if (outSize >= _bytes.size()) {
      QFile::remove(output);
      co_return PreparedVideo{_bytes, _mime, _info, false};
    }
    const VideoInfo outInfo = VideoInfo::fromMap(co_await native(probeTask(output), cancellation));
    // Lengths may differ by up to one second: for a 30 s source, 29.2 s passes and 28.5 s counts
    // as cut short.
    if (std::abs(outInfo.seconds - _info.seconds) > 1) {
      throw StateError(QStringLiteral("Подготовка видео оборвалась раньше конца"));
    }
    if (progress) progress(1.0);
    QByteArray bytes = co_await readCompressed(output);
    QFile::remove(output);
    co_return PreparedVideo{std::move(bytes), QStringLiteral("video/mp4"), outInfo, true};
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached only after a failure, to take away an output that may be half written.
  QFile::remove(output);
  std::rethrow_exception(failure);
}

QCoro::Task<void> VideoCompression::close() {
  if (_closed) co_return;
  _closed = true;
  // Makes native send its cancel on the next round of polling, so the wait below does not last for
  // the whole transcode.
  if (_cancellation) _cancellation->cancel();
  // An empty job on the chain that runCompress uses: the folder is removed only after a running
  // compression has let go of its files.
  co_await _chain.run([]() -> QCoro::Task<void> { co_return; });
  // Emptied so that the destructor does not remove the folder a second time.
  const QString folder = std::exchange(_folder, QString());
  auto removed = QtConcurrent::run([folder] { QDir(folder).removeRecursively(); });
  co_await removed;
}

}  // namespace pelk
