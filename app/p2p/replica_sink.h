#pragma once
#include <QFile>
#include <QString>
#include <memory>

#include "block_sync.h"
#include "chain.h"
#include "transfer_protocol.h"

namespace pelk {

// The sink of a replica fetch: encrypted-parts/<scope>/<id>.part in the support folder, with
// the verified byte count in <id>.part.verified, resumable across attempts and restarts.
class ReplicaSink final : public ReceiveSink, public std::enable_shared_from_this<ReplicaSink> {
 public:
  // root: the support folder (the program's own when empty).
  static std::shared_ptr<ReplicaSink> create(QString scope, QString id, qint64 size, QString root = {});
  ~ReplicaSink() override;

  QCoro::Task<qint64> start() override;
  QCoro::Task<void> write(QByteArray bytes) override;
  QCoro::Task<void> verified(qint64 offset) override;
  QCoro::Task<void> finish() override;
  QCoro::Task<void> pause() override;
  QCoro::Task<void> discard() override;
  std::optional<QString> savedPath() const override { return std::nullopt; }
  // The whole part file, after a successful run.
  QCoro::Task<QByteArray> bytes();

  static constexpr qint64 kMaxInactiveBytes = 1073741824;
  static constexpr qint64 kMaxAgeMs = 604800000;

 private:
  ReplicaSink(QString scope, QString id, qint64 size, QString root);
  qint64 doStart();
  void close();
  QString _folder;
  QString _id;
  qint64 _size;
  QString _part;  // fixed at the first start
  std::unique_ptr<QFile> _file;
  qint64 _verified = 0;
  Chain _chain;
  P2pBlockSync _sync;
};

// Deletes the parts of a scope that no running fetch uses. root as above.
QCoro::Task<void> clearReplicaParts(QString scope, QString root = {});

}  // namespace pelk
