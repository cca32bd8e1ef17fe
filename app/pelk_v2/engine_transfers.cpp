/*
 * Translates between chat messages and the peer-to-peer engine. A message is reduced to what the
 * engine looks downloads up by: its chat, its sender and the file it offers. States and uploads
 * are copied into the interface's own types, so callers hold no references into the engine.
 */
#include "engine_transfers.h"

#include "p2p/file_transfers.h"

namespace pelk {

namespace {

P2pTransfers::Status statusOf(DownloadStatus s) {
  using S = P2pTransfers::Status;
  switch (s) {
    case DownloadStatus::idle: return S::idle;
    case DownloadStatus::connecting: return S::connecting;
    case DownloadStatus::waiting: return S::waiting;
    case DownloadStatus::receiving: return S::receiving;
    case DownloadStatus::paused: return S::paused;
    case DownloadStatus::done: return S::done;
    case DownloadStatus::failed: return S::failed;
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new status is left out.
  return S::idle;
}

// The engine's key of the download a message offers; empty for a message without a file.
QString keyOf(const ChatMessage& message) {
  // Content may be null, and content of another kind has no p2p part; both give an empty key.
  const auto file = message.content ? message.content->p2p() : std::nullopt;
  return file ? FileTransfers::downloadKey(message.chatId, message.senderId, *file) : QString();
}

}  // namespace

EngineTransfers::EngineTransfers(FileTransfers& engine, QObject* parent) : P2pTransfers(parent), _engine(engine) {
  // Signal to signal: each change in the engine is emitted again from this object.
  connect(&engine, &FileTransfers::changed, this, &P2pTransfers::changed);
}

P2pTransfers::Download EngineTransfers::stateOf(const ChatMessage& message) {
  const auto file = message.content ? message.content->p2p() : std::nullopt;
  if (!file) return Download{};
  // The engine answers with a reference, so the fields are copied into a snapshot that later
  // progress does not alter.
  const DownloadState& s = _engine.stateOf(message.chatId, message.senderId, *file);
  Download out;
  out.status = statusOf(s.status);
  out.received = s.received;
  out.wireBytes = s.wireBytes;
  out.savedBytes = s.savedBytes;
  out.speed = s.speed;
  out.message = s.message;
  out.savedPath = s.savedPath;
  out.lan = s.lan;
  // Worked out at the moment of the call, while the other fields are stored values.
  out.eta = s.eta();
  return out;
}

QCoro::Task<void> EngineTransfers::startDownload(ChatMessagePtr message, bool openExisting) {
  return _engine.startDownload(std::move(message), openExisting);
}

QCoro::Task<void> EngineTransfers::pause(ChatMessagePtr message) {
  // A null message becomes an empty key, the same as a message without a file, and the engine is
  // still called.
  return _engine.pause(message ? keyOf(*message) : QString());
}

QCoro::Task<void> EngineTransfers::cancel(ChatMessagePtr message) {
  return _engine.cancel(message ? keyOf(*message) : QString());
}

bool EngineTransfers::sharing(const QString& id) const { return _engine.sharing(id); }

std::vector<P2pTransfers::Upload> EngineTransfers::uploads(const QString& id) const {
  std::vector<Upload> out;
  for (const UploadState& u : _engine.uploads(id)) out.push_back(Upload{u.offset, u.size, u.wireBytes, u.savedBytes});
  return out;
}

QCoro::Task<void> EngineTransfers::stopSharing(QString id) { return _engine.stopSharing(std::move(id)); }

QCoro::Task<bool> EngineTransfers::shareFile(qint64 chat, std::optional<qint64> replyTo) {
  return _engine.shareFile(chat, replyTo);
}

P2pTransfers::Earlier EngineTransfers::earlierShare(const ChatMessage& message) const {
  const auto file = message.content ? message.content->p2p() : std::nullopt;
  if (!file) return Earlier::none;
  switch (_engine.earlierShare(message.chatId, message.senderId, *file)) {
    case FileTransfers::Earlier::here: return Earlier::here;
    case FileTransfers::Earlier::gone: return Earlier::gone;
    // Leaves the switch for the shared return, which also answers for a value not listed.
    case FileTransfers::Earlier::none: break;
  }
  return Earlier::none;
}

QCoro::Task<void> EngineTransfers::shareAgain(ChatMessagePtr message) { return _engine.shareAgain(std::move(message)); }

QCoro::Task<void> EngineTransfers::announceReplicas() { return _engine.announceReplicas(); }

QCoro::Task<void> EngineTransfers::clearMediaCache() { return _engine.clearMediaCache(); }

}  // namespace pelk
