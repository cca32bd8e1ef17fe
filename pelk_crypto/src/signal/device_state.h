#pragma once
#include <QByteArray>
#include <QString>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "identity.h"
#include "json.h"
#include "session.h"

namespace pelk {

// Everything the end-to-end engine remembers about this device for one account.
// JSON version 1; "v" is written and not read.
class DeviceState {
 public:
  static constexpr qsizetype kMaxOneTime = 500;
  static constexpr int kInitialOneTime = 100;

  using HistoryList = std::vector<std::pair<qint64, QByteArray>>;  // (message id, record)

  qint64 user = 0;
  qint64 device = 0;
  QString identity;  // base64 of the 65-byte public identity
  SignedPreKey signedPreKey;
  std::optional<SignedPreKey> previousSignedPreKey;
  std::map<qint64, OneTimePreKey> oneTime;
  qint64 nextOneTimeId = 1;
  std::map<QString, SessionRecord> sessions;  // by sessionKey(user, device)
  std::map<qint64, QString> seen;
  std::map<qint64, QString> verified;
  std::map<qint64, qint64> changed;
  std::map<qint64, HistoryList> pendingHistory;  // by chat id

  // A new record: signed prekey signedPreKeyId, then 100 one-time prekeys from
  // firstOneTimeId on. The ids start at 1 unless a replaced record's ids must not return.
  static DeviceState create(qint64 device, const IdentityKeyPair& identity, qint64 user,
                            qint64 signedPreKeyId = 1, qint64 firstOneTimeId = 1);
  // count new one-time prekeys in id order; then keeps the newest 500.
  std::vector<OneTimePreKey> addOneTime(int count);

  static QString sessionKey(qint64 user, qint64 device);

  Json toJson() const;
  // FormatError (or the key readers' errors) on anything malformed; no partial record.
  static DeviceState fromJson(const J& j);
};

}  // namespace pelk
