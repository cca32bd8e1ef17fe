/*
 * Declares the adapter through which chat screens reach the file transfer engine. One object
 * serves two interfaces, P2pTransfers and ReplicaCopies; the first is also the QObject that takes
 * the parent.
 */
#pragma once
#include "chat/p2p_transfers.h"
#include "chat/replica_copies.h"

namespace pelk {

// A forward declaration is enough for a reference, so this header does not include the engine's.
class FileTransfers;

// The transfer engine behind the screens' interface: states and uploads copied out, operations
// passed through, the engine's notifications forwarded.
class EngineTransfers final : public P2pTransfers, public ReplicaCopies {
 public:
  explicit EngineTransfers(FileTransfers& engine, QObject* parent = nullptr);

  Download stateOf(const ChatMessage& message) override;
  QCoro::Task<void> startDownload(ChatMessagePtr message, bool openExisting = true) override;
  QCoro::Task<void> pause(ChatMessagePtr message) override;
  QCoro::Task<void> cancel(ChatMessagePtr message) override;
  bool sharing(const QString& id) const override;
  std::vector<Upload> uploads(const QString& id) const override;
  QCoro::Task<void> stopSharing(QString id) override;
  QCoro::Task<bool> shareFile(qint64 chat, std::optional<qint64> replyTo) override;
  Earlier earlierShare(const ChatMessage& message) const override;
  QCoro::Task<void> shareAgain(ChatMessagePtr message) override;
  QCoro::Task<void> announceReplicas() override;
  QCoro::Task<void> clearMediaCache() override;

 private:
  // Not owned: the engine must outlive this object.
  FileTransfers& _engine;
};

}  // namespace pelk
