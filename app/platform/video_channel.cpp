/*
 * Runs video probing and compression on a pool of two threads and answers calls by task id.
 * start() checks the arguments, files a Job under the id and queues the work; the worker leaves
 * progress and outcome in that Job, where poll() reads them. Cancelling only raises a flag that
 * the work has to notice. A finished task keeps its id until "forget" removes it. The worker looks
 * up the module that does the processing, so a missing module appears as a task error, not as a
 * failed start.
 */
#include "platform/video_channel.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>

#include "log.h"
#include "modules.h"
#include "platform/video_channel_ffmpeg.h"

namespace pelk {

// Shared by the worker and the channel. The two atomics are used without the lock; done, error and
// result are written and read under the mutex.
struct VideoChannel::Job {
  std::atomic<bool> cancel{false};
  std::atomic<double> progress{0.0};
  mutable QMutex mutex;
  bool done = false;
  QString error;
  QVariantMap result;
};

namespace {

ChannelError badArgs(const QString& what) {
  return ChannelError(QStringLiteral("bad_args"), QStringLiteral("Неверный аргумент: ") + what);
}

QString text(const QVariantMap& args, const char* key) {
  const QVariant v = args.value(QLatin1String(key));
  if (v.typeId() != QMetaType::QString || v.toString().isEmpty()) throw badArgs(QLatin1String(key));
  return v.toString();
}

// Accepts what QVariant can convert, so the text "720" gives 720.
qint64 whole(const QVariantMap& args, const char* key) {
  const QVariant v = args.value(QLatin1String(key));
  bool ok = false;
  const qint64 n = v.toLongLong(&ok);
  if (!v.isValid() || !ok) throw badArgs(QLatin1String(key));
  return n;
}

// The work's module, or the failure every task then ends with.
const video::VideoWork& videoWork() {
  QString missing;
  const video::VideoWork* w = video::loadVideoWork(&missing);
  if (!w) {
    debugLog(QStringLiteral("Видео"), missing);
    throw video::VideoWorkError("Не удалось обработать видео");
  }
  return *w;
}

}  // namespace

namespace video {

const VideoWork* loadVideoWork(QString* error) {
  return modules::make<const VideoWork>(QStringLiteral("pelk_ffmpeg"), "pelk_video_work", error);
}

}  // namespace video

VideoChannel::VideoChannel() { _pool.setMaxThreadCount(2); }

VideoChannel::~VideoChannel() {
  // All flags are raised before waiting, so queued tasks end without starting their work and
  // running ones can stop early.
  for (const auto& j : std::as_const(_jobs)) j->cancel = true;
  _pool.waitForDone();
}

VideoChannel& VideoChannel::instance() {
  static VideoChannel channel;
  return channel;
}

QCoro::Task<QVariant> VideoChannel::invoke(const QString& method, const QVariantMap& args) {
  if (method == QLatin1String("start")) co_return start(args);
  if (method == QLatin1String("poll")) co_return poll(text(args, "id"));
  if (method == QLatin1String("cancel")) {
    // An unknown id is ignored. The job stays listed, so poll() can still report how it ended.
    if (auto j = _jobs.value(text(args, "id"))) j->cancel = true;
    co_return QVariant();
  }
  if (method == QLatin1String("forget")) {
    if (auto j = _jobs.take(text(args, "id"))) j->cancel = true;
    co_return QVariant();
  }
  throw ChannelMissing(QStringLiteral("pelk/video ") + method);
}

std::shared_ptr<VideoChannel::Job> VideoChannel::job(const QString& id) const {
  auto j = _jobs.value(id);
  if (!j) throw ChannelError(QStringLiteral("unknown_task"), QStringLiteral("Задача не найдена"));
  return j;
}

QVariant VideoChannel::start(const QVariantMap& args) {
  const QString id = text(args, "id");
  if (_jobs.contains(id)) throw badArgs(QStringLiteral("id"));
  const QString task = text(args, "task");
  const QString input = text(args, "input");
  std::function<void(Job&)> work;
  if (task == QLatin1String("probe")) {
    work = [input](Job& j) {
      // The probe runs before the lock is taken, so poll() isn't held up meanwhile.
      const auto r = videoWork().probe(input);
      QMutexLocker lock(&j.mutex);
      j.result = {{QStringLiteral("width"), r.width},
                  {QStringLiteral("height"), r.height},
                  {QStringLiteral("seconds"), r.seconds},
                  {QStringLiteral("thumb"), r.thumb.isEmpty() ? QVariant() : QVariant(r.thumb)}};
    };
  } else if (task == QLatin1String("compress")) {
    video::CompressJob c{input, text(args, "output"), int(whole(args, "width")), int(whole(args, "height")),
                         whole(args, "bitrate")};
    if (c.output == c.input) throw badArgs(QStringLiteral("output"));
    work = [c](Job& j) {
      videoWork().compress(c, [&j](double p) { j.progress = p; }, j.cancel);
    };
  } else {
    throw badArgs(QStringLiteral("task"));
  }
  auto j = std::make_shared<Job>();
  _jobs.insert(id, j);
  // The worker holds its job, so a task forgotten while it runs ends on its own.
  (void)QtConcurrent::run(&_pool, [j, work] {
    QString error;
    try {
      // Catches a task cancelled while it was still waiting for a thread.
      if (j->cancel) throw video::VideoWorkCancelled();
      work(*j);
    } catch (const video::VideoWorkCancelled&) {
      error = QStringLiteral("Отменено");
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    } catch (...) {
      error = QStringLiteral("Не удалось обработать видео");
    }
    // Error and done change under one lock, so poll() can't see a failed task as finished without
    // its error.
    QMutexLocker lock(&j->mutex);
    j->error = error;
    j->done = true;
  });
  return QVariant();
}

QVariant VideoChannel::poll(const QString& id) const {
  auto j = job(id);
  QVariantMap reply;
  QMutexLocker lock(&j->mutex);
  reply[QStringLiteral("done")] = j->done;
  // Success reports 1.0 even for a probe, which sets no progress; a failed task keeps its last
  // value.
  reply[QStringLiteral("progress")] = j->done && j->error.isEmpty() ? 1.0 : j->progress.load();
  if (j->done) {
    if (!j->error.isEmpty()) {
      reply[QStringLiteral("error")] = j->error;
    } else {
      for (auto it = j->result.cbegin(); it != j->result.cend(); ++it) reply.insert(it.key(), it.value());
    }
  }
  return reply;
}

}  // namespace pelk
