#pragma once
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include "json.h"
#include "media/media_ref.h"

namespace pelk {

// The record of one call, under "call" of a call message.
struct CallInfo {
  bool video = false;
  QString status = QStringLiteral("missed");  // "ended", "missed", "declined", "busy", "failed"
  qint64 dur = 0;                             // seconds
  bool callee = false;  // written by the side that was called (its caller could not write one)

  static CallInfo fromJson(const Json& map);
  Json toJson() const;
  bool answered() const { return status == QLatin1String("ended"); }
  // Placed by the one who sees the record: its author (mine) unless the callee wrote it.
  bool outgoing(bool author) const { return author != callee; }
  // "Исходящий звонок" and the like, seen by the record's author (mine) or the other side.
  QString title(bool author) const;
  // "1 мин 1 с".
  static QString durationText(qint64 seconds);

  bool operator==(const CallInfo&) const = default;
};

// A peer-to-peer file offer, under "p2p" of a p2p message.
struct P2pFileInfo {
  QString id;
  QString name = QStringLiteral("файл");
  qint64 size = 0;
  QString mime = QStringLiteral("application/octet-stream");
  qint64 dev = 0;

  static P2pFileInfo fromJson(const Json& map);
  Json toJson() const;

  bool operator==(const P2pFileInfo&) const = default;
};

// The plaintext of a message body: a kind, a text, an optional reply id and every other key.
// Immutable; copies share one body.
class MessageContent {
 public:
  explicit MessageContent(QString type, QString text = {}, std::optional<qint64> reply = std::nullopt,
                          Json extra = Json::object());
  // A "text" message.
  static MessageContent text(QString text, std::optional<qint64> reply = std::nullopt);

  const QString& type() const;
  const QString& text() const;
  std::optional<qint64> reply() const;
  // Every key but "t", "text" and "reply", in document order.
  const Json& extra() const;

  QByteArray toBytes() const;
  // Raises FormatError for bytes that are not a content document.
  static MessageContent fromBytes(const QByteArray& bytes);

  // The attachment descriptor; nullopt when absent or unreadable. Parsed once per content.
  std::optional<MediaRef> media() const;
  std::optional<CallInfo> call() const;
  std::optional<P2pFileInfo> p2p() const;

  // One-line preview for the chat list and notifications.
  QString previewFor(bool mine) const;
  QString preview() const { return previewFor(true); }
  // What "copy" puts on the clipboard.
  QString copyText() const;

  bool operator==(const MessageContent& other) const;

 private:
  struct Data;
  std::shared_ptr<const Data> _d;
};

}  // namespace pelk
