#pragma once
#include <QHash>
#include <QThreadPool>
#include <memory>

#include "platform/native_channel.h"

namespace pelk {

// The "pelk/video" channel: long-running probe and compress tasks on worker threads.
// "start" {"id", "task": "probe"|"compress", "input", ["output", "width", "height",
// "bitrate"]}; "poll" {"id"} → {"done", "progress", ["error"], probe: "width", "height",
// "seconds", "thumb"}; "cancel" {"id"}; "forget" {"id"}. A forgotten task that still runs
// is cancelled and its result dropped.
class VideoChannel final : public NativeChannel {
 public:
  VideoChannel();
  ~VideoChannel() override;  // cancels every task and waits for the workers

  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override;

  int taskCount() const { return int(_jobs.size()); }

  static VideoChannel& instance();

 private:
  struct Job;
  QVariant start(const QVariantMap& args);
  QVariant poll(const QString& id) const;
  std::shared_ptr<Job> job(const QString& id) const;

  QHash<QString, std::shared_ptr<Job>> _jobs;
  QThreadPool _pool;
};

}  // namespace pelk
