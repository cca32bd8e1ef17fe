// The replicas of encrypted media: the announce of the cached copies, the fetch of a copy from
// another member's device, the serving of one and the clearing of the temporary copies.
#include <QCryptographicHash>
#include <QRegularExpression>

#include "file_transfers.h"
#include "file_transfers_internal.h"
#include "log.h"
#include "media/cipher_cache.h"
#include "media/media_service.h"
#include "media/media_util.h"
#include "net/peer_signal.h"
#include "replica_sink.h"
#include "spawn.h"
#include "state/client.h"
#include "state/e2e_model.h"

namespace pelk {

using namespace file_transfers_detail;

namespace {

// A cached encrypted copy served to another device; the server authorizes the request again
// before a read that comes more than 15 s after the last authorization.
class ReplicaSource final : public TransferSource {
 public:
  using Authorize = std::function<QCoro::Task<void>()>;
  ReplicaSource(std::shared_ptr<TransferSource> inner, Authorize authorize)
      : _inner(std::move(inner)), _authorize(std::move(authorize)) {}
  qint64 size() const override { return _inner->size(); }
  QCoro::Task<QByteArray> read(qint64 offset, qint64 length) override {
    // The time is noted only after the server agreed, so a refusal throws out of this read and a
    // later read asks again.
    if (now() - _lastAuthorized > FileTransfers::kReauthorizeMs) {
      auto again = _authorize();
      co_await again;
      _lastAuthorized = now();
    }
    auto reading = _inner->read(offset, length);
    co_return co_await reading;
  }
  void close() override { _inner->close(); }

 private:
  std::shared_ptr<TransferSource> _inner;
  Authorize _authorize;
  qint64 _lastAuthorized = 0;
};

}  // namespace

// Gives the media service its two ways into this object and starts the repeated announce. The
// hooks carry the alive flag beside this, because the service can still hold them once this object
// is gone. With a null media only the timer is set up.
void FileTransfers::attachReplicas(MediaService* media) {
  if (media) {
    auto alive = _alive;
    media->replicaFetcher = [this, alive](MediaRef ref, std::function<void(double)> progress,
                                          Cancellation cancel) -> QCoro::Task<std::optional<QByteArray>> {
      if (!*alive) co_return std::nullopt;
      auto fetching = fetchReplica(std::move(ref), std::move(progress), std::move(cancel));
      co_return co_await fetching;
    };
    media->replicaAnnouncer = [this, alive] {
      if (*alive) spawn(announceReplicas(), QStringLiteral("копии"));
    };
  }
  _announceTimer.startRepeating(kAnnounceMs, [this] { spawn(announceReplicas(), QStringLiteral("копии")); });
}

// Checks a request for a cached copy and opens it. A request turned down here is answered through
// refuse and gives nullopt; if this object went away meanwhile, nullopt comes without an answer.
// An offer with a non-empty code still carries an open source, which onOffer closes before it
// refuses.
QCoro::Task<std::optional<FileTransfers::ReplicaOffer>> FileTransfers::replicaOffer(
    PeerSignal signal, QString id, std::function<QCoro::Task<void>(QString)> refuse) {
  auto alive = _alive;
  // Cuts off the six characters of "media:", which onOffer has already matched.
  const QString mediaId = id.mid(6);
  // The id goes into a request path: only a media id is taken.
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}\\z"));
  // The pattern ends in \z because $ would also accept a line break after the 32 digits.
  if (!hex.match(mediaId).hasMatch()) {
    auto refusing = refuse(QStringLiteral("gone"));
    co_await refusing;
    co_return std::nullopt;
  }
  auto allowed = canShare();
  const bool may = co_await allowed;
  if (!*alive) co_return std::nullopt;
  if (!may) {
    auto refusing = refuse(QStringLiteral("busy"));
    co_await refusing;
    co_return std::nullopt;
  }
  const auto scope = _scope;
  if (!_client || !_client->apiOrNull()) throw StateError(QStringLiteral("Нет соединения с сервером"));
  Json body{{"chat", signal.chat}, {"peer", signal.peer}, {"device", signal.device}};
  // Runs once before the copy is opened and again from ReplicaSource between reads. It compares
  // the scope with the one of the request, so an account switch ends the serving, and tests it all
  // again after canShare(), since anything may change during that wait. The captures live in the
  // closure and not in the coroutine's frame, so the closure has to outlive each call: here it is
  // this local, later the copy inside ReplicaSource.
  auto authorize = [this, alive, scope, mediaId, body]() -> QCoro::Task<void> {
    if (!*alive || _scope != scope || !_client || !_client->apiOrNull()) {
      throw StateError(QStringLiteral("Раздача остановлена"));
    }
    auto allowed = canShare();
    const bool may = co_await allowed;
    if (!*alive || !may || _scope != scope || !_client->apiOrNull()) throw StateError(QStringLiteral("Раздача остановлена"));
    auto posting = _client->api().post(QStringLiteral("/api/media/") + mediaId + QStringLiteral("/authorize"), body);
    co_await posting;
  };
  bool authorized = true;
  try {
    auto first = authorize();
    co_await first;
  } catch (const std::exception& e) {
    // Whatever went wrong, a lost connection included, the asker hears "denied".
    authorized = false;
  }
  if (!*alive) co_return std::nullopt;
  if (!authorized) {
    auto refusing = refuse(QStringLiteral("denied"));
    co_await refusing;
    co_return std::nullopt;
  }
  std::optional<CipherCache::Source> cached;
  if (_media) {
    auto finding = _media->cipherCache()->source(mediaId);
    cached = co_await finding;
  }
  std::shared_ptr<TransferSource> opened;
  if (cached) {
    auto opening = openShare(cached->path, cached->size);
    opened = co_await opening;
  }
  if (!*alive) co_return std::nullopt;
  if (!opened) {
    auto refusing = refuse(QStringLiteral("gone"));
    co_await refusing;
    co_return std::nullopt;
  }
  auto source = std::make_shared<ReplicaSource>(opened, authorize);
  QString code;
  qint64 dev = 0;
  try {
    dev = ownDevice();
  } catch (const std::exception&) {
    code = QStringLiteral("denied");
  }
  // A made-up share, so that onOffer can treat the copy like a user's file: the chat is the
  // asker's, the path is empty because the source is open already, and the media id serves as the
  // name.
  co_return ReplicaOffer{P2pShare{id, signal.chat, dev, QString(), mediaId, cached->size}, source, code};
}

QCoro::Task<bool> FileTransfers::canShare() {
  if (!_client) co_return false;
  // Held in this frame through the wait, because canShareReplicas works on the object it points
  // to.
  auto prefs = _client->prefsPtr();
  auto asking = canShareReplicas(*prefs);
  co_return co_await asking;
}

// Calls that overlap share one run. Each sets _announceAgain and waits for the same Completion;
// the loop clears the flag at the start of a round, so three calls during one round lead to one
// more round, not three.
QCoro::Task<void> FileTransfers::announceReplicas() {
  if (_disposed || !_client || !_client->e2e().ready() || !_scope) co_return;
  _announceAgain = true;
  if (!_announce) {
    auto alive = _alive;
    // Has no captures on purpose: the closure ends with this block, while self and alive are
    // parameters and so are copied into the coroutine's frame.
    auto loop = [](FileTransfers* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
      std::exception_ptr error;
      try {
        auto running = self->announceLoop();
        co_await running;
      } catch (...) {
        error = std::current_exception();
      }
      if (*alive) self->_announce.reset();
      if (error) std::rethrow_exception(error);
    };
    _announce = Completion::start(loop(this, alive));
  }
  // A copy, because the end of the loop resets _announce while callers still wait on it.
  auto running = _announce;
  co_await running->wait();
}

QCoro::Task<void> FileTransfers::announceLoop() {
  auto alive = _alive;
  do {
    _announceAgain = false;
    auto once = announceOnce();
    co_await once;
    if (!*alive) co_return;
  } while (_announceAgain && !_disposed && _client && _client->e2e().engine() && _client->e2e().engine()->state() &&
           currentScope());
}

// Sends the server the list of copies this device can serve. If sharing is not allowed the list
// stays empty and still goes out, so the server is told to reset. Past the connection check,
// errors are logged and end the round without reaching the caller.
QCoro::Task<void> FileTransfers::announceOnce() {
  if (!_client || !_client->apiOrNull()) throw StateError(QStringLiteral("Нет соединения с сервером"));
  auto alive = _alive;
  try {
    Json copies = Json::array();
    auto allowed = canShare();
    const bool may = co_await allowed;
    if (!*alive) co_return;
    if (may && _media) {
      auto listing = _media->cipherCache()->inventory();
      const Json inventory = co_await listing;
      if (!*alive) co_return;
      for (const Json& e : inventory) {
        copies.push_back(Json{{"id", e.value("id", Json())}, {"hash", e.value("hash", Json())},
                              {"size", e.value("size", Json())}});
      }
    }
    const size_t total = copies.size();
    // The test for i == 0 sends one batch even when there are no copies. With two and a half
    // batches of copies three requests go out, and only the first has reset set.
    for (size_t i = 0; i == 0 || i < total; i += kAnnounceBatch) {
      Json batch = Json::array();
      for (size_t j = i; j < std::min(total, i + kAnnounceBatch); ++j) batch.push_back(copies[j]);
      if (!_client || !_client->apiOrNull()) co_return;
      auto posting = _client->api().post(QStringLiteral("/api/media/replicas"),
                                         Json{{"reset", i == 0}, {"copies", batch}});
      J reply;
      bool refused = false;
      try {
        reply = co_await posting;
      } catch (const ApiError& e) {
        // Only a 403 means a refused batch; another error leaves through the outer handler and
        // ends the round.
        if (e.status() != 403) throw;
        refused = true;
      }
      if (!*alive) co_return;
      if (refused) {
        // A batch only of files this account may no longer read (a chat left or deleted) is
        // refused whole and changes nothing: the later batches still go, and the first one's
        // reset is sent alone.
        debugLog(QStringLiteral("копии"), QStringLiteral("сервер не принял %1 копий чужих файлов").arg(batch.size()));
        if (i == 0) {
          auto resetting = _client->api().post(QStringLiteral("/api/media/replicas"),
                                               Json{{"reset", true}, {"copies", Json::array()}});
          co_await resetting;
          if (!*alive) co_return;
        }
        continue;
      }
      // The reply can name copies the server wants gone; they are deleted from the cache one after
      // another.
      const auto remove = reply.raw("remove");
      if (remove && remove->is_array() && _media) {
        for (const Json& id : *remove) {
          if (!id.is_string()) continue;
          auto removing = _media->cipherCache()->remove(qs(id.get<std::string>()));
          co_await removing;
          if (!*alive) co_return;
        }
      }
    }
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("копии"), errorText(e));
  }
}

// Limits how many fetches run at once; over the limit it gives nullopt without waiting. An error
// is kept until the counter is lowered, so success and failure both free their place.
QCoro::Task<std::optional<QByteArray>> FileTransfers::fetchReplica(MediaRef ref, std::function<void(double)> progress,
                                                                    Cancellation cancel) {
  if (_disposed || _fetches >= kMaxFetches) co_return std::nullopt;
  ++_fetches;
  auto alive = _alive;
  std::exception_ptr error;
  std::optional<QByteArray> out;
  try {
    auto inner = fetchReplicaInner(std::move(ref), std::move(progress), std::move(cancel));
    out = co_await inner;
  } catch (...) {
    error = std::current_exception();
  }
  if (*alive) --_fetches;
  if (error) std::rethrow_exception(error);
  co_return out;
}

// Asks the server for the size, hash and holders of the copy, then tries the holders one after
// another. Each try is a DownloadState with replica set, which takes the same connectStep and
// receiveStep as a user's download and reports through that result. The tries share one sink.
// Bytes are returned only when their SHA-256 equals the server's hash; if no holder delivers, the
// result is nullopt.
QCoro::Task<std::optional<QByteArray>> FileTransfers::fetchReplicaInner(MediaRef ref, std::function<void(double)> progress,
                                                                         Cancellation cancel) {
  if (cancel) cancel->check();
  if (!_client || !_client->apiOrNull()) throw StateError(QStringLiteral("Нет соединения с сервером"));
  auto alive = _alive;
  const auto scope = _scope;
  const qint64 epoch = _epoch;
  const QString mediaId = ref.id;
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}\\z"));
  if (!scope || !hex.match(mediaId).hasMatch()) co_return std::nullopt;
  auto asking = _client->api().get(QStringLiteral("/api/media/") + mediaId + QStringLiteral("/sources"));
  const J reply = co_await asking;
  if (!*alive) throw StateError(QStringLiteral("Передача закрыта"));
  if (cancel) cancel->check();
  const qint64 size = reply.integer("size");
  const auto hash = reply.strOrNull("hash");
  if (size < 0 || size > kMaxReplicaBytes || !hash) co_return std::nullopt;
  // A hash the caller already knows must agree with the server's, or nothing is fetched.
  if (ref.cipherHash && *ref.cipherHash != *hash) co_return std::nullopt;
  const qint64 chat = reply.integer("chat");
  const auto sources = reply.objList("sources");
  auto sink = ReplicaSink::create(*scope, mediaId, size, replicaRoot);
  const QString fileId = QStringLiteral("media:") + mediaId;
  for (size_t i = 0; i < sources.size() && i < size_t(kSourcesTried); ++i) {
    if (cancel) cancel->check();
    if (!*alive || _scope != scope || _epoch != epoch) throw StateError(QStringLiteral("Передача отменена"));
    // The media id is the key here, so a second fetch of the same copy gives up instead of
    // replacing the entry of the running one.
    if (_downloads.count(fileId)) co_return std::nullopt;
    auto state = std::make_shared<DownloadState>();
    state->file = P2pFileInfo{fileId, mediaId, size, QStringLiteral("application/octet-stream"),
                              sources[i].integer("device")};
    state->chat = chat;
    state->sender = sources[i].integer("user");
    state->replica = SharedResult<QByteArray>::make();
    state->sink = sink;
    state->scope = *scope;
    state->key = fileId;
    _downloads[fileId] = state;
    // changed() is not tied to one download, so progress may be called again with the same value.
    // 512 of 2048 bytes give 0.25; an empty file gives 1.0 without a division by zero.
    auto listener = connect(this, &FileTransfers::changed, this, [state, progress, size] {
      if (progress) progress(size == 0 ? 1.0 : double(state->received) / double(size));
    });
    std::function<void()> unhook;
    if (cancel && cancel->canCancel()) {
      std::weak_ptr<SharedResult<QByteArray>> replica = state->replica;
      unhook = cancel->onCancel([replica] {
        if (auto r = replica.lock(); r && !r->done()) r->setError(std::make_exception_ptr(TransferCancelled()));
      });
    } else if (cancel && cancel->cancelled()) {
      state->replica->setError(std::make_exception_ptr(TransferCancelled()));
    }
    spawn(connectStep(state), QStringLiteral("копия"));
    std::optional<QByteArray> bytes;
    bool cancelled = false;
    try {
      auto waiting = withTimeout(state->replica->wait(), kReplicaWaitMs);
      bytes = co_await waiting;
    } catch (const std::exception&) {
      // Tells a cancel from a timeout or a failed transfer: the cancel ends the whole fetch, the
      // others move on to the next holder.
      cancelled = cancel && cancel->cancelled();
    }
    if (!*alive) throw StateError(QStringLiteral("Передача закрыта"));
    disconnect(listener);
    if (unhook) unhook();
    if (bytes && cancel && cancel->cancelled()) cancelled = true;
    if (cancelled) {
      auto cleaning = cleanUp(state, true);
      co_await cleaning;
      throw TransferCancelled();
    }
    if (bytes) {
      // The partial file goes whether or not the hash fits: the bytes are in memory, and after a
      // mismatch the next holder must not continue from them.
      auto discarding = sink->discard();
      co_await discarding;
      auto cleaning = cleanUp(state, false);
      co_await cleaning;
      const QString got = QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex());
      if (got == *hash) co_return bytes;
      continue;
    }
    auto cleaning = cleanUp(state, false);
    co_await cleaning;
  }
  co_return std::nullopt;
}

// Ends one try of a replica. The raised generation stops a connectStep that is still suspended.
// After a cancel the goodbye is sent without waiting and the partial file is deleted; otherwise
// the goodbye is awaited and the file is kept for the next holder.
QCoro::Task<void> FileTransfers::cleanUp(std::shared_ptr<DownloadState> state, bool cancelled) {
  state->retryTimer->stop();
  ++state->generation;
  if (auto link = std::exchange(state->link, nullptr)) {
    if (cancelled) {
      quietly(bye(link));
    } else {
      auto byeing = bye(link);
      co_await byeing;
    }
    auto dropping = drop(link);
    co_await dropping;
  }
  if (state->sink) {
    auto ending = cancelled ? state->sink->discard() : state->sink->pause();
    co_await ending;
  }
  // Erased only if the map still holds this very state, since another may have taken the key
  // during the waits.
  if (current(state)) _downloads.erase(state->key);
}

QCoro::Task<void> FileTransfers::clearMediaCache() {
  // fetchReplicaInner compares the epoch before each holder, so a running fetch stops instead of
  // filling the cache again.
  ++_epoch;
  const auto scope = _scope;
  if (_media) _media->clear();
  // Collected first, because drop() erases from the map being walked.
  std::vector<std::shared_ptr<TransferLink>> links;
  for (auto& [x, shareId] : _uploadLinks) {
    if (shareId.startsWith(QStringLiteral("media:")) && _links.count(x)) links.push_back(_links.at(x));
  }
  for (auto& link : links) {
    auto byeing = bye(link);
    co_await byeing;
    auto dropping = drop(link);
    co_await dropping;
  }
  std::vector<std::shared_ptr<DownloadState>> fetches;
  for (auto& [id, s] : _downloads) {
    if (s->replica) fetches.push_back(s);
  }
  for (auto& s : fetches) {
    // The pause ends the link and closes the file before it is deleted; fail() then wakes the
    // fetch that waits for the result.
    auto pausing = pause(s->key);
    co_await pausing;
    if (auto sink = std::exchange(s->sink, nullptr)) {
      auto discarding = sink->discard();
      co_await discarding;
    }
    fail(s, QStringLiteral("Временные копии очищены"));
  }
  if (scope) {
    auto clearing = clearReplicaParts(*scope, replicaRoot);
    co_await clearing;
  }
  if (_media) {
    auto clearing = _media->cipherCache()->clear();
    co_await clearing;
  }
  // Last, so that the inventory is read after the cache was cleared.
  auto announcing = announceReplicas();
  co_await announcing;
}

}  // namespace pelk
