#pragma once
#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "errors.h"
#include "platform/transfer_cancellation.h"
#include "awaitables.h"

class QWebSocket;

namespace pelk {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;
using DevCa = std::optional<QByteArray>;

// One HTTP client of the program: trust store (system roots plus the development CA),
// the proxy rule and the shared connection pool of its manager.
class HttpClient {
 public:
  explicit HttpClient(const DevCa& devCa);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A request to url with this client's TLS settings.
  QNetworkRequest request(const QUrl& url) const;
  QNetworkAccessManager* manager() const { return _manager.get(); }
  const QSslConfiguration& ssl() const { return _ssl; }
  // Aborts every request of this client; it takes none afterwards.
  void close();

 private:
  std::unique_ptr<QNetworkAccessManager> _manager;
  QSslConfiguration _ssl;
};

std::unique_ptr<HttpClient> createHttpClient(const DevCa& devCa);

// "DIRECT" for local and private hosts, else the proxy the environment names for the URL
// ("PROXY host:port", or "DIRECT").
QString proxyFor(const QUrl& url);

// A WebSocket whose connection is being opened (aborted when not open within 10 s on the
// current clock). The caller owns it.
QWebSocket* connectWebSocket(const QUrl& url, const DevCa& devCa);

// A failure of the connection itself (refused, reset, TLS), not an HTTP status.
class TransportError : public PelkError {
 public:
  using PelkError::PelkError;
};

// A body longer than its reader takes.
class BodyTooLarge : public PelkError {
 public:
  using PelkError::PelkError;
};

// One response read as it arrives. Owns the reply: a running one is aborted on destruction.
// At most 1 MiB waits unread in memory; the rest stays in the connection until read.
class HttpStream {
 public:
  explicit HttpStream(QNetworkReply* reply);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  QNetworkReply* reply() const { return _reply; }
  // Waits for the status and headers: TimeoutError after ms, TransportError on failure.
  QCoro::Task<void> head(qint64 ms);
  int status() const;
  std::optional<qint64> contentLength() const;
  QByteArray header(const QByteArray& name) const;
  // The next bytes, or nothing at the end; TimeoutError after gapMs without data.
  QCoro::Task<std::optional<QByteArray>> next(qint64 gapMs);
  // The rest of the body; each wait for data is at most gapMs. A body that announces or
  // brings more than maxBytes is aborted with BodyTooLarge, so no answer can fill the memory.
  QCoro::Task<QByteArray> readAll(qint64 gapMs, qint64 maxBytes);
  void abort();
  // An action for cancel hooks: aborts the reply while it lives.
  std::function<void()> aborter() const;

 private:
  QPointer<QNetworkReply> _reply;
  std::unique_ptr<Wake> _wake;
};

// A response read whole.
struct HttpResponse {
  int status = 0;
  QByteArray body;
};

// A transport failure of an upload's connection or protocol.
class UploadFailure : public PelkError {
 public:
  enum class Kind { socket, protocol, tls, timeout, other };
  UploadFailure(Kind kind, QString message) : PelkError(std::move(message)), _kind(kind) {}
  Kind kind() const { return _kind; }

 private:
  Kind _kind;
};

// uploadStream's form of socket, protocol and TLS failures: the operation's message and the URI.
class HttpClientError : public PelkError {
 public:
  using PelkError::PelkError;
};

using AttemptCallback = std::function<void(int attempt)>;
using ProgressCallback = std::function<void(qint64 sent, qint64 total)>;

// Streamed fixed-length POST of bytes in 65536-byte chunks, with up to 3 connection
// attempts; progress is reported at the start and after each chunk went out.
QCoro::Task<HttpResponse> uploadBytes(QUrl url, QByteArray bytes, HttpHeaders headers,
                                      Cancellation cancellation, AttemptCallback onAttempt,
                                      ProgressCallback onProgress, DevCa devCa);
// The same over the caller's chunks, whose lengths must add up to total.
QCoro::Task<HttpResponse> uploadStream(QUrl url, QCoro::AsyncGenerator<QByteArray> chunks, qint64 total,
                                       HttpHeaders headers, Cancellation cancellation,
                                       AttemptCallback onAttempt, ProgressCallback onProgress, DevCa devCa);

// Transport failure classes of a finished reply.
bool isTransportError(QNetworkReply::NetworkError error);

}  // namespace pelk
