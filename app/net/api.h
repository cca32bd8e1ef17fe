#pragma once
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "json.h"
#include "platform/net_platform.h"
#include "platform/transfer_cancellation.h"

namespace pelk {

using QueryMap = QMap<QString, QString>;

// Whether a failure means the server could not be reached (refused, unreachable, cut off,
// silent, or a gateway's 502, 503 or 504 while it restarts), so that the same request may
// succeed once it can be; refusals of the server itself (403, 404, 410...) are not.
bool serverUnreachable(const std::exception& e);

// The HTTP client of the server's JSON API, bound to one server; the token is read when
// each request's headers are built. Every failure is an ApiError (status 0 when no HTTP
// status applies) unless told otherwise; a cancelled transfer ends with TransferCancelled.
class Api : public QObject {
  Q_OBJECT

 public:
  Api(const QUrl& base, DevCa devCa, QObject* parent = nullptr);
  ~Api() override;

  const QUrl& base() const { return _base; }
  const std::optional<QString>& token() const { return _token; }
  void setToken(std::optional<QString> token) { _token = std::move(token); }

  // One value as one path segment: every byte outside the unreserved set is escaped
  // ("/" too). Empty, "." and ".." raise FormatError: they cannot be one segment.
  static QString segment(const QString& value);
  static QString segment(qint64 id) { return QString::number(id); }

  QCoro::Task<J> get(QString path, std::optional<QueryMap> query = std::nullopt);
  QCoro::Task<J> post(QString path, std::optional<Json> body = std::nullopt);
  QCoro::Task<J> put(QString path, Json body);
  QCoro::Task<J> patch(QString path, Json body);
  QCoro::Task<J> del(QString path);

  // POST "/api/media" of bytes in 65536-byte chunks; onProgress gets sent/total.
  QCoro::Task<J> upload(QByteArray bytes, QueryMap query, Cancellation cancellation = nullptr,
                        std::function<void(int)> onAttempt = nullptr,
                        std::function<void(double)> onProgress = nullptr);
  QCoro::Task<J> uploadStream(QCoro::AsyncGenerator<QByteArray> chunks, qint64 total, Cancellation cancellation,
                              std::function<void(int)> onAttempt, ProgressCallback onProgress, QueryMap query);

  // The whole body; onProgress gets received/length when the length is known.
  QCoro::Task<QByteArray> download(QString path, std::function<void(double)> onProgress = nullptr);
  // The response after a 200 status, its body unread. Other statuses raise the server's error.
  QCoro::Task<std::unique_ptr<HttpStream>> downloadResponse(QString path);
  // Exactly bytes first..last (inclusive); std::invalid_argument for a wrong range.
  QCoro::Task<QByteArray> downloadRange(QString path, qint64 first, qint64 last);
  // The whole file as chunks, resuming with Range after breaks; onReconnect(true) when a
  // retry is scheduled, onReconnect(false) when bytes flow again.
  QCoro::AsyncGenerator<QByteArray> downloadResuming(QString path, Cancellation cancellation,
                                                     std::optional<qint64> expectedTotal,
                                                     std::function<void(bool)> onReconnect = nullptr);

  QUrl wsUri() const;
  void close();

  // The reply mapping: a J for 2xx, else the matching ApiError.
  J decode(int status, const QByteArray& body);

 signals:
  // A 401 with a JSON error body while a token is set.
  void unauthorized();

 private:
  QUrl uri(QString path, const std::optional<QueryMap>& query = std::nullopt) const;
  HttpHeaders headers(bool json) const;
  QNetworkRequest request(const QUrl& url, const HttpHeaders& headers) const;
  QCoro::Task<J> send(QByteArray method, QString path, std::optional<Json> body, std::optional<QueryMap> query);
  QCoro::Task<std::unique_ptr<HttpStream>> openGet(QUrl url, HttpHeaders headers, qint64 headMs);

  QUrl _base;
  DevCa _devCa;
  std::unique_ptr<HttpClient> _http;
  std::optional<QString> _token;
  bool _closed = false;
};

}  // namespace pelk
