#pragma once
#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "chat_models.h"
#include "json.h"

namespace pelk {

// A device's current signed prekey; signature by the account's identity key.
struct SignedPreKeyDto {
  qint64 id = 0;
  QByteArray key;
  QByteArray signature;

  static SignedPreKeyDto fromJson(const J& j);
  Json toJson() const;
};

struct OneTimePreKeyDto {
  qint64 id = 0;
  QByteArray key;

  static OneTimePreKeyDto fromJson(const J& j);
  Json toJson() const;
};

// What another device has published.
struct PreKeyBundleDto {
  qint64 userId = 0;
  qint64 deviceId = 0;
  QByteArray identity;  // 65-byte public identity of the account
  SignedPreKeyDto signedPreKey;
  std::optional<OneTimePreKeyDto> oneTimePreKey;

  static PreKeyBundleDto fromJson(const J& j);
  Json toJson() const;
};

// Body of a key upload of this device (only written).
struct DeviceKeysUpload {
  std::optional<SignedPreKeyDto> signedPreKey;
  std::vector<OneTimePreKeyDto> oneTimePreKeys;
  bool replaceOneTime = false;

  Json toJson() const;
};

// What the server holds for this device.
struct DeviceKeysStatus {
  qint64 deviceId = 0;
  bool registered = false;
  std::optional<qint64> signedPreKeyId;
  qint64 oneTimeLeft = 0;

  static DeviceKeysStatus fromJson(const J& j);
  Json toJson() const;
};

// User id -> that user's device ids, in the order of the JSON object.
using DeviceMap = std::vector<std::pair<qint64, std::vector<qint64>>>;

// The device map from the raw value under "devices". Anything but an object gives an
// empty map; a bad user key, device list or device id fails the whole map.
DeviceMap parseDeviceMap(const std::optional<Json>& raw);

// Realtime frames: one JSON object per text message, its kind under "t".
struct Frame {
  static J decode(const QString& text);
  static Json authFrame(const QString& token, bool notifications);
  static Json signalSendFrame(qint64 chatId, qint64 to, const DeviceKeys& payloads,
                              const std::optional<QString>& hint = std::nullopt);
};

}  // namespace pelk
