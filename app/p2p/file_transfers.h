#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "awaitables.h"
#include "chain.h"
#include "clock.h"
#include "data_channel.h"
#include "json.h"
#include "lan_link.h"
#include "media/media_ref.h"
#include "speed_meter.h"
#include "platform/transfer_cancellation.h"
#include "p2p_files.h"
#include "platform/open_received.h"
#include "platform/wake_lock.h"
#include "state/chat_message.h"
#include "state/message_content.h"
#include "transfer_protocol.h"
#include "transfer_signals.h"

namespace pelk {

class ChatsModel;
class MediaService;
class PelkClient;
struct PeerSignal;

enum class DownloadStatus { idle, connecting, waiting, receiving, paused, done, failed };

// A file this device offers directly.
struct P2pShare {
  QString id;
  qint64 chat = 0;
  qint64 dev = 0;
  QString at;
  QString name;
  qint64 size = 0;
  QString mime = QStringLiteral("application/octet-stream");

  Json toJson() const;
  // Raises FormatError for a value that is not such a share.
  static P2pShare fromJson(const Json& value);
};

struct TransferLink;

// What this device knows of one offered file it may download.
struct DownloadState {
  // Which download: the chat, the sender, the sender's device and the file id together (a
  // file id alone is the sender's choice, and another member may reuse it).
  QString key;
  P2pFileInfo file;
  std::shared_ptr<SharedResult<QByteArray>> replica;
  DownloadStatus status = DownloadStatus::idle;
  qint64 received = 0;
  qint64 wireBytes = 0;
  qint64 savedBytes = 0;
  double speed = 0;
  std::optional<QString> message;
  std::optional<QString> savedPath;
  bool lan = false;
  qint64 chat = 0;
  qint64 sender = 0;
  QString scope;
  bool busy = false;
  // A cancel is running: nothing starts or pauses the download until it ends.
  bool cancelling = false;
  qint64 generation = 0;
  std::shared_ptr<ReceiveSink> sink;
  std::shared_ptr<TransferLink> link;
  int attempts = 0;
  std::unique_ptr<ClockTimer> retryTimer = std::make_unique<ClockTimer>();
  bool senderOnline = false;
  // What gives `speed` while receiving, and the tick that looks at a link gone silent.
  SpeedMeter meter;
  std::unique_ptr<ClockTimer> sampleTimer = std::make_unique<ClockTimer>();
  // Set once every byte is in and checked while the transfer was current: from then on the
  // download ends as done, whatever stops its link; completed when it is.
  std::shared_ptr<Completion> finishing;
  // The id of its link that ended last: the sender's goodbye on it may come after the end.
  QString endedLink;

  // Whole seconds left while receiving at 1 byte per second or more, the link not stalled.
  std::optional<qint64> eta() const;
};

// One upload running for a share.
struct UploadState {
  QString id;
  qint64 size = 0;
  qint64 offset = 0;
  qint64 wireBytes = 0;
  qint64 savedBytes = 0;
};

// The transfer engine: shares of this device, downloads from other devices, the links
// between them. Made at start-up before the client; attach() hands it the client's parts.
class FileTransfers : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxUploads = 4;
  static constexpr int kMaxLinks = 8;
  static constexpr qint64 kAnswerWaitMs = 25000;
  static constexpr qint64 kReplicaAnswerWaitMs = 10000;
  static constexpr qint64 kWatchdogMs = 5000;
  static constexpr qint64 kSilenceMs = 45000;
  static constexpr qint64 kNotifyMs = 250;
  static constexpr int kTransferRetries = 5;
  static constexpr int kConnectRetries = 3;

  explicit FileTransfers(QObject* parent = nullptr);
  ~FileTransfers() override;

  // The client session with its chats model and media service, once made.
  void attach(PelkClient* client, ChatsModel* chats, MediaService* media);
  PelkClient* client() const;

  // Seams: the LAN addresses offered (tests: loopback, or none), the file dialog, the wake
  // lock, and the question before opening a received program.
  LanServer::AddressFn lanAddresses = pelk::lanAddresses;
  // Which addresses of a peer's LAN offer may be dialled (tests: loopback too).
  LanAddressRule lanDialable = isLanPeerAddress;
  // Peer connections for the data channel of links (start-up: webrtcbin). Without one a
  // link offers no session and only the LAN link can carry a transfer.
  std::shared_ptr<DcStack> dataChannels;
  FileChooser chooseFile;
  ConfirmOpen confirmOpen;
  // Tests: what the receiving side reads the transfer through.
  std::function<std::shared_ptr<TransferChannel>(std::shared_ptr<TransferChannel>)> receiveFilter;
  void setWakeLock(std::unique_ptr<WakeLock> lock) { _wake = std::move(lock); }
  WakeLock* wakeLock() const { return _wake.get(); }

  static QString downloadKey(qint64 chat, qint64 sender, const P2pFileInfo& file);
  // The download of file as sender offered it in chat.
  DownloadState& stateOf(qint64 chat, qint64 sender, const P2pFileInfo& file);
  QCoro::Task<void> startDownload(ChatMessagePtr message, bool openExisting = true);
  // key: a download's key (downloadKey), or "media:" + id for a replica fetch.
  QCoro::Task<void> pause(QString key);
  QCoro::Task<void> cancel(QString key);

  std::optional<P2pShare> share(const QString& id) const;
  bool sharing(const QString& id) const { return share(id).has_value(); }
  std::vector<UploadState> uploads(const QString& id) const;
  QCoro::Task<bool> shareFile(qint64 chat, std::optional<qint64> replyTo = std::nullopt);
  QCoro::Task<void> sharePicked(qint64 chat, PickedShare picked, std::optional<qint64> replyTo = std::nullopt);
  QCoro::Task<void> stopSharing(QString id);
  QCoro::Task<void> dropStaleShares();
  // A share this computer made under an earlier sign-in of the account, whose device no peer
  // can reach any more: its file still here to share again, or not (gone, or shared again).
  enum class Earlier { none, here, gone };
  Earlier earlierShare(qint64 chat, qint64 sender, const P2pFileInfo& file) const;
  // Offers the file of that earlier share again from this device, in a new message.
  QCoro::Task<void> shareAgain(ChatMessagePtr message);
  // The program ends or the account changes: the peers of every running transfer are told that
  // this device goes away. The caller bounds the wait.
  QCoro::Task<void> leave();
  void dispose();

  // Replicas of encrypted media.
  static constexpr int kMaxFetches = 2;
  static constexpr int kSourcesTried = 3;
  static constexpr qint64 kMaxReplicaBytes = 220200960;
  static constexpr qint64 kReplicaWaitMs = 180000;
  static constexpr int kAnnounceBatch = 200;
  static constexpr qint64 kAnnounceMs = 60000;
  static constexpr qint64 kReauthorizeMs = 15000;
  // Tells the server which copies this device holds; joins a running announce.
  QCoro::Task<void> announceReplicas();
  // Deletes every temporary copy and announces the empty set.
  QCoro::Task<void> clearMediaCache();
  // The folder that holds replica parts (the support folder when empty).
  QString replicaRoot;

  // The stored shares of the current scope, unreadable entries left out.
  std::vector<P2pShare> shares() const;
  std::optional<QString> scope() const { return _scope; }
  int linkCount() const { return int(_links.size()); }

 signals:
  void changed();

 private:
  friend struct TransferLink;
  struct Stored;

  // Records.
  std::optional<QString> currentScope() const;
  Stored readShares(const QString& scope) const;
  QCoro::Task<void> writeShares(QString scope, std::vector<Json> entries);
  // Moves the shares of devices other than dev to the earlier list; a job of _sharesChain.
  QCoro::Task<void> dropStale(qint64 dev, QString scope);
  Json readEarlier(const QString& scope) const;
  std::optional<Json> earlierEntry(qint64 chat, qint64 sender, const P2pFileInfo& file) const;
  Json savedDownloads(const QString& scope) const;
  // The partial record of state's download, only when it was made for the same chat, sender
  // and device.
  std::optional<Json> savedDownload(const QString& scope, const DownloadState& state) const;
  QCoro::Task<void> saveDownload(QString id, std::optional<Json> record, QString scope);
  // Whether another download's partial record names the same partial file as state's: it may
  // still resume into it.
  bool partialShared(const DownloadState& state) const;
  qint64 ownDevice() const;
  void notify(bool soon = false);
  void awakeUpdate();

  // Client events.
  void onClient();
  void onKeys();
  void onPresence();
  void onSignal(const PeerSignal& signal);
  QCoro::Task<void> handle(PeerSignal signal);
  QCoro::Task<void> onOffer(PeerSignal signal);

  // Download life.
  // askDevices: the sender's devices are asked for again beside the offer, so that an offer
  // of a device that is gone ends at once.
  QCoro::Task<void> connectStep(std::shared_ptr<DownloadState> state, bool askDevices = false);
  // Ends a download whose offer waits for its answer when the devices asked for (gone) no
  // longer hold the offer's device; true when it did.
  bool endGoneOffer(std::shared_ptr<DownloadState> state, qint64 generation,
                    const std::shared_ptr<SharedResult<bool>>& gone);
  // Makes the checked file final and the download done.
  QCoro::Task<void> finishWhole(std::shared_ptr<DownloadState> state, std::shared_ptr<ReceiveSink> sink);
  // The sender's device said it goes away: the download waits for it.
  void senderAway(std::shared_ptr<DownloadState> state);
  // A goodbye on a link that ended already.
  void senderGone(const PeerSignal& signal);
  QCoro::Task<void> receiveStep(std::shared_ptr<DownloadState> state, std::shared_ptr<TransferLink> link,
                                std::shared_ptr<TransferChannel> channel);
  QCoro::Task<void> notConnected(std::shared_ptr<DownloadState> state, std::shared_ptr<TransferLink> link);
  QCoro::Task<void> tryLan(std::shared_ptr<DownloadState> state, std::shared_ptr<TransferLink> link);
  void fail(std::shared_ptr<DownloadState> state, const QString& text);
  // Whether the sender's devices, asked for again, no longer hold the offer's device; false
  // when they cannot be had.
  QCoro::Task<bool> offerDeviceGone(std::shared_ptr<DownloadState> state);
  // Ends a download whose offering device is gone for good, its partial file with it, and
  // keeps that end for later runs.
  void deviceGone(std::shared_ptr<DownloadState> state);
  bool endedGone(const QString& scope, const QString& key) const;
  QCoro::Task<void> keepEnded(QString scope, QString key);
  void refused(std::shared_ptr<DownloadState> state, const QString& code);
  bool current(const std::shared_ptr<DownloadState>& state) const;
  std::shared_ptr<DownloadState> downloadOfLink(const std::shared_ptr<TransferLink>& link) const;

  // Replicas.
  // What serving a replica request offers: the share, its source, or the refusal's code.
  struct ReplicaOffer {
    P2pShare share;
    std::shared_ptr<TransferSource> source;
    QString code;
  };
  // The media service's hooks and the announce timer.
  void attachReplicas(MediaService* media);
  // The "media:" branch of an offer: none when it was refused already or the engine went.
  QCoro::Task<std::optional<ReplicaOffer>> replicaOffer(PeerSignal signal, QString id,
                                                        std::function<QCoro::Task<void>(QString)> refuse);
  QCoro::Task<void> announceLoop();
  QCoro::Task<void> announceOnce();
  QCoro::Task<std::optional<QByteArray>> fetchReplica(MediaRef ref, std::function<void(double)> progress,
                                                      Cancellation cancel);
  QCoro::Task<std::optional<QByteArray>> fetchReplicaInner(MediaRef ref, std::function<void(double)> progress,
                                                           Cancellation cancel);
  QCoro::Task<void> cleanUp(std::shared_ptr<DownloadState> state, bool cancelled);
  QCoro::Task<bool> canShare();

  // Links.
  QCoro::Task<Json> iceServers();
  QCoro::Task<void> newPc(std::shared_ptr<TransferLink> link);
  QCoro::Task<void> flushIce(std::shared_ptr<TransferLink> link);
  QCoro::Task<void> openedWebRtc(std::shared_ptr<DownloadState> state, std::shared_ptr<TransferLink> link,
                                 std::shared_ptr<DcChannel> channel);
  void serveDataChannel(std::shared_ptr<TransferLink> link, std::shared_ptr<DcPort> port,
                        std::shared_ptr<UploadState> upload);
  std::shared_ptr<TransferLink> newLink(qint64 chat, QString x, qint64 peer, qint64 device);
  QCoro::Task<void> drop(std::shared_ptr<TransferLink> link);
  QCoro::Task<void> bye(std::shared_ptr<TransferLink> link);
  QCoro::Task<void> serve(std::shared_ptr<TransferLink> link, std::shared_ptr<TransferChannel> channel,
                          std::shared_ptr<UploadState> upload, bool lan);
  QCoro::Task<void> send(std::shared_ptr<TransferLink> link, std::shared_ptr<TransferChannel> channel,
                         std::shared_ptr<UploadState> upload, TransferProtocol protocol);
  void ensureWatchdog();
  void watchdogTick();
  int uploadCount() const;

  QPointer<PelkClient> _client;
  QPointer<ChatsModel> _chats;
  QPointer<MediaService> _media;
  std::vector<QMetaObject::Connection> _subs;
  std::map<QString, std::shared_ptr<DownloadState>> _downloads;
  std::map<QString, std::shared_ptr<TransferLink>> _links;
  std::map<QString, std::vector<std::shared_ptr<UploadState>>> _uploads;
  std::map<QString, QString> _uploadLinks;
  std::map<QString, QString> _downloadLinks;
  Chain _signalChain;
  // The stored shares and earlier lists are read and written by one job at a time, so no
  // change is lost to another made meanwhile.
  Chain _sharesChain;
  std::optional<QString> _scope;
  qint64 _epoch = 0;
  ClockTimer _changeTimer;
  ClockTimer _watchdog;
  std::shared_ptr<Completion> _announce;
  bool _announceAgain = false;
  ClockTimer _announceTimer;
  int _fetches = 0;
  std::set<QString> _sharingAgain;
  std::unique_ptr<WakeLock> _wake;
  bool _awake = false;
  bool _disposed = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
