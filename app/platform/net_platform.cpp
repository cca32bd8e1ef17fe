/*
 * Carries HTTP requests, streamed responses, uploads and WebSocket openings over Qt's network
 * classes, with proxy choice, TLS roots and time limits decided here. A client hands out requests
 * whose TLS setup depends on the host, and its manager cuts off connections that take too long. An
 * upload opens a connection with retries, feeds its body through a pipe chunk by chunk, then
 * gathers the answer. Waiting code loops around a wake: a signal, a cancel or a time limit ends
 * the wait, and the loop looks at the reply's state again. HTTP error statuses count as answers,
 * not as transport failures.
 */
#include "platform/net_platform.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QWebSocket>
#include <atomic>

#include "awaitables.h"
#include "clock.h"
#include "platform/pool_idle.h"
#include "platform/server_rules.h"

namespace pelk {

namespace {

constexpr qint64 kConnectMs = 15'000;
constexpr qint64 kConnectUploadMs = 30'000;
constexpr qint64 kFlushMs = 45'000;
constexpr qint64 kResponseHeadMs = 75'000;
constexpr qint64 kBodyGapMs = 45'000;
constexpr qint64 kWebSocketOpenMs = 10'000;
constexpr qint64 kChunk = 65536;
constexpr int kUploadAttempts = 3;
// What a streamed response may hold unread; beyond it the socket is not read until the
// reader takes bytes out.
constexpr qint64 kStreamBufferBytes = 1 << 20;

// Translates the text rule of proxyFor: "PROXY proxy:3128" loses its six-character prefix and
// splits into proxy and 3128. The last colon is the split point, because an IPv6 host has colons
// of its own.
QNetworkProxy proxyOf(const QUrl& url) {
  const QString rule = proxyFor(url);
  if (!rule.startsWith(QLatin1String("PROXY "))) return QNetworkProxy(QNetworkProxy::NoProxy);
  const QString hostPort = rule.mid(6);
  const int colon = hostPort.lastIndexOf(QLatin1Char(':'));
  return QNetworkProxy(QNetworkProxy::HttpProxy, hostPort.left(colon), quint16(hostPort.mid(colon + 1).toUInt()));
}

class RuleProxyFactory final : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override { return {proxyOf(query.url())}; }
};

QSslConfiguration sslFor(const DevCa& devCa) {
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  if (devCa) {
    // CA bytes that do not parse are ignored: the system roots stay.
    const auto certs = QSslCertificate::fromData(*devCa, QSsl::Pem);
    if (!certs.isEmpty()) ssl.addCaCertificates(certs);
  }
  return ssl;
}

QString envValue(const char* lower, const char* upper) {
  QString v = qEnvironmentVariable(lower);
  if (v.isEmpty()) v = qEnvironmentVariable(upper);
  return v.trimmed();
}

bool excludedByEnv(const QString& host) {
  const QString list = envValue("no_proxy", "NO_PROXY");
  for (QString entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    entry = entry.trimmed().toLower();
    if (entry == QLatin1String("*")) return true;
    // Both .example.org and example.org exclude the domain itself and its subdomains. The dot put
    // back in the comparison keeps myexample.org out. host must already be lower-case, as the
    // entry is.
    if (entry.startsWith(QLatin1Char('.'))) entry.remove(0, 1);
    if (!entry.isEmpty() && (host == entry || host.endsWith(QLatin1Char('.') + entry))) return true;
  }
  return false;
}

// A pipe the network manager reads the upload body from, fed chunk by chunk.
class UploadPipe final : public QIODevice {
 public:
  UploadPipe() { open(QIODevice::ReadOnly); }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return _buffer.size() + QIODevice::bytesAvailable(); }
  // An empty buffer alone is not the end: between chunks more may follow, so only finish() makes
  // the end real.
  bool atEnd() const override { return _finished && bytesAvailable() == 0; }
  void append(const QByteArray& chunk) {
    _buffer += chunk;
    emit readyRead();
  }
  void finish() {
    _finished = true;
    emit readyRead();
    emit readChannelFinished();
  }
  bool asked() const { return _asked; }
  std::function<void()> onAsked;
  // Set by the manager: the first read means the connection is up.
  std::function<void()> onConnected;

 protected:
  qint64 readData(char* data, qint64 max) override {
    // The manager's first read shows that it is ready for the body. It stops the connect timer
    // through onConnected and wakes connectUpload through onAsked, once per pipe.
    if (!_asked) {
      _asked = true;
      if (onConnected) onConnected();
      if (onAsked) onAsked();
    }
    // 0 tells the manager to wait for readyRead, -1 that the body is over; mixing them up would
    // cut the upload short or leave it hanging.
    if (_buffer.isEmpty()) return _finished ? -1 : 0;
    const qint64 n = std::min<qint64>(max, _buffer.size());
    memcpy(data, _buffer.constData(), size_t(n));
    _buffer.remove(0, n);
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray _buffer;
  bool _finished = false;
  bool _asked = false;
};

// Marks a reply aborted because its connection was not made in time.
const char* const kConnectTimedOut = "pelk.connectTimedOut";
const QString kConnectTimeoutText = QStringLiteral("Время соединения истекло");

bool connectTimedOut(const QNetworkReply* reply) { return reply && reply->property(kConnectTimedOut).toBool(); }

// Seconds a pooled connection may stay unused before it is closed.
std::atomic<int> poolIdleSeconds{30};

// The manager of one HttpClient. A connection not made within 15 s aborts its request (Qt has
// no connect limit of its own: the time runs from the socket's start to the first sign that
// the request went out). Every request tells Qt's connection cache how long its connection may
// stay unused: the cache closes it on its own thread. (Clearing the whole cache instead stops
// the network thread and waits for it on this one.)
class PooledManager final : public QNetworkAccessManager {
 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoing) override {
    QNetworkRequest expiring = request;
    expiring.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, poolIdleSeconds.load());
    QNetworkReply* reply = QNetworkAccessManager::createRequest(op, expiring, outgoing);
    watchConnect(reply, dynamic_cast<UploadPipe*>(outgoing));
    return reply;
  }

 private:
  static void watchConnect(QNetworkReply* reply, UploadPipe* pipe) {
    // Shared by the lambdas below, so the timer lives as long as one of the reply's connections,
    // or the pipe's callback, still holds it.
    auto timer = std::make_shared<ClockTimer>();
    auto made = [timer] { timer->stop(); };
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, [timer, r = QPointer<QNetworkReply>(reply)] {
      timer->start(kConnectMs, [r] {
        if (!r || !r->isRunning()) return;
        // Set before abort(), which emits finished at once: handlers must already be able to tell
        // this from a cancel.
        r->setProperty(kConnectTimedOut, true);
        r->abort();
      });
    });
    QObject::connect(reply, &QNetworkReply::requestSent, reply, made);
    QObject::connect(reply, &QNetworkReply::encrypted, reply, made);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, made);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, made);
    QObject::connect(reply, &QNetworkReply::finished, reply, made);
    // A report of zero bytes sent proves no connection, so it leaves the timer running.
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [made](qint64 sent, qint64) {
      if (sent > 0) made();
    });
    if (pipe) pipe->onConnected = made;
  }
};

UploadFailure::Kind failureKind(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::SslHandshakeFailedError: return UploadFailure::Kind::tls;
    case QNetworkReply::TimeoutError: return UploadFailure::Kind::timeout;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownContentError: return UploadFailure::Kind::protocol;
    // Needs its own case: isTransportError counts a cancel as a transport error, so the default
    // would call it socket and it would be retried.
    case QNetworkReply::OperationCanceledError: return UploadFailure::Kind::other;
    default: return isTransportError(e) ? UploadFailure::Kind::socket : UploadFailure::Kind::other;
  }
}

// An upload's connection: its own client, the open request and the pipe of its body.
struct UploadConnection {
  std::unique_ptr<HttpClient> client;
  QPointer<QNetworkReply> reply;
  UploadPipe* pipe = nullptr;
  std::function<void()> unhook = [] {};
  QString sslError;
  // Highest count of body bytes Qt has reported as sent; uploadChunks compares it with what it
  // handed over.
  qint64 uploaded = 0;
  std::unique_ptr<Wake> wake = std::make_unique<Wake>();

  void close() {
    // The cancel hook goes first and is replaced by an empty one, so close() can run again from
    // the destructor.
    unhook();
    unhook = [] {};
    if (reply) reply->abort();
    if (client) client->close();
  }
  ~UploadConnection() {
    close();
    if (reply) reply->deleteLater();
  }

  UploadFailure failure() const {
    // Checked first, because the abort behind a connect time-out would otherwise read as a cancel,
    // which is not retried.
    if (connectTimedOut(reply)) return UploadFailure(UploadFailure::Kind::timeout, kConnectTimeoutText);
    const auto error = reply ? reply->error() : QNetworkReply::OperationCanceledError;
    QString text = reply ? reply->errorString() : QStringLiteral("запрос закрыт");
    // A refused certificate keeps its marker in the text, so it is never retried.
    if (!sslError.isEmpty()) text = QStringLiteral("CERTIFICATE_VERIFY_FAILED: ") + sslError;
    return UploadFailure(failureKind(error), text);
  }
};

bool retryable(const UploadFailure& f) {
  if (f.message().contains(QLatin1String("CERTIFICATE_VERIFY_FAILED"))) return false;
  using K = UploadFailure::Kind;
  return f.kind() == K::socket || f.kind() == K::protocol || f.kind() == K::tls || f.kind() == K::timeout;
}

bool hasStatus(QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// A redirect the reply is still following: its status is not the answer's.
bool followingRedirect(QNetworkReply* reply) {
  // A finished reply follows nothing more: a redirect that the policy refused keeps its 3xx status
  // as the answer.
  if (reply->isFinished()) return false;
  const int s = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// Opens the POST; retries socket, protocol, TLS and time-out failures up to 3 attempts.
QCoro::Task<std::unique_ptr<UploadConnection>> connectUpload(const QUrl& url, const HttpHeaders& headers,
                                                             qint64 total, const DevCa& devCa,
                                                             const AttemptCallback& onAttempt,
                                                             const Cancellation& cancellation) {
  for (int attempt = 1;; ++attempt) {
    if (cancellation && cancellation->cancelled()) break;
    if (onAttempt) onAttempt(attempt);
    // Each attempt gets a fresh client, so no pooled connection of a failed one is used again.
    auto conn = std::make_unique<UploadConnection>();
    conn->client = createHttpClient(devCa);
    QNetworkRequest request = conn->client->request(url);
    for (const auto& [key, value] : headers) request.setRawHeader(key, value);
    request.setHeader(QNetworkRequest::ContentLengthHeader, total);
    // Without this Qt would collect the whole sequential body in memory before sending; it needs
    // the Content-Length set above.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto* pipe = new UploadPipe();
    conn->pipe = pipe;
    Wake& wake = *conn->wake;
    pipe->onAsked = wake.firer();
    QNetworkReply* reply = conn->client->manager()->post(request, pipe);
    pipe->setParent(reply);
    conn->reply = reply;
    UploadConnection* raw = conn.get();
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [raw](const QList<QSslError>& errors) {
      if (!errors.isEmpty()) raw->sslError = errors.first().errorString();
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [raw](qint64 sent, qint64) {
      raw->uploaded = std::max(raw->uploaded, sent);
    });
    wake.on(reply, &QNetworkReply::finished);
    wake.on(reply, &QNetworkReply::metaDataChanged);
    wake.on(reply, &QNetworkReply::readyRead);
    wake.on(reply, &QNetworkReply::uploadProgress);
    if (cancellation) {
      conn->unhook = cancellation->onCancel([fire = wake.firer(), r = QPointer<QNetworkReply>(reply)] {
        if (r) r->abort();
        fire();
      });
    }
    if (cancellation) cancellation->check();

    // A fixed point in time, so frequent wakes cannot stretch the limit. It covers the whole
    // attempt, while the manager's 15 s runs only from the socket's start.
    const qint64 deadline = Clock::current().nowMs() + kConnectUploadMs;
    std::optional<UploadFailure> failure;
    while (true) {
      // Ready when the body is asked for, or when the server has already answered without it;
      // uploadChunks then reads that answer.
      if (pipe->asked() || (reply->isFinished() && hasStatus(reply))) co_return conn;
      if (reply->isFinished()) {
        failure = conn->failure();
        break;
      }
      const bool woke = co_await wake.wait(msLeft(deadline));
      if (!woke) {
        failure = UploadFailure(UploadFailure::Kind::timeout, kConnectTimeoutText);
        break;
      }
    }
    // Closes the failed request and removes its cancel hook before the pause; failure is a copy
    // and stays usable.
    conn.reset();
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    if (!retryable(*failure) || attempt >= kUploadAttempts) throw *failure;
    // 1 s after the first attempt, 2 s after the second; a cancel cuts the wait short.
    Wake pause;
    auto unhook = cancellation ? cancellation->onCancel(pause.firer()) : std::function<void()>([] {});
    // After a cancel the loop goes round once more and leaves at its first check, before onAttempt
    // is told.
    co_await pause.wait(attempt * 1000);
    unhook();
  }
  throw TransferCancelled();
}

struct BytesSource {
  QByteArray bytes;
  qint64 offset = 0;
  qint64 total() const { return bytes.size(); }
  QCoro::Task<std::optional<QByteArray>> next() {
    if (offset >= bytes.size()) co_return std::nullopt;
    // 150000 bytes go out as 65536, 65536 and 18928. The views point into this object, so the
    // source must outlive them; uploadChunks keeps it in its frame.
    const qint64 n = std::min<qint64>(kChunk, bytes.size() - offset);
    // A view into the one array, no copy.
    QByteArray view = QByteArray::fromRawData(bytes.constData() + offset, n);
    offset += n;
    co_return view;
  }
};

struct StreamSource {
  QCoro::AsyncGenerator<QByteArray> chunks;
  std::optional<QCoro::AsyncGenerator<QByteArray>::iterator> it;
  QCoro::Task<std::optional<QByteArray>> next() {
    // begin() starts the generator, so it is called on the first request only; later calls move on
    // by one. After none is returned, next() must not be called again.
    if (!it) {
      auto first = co_await chunks.begin();
      it.emplace(first);
    } else {
      co_await ++*it;
    }
    if (*it == chunks.end()) co_return std::nullopt;
    co_return std::move(**it);
  }
};

// Sends the body one chunk at a time, then reads the whole answer. Source needs only next(),
// giving a chunk or none at the end. total is already promised as Content-Length, so a body that
// turns out longer or shorter fails instead of being completed with a wrong length.
template <typename Source>
QCoro::Task<HttpResponse> uploadChunks(QUrl url, Source source, qint64 total, HttpHeaders headers,
                                       Cancellation cancellation, AttemptCallback onAttempt,
                                       ProgressCallback onProgress, DevCa devCa) {
  auto conn = co_await connectUpload(url, headers, total, devCa, onAttempt, cancellation);
  auto cancelled = [&] { return cancellation && cancellation->cancelled(); };
  try {
    if (cancellation) cancellation->check();
    QNetworkReply* reply = conn->reply;
    Wake& wake = *conn->wake;
    if (onProgress) onProgress(0, total);
    qint64 sent = 0;
    while (true) {
    auto chunk = co_await source.next();
    if (!chunk) break;
      if (cancellation) cancellation->check();
      sent += chunk->size();
      if (sent > total) throw StateError(QStringLiteral("Размер файла изменился"));
      // When the reply finishes early the remaining chunks are still read and counted, but no
      // longer sent, and its outcome is read below.
      if (!chunk->isEmpty() && !reply->isFinished()) {
        conn->pipe->append(*chunk);
        const qint64 deadline = Clock::current().nowMs() + kFlushMs;
        // Waiting until Qt reports the chunk as sent keeps at most one chunk in the pipe, so
        // memory stays bounded for a large file. Each chunk has its own 45 s.
        while (conn->uploaded < sent && !reply->isFinished()) {
          const bool woke = co_await wake.wait(msLeft(deadline));
          if (!woke) throw TimeoutError(QStringLiteral("Отправка части файла не завершилась вовремя"));
        }
      }
      if (cancellation) cancellation->check();
      if (onProgress) onProgress(sent, total);
    }
    if (cancellation) cancellation->check();
    if (sent != total) throw StateError(QStringLiteral("Файл прочитан не полностью"));
    conn->pipe->finish();

    // This limit runs to the status only; the body that follows has a limit per gap, which starts
    // anew with every wake.
    qint64 deadline = Clock::current().nowMs() + kResponseHeadMs;
    while (!hasStatus(reply) && !reply->isFinished()) {
      const bool woke = co_await wake.wait(msLeft(deadline));
      if (!woke) throw TimeoutError(QStringLiteral("Сервер не ответил на загрузку вовремя"));
    }
    QByteArray body;
    while (true) {
      body += reply->readAll();
      if (reply->isFinished()) break;
      const bool woke = co_await wake.wait(kBodyGapMs);
      if (!woke) throw TimeoutError(QStringLiteral("Ответ сервера оборвался"));
    }
    body += reply->readAll();
    // A status with an HTTP error, such as 404, is returned to the caller; a missing status or a
    // broken transfer is thrown.
    if (!hasStatus(reply) || isTransportError(reply->error())) throw conn->failure();
    co_return HttpResponse{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), body};
  } catch (...) {
    // A cancel aborts the reply and so may surface as another failure; it is reported as a cancel
    // whatever was caught.
    if (cancelled()) throw TransferCancelled();
    throw;
  }
}

}  // namespace

bool isTransportError(QNetworkReply::NetworkError e) {
  if (e == QNetworkReply::NoError) return false;
  const int code = int(e);
  // 201..299 and 401..499 are HTTP statuses, not transport failures; so is the error Qt
  // gives an HTTP 400 answer.
  if (e == QNetworkReply::ProtocolInvalidOperationError) return false;
  // ContentNotFoundError is 203, so a 404 is an answer; ConnectionRefusedError is 1 and
  // HostNotFoundError 3, so both are transport failures.
  return !((code >= 201 && code <= 299) || (code >= 401 && code <= 499));
}

HttpClient::HttpClient(const DevCa& devCa)
    : _manager(std::make_unique<PooledManager>()), _ssl(sslFor(devCa)) {
  _manager->setProxyFactory(new RuleProxyFactory());
  // Replies are kept after they finish, because status and body are still read then;
  // UploadConnection and HttpStream delete theirs.
  _manager->setAutoDeleteReplies(false);
  _manager->setTransferTimeout(0);
  // The token in the headers must never reach another host through a redirect.
  _manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

HttpClient::~HttpClient() { close(); }

QNetworkRequest HttpClient::request(const QUrl& url) const {
  QNetworkRequest r(url);
  if (devCaAllowedFor(url)) {
    r.setSslConfiguration(_ssl);
  } else {
    // The development CA vouches for no other host: the system roots alone.
    QSslConfiguration system = _ssl;
    system.setCaCertificates(QSslConfiguration::defaultConfiguration().caCertificates());
    r.setSslConfiguration(system);
  }
  r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return r;
}

void HttpClient::close() {
  if (!_manager) return;
  for (QNetworkReply* reply : _manager->findChildren<QNetworkReply*>()) {
    if (reply->isRunning()) reply->abort();
  }
}

std::unique_ptr<HttpClient> createHttpClient(const DevCa& devCa) { return std::make_unique<HttpClient>(devCa); }

void setPoolIdleSeconds(int seconds) { poolIdleSeconds = seconds; }

QString proxyFor(const QUrl& url) {
  const QString host = url.host().toLower();
  // Second octets 16 to 31, the private part of 172: 172.20 matches, 172.32 does not and goes on
  // to the proxy variables.
  static const QRegularExpression private172(QStringLiteral("^172\\.(1[6-9]|2\\d|3[01])\\."));
  if (host == QLatin1String("localhost") || host == QLatin1String("::1") || host.endsWith(QLatin1String(".local")) ||
      host.startsWith(QLatin1String("127.")) || host.startsWith(QLatin1String("10.")) ||
      host.startsWith(QLatin1String("192.168.")) || private172.match(host).hasMatch()) {
    return QStringLiteral("DIRECT");
  }
  const QString scheme = url.scheme().toLower();
  const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
  const QString proxy = secure ? envValue("https_proxy", "HTTPS_PROXY") : envValue("http_proxy", "HTTP_PROXY");
  if (proxy.isEmpty() || excludedByEnv(host)) return QStringLiteral("DIRECT");
  const QUrl p = QUrl::fromUserInput(proxy.contains(QLatin1String("://")) ? proxy : QStringLiteral("http://") + proxy);
  if (p.host().isEmpty()) return QStringLiteral("DIRECT");
  return QStringLiteral("PROXY %1:%2").arg(p.host()).arg(p.port(1080));
}

// Returns a socket that is still connecting; it has no parent, so the caller has to delete it. One
// not connected after 10 s is aborted.
QWebSocket* connectWebSocket(const QUrl& url, const DevCa& devCa) {
  auto* socket = new QWebSocket();
  socket->setSslConfiguration(sslFor(devCaAllowedFor(url) ? devCa : std::nullopt));
  socket->setProxy(proxyOf(url));
  // Kept so that the timer is cancelled on the clock that scheduled it, even if current() changes
  // later.
  Clock* clock = &Clock::current();
  const auto timer = clock->schedule(kWebSocketOpenMs, [s = QPointer<QWebSocket>(socket)] {
    if (s && s->state() != QAbstractSocket::ConnectedState) s->abort();
  });
  auto stop = [clock, timer] { clock->cancel(timer); };
  QObject::connect(socket, &QWebSocket::connected, socket, stop);
  QObject::connect(socket, &QWebSocket::disconnected, socket, stop);
  QObject::connect(socket, &QObject::destroyed, [clock, timer] { clock->cancel(timer); });
  socket->open(url);
  return socket;
}

QCoro::Task<HttpResponse> uploadBytes(QUrl url, QByteArray bytes, HttpHeaders headers, Cancellation cancellation,
                                      AttemptCallback onAttempt, ProgressCallback onProgress, DevCa devCa) {
  // Taken before bytes is moved into the source, which would leave it empty.
  const qint64 total = bytes.size();
  // Named, not a temporary: a braced temporary inside co_await is destroyed twice by GCC 12.
  BytesSource source{std::move(bytes)};
  co_return co_await uploadChunks(std::move(url), std::move(source), total, std::move(headers),
                                  std::move(cancellation), std::move(onAttempt), std::move(onProgress),
                                  std::move(devCa));
}

QCoro::Task<HttpResponse> uploadStream(QUrl url, QCoro::AsyncGenerator<QByteArray> chunks, qint64 total,
                                       HttpHeaders headers, Cancellation cancellation, AttemptCallback onAttempt,
                                       ProgressCallback onProgress, DevCa devCa) {
  StreamSource source{std::move(chunks), std::nullopt};
  try {
    co_return co_await uploadChunks(std::move(url), std::move(source), total,
                                    std::move(headers), std::move(cancellation), std::move(onAttempt),
                                    std::move(onProgress), std::move(devCa));
  } catch (const UploadFailure& f) {
    // Socket, TLS and protocol failures go on to become HttpClientError; the other two kinds reach
    // the caller unchanged.
    if (f.kind() == UploadFailure::Kind::timeout || f.kind() == UploadFailure::Kind::other) throw;
    throw HttpClientError(f.message() + QStringLiteral(", uri=") + url.toString(QUrl::RemoveQuery));
  }
}

}  // namespace pelk

namespace pelk {

HttpStream::HttpStream(QNetworkReply* reply) : _reply(reply), _wake(std::make_unique<Wake>()) {
  // Set before the event loop turns, so the reply starts with it.
  reply->setReadBufferSize(kStreamBufferBytes);
  _wake->on(reply, &QNetworkReply::finished);
  _wake->on(reply, &QNetworkReply::metaDataChanged);
  _wake->on(reply, &QNetworkReply::readyRead);
  // A reply destroyed from outside wakes the waiter too, so its loop can find that out instead of
  // waiting for the limit.
  QObject::connect(reply, &QObject::destroyed, [fire = _wake->firer()] { fire(); });
}

HttpStream::~HttpStream() {
  if (_reply) {
    // Disconnected first, so the finished signal that abort() emits reaches nobody.
    _reply->disconnect();
    if (_reply->isRunning()) _reply->abort();
    _reply->deleteLater();
  }
}

QCoro::Task<void> HttpStream::head(qint64 ms) {
  const qint64 deadline = Clock::current().nowMs() + ms;
  while (true) {
    if (!_reply) throw TransportError(QStringLiteral("запрос закрыт"));
    // Status is looked at before errors, so a finished 404 still counts as a head. The connect
    // time-out comes next, as its abort also finishes the reply and would otherwise appear as a
    // cancelled request.
    if (hasStatus(_reply) && !followingRedirect(_reply)) co_return;
    if (connectTimedOut(_reply)) throw TimeoutError(kConnectTimeoutText);
    if (_reply->isFinished()) throw TransportError(_reply->errorString());
    const bool woke = co_await _wake->wait(msLeft(deadline));
    if (!woke) {
      abort();
      throw TimeoutError(QStringLiteral("Сервер не ответил вовремя"));
    }
  }
}

int HttpStream::status() const {
  return _reply ? _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

std::optional<qint64> HttpStream::contentLength() const {
  if (!_reply) return std::nullopt;
  const QVariant v = _reply->header(QNetworkRequest::ContentLengthHeader);
  if (!v.isValid()) return std::nullopt;
  return v.toLongLong();
}

QByteArray HttpStream::header(const QByteArray& name) const { return _reply ? _reply->rawHeader(name) : QByteArray(); }

QCoro::Task<std::optional<QByteArray>> HttpStream::next(qint64 gapMs) {
  while (true) {
    if (!_reply) throw TransportError(QStringLiteral("запрос закрыт"));
    // Buffered bytes come before the end or an error, so nothing received is lost. Taking them
    // also makes room under the read buffer limit, and the socket is read again.
    if (_reply->bytesAvailable() > 0) co_return _reply->readAll();
    if (_reply->isFinished()) {
      if (isTransportError(_reply->error())) throw TransportError(_reply->errorString());
      co_return std::nullopt;
    }
    const bool woke = co_await _wake->wait(gapMs);
    if (!woke) {
      abort();
      throw TimeoutError(QStringLiteral("Данные перестали приходить"));
    }
  }
}

QCoro::Task<QByteArray> HttpStream::readAll(qint64 gapMs, qint64 maxBytes) {
  const auto tooLarge = [this, maxBytes] {
    abort();
    return BodyTooLarge(QStringLiteral("ответ длиннее ") + QString::number(maxBytes) + QStringLiteral(" байт"));
  };
  // Refuses by the announced length before reading; the check in the loop is still needed, because
  // the length may be absent.
  if (contentLength().value_or(0) > maxBytes) throw tooLarge();
  QByteArray body;
  while (true) {
    auto chunk = co_await next(gapMs);
    if (!chunk) break;
    // Tested before appending, so body never grows past maxBytes; exactly maxBytes still passes.
    if (body.size() + chunk->size() > maxBytes) throw tooLarge();
    body += *chunk;
  }
  co_return body;
}

void HttpStream::abort() {
  if (_reply && _reply->isRunning()) _reply->abort();
}

std::function<void()> HttpStream::aborter() const {
  // Holds the reply and the wake's firer but not this stream. Firing last also wakes a waiter when
  // there was nothing left to abort.
  return [r = _reply, fire = _wake->firer()] {
    if (r && r->isRunning()) r->abort();
    fire();
  };
}

}  // namespace pelk
