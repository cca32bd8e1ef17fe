/*
 * Moves files directly between the devices of chat members and keeps the records of what is
 * shared, half downloaded or ended. A download runs from startDownload through connectStep, which
 * signals an offer, to receiveStep and finishWhole; the other side answers in onOffer and runs
 * serve and send. An attempt is a TransferLink, listed in _links from newLink until drop.
 * Coroutines outlive the calls that start them, so after a wait they test _alive, and for a
 * download its generation and link, before they touch shared state. Changes to the list of shares
 * queue in _sharesChain.
 */
#include "file_transfers.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <cmath>

#include "bytes.h"
#include "file_transfers_internal.h"
#include "log.h"
#include "media/cipher_cache.h"
#include "media/downloads.h"
#include "media/hashing.h"
#include "replica_sink.h"
#include "media/media_service.h"
#include "media/media_util.h"
#include "net/peer_signal.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"

namespace pelk {

using namespace file_transfers_detail;

namespace {

const QString kNoEncryption = QStringLiteral("Шифрование ещё запускается — подождите секунду");
const QString kDeviceGone = QStringLiteral("Устройства, с которого раздавался файл, больше нет — попросите отправить заново");
const QString kPressContinue = QStringLiteral(". Нажмите «Продолжить»");

// The four kinds of records are stored per account: the scope is part of the key, so after an
// account switch the same code reads and writes other lists.
QString sharesKey(const QString& scope) { return QStringLiteral("shares-") + scope; }
QString partialKey(const QString& scope) { return QStringLiteral("partial-") + scope; }
QString earlierKey(const QString& scope) { return QStringLiteral("earlier-") + scope; }
QString endedKey(const QString& scope) { return QStringLiteral("ended-") + scope; }
// The downloads kept as ended: the newest this many.
constexpr size_t kEndedKept = 1000;

std::optional<Json> parseJson(const QString& text) {
  // The last argument turns exceptions off, so text that does not parse comes back as a discarded
  // value and becomes nullopt.
  Json value = Json::parse(text.toStdString(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

QString dump(const Json& value) { return QString::fromStdString(value.dump()); }

bool isText(const Json& j, const char* key) { return j.contains(key) && j[key].is_string(); }

// The mark is set by shareAgain() once the file went out under a new id.
bool sharedAgain(const Json& entry) { return entry.is_object() && entry.contains("again") && entry["again"] == true; }

// Whether a stored entry is the share id made by device dev.
bool sameShare(const Json& entry, const QString& id, qint64 dev) {
  try {
    const P2pShare s = P2pShare::fromJson(entry);
    return s.id == id && s.dev == dev;
  } catch (const FormatError&) {
    return false;
  }
}

}  // namespace

// One attempt to move one file between two devices.
struct TransferLink {
  QString x;
  qint64 chat = 0;
  qint64 peer = 0;
  qint64 device = 0;
  std::unique_ptr<TransferSignals> outgoing;
  std::shared_ptr<DcPeer> pc;
  std::shared_ptr<DcPort> dc;
  std::shared_ptr<DcChannel> dcChannel;
  // True once the other side's description is in place. Until then candidates wait in pendingIce,
  // and a second answer is recognised by it.
  bool remoteSet = false;
  std::vector<DcCandidate> pendingIce;
  // Set by the answer and also by close(), so connectStep wakes in both cases and tells them apart
  // by closed.
  std::shared_ptr<Completion> answered = Completion::make();
  bool closed = false;
  // Set by the transport that takes the link. The LAN and the data channel can both connect, and
  // the later one sees this and gives way.
  bool started = false;
  bool serving = false;
  std::shared_ptr<TransferChannel> channel;
  std::shared_ptr<TransferSource> source;
  std::shared_ptr<LanServer> lanServer;
  std::optional<LanOffer> lanOffer;
  // Exists once an answer brought a LAN offer. tryLan sets it to true when the LAN took the link
  // and to false when it did not; openedWebRtc waits for that.
  std::shared_ptr<SharedResult<bool>> lanAttempt;
  qint64 lastActivity = now();

  void active() { lastActivity = now(); }
  // Closes what the link holds, once.
  void close() {
    // The flag goes up before anything is closed, so callbacks set off by the closing find a link
    // that has already ended.
    if (closed) return;
    closed = true;
    if (outgoing) outgoing->close();
    if (!answered->done()) answered->setValue();
    if (dc) dc->close();
    if (pc) pc->close();
    if (channel) channel->close();
    if (lanServer) lanServer->close();
    if (source) source->close();
  }
};

// The link's data channel and the transfer channel over it; every message and send counts
// as the link's activity.
std::shared_ptr<DcChannel> attachChannel(const std::shared_ptr<TransferLink>& link, std::shared_ptr<DcPort> port) {
  link->dc = port;
  std::weak_ptr<TransferLink> weak = link;
  link->dcChannel = std::make_shared<DcChannel>(std::move(port), [weak] {
    if (auto l = weak.lock()) l->active();
  });
  return link->dcChannel;
}

// The receiver's channel with its first message delivered again to the sender's protocol.
class ReplayChannel final : public TransferChannel {
 public:
  explicit ReplayChannel(std::shared_ptr<TransferChannel> inner) : _inner(std::move(inner)) {
    _first = std::make_shared<SharedResult<bool>>();
    auto first = _first;
    MessageStream* out = &_out;
    MessageStream* in = &_inner->messages();
    // Passes a pause of the outer stream on to the inner one, so a slow reader still holds the
    // peer back.
    _out.onFlow = [in](bool flowing) { flowing ? in->resume() : in->pause(); };
    _out.onCancel = [in] { in->cancel(); };
    in->listen(
        [out, first](ChannelMessage m) {
          // Whichever comes first, a message or the end, settles the result; later calls find it
          // done and leave it.
          if (!first->done()) first->setValue(true);
          out->add(std::move(m));
        },
        [out, first] {
          if (!first->done()) first->setValue(false);
          out->close();
        });
  }
  // True once a first message came, false when the channel ended before one.
  QCoro::Task<bool> firstMessage() {
    auto first = _first;
    co_return co_await first->wait();
  }
  MessageStream& messages() override { return _out; }
  QCoro::Task<void> sendText(QString text) override { return _inner->sendText(std::move(text)); }
  QCoro::Task<void> sendBytes(QByteArray bytes) override { return _inner->sendBytes(std::move(bytes)); }
  void close() override { _inner->close(); }

 private:
  std::shared_ptr<TransferChannel> _inner;
  MessageStream _out;
  std::shared_ptr<SharedResult<bool>> _first;
};

// The sink of one receiving run: it takes bytes only while the run is still the download's
// or every byte is in and checked, and tells when that is.
class RunSink final : public ReceiveSink {
 public:
  RunSink(std::shared_ptr<ReceiveSink> inner, qint64 size, std::function<void()> onWhole,
          std::function<bool()> current)
      : _inner(std::move(inner)), _size(size), _onWhole(std::move(onWhole)), _current(std::move(current)) {}
  QCoro::Task<qint64> start() override { return _inner->start(); }
  QCoro::Task<void> write(QByteArray bytes) override {
    checkCurrent();
    auto inner = _inner;
    auto writing = inner->write(std::move(bytes));
    co_await writing;
  }
  // Passes the offset on and reports the whole file only after the inner sink has taken the last
  // one. The members are copied first, because this object may be gone when the wait ends.
  QCoro::Task<void> verified(qint64 offset) override {
    checkCurrent();
    auto inner = _inner;
    auto onWhole = _onWhole;
    const qint64 size = _size;
    auto saving = inner->verified(offset);
    co_await saving;
    if (offset == size) onWhole();
  }
  QCoro::Task<void> finish() override {
    checkCurrent();
    auto inner = _inner;
    auto finishing = inner->finish();
    co_await finishing;
  }
  // Pause and discard skip the check, so a run that is no longer the download's can still close or
  // delete its file.
  QCoro::Task<void> pause() override { return _inner->pause(); }
  QCoro::Task<void> discard() override { return _inner->discard(); }
  std::optional<QString> savedPath() const override { return _inner->savedPath(); }

 private:
  void checkCurrent() const {
    if (!_current()) throw TransferException(QStringLiteral("Скачивание остановлено"), true);
  }
  std::shared_ptr<ReceiveSink> _inner;
  qint64 _size;
  std::function<void()> _onWhole;
  std::function<bool()> _current;
};

// The stored shares: every element as it was, and those that read as shares.
struct FileTransfers::Stored {
  std::vector<Json> entries;
  std::vector<std::pair<size_t, P2pShare>> shares;  // index into entries, share
  std::optional<QString> unreadable;                // the whole value, when it is not a list
};

Json P2pShare::toJson() const {
  return Json{{"id", ss(id)}, {"chat", chat}, {"dev", dev}, {"at", ss(at)}, {"name", ss(name)},
              {"size", size}, {"mime", ss(mime)}};
}

// Reads a stored share or throws FormatError. The id, path and name must be text and the chat,
// device and size numbers; the mime type may be missing.
P2pShare P2pShare::fromJson(const Json& value) {
  const auto bad = [] { return FormatError(QStringLiteral("Запись раздачи не читается")); };
  if (!value.is_object() || !isText(value, "id") || !isText(value, "at") || !isText(value, "name")) throw bad();
  for (const char* key : {"chat", "dev", "size"}) {
    if (!value.contains(key) || !value[key].is_number()) throw bad();
  }
  // Whole numbers are read directly, because a double is exact only up to 2^53. A fraction is cut
  // toward zero, 12.9 giving 12, and a value that is not finite gives 0.
  const auto integer = [&value](const char* key) -> qint64 {
    const double d = value[key].get<double>();
    if (value[key].is_number_integer()) return value[key].get<qint64>();
    return std::isfinite(d) ? qint64(std::trunc(d)) : 0;
  };
  P2pShare out;
  out.id = qs(value["id"].get<std::string>());
  out.at = qs(value["at"].get<std::string>());
  out.name = qs(value["name"].get<std::string>());
  out.chat = integer("chat");
  out.dev = integer("dev");
  out.size = integer("size");
  if (isText(value, "mime")) out.mime = qs(value["mime"].get<std::string>());
  return out;
}

// Gives nothing while no useful speed is known. With 1000 bytes in all, 400 received and a speed
// of 250, the 600 left give 2.4, rounded up to 3; the max() keeps a count beyond the size from
// turning the result negative.
std::optional<qint64> DownloadState::eta() const {
  if (status != DownloadStatus::receiving || speed < 1 || meter.stalled()) return std::nullopt;
  return qint64(std::ceil(double(std::max<qint64>(0, file.size - received)) / speed));
}

FileTransfers::FileTransfers(QObject* parent) : QObject(parent) {}

// Coroutines and callbacks that are still pending hold copies of _alive, so they find it false and
// leave this object alone.
FileTransfers::~FileTransfers() {
  dispose();
  *_alive = false;
}

PelkClient* FileTransfers::client() const { return _client; }

// Ties this object to a client. The closing onClient() picks up an account that is logged in
// already, without waiting for the next change. With a null client nothing is connected and the
// replica hooks are not set.
void FileTransfers::attach(PelkClient* client, ChatsModel* chats, MediaService* media) {
  _client = client;
  _chats = chats;
  _media = media;
  if (!client) return;
  _subs.push_back(connect(client, &PelkClient::signalReceived, this, [this](const PeerSignal& s) { onSignal(s); }));
  _subs.push_back(connect(client, &PelkClient::changed, this, [this] { onClient(); }));
  _subs.push_back(connect(&client->e2e(), &E2eModel::changed, this, [this] { onKeys(); }));
  _subs.push_back(connect(&client->users(), &UsersModel::changed, this, [this] { onPresence(); }));
  // A logout or an account switch tells the peers of running transfers first.
  client->onLeave = [this, alive = _alive] {
    // The inner lambda takes self and alive as parameters, which the coroutine's frame copies;
    // captures would end with the temporary closure while leave() is still running.
    return [](FileTransfers* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
      if (!*alive) co_return;
      auto leaving = self->leave();
      co_await leaving;
    }(this, alive);
  };
  attachReplicas(media);
  onClient();
}

// ---- Records ----

std::optional<QString> FileTransfers::currentScope() const {
  if (!_client || _client->status() != AuthStatus::loggedIn || !_client->me()) return std::nullopt;
  return mediaAccountKey(_client->server(), _client->ownId());
}

// Splits the stored list into raw entries and those that read as shares. An entry that does not
// read stays in entries, so a later rewrite keeps it. If the second of three is broken, entries
// has three elements and shares holds the indexes 0 and 2.
FileTransfers::Stored FileTransfers::readShares(const QString& scope) const {
  Stored out;
  if (!_client) return out;
  const auto text = _client->prefs().downloadRecords(sharesKey(scope));
  if (!text) return out;
  const auto value = parseJson(*text);
  if (!value || !value->is_array()) {
    out.unreadable = *text;
    return out;
  }
  for (const Json& entry : *value) {
    out.entries.push_back(entry);
    try {
      out.shares.emplace_back(out.entries.size() - 1, P2pShare::fromJson(entry));
    } catch (const FormatError&) {
    }
  }
  return out;
}

std::vector<P2pShare> FileTransfers::shares() const {
  std::vector<P2pShare> out;
  if (!_scope) return out;
  for (auto& [i, s] : readShares(*_scope).shares) out.push_back(s);
  return out;
}

// Replaces the whole list. Its callers read the list, change it and call this inside one
// _sharesChain job; outside the chain, two changes at once could each write a list that lacks the
// other's.
QCoro::Task<void> FileTransfers::writeShares(QString scope, std::vector<Json> entries) {
  if (!_client) co_return;
  auto prefs = _client->prefsPtr();
  const QString key = sharesKey(scope);
  const auto before = prefs->downloadRecords(key);
  if (before) {
    const auto value = parseJson(*before);
    if (!value || !value->is_array()) {
      // Kept aside rather than overwritten.
      debugLog(QStringLiteral("раздачи"), QStringLiteral("запись не читается, сохранена в ") + key + QStringLiteral(".unreadable"));
      auto aside = prefs->setDownloadRecords(key + QStringLiteral(".unreadable"), *before);
      co_await aside;
    }
  }
  Json list = Json::array();
  for (auto& e : entries) list.push_back(std::move(e));
  auto write = prefs->setDownloadRecords(key, dump(list));
  co_await write;
}

// A missing or unreadable value reads as an empty object, so to callers it means that nothing was
// saved.
Json FileTransfers::savedDownloads(const QString& scope) const {
  if (!_client) return Json::object();
  const auto text = _client->prefs().downloadRecords(partialKey(scope));
  if (!text) return Json::object();
  const auto value = parseJson(*text);
  return value && value->is_object() ? *value : Json::object();
}

std::optional<Json> FileTransfers::savedDownload(const QString& scope, const DownloadState& state) const {
  const Json records = savedDownloads(scope);
  const auto it = records.find(ss(state.key));
  if (it == records.end() || !it->is_object()) return std::nullopt;
  // Resumed only into the download of the same sender's file in the same chat.
  const auto same = [&](const char* field, qint64 value) {
    const auto f = it->find(field);
    return f != it->end() && f->is_number_integer() && f->get<qint64>() == value;
  };
  // A record that lacks one of these fields, or holds something other than an integer there,
  // counts as someone else's and is not resumed.
  if (!same("chat", state.chat) || !same("sender", state.sender) || !same("dev", state.file.dev)) return std::nullopt;
  return *it;
}

// Tells whether another saved download names the same target file. deviceGone() asks this before
// deletion, because removing the file would take away the other download's bytes.
bool FileTransfers::partialShared(const DownloadState& state) const {
  const auto own = savedDownload(state.scope, state);
  if (!own) return false;
  const auto target = own->find("target");
  if (target == own->end() || !target->is_string()) return false;
  const Json records = savedDownloads(state.scope);
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it.key() == ss(state.key) || !it->is_object()) continue;
    const auto other = it->find("target");
    if (other != it->end() && *other == *target) return true;
  }
  return false;
}

// Stores one download's record in the map of its account, or removes it when record is empty;
// removing an id that is not there changes nothing. A value that does not read is copied to a key
// of its own before the new map replaces it.
QCoro::Task<void> FileTransfers::saveDownload(QString id, std::optional<Json> record, QString scope) {
  if (!_client) co_return;
  auto prefs = _client->prefsPtr();
  const QString key = partialKey(scope);
  const auto before = prefs->downloadRecords(key);
  Json all = Json::object();
  if (before) {
    const auto value = parseJson(*before);
    if (value && value->is_object()) {
      all = *value;
    } else {
      debugLog(QStringLiteral("недокачанные файлы"),
               QStringLiteral("запись не читается, сохранена в ") + key + QStringLiteral(".unreadable"));
      auto aside = prefs->setDownloadRecords(key + QStringLiteral(".unreadable"), *before);
      co_await aside;
    }
  }
  if (record) {
    all[ss(id)] = *record;
  } else {
    all.erase(ss(id));
  }
  auto write = prefs->setDownloadRecords(key, dump(all));
  co_await write;
}

// Throws while encryption is not running: an ApiError without an engine, a StateError when the
// engine has no state yet. Callers that want to answer the peer instead have to catch it, as
// replicaOffer does.
qint64 FileTransfers::ownDevice() const {
  E2eEngine* engine = _client ? _client->e2e().engine() : nullptr;
  if (!engine) throw ApiError(503, QStringLiteral("server_error"), kNoEncryption);
  if (!engine->state()) throw StateError(QStringLiteral("Шифрование ещё не запущено"));
  return engine->deviceId();
}

// Emits changed() at once, or with soon set after at most one kNotifyMs interval, so that a burst
// of progress reports ends in one signal. An immediate call also cancels the delayed one, which
// would add nothing.
void FileTransfers::notify(bool soon) {
  if (_disposed) return;
  if (!soon) {
    _changeTimer.stop();
    emit changed();
    return;
  }
  // A running timer is not started again; otherwise steady progress would keep pushing the signal
  // back.
  if (_changeTimer.active()) return;
  _changeTimer.start(kNotifyMs, [this] {
    if (!_disposed) emit changed();
  });
}

// Keeps _wake set while a file is being sent or received. It is told only when the answer changes,
// so this can be called after any change of status.
void FileTransfers::awakeUpdate() {
  bool awake = uploadCount() > 0;
  for (auto& [id, s] : _downloads) awake = awake || s->status == DownloadStatus::receiving;
  if (awake == _awake) return;
  _awake = awake;
  if (_wake) _wake->set(awake);
}

// Counts running sends, not files: one file going to two receivers counts as two. onOffer compares
// the sum with kMaxUploads.
int FileTransfers::uploadCount() const {
  int n = 0;
  for (auto& [id, list] : _uploads) n += int(list.size());
  return n;
}

// ---- Shares ----

std::optional<P2pShare> FileTransfers::share(const QString& id) const {
  if (!_scope) return std::nullopt;
  for (auto& [i, s] : readShares(*_scope).shares) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Returns copies, so what the caller holds does not change while a send goes on.
std::vector<UploadState> FileTransfers::uploads(const QString& id) const {
  std::vector<UploadState> out;
  auto it = _uploads.find(id);
  if (it != _uploads.end()) {
    for (auto& u : it->second) out.push_back(*u);
  }
  return out;
}

// Returns false when no file was picked and true once the message about it was handed to the chat;
// a failure on the way is thrown.
QCoro::Task<bool> FileTransfers::shareFile(qint64 chat, std::optional<qint64> replyTo) {
  if (!_client || !_client->e2e().ready()) throw ApiError(503, QStringLiteral("server_error"), kNoEncryption);
  auto picking = pickShare(chooseFile);
  auto picked = co_await picking;
  if (!picked) co_return false;
  auto sharing = sharePicked(chat, std::move(*picked), replyTo);
  co_await sharing;
  co_return true;
}

// Stores the share first and sends the message after it, so that a receiver who reacts to the
// message at once finds the share in onOffer. If sending fails, the error reaches the caller and
// the share stays stored.
QCoro::Task<void> FileTransfers::sharePicked(qint64 chat, PickedShare picked, std::optional<qint64> replyTo) {
  if (picked.size < 0) throw ApiError(400, QStringLiteral("bad_request"), QStringLiteral("Не удалось узнать размер файла"));
  const QString id = uuidV4();
  const qint64 dev = ownDevice();
  if (!_scope || !_chats) throw ApiError(503, QStringLiteral("server_error"), kNoEncryption);
  P2pShare s{id, chat, dev, picked.path, picked.name, picked.size,
             picked.mime.isEmpty() ? QStringLiteral("application/octet-stream") : picked.mime};
  const QString scope = *_scope;
  auto alive = _alive;
  auto adding = _sharesChain.run([this, alive, scope, s]() -> QCoro::Task<void> {
    if (!*alive) co_return;
    // Read inside the job and not before it was queued, so the list includes the changes of jobs
    // that ran ahead.
    auto stored = readShares(scope);
    stored.entries.push_back(s.toJson());
    auto write = writeShares(scope, std::move(stored.entries));
    co_await write;
  });
  co_await adding;
  if (!*alive) co_return;
  notify();
  P2pFileInfo info{id, s.name, s.size, s.mime, dev};
  auto sent = _chats->sendP2p(chat, info.toJson(), replyTo);
  co_await sent;
}

// Takes the share off the list before it ends the running links, so an offer that arrives in
// between is refused as "gone". An unknown id is ignored.
QCoro::Task<void> FileTransfers::stopSharing(QString id) {
  const auto found = share(id);
  if (!found || !_scope) co_return;
  auto alive = _alive;
  auto removing = _sharesChain.run([this, alive, scope = *_scope, id]() -> QCoro::Task<void> {
    if (!*alive) co_return;
    auto stored = readShares(scope);
    std::vector<Json> kept;
    for (size_t i = 0; i < stored.entries.size(); ++i) {
      bool drop = false;
      // Entries are matched by index, so the ones that did not read as shares are kept.
      for (auto& [j, s] : stored.shares) drop = drop || (j == i && s.id == id);
      if (!drop) kept.push_back(stored.entries[i]);
    }
    auto write = writeShares(scope, std::move(kept));
    co_await write;
  });
  co_await removing;
  if (!*alive) co_return;
  auto forget = forgetShare(found->at);
  co_await forget;
  // Gathered before the loop that drops them, since drop() erases from _uploadLinks.
  std::vector<std::shared_ptr<TransferLink>> links;
  for (auto& [x, shareId] : _uploadLinks) {
    if (shareId == id && _links.count(x)) links.push_back(_links.at(x));
  }
  for (auto& link : links) {
    auto dropped = drop(link);
    co_await dropped;
  }
  notify();
}

QCoro::Task<void> FileTransfers::dropStaleShares() {
  if (!_client || !_client->e2e().ready() || !_scope) co_return;
  const qint64 dev = ownDevice();
  const QString scope = *_scope;
  auto alive = _alive;
  auto dropping = _sharesChain.run([this, alive, dev, scope]() -> QCoro::Task<void> {
    if (!*alive) co_return;
    auto job = dropStale(dev, scope);
    co_await job;
  });
  co_await dropping;
}

// Moves shares made under another device id to the earlier list, because onOffer serves a share
// only when its device is this one. The earlier list is written first: if the work stops between
// the two writes, an entry is in both lists rather than in neither, and the known test keeps the
// next run from adding it twice.
QCoro::Task<void> FileTransfers::dropStale(qint64 dev, QString scope) {
  if (!_client) co_return;
  auto alive = _alive;
  auto stored = readShares(scope);
  std::vector<Json> kept;
  std::vector<QString> stale;
  // Kept aside first: the card of such a file offers to share it again from here.
  Json earlier = readEarlier(scope);
  for (size_t i = 0; i < stored.entries.size(); ++i) {
    const P2pShare* s = nullptr;
    for (auto& [j, share] : stored.shares) {
      if (j == i) s = &share;
    }
    if (s && s->dev != dev) {
      stale.push_back(s->at);
      const bool known =
          std::any_of(earlier.begin(), earlier.end(), [&](const Json& e) { return sameShare(e, s->id, s->dev); });
      if (!known) earlier.push_back(stored.entries[i]);
    } else {
      kept.push_back(stored.entries[i]);
    }
  }
  // Nothing to move, so neither list is written.
  if (stale.empty()) co_return;
  auto aside = _client->prefsPtr()->setDownloadRecords(earlierKey(scope), dump(earlier));
  co_await aside;
  if (!*alive) co_return;
  auto write = writeShares(scope, std::move(kept));
  co_await write;
  for (const QString& at : stale) {
    auto forget = forgetShare(at);
    co_await forget;
  }
  if (*alive) notify();
}

Json FileTransfers::readEarlier(const QString& scope) const {
  if (!_client) return Json::array();
  const auto text = _client->prefs().downloadRecords(earlierKey(scope));
  const auto value = text ? parseJson(*text) : std::nullopt;
  return value && value->is_array() ? *value : Json::array();
}

// Looks for an earlier share behind a message, and only for messages the user sent. Id, device and
// chat must all agree; entries that do not read are passed over.
std::optional<Json> FileTransfers::earlierEntry(qint64 chat, qint64 sender, const P2pFileInfo& file) const {
  if (!_scope || !_client || !_client->me() || _client->ownId() != sender) return std::nullopt;
  for (const Json& entry : readEarlier(*_scope)) {
    try {
      const P2pShare s = P2pShare::fromJson(entry);
      if (s.id == file.id && s.dev == file.dev && s.chat == chat) return entry;
    } catch (const FormatError&) {
    }
  }
  return std::nullopt;
}

// Tells whether the file behind an old message can be shared again: none without an entry, gone
// when it was shared again already or is not found at its path with the stored size, and here
// otherwise.
FileTransfers::Earlier FileTransfers::earlierShare(qint64 chat, qint64 sender, const P2pFileInfo& file) const {
  const auto entry = earlierEntry(chat, sender, file);
  if (!entry) return Earlier::none;
  if (sharedAgain(*entry)) return Earlier::gone;
  const P2pShare s = P2pShare::fromJson(*entry);
  return shareThere(s.at, s.size) ? Earlier::here : Earlier::gone;
}

QCoro::Task<void> FileTransfers::shareAgain(ChatMessagePtr message) {
  const auto file = message && message->content ? message->content->p2p() : std::nullopt;
  if (!file) co_return;
  const auto entry = earlierEntry(message->chatId, message->senderId, *file);
  if (!entry || sharedAgain(*entry) || !_scope) throw StateError(QStringLiteral("Раздача остановлена"));
  const P2pShare s = P2pShare::fromJson(*entry);
  if (!shareThere(s.at, s.size)) throw StateError(QStringLiteral("Файла больше нет на этом компьютере"));
  // A second request for the same file while the first is still running ends here, so one file
  // does not go out as two messages.
  if (!_sharingAgain.insert(s.id).second) co_return;
  auto alive = _alive;
  const QString scope = *_scope;
  std::exception_ptr error;
  try {
    auto sharing = sharePicked(s.chat, PickedShare{s.at, s.name, s.size, s.mime});
    co_await sharing;
  } catch (...) {
    // Kept for later, so that the id leaves _sharingAgain whether the sending worked or not;
    // otherwise a failed try would block the next one.
    error = std::current_exception();
  }
  if (!*alive) co_return;
  _sharingAgain.erase(s.id);
  if (error) std::rethrow_exception(error);
  // The entry is marked only after the sending succeeded, so a failed one can be repeated. It runs
  // in the chain because dropStale writes the same list there.
  auto marking = _sharesChain.run([this, alive, scope, s]() -> QCoro::Task<void> {
    if (!*alive || !_client) co_return;
    Json earlier = readEarlier(scope);
    for (Json& e : earlier) {
      if (sameShare(e, s.id, s.dev)) e["again"] = true;
    }
    auto write = _client->prefsPtr()->setDownloadRecords(earlierKey(scope), dump(earlier));
    co_await write;
  });
  co_await marking;
  if (*alive) notify();
}

// ---- Client events ----

void FileTransfers::onClient() {
  if (_disposed) return;
  const auto scope = currentScope();
  if (scope == _scope) return;
  _scope = scope;
  ++_epoch;
  // A copy, because drop() erases from _links during the loop.
  auto links = _links;
  for (auto& [x, link] : links) quietly(drop(link));
  for (auto& [id, s] : _downloads) {
    s->retryTimer->stop();
    if (s->replica && !s->replica->done()) {
      s->replica->setError(std::make_exception_ptr(StateError(QStringLiteral("Аккаунт сменился"))));
    }
    if (s->sink) quietly(s->sink->pause());
  }
  _downloads.clear();
  _uploads.clear();
  awakeUpdate();
  notify();
  if (_scope) spawn(announceReplicas(), QStringLiteral("копии"));
}

void FileTransfers::onKeys() {
  if (_disposed || !_client || !_client->e2e().ready()) return;
  spawn(dropStaleShares(), QStringLiteral("раздачи"));
  spawn(announceReplicas(), QStringLiteral("копии"));
}

// Restarts waiting downloads when their sender turns from offline to online. A sender who was
// online all along causes nothing, so a device that does not answer is not asked again on each
// presence update.
void FileTransfers::onPresence() {
  if (_disposed || !_client) return;
  // Gathered first, since connectStep starts running inside the loop and may change _downloads.
  std::vector<std::shared_ptr<DownloadState>> waiting;
  for (auto& [id, s] : _downloads) {
    if (s->status == DownloadStatus::waiting) waiting.push_back(s);
  }
  for (auto& s : waiting) {
    const auto cached = _client->users().cached(s->sender);
    const bool online = cached && _client->users().visible(*cached).online;
    if (online && !s->senderOnline) {
      // Back to zero, so the new try has its full number of retries.
      s->attempts = 0;
      s->senderOnline = online;
      spawn(connectStep(s), QStringLiteral("скачивание"));
    }
    s->senderOnline = online;
  }
}

// Says goodbye on all links before a logout or an account switch. The tasks run from the moment
// they are created, so putting them into parts starts them together and the loop at the end only
// waits.
QCoro::Task<void> FileTransfers::leave() {
  if (_disposed) co_return;
  // Started together, awaited together: each receiver served is told, each download pauses
  // (telling its sender) or, its bytes all in, ends as done.
  std::vector<QCoro::Task<void>> parts;
  std::vector<QString> running;
  for (auto& [key, s] : _downloads) {
    const bool live = s->link || s->finishing || s->status == DownloadStatus::connecting ||
                      s->status == DownloadStatus::receiving || s->status == DownloadStatus::waiting;
    if (!s->replica && live) running.push_back(key);
  }
  for (const QString& key : running) parts.push_back(pause(key));
  auto links = _links;
  for (auto& [x, link] : links) {
    // A user download's link is left out, because pause() above already says goodbye on it. Links
    // of replica fetches and of uploads get theirs here.
    if (_downloadLinks.count(x) && !_uploadLinks.count(x)) {
      auto state = downloadOfLink(link);
      if (state && !state->replica) continue;
    }
    parts.push_back([](FileTransfers* self, std::shared_ptr<bool> alive, std::shared_ptr<TransferLink> link) -> QCoro::Task<void> {
      auto byeing = self->bye(link);
      co_await byeing;
      if (*alive) quietly(self->drop(link));
    }(this, _alive, link));
  }
  auto alive = _alive;
  for (auto& part : parts) {
    co_await std::move(part);
    if (!*alive) co_return;
  }
}

// Ends everything at once and tells no peer; that is leave()'s work. _disposed goes up first, so
// that notify() stays silent during the rest. A second call does nothing.
void FileTransfers::dispose() {
  if (_disposed) return;
  _disposed = true;
  for (auto& c : _subs) disconnect(c);
  _subs.clear();
  _changeTimer.stop();
  _watchdog.stop();
  _announceTimer.stop();
  if (_media) {
    _media->replicaFetcher = nullptr;
    _media->replicaAnnouncer = nullptr;
  }
  for (auto& [id, s] : _downloads) {
    s->retryTimer->stop();
    if (s->sink) quietly(s->sink->pause());
    if (s->replica && !s->replica->done()) {
      s->replica->setError(std::make_exception_ptr(StateError(QStringLiteral("Передача закрыта"))));
    }
  }
  // Taken out of the member first, so the map is not changed by callbacks while its links are
  // closed.
  auto links = std::exchange(_links, {});
  for (auto& [x, link] : links) link->close();
  if (_wake && _awake) _wake->set(false);
}

// ---- Downloads ----

QString FileTransfers::downloadKey(qint64 chat, qint64 sender, const P2pFileInfo& file) {
  return QStringLiteral("%1:%2:%3:").arg(chat).arg(sender).arg(file.dev) + file.id;
}

// Finds the state of a message's file or makes it. A new one starts from the records: paused at
// the saved offset when a partial file is known, failed when its device was found gone before.
// Whether a finished file exists is asked in the background and may turn it to done later.
DownloadState& FileTransfers::stateOf(qint64 chat, qint64 sender, const P2pFileInfo& file) {
  const QString downloadId = downloadKey(chat, sender, file);
  auto& slot = _downloads[downloadId];
  if (slot) return *slot;
  slot = std::make_shared<DownloadState>();
  auto state = slot;
  state->file = file;
  state->key = downloadId;
  state->chat = chat;
  state->sender = sender;
  const QString key = QStringLiteral("p2p:") + downloadId;
  if (_media) {
    auto downloads = _media->downloads();
    if (downloads->known(key)) {
      auto alive = _alive;
      auto check = [](FileTransfers* self, std::shared_ptr<bool> alive, std::shared_ptr<DownloadState> state,
                      std::shared_ptr<Downloads> downloads, QString key) -> QCoro::Task<void> {
        auto asked = downloads->openable(key);
        const auto path = co_await asked;
        // The answer counts only if nothing happened to the download meanwhile. Starting, pausing
        // and cancelling raise the generation, so 0 means that none of them took place.
        if (!*alive || !path || self->_disposed || !self->current(state) || state->busy ||
            state->status == DownloadStatus::connecting || state->status == DownloadStatus::receiving ||
            state->generation != 0) {
          co_return;
        }
        state->status = DownloadStatus::done;
        state->savedPath = path;
        state->received = state->file.size;
        self->notify();
      };
      spawn(check(this, alive, state, downloads, key), QStringLiteral("скачанный файл"));
    }
  }
  if (_scope) {
    if (const auto record = savedDownload(*_scope, *state)) {
      state->status = DownloadStatus::paused;
      const Json v = record->value("verified", Json(0));
      state->received = v.is_number() ? qint64(v.get<double>()) : 0;
    } else if (endedGone(*_scope, downloadId)) {
      state->status = DownloadStatus::failed;
      state->message = kDeviceGone;
    }
  }
  return *state;
}

// Compares the object and not just the key, because after a clear a new state can stand under the
// same key.
bool FileTransfers::current(const std::shared_ptr<DownloadState>& state) const {
  auto it = _downloads.find(state->key);
  return it != _downloads.end() && it->second == state;
}

// Finds a download through its key, so it can return a state that has moved on to a newer link;
// callers therefore compare state->link as well. Links that serve an upload give nullptr.
std::shared_ptr<DownloadState> FileTransfers::downloadOfLink(const std::shared_ptr<TransferLink>& link) const {
  auto id = _downloadLinks.find(link->x);
  if (id == _downloadLinks.end()) return nullptr;
  auto it = _downloads.find(id->second);
  return it == _downloads.end() ? nullptr : it->second;
}

// Starts or continues a download, or uses the file if it was received before. A call while one is
// busy, cancelling, connecting or receiving is ignored.
QCoro::Task<void> FileTransfers::startDownload(ChatMessagePtr message, bool openExisting) {
  if (!message || !message->content) co_return;
  const auto p2p = message->content->p2p();
  if (!p2p) co_return;
  stateOf(message->chatId, message->senderId, *p2p);
  auto state = _downloads.at(downloadKey(message->chatId, message->senderId, *p2p));
  if (state->busy || state->cancelling || state->status == DownloadStatus::connecting ||
      state->status == DownloadStatus::receiving) {
    co_return;
  }
  const qint64 g = ++state->generation;
  state->busy = true;
  notify();
  auto alive = _alive;
  std::exception_ptr error;
  try {
    std::optional<QString> path;
    if (_media) {
      auto asked = _media->downloads()->openable(QStringLiteral("p2p:") + state->key);
      path = co_await asked;
    }
    // Looking up the file takes time, in which a pause, a cancel or an account switch may have
    // come; then this start is given up.
    if (*alive && !_disposed && current(state) && state->generation == g) {
      if (path) {
        state->savedPath = path;
        state->status = DownloadStatus::done;
        if (openExisting) {
          auto opening = openReceived(*path, p2p->mime, confirmOpen);
          co_await opening;
        }
      } else {
        // The download was done, but the file can no longer be opened, so it is fetched again.
        if (state->status == DownloadStatus::done) state->status = DownloadStatus::idle;
        state->scope = _scope.value_or(QString());
        state->chat = message->chatId;
        state->sender = message->senderId;
        state->attempts = 0;
        auto step = connectStep(state, true);
        co_await step;
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  // Reached after success and failure alike, since the error was only stored; a busy flag left
  // standing would block the download for good.
  state->busy = false;
  notify();
  if (error) std::rethrow_exception(error);
}

// Makes one attempt to reach the sender's device: opens the partial file, registers a link, sends
// the offer, waits for the answer and starts the LAN try; the data channel's onOpen works beside
// it. g is the generation at the start, and a pause or cancel raises it, which ends this run at
// its next check. With askDevices it also asks, in parallel, whether the device still exists.
QCoro::Task<void> FileTransfers::connectStep(std::shared_ptr<DownloadState> state, bool askDevices) {
  auto alive = _alive;
  const qint64 g = state->generation;
  state->retryTimer->stop();
  state->status = DownloadStatus::connecting;
  state->wireBytes = state->savedBytes = 0;
  state->message.reset();
  notify();
  const bool replica = bool(state->replica);
  // The answer to it ends the download when it comes while the offer waits.
  std::shared_ptr<SharedResult<bool>> gone;
  if (askDevices && !replica) {
    gone = SharedResult<bool>::start(offerDeviceGone(state));
    auto watch = [](FileTransfers* self, std::shared_ptr<bool> alive, std::shared_ptr<DownloadState> state, qint64 g,
                    std::shared_ptr<SharedResult<bool>> gone) -> QCoro::Task<void> {
      auto asking = gone->wait();
      co_await asking;
      if (*alive) self->endGoneOffer(state, g, gone);
    };
    spawn(watch(this, alive, state, g, gone), QStringLiteral("скачивание"));
  }
  try {
    // Kept from one retry to the next, so the record is read and the file opened only when there
    // is no sink yet.
    if (!state->sink) {
      const std::optional<Json> record = savedDownload(state->scope, *state);
      const Json checked = record ? record->value("verified", Json(0)) : Json(0);
      const QString id = state->key, name = state->file.name, scope = state->scope;
      const qint64 size = state->file.size, chat = state->chat, sender = state->sender, dev = state->file.dev;
      // Captures plain values and not the state, so a record that arrives late still has what it
      // needs. Chat, sender and device are the fields that savedDownload compares before it
      // resumes.
      RecordFn onRecord = [this, alive, id, name, size, scope, chat, sender, dev](const Json& r) {
        if (!*alive) return;
        Json full = r;
        full["name"] = ss(name);
        full["size"] = size;
        full["chat"] = chat;
        full["sender"] = sender;
        full["dev"] = dev;
        spawn(saveDownload(id, full, scope), QStringLiteral("недокачанный файл"));
      };
      auto opening = receiveSink(_client ? _client->prefs().downloadFolder() : std::nullopt, state->file.name,
                                 onRecord, record);
      auto sink = co_await opening;
      if (!*alive) co_return;
      state->sink = sink;
      if (!replica && state->file.size > 0 && checked.is_number_integer() && checked.get<qint64>() == state->file.size) {
        // Every byte came and was checked in an earlier run: the file is made final here.
        auto starting = sink->start();
        const qint64 at = co_await starting;
        if (!*alive) co_return;
        // With a size of 5000, a record verified up to 5000 and a start at 5000, nothing is left
        // to fetch and no link is made. If the sink starts lower, the download goes on below.
        if (at == state->file.size && state->generation == g && current(state) && state->sink == sink) {
          auto finishing = finishWhole(state, sink);
          co_await finishing;
          co_return;
        }
      }
    }
    // Opening the file took time; a pause, a cancel or an account switch since then ends this
    // attempt before it makes a link.
    if (state->generation != g || !current(state) || state->status != DownloadStatus::connecting) co_return;

    auto link = newLink(state->chat, uuidV4(), state->sender, state->file.dev);
    _downloadLinks[link->x] = state->key;
    state->link = link;
    QString sdp;
    // Without a data channel stack the sdp stays empty, and the LAN is then the one way to
    // connect.
    if (dataChannels) {
      auto making = newPc(link);
      co_await making;
      if (!*alive || link->closed || state->generation != g || state->link != link) co_return;
      auto port = link->pc->createChannel(QStringLiteral("file"));
      auto channel = attachChannel(link, port);
      // Weak, because the link owns the port and with it these callbacks; strong pointers would
      // form a cycle that keeps them all alive.
      std::weak_ptr<TransferLink> weakLink = link;
      std::weak_ptr<DownloadState> weakState = state;
      std::weak_ptr<DcChannel> weakChannel = channel;
      port->onOpen = [this, alive, weakState, weakLink, weakChannel] {
        auto s = weakState.lock();
        auto l = weakLink.lock();
        auto c = weakChannel.lock();
        if (*alive && s && l && c) spawn(openedWebRtc(s, l, c), QStringLiteral("скачивание"));
      };
      port->onClosed = [this, alive, weakState, weakLink, weakChannel] {
        if (auto c = weakChannel.lock()) c->closedByPeer();
        auto s = weakState.lock();
        auto l = weakLink.lock();
        // Counts as a failed connection only before a transfer has started. After that the closed
        // stream ends the receiver, and receiveStep decides what follows.
        if (*alive && s && l && !l->started && !l->closed && s->link == l) {
          spawn(notConnected(s, l), QStringLiteral("скачивание"));
        }
      };
      auto offering = link->pc->createOffer();
      sdp = co_await offering;
      if (!*alive || link->closed || state->generation != g || state->link != link) co_return;
    }
    Json offer{{"k", "fx-offer"}, {"x", ss(link->x)}, {"id", ss(state->file.id)}, {"sdp", ss(sdp)}, {"lan", true}};
    auto describing = link->outgoing->description(offer);
    const bool reached = co_await describing;
    if (!*alive || link->closed || state->link != link) co_return;
    // An offer that reached no one is taken as a device that is gone, so it ends as failed and is
    // not retried.
    if (!reached) {
      auto dropping = drop(link);
      co_await dropping;
      state->link.reset();
      if (replica) {
        fail(state, kDeviceGone);
      } else {
        deviceGone(state);
      }
      co_return;
    }
    // An answer that came before the link existed was passed over by the watch, because
    // endGoneOffer needs a link; it is picked up here.
    if (endGoneOffer(state, g, gone)) co_return;
    link->active();
    ensureWatchdog();

    auto answer = withTimeout(link->answered->wait(), replica ? kReplicaAnswerWaitMs : kAnswerWaitMs);
    const auto answered = co_await answer;
    // A refusal, a pause or a goodbye has taken the link from the state and settled the status
    // already, so this run leaves it alone.
    if (!*alive || state->link != link) co_return;
    if (answered && link->closed) {
      // Closed before any answer: a link that failed (its channel broke, or the peer said bye),
      // not a sender that does not answer. A refusal or a pause has let go of the link already.
      auto handling = notConnected(state, link);
      co_await handling;
      co_return;
    }
    if (!answered) {
      auto dropping = drop(link);
      co_await dropping;
      if (!*alive || state->link != link) co_return;
      state->link.reset();
      if (replica) {
        fail(state, QStringLiteral("Устройство с копией не отвечает"));
        co_return;
      }
      // A device that was signed out still gets offers while this device's list of the
      // sender's devices is old: asked once more, a device that is gone says so now.
      auto asking = offerDeviceGone(state);
      const bool gone = co_await asking;
      // A state that has a link again belongs to a newer attempt.
      if (!*alive || state->generation != g || !current(state) || state->link) co_return;
      if (gone) {
        deviceGone(state);
        co_return;
      }
      const auto cached = _client ? _client->users().cached(state->sender) : std::nullopt;
      state->senderOnline = cached && cached->online;
      // No timer is set in this status; onPresence connects again when the sender comes online.
      state->status = DownloadStatus::waiting;
      state->message = state->senderOnline
                           ? QStringLiteral("Устройство, где лежит файл, не отвечает — скачивание начнётся, когда оно появится в сети")
                           : QStringLiteral("Отправитель сейчас не в сети — скачивание начнётся, когда он появится");
      if (state->sink) quietly(state->sink->pause());
      notify();
      co_return;
    }
    spawn(tryLan(state, link), QStringLiteral("скачивание"));
  } catch (const std::exception& e) {
    // An error from an attempt that was paused or cancelled meanwhile is dropped, so it does not
    // replace the newer status.
    if (!*alive || state->generation != g) co_return;
    debugLog(QStringLiteral("скачивание"), errorText(e));
    if (auto link = std::exchange(state->link, nullptr)) quietly(drop(link));
    const auto* api = dynamic_cast<const ApiError*>(&e);
    fail(state, QStringLiteral("Не удалось начать скачивание: ") + (api ? api->message() : errorText(e)));
  }
}

// Tries the sender's LAN address while the data channel may be connecting too. Whichever sets
// link->started first carries the transfer. Without a LAN offer and without a peer connection the
// attempt counts as not connected.
QCoro::Task<void> FileTransfers::tryLan(std::shared_ptr<DownloadState> state, std::shared_ptr<TransferLink> link) {
  auto alive = _alive;
  std::shared_ptr<TransferChannel> channel;
  if (link->lanOffer && link->lanAttempt) {
    try {
      auto connecting = lanConnect(*link->lanOffer, lanDialable);
      channel = co_await connecting;
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("напрямую по сети"), errorText(e));
    }
    if (!*alive) co_return;
    // The link may have ended or been taken during the connecting. The LAN channel is then closed,
    // and the false result lets openedWebRtc go on.
    if (!channel || state->link != link || link->closed || link->started) {
      if (channel) channel->close();
      link->lanAttempt->setValue(false);
      channel.reset();
    } else {
      link->started = true;
      link->channel = channel;
      state->lan = true;
      // Wakes a waiting openedWebRtc, which sees that the LAN has won and stops.
      link->lanAttempt->setValue(true);
      if (auto pc = std::exchange(link->pc, nullptr)) {
        if (auto dc = std::exchange(link->dc, nullptr)) {
          // Cleared before the close, so that giving up the data channel is not reported as a lost
          // connection.
          dc->onClosed = nullptr;
          dc->close();
        }
        pc->close();
      }
      auto receiving = receiveStep(state, link, channel);
      co_await receiving;
      co_return;
    }
  }
  // Without a peer connection nothing else can connect; with one, its data channel opens
  // (or closes, or the watchdog ends the link).
  if (!link->pc && !link->started && state->link == link && !link->closed) {
    auto handling = notConnected(state, link);
    co_await handling;
  }
}

// Runs when the data channel opens. The LAN goes first: if an attempt is under way its result is
// awaited, and the data channel is used only when that failed.
QCoro::Task<void> FileTransfers::openedWebRtc(std::shared_ptr<DownloadState> state, std::shared_ptr<TransferLink> link,
                                              std::shared_ptr<DcChannel> channel) {
  auto alive = _alive;
  if (auto attempt = link->lanAttempt) {
    auto waiting = attempt->wait();
    const bool lan = co_await waiting;
    if (!*alive || lan) co_return;
  }
  if (link->started || state->link != link || link->closed) co_return;
  link->started = true;
  link->channel = channel;
  state->lan = false;
  auto receiving = receiveStep(state, link, channel);
  co_await receiving;
}

// Receives over the channel that won and turns the end of the run into the next status: done,
// another try, paused or failed. If a pause or cancel has taken the link from the state, the
// status is theirs and stays as it is, except when the file is already whole.
QCoro::Task<void> FileTransfers::receiveStep(std::shared_ptr<DownloadState> state, std::shared_ptr<TransferLink> link,
                                             std::shared_ptr<TransferChannel> channel) {
  if (state->link != link) co_return;
  auto alive = _alive;
  state->status = DownloadStatus::receiving;
  awakeUpdate();
  notify();
  state->meter.start(state->received, now(), state->speed);
  // A link that falls silent sends no progress: the tick finds it stalled after a few seconds,
  // and from then on the speed falls and the remaining time goes.
  std::weak_ptr<DownloadState> weakState = state;
  state->sampleTimer->startRepeating(SpeedMeter::kSampleMs, [this, alive, weakState, link] {
    auto s = weakState.lock();
    if (!*alive || !s || s->link != link || s->status != DownloadStatus::receiving) return;
    if (!s->meter.tick(now())) return;
    s->speed = s->meter.speed();
    notify(true);
  });
  const bool replica = bool(state->replica);
  auto sink = state->sink;
  ProgressFn onProgress = [this, alive, state, link](qint64 n) {
    if (!*alive) return;
    state->received = n;
    link->active();
    if (state->meter.report(n, now())) state->speed = state->meter.speed();
    notify(true);
  };
  BytesFn onBytes = [alive, state](qint64 w, qint64 s) {
    if (!*alive) return;
    state->wireBytes = w;
    state->savedBytes = s;
  };
  // A pause, a cancel or a quit takes hold of a user file at once, unless every byte of it is
  // in and checked: then it waits for the file to be made final.
  std::weak_ptr<DownloadState> weakRun = state;
  auto onWhole = [alive, weakRun, link] {
    auto s = weakRun.lock();
    if (*alive && s && s->link == link && !s->finishing) s->finishing = Completion::make();
  };
  // Still true after the link was taken away once finishing is set, so the last steps of a whole
  // file are not refused by RunSink.
  auto runCurrent = [alive, weakRun, link] {
    auto s = weakRun.lock();
    return *alive && s && (s->link == link || s->finishing);
  };
  // A replica gets its sink directly; the waiting for a final file concerns user downloads alone.
  std::shared_ptr<ReceiveSink> runSink = replica ? sink : std::make_shared<RunSink>(sink, state->file.size, onWhole, runCurrent);
  std::exception_ptr failure;
  try {
    if (receiveFilter) channel = receiveFilter(channel);
    FileReceiver receiver(channel, runSink, state->file.size, TransferProtocol::dataChannel, !state->lan, onProgress,
                          onBytes);
    auto running = receiver.run();
    co_await running;
  } catch (...) {
    // Stored, because C++ allows no co_await in a handler and finishWhole below has to be awaited.
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // True also when the connection broke after the last byte was checked: finishing is set by then,
  // so the error no longer matters and the file is made final. The savedPath() part covers a run
  // that ended well without setting finishing.
  const bool whole = !replica && state->sink == sink && (state->finishing || (!failure && sink->savedPath()));
  try {
    if (whole) {
      auto finishing = finishWhole(state, sink);
      co_await finishing;
      if (!*alive) co_return;
    } else if (failure) {
      std::rethrow_exception(failure);
    } else if (state->link == link && replica) {
      // Replica bytes go to the waiting fetch through the shared result; the fetch checks their
      // hash.
      auto replicaSink = std::dynamic_pointer_cast<ReplicaSink>(sink);
      if (!replicaSink) throw StateError(QStringLiteral("Нет файла копии"));
      auto reading = replicaSink->bytes();
      QByteArray bytes = co_await reading;
      if (!*alive) co_return;
      state->status = DownloadStatus::done;
      if (!state->replica->done()) state->replica->setValue(std::move(bytes));
    }
  } catch (const TransferException& e) {
    if (*alive && state->link == link) {
      if (replica) {
        quietly(sink->pause());
        fail(state, e.message());
      } else if (e.retry() && state->attempts < kTransferRetries) {
        state->attempts += 1;
        state->status = DownloadStatus::connecting;
        state->message = QStringLiteral("Связь прервалась — продолжаю…");
        // The timer belongs to the state, so a strong pointer in its callback would keep the state
        // alive through itself.
        std::weak_ptr<DownloadState> weak = state;
        state->retryTimer->start(state->attempts * 2000, [this, alive, weak] {
          auto s = weak.lock();
          if (*alive && s && current(s)) spawn(connectStep(s), QStringLiteral("скачивание"));
        });
      } else if (!e.retry()) {
        quietly(sink->discard());
        state->sink.reset();
        spawn(saveDownload(state->key, std::nullopt, state->scope), QStringLiteral("недокачанный файл"));
        state->received = 0;
        fail(state, e.message());
      } else {
        state->status = DownloadStatus::paused;
        state->speed = 0;
        state->message = e.message() + kPressContinue;
      }
    }
  } catch (const std::exception& e) {
    // Other errors come from this device, such as a failed write. The bytes so far are kept and
    // the user can continue.
    if (*alive && state->link == link) {
      if (replica) {
        fail(state, errorText(e));
      } else {
        debugLog(QStringLiteral("приём файла"), errorText(e));
        quietly(sink->pause());
        state->status = DownloadStatus::paused;
        state->speed = 0;
        state->message = QStringLiteral("Не удалось записать файл: ") + errorText(e);
      }
    }
  }
  if (!*alive) co_return;
  // Let go of only if it is still this run's link; a newer attempt keeps its own link and its
  // sample timer.
  if (state->link == link) {
    state->link.reset();
    state->sampleTimer->stop();
  }
  auto dropping = drop(link);
  co_await dropping;
  if (!*alive) co_return;
  awakeUpdate();
  notify();
}

// Makes a complete file final and settles everyone who waits for that. It is called after a run
// and also by connectStep, when an earlier run left the file complete. On failure the download
// becomes paused and keeps its record, so the next start tries again.
QCoro::Task<void> FileTransfers::finishWhole(std::shared_ptr<DownloadState> state, std::shared_ptr<ReceiveSink> sink) {
  auto alive = _alive;
  // Usually made by onWhole already; pause() and cancel() may be waiting on it, so an existing one
  // must not be replaced.
  if (!state->finishing) state->finishing = Completion::make();
  auto finishing = state->finishing;
  std::optional<QString> failed;
  try {
    auto making = sink->finish();
    co_await making;
  } catch (const std::exception& e) {
    failed = errorText(e);
  }
  // The file is final: a failure to note it in the index leaves it done.
  if (const auto path = sink->savedPath(); *alive && path && _media) {
    try {
      // The same "p2p:" key under which stateOf and startDownload later ask for the file.
      auto remember = _media->downloads()->remember(QStringLiteral("p2p:") + state->key, *path);
      co_await remember;
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("приём файла"), errorText(e));
    }
  }
  if (*alive) {
    if (failed) {
      debugLog(QStringLiteral("приём файла"), *failed);
      quietly(sink->pause());
      state->status = DownloadStatus::paused;
      state->message = QStringLiteral("Не удалось записать файл: ") + *failed;
    } else {
      state->status = DownloadStatus::done;
      state->savedPath = sink->savedPath();
      state->received = state->file.size;
      if (state->sink == sink) state->sink.reset();
      spawn(saveDownload(state->key, std::nullopt, state->scope), QStringLiteral("недокачанный файл"));
    }
    state->speed = 0;
    // Cleared before the waiters wake, so they find the final status and no run in progress.
    if (state->finishing == finishing) state->finishing.reset();
  }
  // Set outside the alive check, because pause() and cancel() would otherwise wait forever; they
  // test the flag themselves when they wake.
  finishing->setValue();
  if (*alive) notify();
}

// Puts a download on hold after the sender's goodbye. The partial file is only paused, and no
// retry is planned: onPresence takes it up again.
void FileTransfers::senderAway(std::shared_ptr<DownloadState> state) {
  state->link.reset();
  state->retryTimer->stop();
  state->sampleTimer->stop();
  state->speed = 0;
  // Resumed when the sender's presence turns online after it was last seen offline.
  const auto cached = _client ? _client->users().cached(state->sender) : std::nullopt;
  state->senderOnline = cached && _client->users().visible(*cached).online;
  state->status = DownloadStatus::waiting;
  state->message = QStringLiteral("Отправитель сейчас не в сети — скачивание начнётся, когда он появится");
  if (state->sink) quietly(state->sink->pause());
  awakeUpdate();
  notify();
}

// Handles an attempt that ended before a transfer began. A user download tries again after 3000
// ms, then 6000 and so on, up to kConnectRetries, and then becomes paused. A replica fails at
// once, because its fetch has other holders to try.
QCoro::Task<void> FileTransfers::notConnected(std::shared_ptr<DownloadState> state, std::shared_ptr<TransferLink> link) {
  auto alive = _alive;
  auto dropping = drop(link);
  co_await dropping;
  // Tested after the drop: if another step took the link meanwhile, it has set the status too.
  if (!*alive || state->link != link) co_return;
  state->link.reset();
  if (state->sink) quietly(state->sink->pause());
  if (state->replica) {
    fail(state, QStringLiteral("Не удалось получить копию"));
    co_return;
  }
  if (state->attempts < kConnectRetries) {
    state->attempts += 1;
    state->status = DownloadStatus::connecting;
    state->message = QStringLiteral("Не получилось соединиться — пробую ещё раз…");
    std::weak_ptr<DownloadState> weak = state;
    state->retryTimer->start(state->attempts * 3000, [this, alive, weak] {
      auto s = weak.lock();
      if (*alive && s && current(s)) spawn(connectStep(s), QStringLiteral("скачивание"));
    });
  } else {
    state->status = DownloadStatus::paused;
    state->message = QStringLiteral("Не удалось соединиться с устройством отправителя. Нажмите «Продолжить»");
  }
  notify();
}

// Ends a download as failed. For a replica it also settles the result that fetchReplicaInner waits
// for. A user file with bytes received keeps its sink and record, so a later start can continue
// it.
void FileTransfers::fail(std::shared_ptr<DownloadState> state, const QString& text) {
  if (state->replica && !state->replica->done()) {
    state->replica->setError(std::make_exception_ptr(TransferException(text, false)));
  }
  // A download that ends before its first byte leaves no empty partial file behind.
  if (!state->replica && state->received == 0) {
    if (auto sink = std::exchange(state->sink, nullptr)) quietly(sink->discard());
    if (!state->scope.isEmpty() && savedDownload(state->scope, *state)) {
      spawn(saveDownload(state->key, std::nullopt, state->scope), QStringLiteral("недокачанный файл"));
    }
  }
  state->status = DownloadStatus::failed;
  state->message = text;
  state->speed = 0;
  notify();
}

// Ends an offer when the device list says the sender's device is gone, and returns true if it did
// so. It does nothing while the question is open, after an error, or once the download has moved
// on.
bool FileTransfers::endGoneOffer(std::shared_ptr<DownloadState> state, qint64 generation,
                                 const std::shared_ptr<SharedResult<bool>>& gone) {
  if (!gone || !gone->done() || gone->error() || !gone->take()) return false;
  if (state->generation != generation || !current(state) || state->status != DownloadStatus::connecting) return false;
  // Not once the offer is answered.
  const auto link = state->link;
  if (!link || link->remoteSet || link->started) return false;
  ++state->generation;
  // Reset before the drop: closing the link also wakes connectStep from its wait for the answer,
  // and it must find that the link is no longer the state's.
  state->link.reset();
  quietly(drop(link));
  deviceGone(state);
  return true;
}

// Asks whether the sender's device is missing from its current devices. Without an engine the
// answer is false, so the download goes on as usual.
QCoro::Task<bool> FileTransfers::offerDeviceGone(std::shared_ptr<DownloadState> state) {
  auto engine = _client ? _client->e2e().enginePtr() : nullptr;
  if (!engine) co_return false;
  try {
    auto asking = engine->hasDeviceNow(state->chat, state->sender, state->file.dev);
    const bool there = co_await asking;
    co_return !there;
  } catch (const std::exception& e) {
    // Not known now: the download waits as for a device that does not answer.
    debugLog(QStringLiteral("скачивание"), errorText(e));
    co_return false;
  }
}

void FileTransfers::deviceGone(std::shared_ptr<DownloadState> state) {
  // That device never comes back, so nothing resumes the partial file: fail() deletes it with
  // its record, unless another record still names that file.
  if (partialShared(*state)) {
    // With the sink taken out, fail() finds nothing to delete and the shared partial file stays.
    if (auto sink = std::exchange(state->sink, nullptr)) quietly(sink->pause());
  }
  // Zero is the condition under which fail() deletes the partial file and its record.
  state->received = 0;
  // Noted once per download, so that stateOf shows it as failed after a restart too.
  if (!state->scope.isEmpty() && !endedGone(state->scope, state->key)) {
    spawn(keepEnded(state->scope, state->key), QStringLiteral("скачивание"));
  }
  fail(state, kDeviceGone);
}

bool FileTransfers::endedGone(const QString& scope, const QString& key) const {
  if (!_client) return false;
  const auto text = _client->prefs().downloadRecords(endedKey(scope));
  const auto value = text ? parseJson(*text) : std::nullopt;
  if (!value || !value->is_array()) return false;
  const Json wanted(ss(key));
  return std::find(value->begin(), value->end(), wanted) != value->end();
}

QCoro::Task<void> FileTransfers::keepEnded(QString scope, QString key) {
  if (!_client) co_return;
  auto prefs = _client->prefsPtr();
  const auto text = prefs->downloadRecords(endedKey(scope));
  auto value = text ? parseJson(*text) : std::nullopt;
  Json list = value && value->is_array() ? *value : Json::array();
  list.push_back(ss(key));
  // Entries are added at the end, so the oldest go first: a list of 1000 that gets one more loses
  // its first entry.
  if (list.size() > kEndedKept) list.erase(list.begin(), list.begin() + std::ptrdiff_t(list.size() - kEndedKept));
  auto write = prefs->setDownloadRecords(endedKey(scope), dump(list));
  co_await write;
}

// Ends a download the sender turned down. The link is taken away first, so connectStep does not
// treat the closed link as a failed connection. An unknown or empty code reads as no longer
// shared.
void FileTransfers::refused(std::shared_ptr<DownloadState> state, const QString& code) {
  state->link.reset();
  if (state->sink) quietly(state->sink->pause());
  if (code == QLatin1String("busy")) {
    fail(state, QStringLiteral("Отправитель сейчас отдаёт файлы другим — попробуйте чуть позже"));
  } else if (code == QLatin1String("denied")) {
    fail(state, QStringLiteral("Этот файл вам недоступен"));
  } else {
    fail(state, QStringLiteral("Отправитель больше не раздаёт этот файл"));
  }
}

// Stops a download and keeps its bytes. The raised generation ends a running connectStep, and the
// timer is stopped so that no retry starts afterwards. Finished and cancelling downloads are left
// alone.
QCoro::Task<void> FileTransfers::pause(QString id) {
  auto it = _downloads.find(id);
  if (it == _downloads.end()) co_return;
  auto state = it->second;
  // A saved file stays saved; a cancel goes on to its end.
  if (state->status == DownloadStatus::done || state->cancelling) co_return;
  auto alive = _alive;
  ++state->generation;
  state->retryTimer->stop();
  auto link = std::exchange(state->link, nullptr);
  if (auto finishing = state->finishing) {
    // Every byte is in and checked: the download ends as done.
    if (link) quietly(drop(link));
    auto waiting = finishing->wait();
    co_await waiting;
    co_return;
  }
  state->sampleTimer->stop();
  state->status = DownloadStatus::paused;
  state->speed = 0;
  if (link) {
    // The link is closed here before the peer is told. bye() works on a dropped link, since it
    // needs nothing but the ids stored in it.
    auto dropping = drop(link);
    co_await dropping;
    auto byeing = bye(link);
    co_await byeing;
    if (!*alive) co_return;
  }
  if (state->sink) {
    auto pausing = state->sink->pause();
    co_await pausing;
    if (!*alive) co_return;
  }
  notify();
}

// Stops a download and deletes what came of it. While cancelling is set, startDownload and pause
// ignore the download. The status returns to idle, so it can be started afresh.
QCoro::Task<void> FileTransfers::cancel(QString id) {
  auto it = _downloads.find(id);
  if (it == _downloads.end()) co_return;
  auto state = it->second;
  if (state->status == DownloadStatus::done || state->cancelling) co_return;
  auto alive = _alive;
  state->cancelling = true;
  auto ended = qScopeGuard([state] { state->cancelling = false; });  // also on an error
  ++state->generation;
  state->retryTimer->stop();
  state->sampleTimer->stop();
  state->speed = 0;
  // The sender is told without waiting: the download never shows a pause on its way out.
  if (auto link = std::exchange(state->link, nullptr)) {
    quietly(drop(link));
    quietly(bye(link));
  }
  if (auto finishing = state->finishing) {
    // Every byte is in and checked: the download ends as done.
    auto waiting = finishing->wait();
    co_await waiting;
    if (!*alive) co_return;
  }
  // If the file was made final during the wait, it stays. If that failed, the status is not done
  // and the partial file is deleted here.
  if (state->status != DownloadStatus::done) {
    if (auto sink = std::exchange(state->sink, nullptr)) {
      auto discarding = sink->discard();
      co_await discarding;
      if (!*alive) co_return;
    } else if (_scope) {
      // A partial file of an earlier run: opened only to delete it.
      if (const auto rec = savedDownload(*_scope, *state)) {
        auto opening = receiveSink(_client ? _client->prefs().downloadFolder() : std::nullopt, state->file.name,
                                   [](const Json&) {}, *rec);
        auto sink = co_await opening;
        auto discarding = sink->discard();
        co_await discarding;
        if (!*alive) co_return;
      }
    }
    state->received = 0;
    state->message.reset();
    state->status = DownloadStatus::idle;
    if (_scope) {
      auto saving = saveDownload(id, std::nullopt, *_scope);
      co_await saving;
      if (!*alive) co_return;
    }
  }
  // Lowered by hand before notify(), because the guard acts only when the coroutine ends and
  // listeners would still see a cancel in progress.
  state->cancelling = false;
  awakeUpdate();
  notify();
}

// ---- Links and signals ----

std::shared_ptr<TransferLink> FileTransfers::newLink(qint64 chat, QString x, qint64 peer, qint64 device) {
  auto link = std::make_shared<TransferLink>();
  link->x = x;
  link->chat = chat;
  link->peer = peer;
  link->device = device;
  // A QPointer turns null when the client is deleted, so a signal sent after that reports false
  // instead of using a dead object.
  QPointer<PelkClient> client = _client;
  link->outgoing = std::make_unique<TransferSignals>([client, chat, peer, device](Json payload) -> QCoro::Task<bool> {
    if (!client) co_return false;
    auto sending = client->sendSignal(chat, peer, std::move(payload), device);
    co_return co_await sending;
  });
  _links[x] = link;
  // Watched from the start: a link whose description never goes out still ends.
  ensureWatchdog();
  return link;
}

// Takes a link out of the three maps and closes it. Dropping it twice does no harm, as the second
// call finds nothing to erase and close() returns at once.
QCoro::Task<void> FileTransfers::drop(std::shared_ptr<TransferLink> link) {
  // Comes before the erasing, because downloadOfLink reads _downloadLinks. senderGone uses the
  // remembered id to match a goodbye that arrives late.
  if (auto state = downloadOfLink(link)) state->endedLink = link->x;
  _links.erase(link->x);
  _uploadLinks.erase(link->x);
  _downloadLinks.erase(link->x);
  link->close();
  co_return;
}

// Tells the other device that the link is over. It is a courtesy: errors are swallowed, since the
// link has ended here either way.
QCoro::Task<void> FileTransfers::bye(std::shared_ptr<TransferLink> link) {
  if (!_client) co_return;
  try {
    auto sending = _client->sendSignal(link->chat, link->peer, Json{{"k", "fx-bye"}, {"x", ss(link->x)}}, link->device);
    co_await sending;
  } catch (...) {
  }
}

void FileTransfers::onSignal(const PeerSignal& signal) {
  if (_disposed || !signal.kind().startsWith(QStringLiteral("fx-"))) return;
  // Signals are handled one after another, so a candidate is not processed while the description
  // before it is still being set.
  auto job = _signalChain.run([this, signal]() { return handle(signal); });
  spawn(std::move(job), QStringLiteral("сигнал файла"));
}

// Takes the signal by value, so it lives in the coroutine's frame and the reference p stays valid
// through the waits.
QCoro::Task<void> FileTransfers::handle(PeerSignal signal) {
  if (_disposed || !_client || !_client->e2e().ready()) co_return;
  const QString kind = signal.kind();
  const Json& p = signal.payload;
  if (kind == QLatin1String("fx-offer")) {
    auto offering = onOffer(signal);
    co_await offering;
    co_return;
  }
  if (!isText(p, "x")) co_return;
  auto it = _links.find(qs(p["x"].get<std::string>()));
  if (it == _links.end()) {
    if (kind == QLatin1String("fx-bye")) senderGone(signal);
    co_return;
  }
  auto link = it->second;
  // Knowing a link's id is not enough: the signal must also come from the peer, device and chat
  // the link was made for.
  if (signal.peer != link->peer || signal.device != link->device || signal.chat != link->chat) co_return;
  if (kind == QLatin1String("fx-answer")) {
    if (!isText(p, "sdp") || link->remoteSet) co_return;
    if (p.contains("lan")) {
      if (auto offer = LanOffer::fromJson(p["lan"])) {
        link->lanOffer = offer;
        // Made before answered is set, because tryLan and openedWebRtc look for it as soon as they
        // run.
        link->lanAttempt = SharedResult<bool>::make();
      }
    }
    const QString sdp = qs(p["sdp"].get<std::string>());
    if (link->pc && !sdp.isEmpty()) {
      auto setting = link->pc->setRemoteDescription(QStringLiteral("answer"), sdp);
      co_await setting;
      if (link->closed) co_return;
    }
    link->remoteSet = true;
    link->active();
    if (!link->answered->done()) link->answered->setValue();
    auto flushing = flushIce(link);
    co_await flushing;
  } else if (kind == QLatin1String("fx-ice")) {
    const auto candidate = p.contains("c") ? DcCandidate::fromJson(p["c"]) : std::nullopt;
    if (!candidate) co_return;
    // A peer connection takes candidates only after the remote description, so early ones are kept
    // for flushIce.
    if (!link->remoteSet) {
      link->pendingIce.push_back(*candidate);
    } else if (link->pc) {
      try {
        auto adding = link->pc->addCandidate(*candidate);
        co_await adding;
      } catch (const std::exception& e) {
        debugLog(QStringLiteral("ICE"), errorText(e));
      }
    }
  } else if (kind == QLatin1String("fx-err")) {
    // The download hears the refusal before the connect step wakes to a dropped link.
    auto state = downloadOfLink(link);
    if (state && state->link == link) refused(state, isText(p, "e") ? qs(p["e"].get<std::string>()) : QString());
    auto dropping = drop(link);
    co_await dropping;
  } else if (kind == QLatin1String("fx-bye")) {
    // On a download's link the sender's device goes away; a file whose bytes are all in ends.
    auto state = downloadOfLink(link);
    if (state && state->link == link && !state->replica && !state->finishing) senderAway(state);
    auto dropping = drop(link);
    co_await dropping;
  }
}

// Deals with a goodbye whose link is no longer listed. It applies to a download only if it names
// that download's last link and comes from the same sender, device and chat. One whose new link
// already carries a transfer goes on.
void FileTransfers::senderGone(const PeerSignal& signal) {
  // The goodbye came after the link broke: a download about to connect again waits instead.
  const QString x = qs(signal.payload["x"].get<std::string>());
  for (auto& [key, s] : _downloads) {
    if (s->endedLink != x || s->replica || s->finishing || s->status != DownloadStatus::connecting) continue;
    if (s->sender != signal.peer || s->file.dev != signal.device || s->chat != signal.chat) continue;
    if (s->link && s->link->started) continue;
    if (auto link = std::exchange(s->link, nullptr)) quietly(drop(link));
    senderAway(s);
    return;
  }
}

// Answers another device's request for a file. It refuses with "gone", "denied" or "busy", or
// registers a link, opens a LAN server if asked and a peer connection if both sides have one, and
// sends the answer. The transfer starts later, when the receiver's first message comes over one of
// the two.
QCoro::Task<void> FileTransfers::onOffer(PeerSignal signal) {
  const Json& p = signal.payload;
  if (!isText(p, "x") || !isText(p, "id") || !isText(p, "sdp")) co_return;
  const QString x = qs(p["x"].get<std::string>());
  const QString id = qs(p["id"].get<std::string>());
  // An offer whose id is already in use is ignored, so it cannot take over a running link.
  if (_links.count(x)) co_return;
  // A receiver runs one link per file at a time: its new offer ends what this side still holds
  // of an earlier one (waiting for a confirmation, or for a channel the receiver closed).
  std::vector<std::shared_ptr<TransferLink>> superseded;
  for (auto& [old, shareId] : _uploadLinks) {
    const auto it = _links.find(old);
    if (shareId != id || it == _links.end()) continue;
    const auto& l = it->second;
    if (l->peer == signal.peer && l->device == signal.device && l->chat == signal.chat) superseded.push_back(l);
  }
  for (auto& l : superseded) {
    auto dropping = drop(l);
    co_await dropping;
  }
  auto alive = _alive;
  QPointer<PelkClient> client = _client;
  auto refuse = [client, signal, x](QString code) -> QCoro::Task<void> {
    if (!client) co_return;
    try {
      auto sending = client->sendSignal(signal.chat, signal.peer,
                                        Json{{"k", "fx-err"}, {"x", ss(x)}, {"e", ss(code)}}, signal.device);
      co_await sending;
    } catch (...) {
    }
  };
  // Every accepted offer holds a listener and a key: bounded like replica requests.
  if (int(_links.size()) >= kMaxLinks) {
    auto refusing = refuse(QStringLiteral("busy"));
    co_await refusing;
    co_return;
  }
  std::optional<P2pShare> s;
  std::shared_ptr<TransferSource> source;
  QString code;
  if (id.startsWith(QStringLiteral("media:"))) {
    auto serving = replicaOffer(signal, id, refuse);
    auto offer = co_await serving;
    if (!*alive || !offer) co_return;
    s = offer->share;
    source = offer->source;
    code = offer->code;
  } else {
    s = share(id);
    const qint64 dev = ownDevice();
    if (!s || s->chat != signal.chat || s->dev != dev) code = QStringLiteral("gone");
  }
  if (code.isEmpty()) {
    const auto chat = _chats ? _chats->byId(signal.chat) : std::nullopt;
    // Membership is looked up at the time of the offer, so someone who has left the chat gets
    // nothing even though the share is still stored.
    if (!chat || std::find(chat->memberIds.begin(), chat->memberIds.end(), signal.peer) == chat->memberIds.end()) {
      code = QStringLiteral("denied");
    } else if (uploadCount() >= kMaxUploads) {
      code = QStringLiteral("busy");
    }
  }
  if (code.isEmpty() && !source) {
    auto opening = openShare(s->at, s->size);
    source = co_await opening;
    if (!*alive) co_return;
    if (!source) code = QStringLiteral("gone");
  }
  if (!code.isEmpty()) {
    // A media copy is open by now even when the request is refused; no link owns it yet, so it is
    // closed here.
    if (source) source->close();
    auto refusing = refuse(code);
    co_await refusing;
    co_return;
  }
  // Tested again, because the checks above waited and the id may have been taken since.
  if (_links.count(x)) {
    source->close();
    co_return;
  }
  auto link = newLink(signal.chat, x, signal.peer, signal.device);
  link->source = source;
  _uploadLinks[x] = id;
  auto upload = std::make_shared<UploadState>(UploadState{id, s->size, 0, 0, 0});
  try {
    if (p.value("lan", false)) {
      auto starting = LanServer::start(lanAddresses);
      auto server = co_await starting;
      if (!*alive) co_return;
      // The link was closed while the server was starting, when close() could not know of it, so
      // the server is closed here.
      if (server && link->closed) server->close();
      if (server && !link->closed) {
        link->lanServer = server;
        auto accept = [](FileTransfers* self, std::shared_ptr<bool> alive, std::shared_ptr<TransferLink> link,
                         std::shared_ptr<LanServer> server, std::shared_ptr<UploadState> upload) -> QCoro::Task<void> {
          auto accepting = server->accepted();
          auto channel = co_await accepting;
          if (!*alive || !channel) co_return;
          auto serving = self->serve(link, channel, upload, true);
          co_await serving;
        };
        // Waits for the LAN connection on its own, so the answer goes out without delay.
        spawn(accept(this, alive, link, server, upload), QStringLiteral("отдача файла"));
      }
    }
    if (link->closed) co_return;
    const QString offerSdp = qs(p["sdp"].get<std::string>());
    QString answerSdp;
    if (dataChannels && !offerSdp.isEmpty()) {
      auto making = newPc(link);
      co_await making;
      if (!*alive) co_return;
      std::weak_ptr<TransferLink> weakLink = link;
      // Set before the remote description, so a channel the peer opens right after it is not
      // missed.
      link->pc->onChannel = [this, alive, weakLink, upload](std::shared_ptr<DcPort> port) {
        auto l = weakLink.lock();
        if (!*alive || !l || l->closed) {
          port->close();
          return;
        }
        serveDataChannel(l, port, upload);
      };
      auto setting = link->pc->setRemoteDescription(QStringLiteral("offer"), offerSdp);
      co_await setting;
      if (!*alive || link->closed) co_return;
    }
    link->remoteSet = true;
    auto flushing = flushIce(link);
    co_await flushing;
    if (!*alive || link->closed) co_return;
    if (link->pc) {
      auto answering = link->pc->createAnswer();
      answerSdp = co_await answering;
      if (!*alive || link->closed) co_return;
    }
    Json answer{{"k", "fx-answer"}, {"x", ss(x)}, {"sdp", ss(answerSdp)}};
    if (link->lanServer) answer["lan"] = link->lanServer->offer().toJson();
    auto describing = link->outgoing->description(answer);
    co_await describing;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    debugLog(QStringLiteral("отдача файла"), errorText(e));
    // The link must not stay listed after a failed answer, or it would hold its source and count
    // toward kMaxLinks until the watchdog finds it.
    quietly(drop(link));
  }
}

// Serves the first channel the peer opens on a link and closes further ones.
void FileTransfers::serveDataChannel(std::shared_ptr<TransferLink> link, std::shared_ptr<DcPort> port,
                                     std::shared_ptr<UploadState> upload) {
  if (link->dc) {
    port->close();
    return;
  }
  auto channel = attachChannel(link, port);
  std::weak_ptr<TransferLink> weakLink = link;
  std::weak_ptr<DcChannel> weakChannel = channel;
  auto alive = _alive;
  auto served = std::make_shared<bool>(false);
  // Reached from onOpen and from the isOpen() test below. The callback is set first so that no
  // opening is missed, and the flag keeps the two from starting the send twice.
  auto serveOnce = [this, alive, weakLink, weakChannel, upload, served] {
    auto l = weakLink.lock();
    auto c = weakChannel.lock();
    if (*served || !*alive || !l || !c || l->closed) return;
    *served = true;
    spawn(serve(l, c, upload, false), QStringLiteral("отдача файла"));
  };
  port->onOpen = serveOnce;
  port->onClosed = [weakChannel] {
    if (auto c = weakChannel.lock()) c->closedByPeer();
  };
  if (port->isOpen()) serveOnce();
}

// Asks the server for the ICE servers. A failed request or one bad entry gives an empty list, not
// a partial one, and the connection is then tried without servers.
QCoro::Task<Json> FileTransfers::iceServers() {
  Json out = Json::array();
  try {
    if (!_client || !_client->apiOrNull()) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto asking = _client->api().get(QStringLiteral("/api/calls/turn"));
    const J reply = co_await asking;
    const auto list = reply.raw("iceServers");
    if (!list || !list->is_array()) throw FormatError(QStringLiteral("список серверов не читается"));
    for (const Json& server : *list) {
      if (!server.is_object()) throw FormatError(QStringLiteral("сервер ICE не читается"));
      out.push_back(server);
    }
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("TURN"), errorText(e));
    out = Json::array();
  }
  co_return out;
}

// Makes the link's peer connection and wires its callbacks. If the link closes during one of the
// waits it throws TransferCancelled, so after a normal return link->pc was set.
QCoro::Task<void> FileTransfers::newPc(std::shared_ptr<TransferLink> link) {
  auto alive = _alive;
  auto stack = dataChannels;
  auto asking = iceServers();
  const Json servers = co_await asking;
  if (!*alive || link->closed) throw TransferCancelled();
  auto making = stack->createPeer(servers);
  auto pc = co_await making;
  if (!*alive || link->closed) {
    // The link closed before it could own the connection, so close() did not reach it.
    pc->close();
    throw TransferCancelled();
  }
  link->pc = pc;
  std::weak_ptr<TransferLink> weak = link;
  pc->onCandidate = [weak](DcCandidate c) {
    auto l = weak.lock();
    // An empty candidate marks the end of the list in WebRTC and is not passed on.
    if (!l || l->closed || c.candidate.isEmpty()) return;
    quietly(l->outgoing->candidate(Json{{"k", "fx-ice"}, {"x", ss(l->x)}, {"c", c.toJson()}}));
  };
  pc->onFailed = [weak] {
    // A failed connection is handled by closing its data channel. If there is none yet, the link
    // falls silent and the watchdog ends it.
    if (auto l = weak.lock(); l && l->dc) l->dc->close();
  };
}

// Adds the candidates that came before the remote description. The list is taken out first, so it
// does not change under the loop; one that is refused is logged and the rest are still tried.
QCoro::Task<void> FileTransfers::flushIce(std::shared_ptr<TransferLink> link) {
  auto pending = std::exchange(link->pendingIce, {});
  for (auto& candidate : pending) {
    if (!link->pc || link->closed) co_return;
    try {
      auto adding = link->pc->addCandidate(candidate);
      co_await adding;
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("ICE"), errorText(e));
    }
  }
}

// Runs for each transport that connects. The receiver uses only one, so the first to bring a
// message serves the file, and the other finds serving set and ends. No wait lies between that
// test and the setting, so two calls cannot both pass.
QCoro::Task<void> FileTransfers::serve(std::shared_ptr<TransferLink> link, std::shared_ptr<TransferChannel> channel,
                                       std::shared_ptr<UploadState> upload, bool lan) {
  auto alive = _alive;
  auto replay = std::make_shared<ReplayChannel>(channel);
  auto waiting = replay->firstMessage();
  const bool got = co_await waiting;
  if (!*alive) co_return;
  if (!got || link->serving || link->closed) {
    // Closes the losing channel, but not one the link already uses.
    if (link->channel != channel) channel->close();
    co_return;
  }
  link->serving = link->started = true;
  link->channel = channel;
  auto sending = send(link, replay, upload, lan ? TransferProtocol::lan : TransferProtocol::dataChannel);
  co_await sending;
}

// Lists the upload, sends the file and cleans up. Errors are only logged: continuing is up to the
// receiver, which makes a new offer under a new link id.
QCoro::Task<void> FileTransfers::send(std::shared_ptr<TransferLink> link, std::shared_ptr<TransferChannel> channel,
                                      std::shared_ptr<UploadState> upload, TransferProtocol protocol) {
  auto alive = _alive;
  const QString shareId = upload->id;
  _uploads[shareId].push_back(upload);
  awakeUpdate();
  notify();
  try {
    FileSender sender(
        channel, link->source, protocol,
        [this, alive, link, upload](qint64 n) {
          if (!*alive) return;
          upload->offset = n;
          link->active();
          notify(true);
        },
        !shareId.startsWith(QStringLiteral("media:")),
        [upload](qint64 w, qint64 s) {
          upload->wireBytes = w;
          upload->savedBytes = s;
        });
    auto running = sender.run();
    co_await running;
  } catch (const TransferException& e) {
    debugLog(QStringLiteral("отдача файла прервалась"), e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("отдача файла"), errorText(e));
  }
  if (!*alive) co_return;
  auto it = _uploads.find(shareId);
  if (it != _uploads.end()) {
    // Erased by pointer, because the same file may be going to other receivers. An empty list is
    // removed with its key.
    std::erase(it->second, upload);
    if (it->second.empty()) _uploads.erase(it);
  }
  auto dropping = drop(link);
  co_await dropping;
  if (!*alive) co_return;
  awakeUpdate();
  notify();
}

void FileTransfers::ensureWatchdog() {
  if (_watchdog.active()) return;
  _watchdog.startRepeating(kWatchdogMs, [this] { watchdogTick(); });
}

// Ends links on which nothing has moved for more than kSilenceMs. With no links left it stops its
// own timer, and newLink starts it again.
void FileTransfers::watchdogTick() {
  if (_links.empty()) {
    _watchdog.stop();
    return;
  }
  const qint64 t = now();
  auto links = _links;
  for (auto& [x, link] : links) {
    if (t - link->lastActivity <= kSilenceMs) continue;
    debugLog(QStringLiteral("передача ") + x + QStringLiteral(": тишина ") + QString::number(kSilenceMs / 1000) +
             QStringLiteral(" с — закрываю"));
    // No transfer is running on this link: a download goes through notConnected and may try again,
    // an upload's link is simply dropped.
    if (!link->channel || !link->started) {
      auto state = downloadOfLink(link);
      if (state && state->link == link) {
        spawn(notConnected(state, link), QStringLiteral("скачивание"));
      } else {
        quietly(drop(link));
      }
    } else {
      // A running transfer is ended by closing its channel, so receiveStep or send does its own
      // cleaning up and picks the next status.
      link->channel->close();
    }
  }
}

}  // namespace pelk
