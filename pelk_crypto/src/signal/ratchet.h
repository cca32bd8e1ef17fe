#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "identity.h"
#include "json.h"

namespace pelk {

// The 40-byte header of a ratchet message.
struct RatchetHeader {
  static constexpr qsizetype kSize = 40;

  QByteArray ratchetKey;  // 32 bytes
  quint32 previousChainLength = 0;
  quint32 messageNumber = 0;

  QByteArray bytes() const;
  // From the first 40 bytes; "Повреждённое сообщение" when shorter.
  static RatchetHeader parse(QByteArrayView bytes);
};

// One double-ratchet session between two devices. decrypt changes the state only when it
// succeeds: it works on a copy and takes it over at the end.
class RatchetSession {
 public:
  // Header plus the smallest AES-GCM output.
  static constexpr qsizetype kMinMessage = RatchetHeader::kSize + 16;
  static constexpr qint64 kMaxGap = 1000;
  static constexpr qsizetype kMaxSkipped = 2000;

  using SkippedKeys = std::vector<std::pair<QString, QByteArray>>;  // insertion order

  RatchetSession() = default;

  static RatchetSession initInitiator(QByteArray associatedData, QByteArrayView peerSignedPreKey,
                                      QByteArrayView sharedSecret);
  static RatchetSession initResponder(QByteArray associatedData, QByteArray sharedSecret,
                                      DhKeyPair ownSignedPreKey);

  // Advances the sending chain; a state error while this side may not send yet.
  QByteArray encrypt(QByteArrayView plaintext);
  QByteArray decrypt(QByteArrayView message);

  Json toJson() const;
  static RatchetSession fromJson(const J& j);

  bool canSend() const { return _sendingChain.has_value(); }
  const QByteArray& associatedData() const { return _ad; }
  const SkippedKeys& skippedKeys() const { return _skipped; }
  qint64 sentCount() const { return _ns; }
  qint64 receivedCount() const { return _nr; }

 private:
  struct ChainStep {
    QByteArray next;
    QByteArray input;
  };
  static ChainStep kdfChain(const QByteArray& chainKey);
  static std::pair<QByteArray, QByteArray> kdfRoot(const QByteArray& rootKey, const QByteArray& dhOut);
  static QByteArray open(const QByteArray& input, QByteArrayView ciphertext, const QByteArray& aad);
  static QString skipId(const QByteArray& ratchetKey, qint64 number);
  void dhStep(const QByteArray& remote);
  void skipUntil(qint64 until);

  DhKeyPair _dhs;
  std::optional<QByteArray> _dhr;
  QByteArray _rk;
  std::optional<QByteArray> _sendingChain;
  std::optional<QByteArray> _receivingChain;
  qint64 _ns = 0;
  qint64 _nr = 0;
  qint64 _pn = 0;
  QByteArray _ad;
  SkippedKeys _skipped;
};

}  // namespace pelk
