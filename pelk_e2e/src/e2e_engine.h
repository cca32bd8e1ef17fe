#pragma once
#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "chain.h"
#include "chat_models.h"
#include "clock.h"
#include "device_models.h"
#include "e2e_interfaces.h"
#include "identity.h"
#include "message_crypto.h"
#include "signal/device_state.h"
#include "vault.h"

namespace pelk {

// The end-to-end engine of one signed-in account on this device: keeps the device state,
// publishes and renews prekeys, opens sessions, seals message keys for every device of a
// chat and opens received ones, keeps history records, seals reactions and signals.
// Every change of the state runs as one job on one chain. Hold it in a std::shared_ptr
// when its delayed history upload may outlive the caller's scope.
class E2eEngine : public std::enable_shared_from_this<E2eEngine> {
 public:
  using IdentityChanged = std::function<void(qint64 userId, bool wasVerified)>;
  // Device id -> sealed bytes, in fan-out order.
  using SealedMap = DeviceKeys;

  static constexpr qint64 kRenewAfterMs = 604800000;  // seven days
  static constexpr qint64 kRefillBelow = 30;
  static constexpr qint64 kOneTimeTarget = 100;
  static constexpr qsizetype kUploadPiece = 200;
  static constexpr int kDeliveryTries = 4;
  static constexpr qsizetype kKeyCacheSize = 5000;
  static constexpr qsizetype kHistoryPiece = 500;
  static constexpr qint64 kHistoryDelayMs = 1000;

  E2eEngine(qint64 ownUserId, IdentityChanged onIdentityChanged, std::shared_ptr<E2eStorage> storage,
            std::shared_ptr<E2eTransport> transport, AccountVault vault);

  // Start, keys and maintenance.
  QCoro::Task<void> start();
  QCoro::Task<void> maintain();
  qint64 deviceId() const;
  QCoro::Task<void> noteProfile(UserPublic profile);
  std::optional<qint64> identityChangedAt(qint64 userId) const;
  QCoro::Task<void> acknowledgeIdentity(qint64 userId);
  bool isVerified(qint64 userId, const std::optional<QString>& identity) const;
  QCoro::Task<void> setVerified(qint64 userId, QString identity, bool on);
  void forgetDevices(qint64 chatId);
  // The 60-digit safety number and the QR payload with another user; need only the vault.
  QCoro::Task<QString> safetyNumber(qint64 userId, const QString& identity) const;
  QCoro::Task<QByteArray> safetyQr(qint64 userId, const QString& identity) const;

  // Sending and fan-out.
  QCoro::Task<MessageDto> send(qint64 chatId, QString clientId, std::vector<qint64> mentions, QByteArray content);
  QCoro::Task<MessageDto> edit(std::vector<qint64> mentions, MessageDto message, QByteArray content);
  QCoro::Task<bool> reachable(qint64 chatId, qint64 userId);
  // Whether the chat's list of devices, fetched again now, still holds that device of the user.
  QCoro::Task<bool> hasDeviceNow(qint64 chatId, qint64 userId, qint64 deviceId);
  static MessageContext contextOf(const MessageDto& message);

  // Message keys, history, reactions and signals.
  QCoro::Task<std::optional<QByteArray>> messageKey(MessageDto message);
  QCoro::Task<void> flushHistory();
  static QByteArray sealReaction(const QByteArray& messageKey, qint64 userId, const QString& text);
  static QString openReaction(const QByteArray& messageKey, qint64 userId, const QByteArray& envelope);
  QCoro::Task<SealedMap> sealSignal(qint64 chatId, qint64 userId, std::optional<qint64> deviceId, QByteArray payload);
  QCoro::Task<std::optional<QByteArray>> openSignal(qint64 userId, qint64 deviceId, QByteArray bytes);

  // The state as the last finished job left it, or null before start.
  const DeviceState* state() const { return _state ? &*_state : nullptr; }

 private:
  class Store;
  using Snapshot = std::vector<std::pair<qint64, DeviceState::HistoryList>>;

  // Locked jobs are member coroutines; the lambdas that queue them are made only in plain
  // functions, so no coroutine frame ever holds a closure over its own parameters.
  template <typename Job>
  auto _locked(Job job) -> decltype(job()) {
    return _chain.run(std::move(job));
  }
  static QCoro::Task<void> _nothing();
  DeviceState& _s();
  const DeviceState& _s() const;
  QCoro::Task<void> _save();
  QCoro::Task<void> _startJob();
  QCoro::Task<void> _maintainJob();
  QCoro::Task<bool> _maintain(DeviceKeysStatus status);
  QCoro::Task<void> _upload(std::vector<OneTimePreKey> keys, bool withSignedPreKey, bool replace = false);
  void _noteIdentity(qint64 userId, const IdentityPublic& identity);
  QCoro::Task<void> _noteProfileJob(UserPublic profile);
  QCoro::Task<void> _acknowledgeJob(qint64 userId);
  QCoro::Task<void> _setVerifiedJob(qint64 userId, QString identity, bool on);

  QCoro::Task<MessageDto> _deliver(MessageContext context, QByteArray content, std::optional<qint64> editing,
                                   std::vector<qint64> mentions);
  QCoro::Task<DeviceKeys> _lockedFanOut(qint64 chatId, QByteArray payload);
  QCoro::Task<DeviceKeys> _fanOutJob(qint64 chatId, QByteArray payload);
  QCoro::Task<DeviceMap> _devicesOf(qint64 chatId);
  QCoro::Task<SealedMap> _fanOut(DeviceMap devices, QByteArray payload);
  QCoro::Task<void> _startSessions(qint64 userId, std::vector<qint64> deviceIds);
  static std::vector<qint64> _deviceIds(const Json& value);
  QCoro::Task<void> _lockedDropSessions(std::vector<qint64> deviceIds);
  QCoro::Task<void> _dropSessionsJob(std::vector<qint64> deviceIds);

  // A message version's key, held inside the table itself: decrypting a page leaves no small
  // blocks of the cache between the messages' own, which would keep their pages resident
  // after the messages are let go.
  struct CachedKeyId {
    qint64 message = 0;
    qint64 edited = 0;
    bool operator==(const CachedKeyId&) const = default;
    friend size_t qHash(const CachedKeyId& id, size_t seed = 0) noexcept {
      return qHashMulti(seed, id.message, id.edited);
    }
  };
  using CachedKey = std::array<char, 32>;
  static CachedKeyId _cacheId(const MessageDto& message);
  void _remember(const MessageDto& message, const QByteArray& key);
  std::optional<QByteArray> _cached(const MessageDto& message) const;
  bool _opensBody(const QByteArray& key, const MessageDto& message) const;
  QCoro::Task<std::optional<QByteArray>> _messageKey(MessageDto message);
  QCoro::Task<QByteArray> _lockedOpen(MessageDto message);
  QCoro::Task<QByteArray> _openThroughSession(MessageDto message);
  QByteArray _decryptFrom(qint64 userId, qint64 deviceId, const QByteArray& bytes);
  template <typename T>
  QCoro::Task<T> _withGapReport(QCoro::Task<T> operation);
  QCoro::Task<void> _reportNoSession(qint64 deviceId);
  void _scheduleHistoryUpload();
  QCoro::Task<void> _flushHistory();
  static QCoro::Task<void> _flushHeld(std::shared_ptr<E2eEngine> self);
  QCoro::Task<Snapshot> _lockedSnapshot();
  QCoro::Task<Snapshot> _snapshotJob();
  QCoro::Task<void> _lockedForgetHistory(qint64 chatId, std::vector<qint64> messageIds);
  QCoro::Task<void> _forgetHistoryJob(qint64 chatId, std::vector<qint64> messageIds);
  QCoro::Task<SealedMap> _sealSignalJob(qint64 chatId, qint64 userId, std::optional<qint64> deviceId,
                                        QByteArray payload);
  QCoro::Task<std::optional<QByteArray>> _openSignalJob(qint64 userId, qint64 deviceId, QByteArray bytes);
  static QCoro::Task<QString> _safetyDigits(IdentityPublic own, qint64 ownId, qint64 peerId, QString peer);
  static QCoro::Task<QByteArray> _safetyQr(IdentityPublic own, qint64 ownId, qint64 peerId, QString peer);
  static QByteArray _reactionKey(const QByteArray& messageKey, qint64 userId);

  qint64 _ownUserId;
  IdentityChanged _onIdentityChanged;
  std::shared_ptr<E2eStorage> _storage;
  std::shared_ptr<E2eTransport> _transport;
  AccountVault _vault;
  std::optional<DeviceState> _state;
  Chain _chain;
  std::map<qint64, DeviceMap> _deviceCache;
  QHash<CachedKeyId, CachedKey> _keyCache;
  std::vector<CachedKeyId> _keyOrder;  // a ring of kKeyCacheSize, oldest at _keyNext once full
  size_t _keyNext = 0;
  ClockTimer _historyTimer;
  QSet<qint64> _noSession;
  QSet<qint64> _reported;
};

}  // namespace pelk
