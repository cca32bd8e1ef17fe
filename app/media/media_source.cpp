/*
 * Feeds a media file to a player on the same machine through a small HTTP server on the loopback
 * address. Opening a source starts the server under a random path, and each accepted connection
 * gets its own coroutine that reads one request, streams the requested bytes from the shared
 * reader and disconnects. The Core is held jointly by the source and the running coroutines, so it
 * lasts until the last of them ends. Closing the source marks the Core closed, closes the reader
 * and the server, and aborts the sockets, which wakes coroutines waiting on them.
 */
#include "media_source.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <stdexcept>

#include "bytes.h"
#include "clock.h"
#include "errors.h"
#include "json.h"
#include "spawn.h"

namespace pelk {

namespace {

constexpr qsizetype kMaxRequestHead = 16384;
// A player opens a few connections at once; more are refused.
constexpr qsizetype kMaxConnections = 8;
// A request head must arrive whole within this time.
constexpr qint64 kHeadMs = 10'000;

// Resumes (through the event loop) when the socket has data, has written some, or changes
// state or goes away. Awaited as a named local.
struct SocketWait {
  QPointer<QTcpSocket> socket;
  bool forWrite = false;
  std::vector<QMetaObject::Connection> links;
  bool gone() const { return !socket || socket->state() != QAbstractSocket::ConnectedState; }
  // A lost socket counts as ready, so a waiter never sleeps on a dead connection. Callers must
  // check the socket again after resuming.
  bool await_ready() const {
    return gone() || (forWrite ? socket->bytesToWrite() == 0 : socket->bytesAvailable() > 0);
  }
  void await_suspend(std::coroutine_handle<> h) {
    // Several of the connected signals may fire for one wait, but a coroutine may be resumed only
    // once per suspension; the flag is shared by all copies of wake.
    auto fired = std::make_shared<bool>(false);
    auto wake = [this, h, fired] {
      if (*fired) return;
      *fired = true;
      for (const auto& l : links) QObject::disconnect(l);
      // Queued, so the coroutine runs after the socket has finished emitting its signal and may
      // then abort it.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); },
                                Qt::QueuedConnection);
    };
    QTcpSocket* s = socket.data();
    if (forWrite) {
      links.push_back(QObject::connect(s, &QIODevice::bytesWritten, s, wake));
    } else {
      links.push_back(QObject::connect(s, &QIODevice::readyRead, s, wake));
    }
    links.push_back(QObject::connect(s, &QAbstractSocket::stateChanged, s, wake));
    links.push_back(QObject::connect(s, &QObject::destroyed, QCoreApplication::instance(), wake));
  }
  void await_resume() const noexcept {}
};

QByteArray statusLine(int status) {
  switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 206: return "HTTP/1.1 206 Partial Content\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 416: return "HTTP/1.1 416 Range Not Satisfiable\r\n";
    default: return "HTTP/1.1 502 Bad Gateway\r\n";
  }
}

// extra must consist of whole header lines, each with its own CRLF, because the next header is
// appended directly.
QByteArray emptyReply(int status, const QByteArray& extra = {}) {
  return statusLine(status) + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

struct BadRange {};

struct Request {
  QByteArray method;
  QByteArray path;
  std::optional<QByteArray> range;
};

// Needs exactly three words in the first line: "GET /ab?x=1 HTTP/1.1" gives method GET and path
// /ab. Trimming removes the CR left by splitting at LF. Lines without a header name are skipped,
// and the first Range header wins.
std::optional<Request> parseHead(const QByteArray& head) {
  const QList<QByteArray> lines = head.split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  if (first.size() != 3) return std::nullopt;
  Request r;
  r.method = first[0];
  r.path = first[1].split('?').value(0);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    if (line.left(colon).trimmed().toLower() == "range" && !r.range) {
      r.range = line.mid(colon + 1).trimmed();
    }
  }
  return r;
}

qint64 parseNumber(const QString& digits) {
  bool ok = false;
  const qint64 n = digits.toLongLong(&ok);
  // The pattern admits only digits, so this is reached when the number does not fit in 64 bits.
  if (!ok) throw BadRange{};
  return n;
}

// first..last of a "bytes=a-b" header over a file of size bytes; BadRange when unusable.
std::pair<qint64, qint64> rangeOf(const QByteArray& header, qint64 size) {
  static const QRegularExpression re(QStringLiteral("^bytes=(\\d*)-(\\d*)\\z"));
  const auto m = re.match(QString::fromLatin1(header));
  if (!m.hasMatch()) throw BadRange{};
  const QString a = m.captured(1), b = m.captured(2);
  qint64 first = 0, last = size - 1;
  if (a.isEmpty() && b.isEmpty()) throw BadRange{};
  // For a size of 1000, "200-" gives 200..999 and "200-5000" is cut to 200..999. Without a first
  // number the second counts from the end: "-300" gives 700..999, and "-5000" gives the whole
  // file.
  if (!a.isEmpty()) {
    first = parseNumber(a);
    if (!b.isEmpty()) last = std::clamp<qint64>(parseNumber(b), 0, std::max<qint64>(size - 1, 0));
  } else {
    first = std::clamp<qint64>(size - parseNumber(b), 0, size);
  }
  // Also refuses "-0", where first equals size, and every range over an empty file.
  if (first < 0 || last < first || first >= size) throw BadRange{};
  return {first, last};
}

}  // namespace

struct ProgressiveMediaSource::Core {
  std::shared_ptr<EncryptedMediaReader> reader;
  QTcpServer server;
  QByteArray path;
  QList<QPointer<QTcpSocket>> sockets;
  bool closed = false;
  std::optional<QString> refusal;
};

namespace {

// Returns once the socket's write buffer is empty, so the caller produces the next piece only
// after this one has left, and memory stays bounded with a slow player. Throws StateError if the
// connection is lost before that.
QCoro::Task<void> send(QPointer<QTcpSocket> socket, QByteArray bytes) {
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) throw StateError(QString());
  socket->write(bytes);
  // A wake may follow a partial write, hence the loop.
  while (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0) {
    SocketWait drained{socket, true, {}};
    co_await drained;
  }
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) throw StateError(QString());
}

QCoro::Task<void> serve(std::shared_ptr<ProgressiveMediaSource::Core> core,
                        QPointer<QTcpSocket> socket) {
  Clock& clock = Clock::current();
  // Aborting changes the socket's state, which wakes the wait below and ends the coroutine there.
  const auto headTimer = clock.schedule(kHeadMs, [socket] {
    if (socket) socket->abort();
  });
  struct CancelOnExit {
    Clock& clock;
    Clock::TimerId id;
    ~CancelOnExit() { clock.cancel(id); }
  } headGuard{clock, headTimer};
  QByteArray buffer;
  while (!buffer.contains("\r\n\r\n")) {
    if (!socket) co_return;
    buffer += socket->readAll();
    if (buffer.contains("\r\n\r\n")) break;
    if (buffer.size() > kMaxRequestHead || socket->state() != QAbstractSocket::ConnectedState) {
      socket->abort();
      co_return;
    }
    SocketWait more{socket, false, {}};
    co_await more;
  }
  // The time limit covers only the head; a long playback must not be cut off by it.
  clock.cancel(headTimer);
  const auto request = parseHead(buffer.left(buffer.indexOf("\r\n\r\n")));
  const bool head = request && request->method == "HEAD";
  if (!request || request->path != core->path || core->closed ||
      (request->method != "GET" && !head)) {
    const QByteArray reply = emptyReply(404);
    try {
      co_await send(socket, reply);
    } catch (...) {
    }
    if (socket) socket->disconnectFromHost();
    co_return;
  }

  const qint64 size = core->reader->size();
  // An empty file gives last = -1, so the length below comes to 0 and the reply is sent without a
  // body.
  qint64 first = 0, last = size - 1;
  int status = 200;
  QByteArray headers;
  if (request->range) {
    bool bad = false;
    try {
      std::tie(first, last) = rangeOf(*request->range, size);
    } catch (const BadRange&) {
      bad = true;
    }
    // The reply is sent out here because co_await cannot be used inside the catch handler.
    if (bad) {
      const QByteArray reply =
          emptyReply(416, "Content-Range: bytes */" + QByteArray::number(size) + "\r\n");
      try {
        co_await send(socket, reply);
      } catch (...) {
      }
      if (socket) socket->disconnectFromHost();
      co_return;
    }
    status = 206;
    headers += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) +
               '/' + QByteArray::number(size) + "\r\n";
  }
  headers += "Content-Type: " + ProgressiveMediaSource::contentTypeOf(core->reader->ref().mime) +
             "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nContent-Length: " +
             QByteArray::number(last - first + 1) + "\r\nConnection: close\r\n\r\n";

  // Set once the status line is part of what is being sent. From then on a 502 is no longer
  // possible, and a failure can only be shown by breaking the connection short of the promised
  // length.
  bool begun = false;
  bool failed = false;
  try {
    if (head || last < first) {
      begun = true;
      const QByteArray reply = statusLine(status) + headers;
      co_await send(socket, reply);
    } else {
      // The first piece comes before the head, so a failing read still gets its 502.
      auto reader = core->reader;
      auto pieces = reader->stream(first, last);
      auto it = co_await pieces.begin();
      while (it != pieces.end()) {
        QByteArray piece = *it;
        if (!begun) {
          begun = true;
          piece.prepend(statusLine(status) + headers);
        }
        if (!piece.isEmpty()) co_await send(socket, piece);
        co_await ++it;
      }
    }
  } catch (const ApiError& e) {
    failed = true;
    // Kept for the source's owner, since the player itself sees just a failed request; a later
    // ApiError replaces it.
    core->refusal = e.message();
  } catch (...) {
    failed = true;
  }
  if (failed && begun) {
    if (socket) socket->abort();  // the reply cannot be finished
    co_return;
  }
  if (failed) {
    const QByteArray reply = emptyReply(502);
    try {
      co_await send(socket, reply);
    } catch (...) {
    }
  }
  if (socket) socket->disconnectFromHost();
}

}  // namespace

ProgressiveMediaSource::ProgressiveMediaSource(std::shared_ptr<Core> core) : _core(std::move(core)) {}

ProgressiveMediaSource::~ProgressiveMediaSource() { close(); }

QCoro::Task<std::unique_ptr<ProgressiveMediaSource>> ProgressiveMediaSource::open(
    std::shared_ptr<EncryptedMediaReader> reader) {
  auto core = std::make_shared<Core>();
  core->reader = std::move(reader);
  core->path = '/' + hexOf(randomBytes(24)).toLatin1();
  // Port 0 lets the system pick a free one, which is read back for the URL.
  if (!core->server.listen(QHostAddress::LocalHost, 0)) {
    throw StateError(QStringLiteral("Не удалось открыть видео: ") + core->server.errorString());
  }
  // The server belongs to the Core, so a strong pointer in its own handler would form a cycle and
  // the Core would never be freed.
  std::weak_ptr<Core> weak = core;
  QObject::connect(&core->server, &QTcpServer::newConnection, &core->server, [weak] {
    auto core = weak.lock();
    if (!core) return;
    while (QTcpSocket* s = core->server.nextPendingConnection()) {
      QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
      // Destroyed sockets leave null pointers in the list; they are dropped first so that only
      // live ones count towards the limit.
      core->sockets.removeAll(nullptr);
      if (core->sockets.size() >= kMaxConnections) {
        s->abort();
        continue;
      }
      core->sockets.append(s);
      spawn(serve(core, s), QStringLiteral("просмотр видео"));
    }
  });
  std::unique_ptr<ProgressiveMediaSource> source(new ProgressiveMediaSource(core));
  source->_url = QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(core->server.serverPort()) +
                      QString::fromLatin1(core->path));
  co_return source;
}

std::optional<QString> ProgressiveMediaSource::refusal() const { return _core->refusal; }

// May be called repeatedly, and the destructor calls it too. The closed flag is set first, so a
// request whose head is still being read gets a 404.
void ProgressiveMediaSource::close() {
  if (_core->closed) return;
  _core->closed = true;
  _core->reader->close();
  _core->server.close();
  // Iterates over a copy, because abort emits signals and their handlers must not disturb the
  // loop.
  for (const auto& s : QList<QPointer<QTcpSocket>>(_core->sockets)) {
    if (s) s->abort();
  }
  _core->sockets.clear();
}

// The value goes straight into a header line, so only a plain type/subtype passes: "video/mp4" is
// kept, while "video/mp4; codecs=x" becomes application/octet-stream.
QByteArray ProgressiveMediaSource::contentTypeOf(const QString& mime) {
  static const QRegularExpression token(
      QStringLiteral("^[A-Za-z0-9!#$%&'*+.^_`|~-]+/[A-Za-z0-9!#$%&'*+.^_`|~-]+\\z"));
  if (token.match(mime).hasMatch()) return mime.toLatin1();
  return "application/octet-stream";
}

// Keeps mpv from caching the played stream in a file on disk; other backends are left as they are.
QCoro::Task<void> prepareStreamingPlayer(StreamingPlayer& player) {
  if (player.backend() == QLatin1String("mpv")) {
    co_await player.setProperty(QStringLiteral("cache-on-disk"), QStringLiteral("no"));
  }
}

}  // namespace pelk
