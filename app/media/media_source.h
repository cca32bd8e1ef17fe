#pragma once
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "media_reader.h"

class QTcpServer;

namespace pelk {

// A loopback HTTP source for the media player: answers byte-range requests under one
// random path on 127.0.0.1 with plain bytes from a reader.
class ProgressiveMediaSource {
 public:
  ~ProgressiveMediaSource();
  ProgressiveMediaSource(const ProgressiveMediaSource&) = delete;
  ProgressiveMediaSource& operator=(const ProgressiveMediaSource&) = delete;

  // Binds 127.0.0.1 on a port the system picks. Throws StateError when it cannot listen.
  static QCoro::Task<std::unique_ptr<ProgressiveMediaSource>> open(
      std::shared_ptr<EncryptedMediaReader> reader);

  // http://127.0.0.1:<port>/<48 lowercase hex digits>
  const QUrl& url() const { return _url; }
  // Closes the reader, stops the server and ends its open connections at once.
  void close();
  // The server's refusal that failed a read (a file it no longer holds and no copy came of).
  std::optional<QString> refusal() const;

  // The Content-Type sent for a MIME type from a media reference: the type itself only when
  // it is a plain type/subtype token, else "application/octet-stream".
  static QByteArray contentTypeOf(const QString& mime);

  struct Core;

 private:
  explicit ProgressiveMediaSource(std::shared_ptr<Core> core);
  std::shared_ptr<Core> _core;
  QUrl _url;
};

// The player as the viewer hands it over: its back end's name and its properties.
class StreamingPlayer {
 public:
  virtual ~StreamingPlayer() = default;
  virtual QString backend() const = 0;
  virtual QCoro::Task<void> setProperty(QString name, QString value) = 0;
};

// Before the player opens a source URL: keeps the stream's cache off the disk where the back
// end would write one (plain bytes must not reach the disk); other players need nothing.
QCoro::Task<void> prepareStreamingPlayer(StreamingPlayer& player);

}  // namespace pelk
