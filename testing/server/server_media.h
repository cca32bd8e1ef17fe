#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "test_server.h"

namespace pelk::testserver {

struct MediaUpload {
  QString id;
  qint64 contentLength = -1;  // the announced length, -1 when absent
  qint64 bodySize = 0;
  QByteArray contentType;
};

// Media blobs and the switches of their downloads. A file is kept once by its content
// however many ids (uploads and forwards) refer to it; its bytes go with the last of them.
struct MediaArea {
  std::map<QString, QByteArray> blobs;     // by id; ids of one content share its bytes
  std::map<QString, QString> contentOf;    // id -> SHA-256 of its bytes (hex), while held
  // Each id's size and SHA-256 (hex), taken once when its bytes were stored and kept with its
  // record after they went, so that copies on devices can still be checked against them.
  struct Digest {
    qint64 size = 0;
    QString hash;
  };
  std::map<QString, Digest> digests;
  QList<MediaUpload> uploads;
  qint64 breakAfter = -1;     // downloads are cut off after this many body bytes...
  int breakTimes = 0;         // ...this many times
  bool ignoreRange = false;   // a Range request gets the whole file with 200
  qint64 rangeShift = 0;      // a 206 whose part starts this many bytes off the asked one
  qint64 rangeTotalDelta = 0; // a 206 whose content-range names a total this much off
  int goneStatus = 0;         // GET of any media answers 410 "media_offline" or 404 when set
  int forwardStatus = 0;      // copies answer this status: with forwardCode, else with an empty body
  QString forwardCode;
  bool omitHash = false;      // uploads answer without "hash"
  QString hashOverride;       // uploads answer this "hash" when not empty
  // Who may read an id outlives its bytes, so that members share copies of a deleted file:
  // one small record per id ever stored, each made by an upload or forward that counted
  // against its account's storage while its bytes were held.
  std::map<QString, std::optional<qint64>> chats;  // media id -> chat it was sent for, bytes held or not
  QStringList deleted;        // ids deleted through the API, in order
  std::map<QString, qint64> uploadedAt;  // media id -> when it was stored (ms since the epoch)
  std::map<QString, qint64> owners;      // media id -> the user who uploaded it, bytes held or not
  // Set by the groups area: whether the user manages the chat (and so may delete its files).
  std::function<bool(qint64 chat, qint64 user)> manages;
  // What "/api/media/usage" tells about the limit and how long copies stay.
  qint64 usageLimit = 10737418240;
  std::optional<qint64> retentionDays;
  bool largeFileRetention = false;

  // A new id for the bytes (or for the content they share with another id); `content` is
  // their SHA-256 when already known.
  QString put(const QByteArray& bytes, QString content = {});
  // The bytes an id of the content holds; nullptr when none does.
  const QByteArray* heldBytes(const QString& content) const;
  // Whether any id still refers to the content.
  bool referenced(const QString& content) const;

  std::set<QString> storedContent;               // contents the data folder holds
  std::map<QString, QByteArray> loadedContent;   // read back at start, by content
};

MediaArea& media(TestServer& server);

// Whether the user may read the media id: one the server keeps a record of (its bytes there
// or not), uploaded by the user or sent for a chat of the user.
bool mayRead(TestServer& server, const QString& id, qint64 user);

// Answers a request for an id whose bytes are not held: 410 "media_offline" to whom may
// read it, 403 to others, 404 when the server never stored it.
void answerNotHeld(TestServer& server, const QString& id, qint64 user, Reply& reply);

// Removes a media id's bytes (they go when no other id refers to them), keeping who may read
// it, and marks what the data folder has to change.
void forgetMedia(TestServer& server, const QString& id);

// Tells the user's realtime channels that a media file is gone ("media_deleted").
void announceMediaDeleted(TestServer& server, const QString& id, qint64 userId = 0);

}  // namespace pelk::testserver
