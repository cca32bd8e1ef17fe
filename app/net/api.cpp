/*
 * Carries the program's HTTP traffic with the server: JSON calls, uploads, and whole, ranged or
 * resumable downloads. The JSON verbs share send(), and decode() turns a status and a body into a
 * value or an ApiError for them, for uploads and for failed downloads. Simple downloads open their
 * stream through openGet(), while downloadResuming() makes a new request on each reconnect and
 * continues from the bytes already handed over. The object may be destroyed while a coroutine is
 * suspended, so a QPointer is tested before members are used again. After close(), new requests
 * fail with a "network" error.
 */
#include "net/api.h"

#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <stdexcept>

#include "awaitables.h"
#include "clock.h"
#include "json_lists.h"
#include "platform/server_rules.h"

namespace pelk {

namespace {

// Covers a whole JSON request, head and body together, while the gap limits below are given anew
// to each wait for data.
constexpr qint64 kRequestMs = 30'000;
// The largest JSON answer taken: far above any document of the API.
constexpr qint64 kMaxJsonBytes = 16 << 20;
// The error document of a download: a short JSON object.
constexpr qint64 kMaxErrorBytes = 64 << 10;
constexpr qint64 kHeadMs = 30'000;
constexpr qint64 kChunkGapMs = 45'000;
constexpr qint64 kRangeGapMs = 30'000;
// Seconds to wait before each reconnect of downloadResuming(), 90 in total when no attempt brings
// data.
constexpr qint64 kRetryDelaysS[] = {1, 2, 4, 8, 15, 30, 30};
// Must not exceed the number of delays above, because the attempt number indexes that array.
constexpr int kMaxRetries = 7;

// Status 0 marks an error raised on this side rather than an HTTP answer; serverUnreachable()
// relies on it together with the "network" code.
ApiError networkError(const QString& message) { return ApiError(0, QStringLiteral("network"), message); }
ApiError badPart() {
  return ApiError(0, QStringLiteral("bad_range"), QStringLiteral("Сервер вернул неверную часть файла."));
}
ApiError closedError() { return networkError(QStringLiteral("Нет связи с сервером (клиент закрыт)")); }
ApiError tooLarge() {
  return ApiError(0, QStringLiteral("too_large"), QStringLiteral("Сервер прислал слишком большой ответ"));
}

// The body of an error answer, which no caller takes more of than kMaxErrorBytes.
QCoro::Task<QByteArray> errorBody(HttpStream& stream, qint64 gapMs) {
  try {
    co_return co_await stream.readAll(gapMs, kMaxErrorBytes);
  } catch (const BodyTooLarge&) {
    throw tooLarge();
  }
}

// The answers downloadResuming() retries; other unsuccessful statuses end the download at once.
bool isTemporaryStatus(int status) {
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

// Runs its action when the scope ends.
struct OnExit {
  std::function<void()> action;
  // Calling an empty std::function throws, and an exception leaving a destructor terminates the
  // program, hence the test.
  ~OnExit() {
    if (action) action();
  }
};

}  // namespace

// Separates a server that could not be reached from one that answered badly. Status 0 alone is not
// enough: "too_large" and "bad_response" also carry it, yet they mean an answer came. A 503 counts
// as unreachable, a 500 does not.
bool serverUnreachable(const std::exception& e) {
  if (dynamic_cast<const TransportError*>(&e) || dynamic_cast<const TimeoutError*>(&e)) return true;
  const auto* api = dynamic_cast<const ApiError*>(&e);
  if (!api) return false;
  if (api->status() == 0) return api->code() == QLatin1String("network");
  return api->status() == 502 || api->status() == 503 || api->status() == 504;
}

// The client is built from the member because the parameter has been moved from, so _devCa must be
// declared before _http.
Api::Api(const QUrl& base, DevCa devCa, QObject* parent)
    : QObject(parent), _base(base), _devCa(std::move(devCa)), _http(createHttpClient(_devCa)) {}

Api::~Api() { close(); }

QString Api::segment(const QString& value) {
  // URLs carry "." and ".." unescaped, and they would step through the path.
  if (value.isEmpty() || value == QLatin1String(".") || value == QLatin1String("..")) {
    throw FormatError(QStringLiteral("Недопустимый идентификатор в адресе"));
  }
  // Slashes are escaped too, so an identifier cannot add path levels: "a/b" becomes "a%2Fb".
  return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QUrl Api::uri(QString path, const std::optional<QueryMap>& query) const {
  // Checked before any address is built, so a refused base fails before a request with the token
  // can be made.
  if (auto refusal = plainTextRefusal(_base)) throw ApiError(0, QStringLiteral("insecure_server"), *refusal);
  if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
  QUrl url = _base;
  // Tolerant mode keeps the escapes made by segment(); decoded mode would turn "%2F" into "%252F".
  url.setPath(path, QUrl::TolerantMode);
  url.setQuery(QString());
  if (query && !query->isEmpty()) {
    QStringList items;
    for (auto it = query->begin(); it != query->end(); ++it) {
      // Keys and values are escaped separately, so a "&" or "=" inside a value cannot split the
      // query: "a&b" is sent as "a%26b".
      items << QString::fromLatin1(QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(it.value()));
    }
    url.setQuery(items.join(QLatin1Char('&')), QUrl::TolerantMode);
  }
  return url;
}

HttpHeaders Api::headers(bool json) const {
  HttpHeaders h;
  if (json) h.append(QPair<QByteArray, QByteArray>("content-type", "application/json; charset=utf-8"));
  if (_token) h.append(QPair<QByteArray, QByteArray>("authorization", "Bearer " + _token->toUtf8()));
  return h;
}

QNetworkRequest Api::request(const QUrl& url, const HttpHeaders& headers) const {
  QNetworkRequest r = _http->request(url);
  for (const auto& [key, value] : headers) r.setRawHeader(key, value);
  return r;
}

QUrl Api::wsUri() const {
  QUrl url = _base;
  // An https base gives wss; any other scheme gives ws.
  url.setScheme(_base.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
  url.setPath(QStringLiteral("/ws"));
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

void Api::close() {
  // Set before the client closes, so a call made in reaction to the closing already finds the
  // flag.
  _closed = true;
  if (_http) _http->close();
}

// Returns the parsed body for a 2xx status and throws for every other one. An empty body counts as
// a default J. An unparsable body gives "bad_response" with status 0 after a success, but keeps
// the HTTP status after a failure, so a 502 with such a body still counts as unreachable.
J Api::decode(int status, const QByteArray& body) {
  const bool ok = status >= 200 && status <= 299;
  std::optional<J> j;
  try {
    if (body.isEmpty()) {
      j.emplace();
    } else {
      QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      (void)utf8(body);
      if (utf8.hasError()) throw FormatError(QStringLiteral("ответ не в UTF-8"));
      // A list keeps its readable elements though one of them nests too deep.
      j.emplace(decodeLists(body));
    }
  } catch (const FormatError&) {
    if (ok) throw ApiError(0, QStringLiteral("bad_response"), QStringLiteral("Сервер прислал непонятный ответ"));
    throw ApiError(status, QStringLiteral("server_error"), QStringLiteral("Ошибка сервера (%1)").arg(status));
  }
  if (ok) return std::move(*j);
  // Without a token there is no session to lose, so a 401 then only throws.
  if (status == 401 && _token) emit unauthorized();
  throw ApiError::fromJson(status, *j);
}

QCoro::Task<J> Api::send(QByteArray method, QString path, std::optional<Json> body, std::optional<QueryMap> query) {
  if (_closed) throw closedError();
  QPointer<Api> self(this);
  const QNetworkRequest req = request(uri(path, query), headers(true));
  const QByteArray payload = body ? QByteArray::fromStdString(body->dump()) : QByteArray();
  HttpStream stream(body ? _http->manager()->sendCustomRequest(req, method, payload)
                         : _http->manager()->sendCustomRequest(req, method));
  // One deadline serves the head and all chunks: if the head takes 20 seconds, the body has 10
  // left.
  const qint64 deadline = Clock::current().nowMs() + kRequestMs;
  int status = 0;
  QByteArray bytes;
  try {
    co_await stream.head(msLeft(deadline));
    status = stream.status();
    // A declared length above the limit is refused before any of the body is collected.
    if (stream.contentLength().value_or(0) > kMaxJsonBytes) {
      stream.abort();
      throw tooLarge();
    }
    while (true) {
      auto chunk = co_await stream.next(msLeft(deadline));
      if (!chunk) break;
      bytes += *chunk;
      // The length header may be absent, so the bytes received are counted as well.
      if (bytes.size() > kMaxJsonBytes) {
        stream.abort();
        throw tooLarge();
      }
    }
  } catch (const TimeoutError&) {
    stream.abort();
    throw networkError(QStringLiteral("Сервер не отвечает"));
  } catch (const TransportError& e) {
    throw networkError(QStringLiteral("Нет связи с сервером (") + e.message() + QLatin1Char(')'));
  }
  // decode() reads the token and may emit a signal, so the object must still exist.
  if (!self) throw closedError();
  co_return decode(status, bytes);
}

// Not a coroutine itself: the arguments move into send(), whose task is returned and owns them.
QCoro::Task<J> Api::get(QString path, std::optional<QueryMap> query) {
  return send("GET", std::move(path), std::nullopt, std::move(query));
}
QCoro::Task<J> Api::post(QString path, std::optional<Json> body) {
  return send("POST", std::move(path), std::move(body), std::nullopt);
}
QCoro::Task<J> Api::put(QString path, Json body) { return send("PUT", std::move(path), std::move(body), std::nullopt); }
QCoro::Task<J> Api::patch(QString path, Json body) {
  return send("PATCH", std::move(path), std::move(body), std::nullopt);
}
QCoro::Task<J> Api::del(QString path) { return send("DELETE", std::move(path), std::nullopt, std::nullopt); }

QCoro::Task<J> Api::upload(QByteArray bytes, QueryMap query, Cancellation cancellation,
                           std::function<void(int)> onAttempt, std::function<void(double)> onProgress) {
  if (_closed) throw closedError();
  QPointer<Api> self(this);
  HttpHeaders h = headers(false);
  h.append(QPair<QByteArray, QByteArray>("content-type", "application/octet-stream"));
  auto progress = [onProgress](qint64 sent, qint64 total) {
    // An empty upload reports 1.0 instead of dividing zero by zero.
    if (onProgress) onProgress(total == 0 ? 1.0 : double(sent) / double(total));
  };
  HttpResponse response;
  try {
    response = co_await uploadBytes(uri(QStringLiteral("/api/media"), query), std::move(bytes), h, cancellation,
                                    onAttempt, progress, _devCa);
  } catch (const TransferCancelled&) {
    throw;
  } catch (const TimeoutError&) {
    // A cancelled transfer can also surface as a timeout or a broken connection, so the
    // cancellation is asked first and wins over the other error.
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    throw networkError(QStringLiteral("Сервер не ответил вовремя. Нажми «Повторить отправку»."));
  } catch (const UploadFailure& f) {
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    if (f.kind() == UploadFailure::Kind::timeout) {
      throw networkError(QStringLiteral("Сервер не ответил вовремя. Нажми «Повторить отправку»."));
    }
    throw networkError(QStringLiteral("Соединение прервалось. Проверь интернет и нажми «Повторить отправку»."));
  } catch (const std::exception&) {
    // Must stay the last handler; placed earlier, it would swallow the cancellation and timeout
    // cases.
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    throw networkError(QStringLiteral("Соединение прервалось. Проверь интернет и нажми «Повторить отправку»."));
  }
  if (!self) throw closedError();
  co_return decode(response.status, response.body);
}

QCoro::Task<J> Api::uploadStream(QCoro::AsyncGenerator<QByteArray> chunks, qint64 total, Cancellation cancellation,
                                 std::function<void(int)> onAttempt, ProgressCallback onProgress, QueryMap query) {
  if (_closed) throw closedError();
  QPointer<Api> self(this);
  HttpHeaders h = headers(false);
  h.append(QPair<QByteArray, QByteArray>("content-type", "application/octet-stream"));
  HttpResponse response;
  try {
    // The qualification is needed: inside the class the bare name finds this member, not the free
    // function.
    response = co_await pelk::uploadStream(uri(QStringLiteral("/api/media"), query), std::move(chunks), total, h,
                                           cancellation, onAttempt, onProgress, _devCa);
  } catch (const TransferCancelled&) {
    throw;
  } catch (const HttpClientError&) {
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    throw networkError(QStringLiteral("Загрузка прервалась. Проверьте соединение и повторите отправку."));
  } catch (const TimeoutError&) {
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    throw networkError(QStringLiteral("Загрузка остановилась. Нажмите «Повторить отправку»."));
  } catch (const UploadFailure& f) {
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    if (f.kind() == UploadFailure::Kind::timeout) {
      throw networkError(QStringLiteral("Загрузка остановилась. Нажмите «Повторить отправку»."));
    }
    // Failures other than a timeout keep their type here, whereas upload() turns them into a
    // "network" error.
    throw;
  }
  if (!self) throw closedError();
  co_return decode(response.status, response.body);
}

// Returns once the head has arrived, with the body unread and the status unchecked; both are left
// to the caller. Timeouts and transport errors pass through untranslated.
QCoro::Task<std::unique_ptr<HttpStream>> Api::openGet(QUrl url, HttpHeaders h, qint64 headMs) {
  if (_closed) throw closedError();
  auto stream = std::make_unique<HttpStream>(_http->manager()->get(request(url, h)));
  co_await stream->head(headMs);
  co_return stream;
}

QCoro::Task<std::unique_ptr<HttpStream>> Api::downloadResponse(QString path) {
  QPointer<Api> self(this);
  if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
  std::optional<QueryMap> query;
  if (path.startsWith(QLatin1String("/api/media/"))) query = QueryMap{{QStringLiteral("cache"), QStringLiteral("2")}};
  auto stream = co_await openGet(uri(path, query), headers(false), kHeadMs);
  const int status = stream->status();
  // Another 2xx keeps its body for the caller too.
  if (status >= 200 && status <= 299) co_return stream;
  const QByteArray body = co_await errorBody(*stream, kChunkGapMs);
  if (!self) throw closedError();
  // Throws for every status that reaches this point, so the error below is only a backstop.
  decode(status, body);
  throw ApiError(status, QStringLiteral("server_error"), QStringLiteral("Ошибка сервера (%1)").arg(status));
}

QCoro::Task<QByteArray> Api::download(QString path, std::function<void(double)> onProgress) {
  auto stream = co_await downloadResponse(std::move(path));
  const auto length = stream->contentLength();
  QByteArray out;
  while (true) {
    auto chunk = co_await stream->next(kChunkGapMs);
    if (!chunk) break;
    out += *chunk;
    // Progress is reported only when the server declared a positive length, since there is no
    // fraction to compute otherwise.
    if (length && *length > 0 && onProgress) onProgress(double(out.size()) / double(*length));
  }
  co_return out;
}

QCoro::Task<QByteArray> Api::downloadRange(QString path, qint64 first, qint64 last) {
  // Both ends are inclusive, as in the Range header: 0 to 99 asks for 100 bytes.
  if (first < 0 || last < first) throw std::invalid_argument("Invalid byte range");
  QPointer<Api> self(this);
  HttpHeaders h = headers(false);
  h.append(QPair<QByteArray, QByteArray>("Range", "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last)));
  auto stream = co_await openGet(uri(path), h, kHeadMs);
  const int status = stream->status();
  if (status < 200 || status > 299) {
    const QByteArray body = co_await errorBody(*stream, kRangeGapMs);
    if (!self) throw closedError();
    decode(status, body);
  }
  // A 200 would carry the whole file instead of the requested part, so no other success status is
  // accepted.
  if (status != 206) {
    throw ApiError(0, QStringLiteral("range_required"), QStringLiteral("Сервер не поддерживает потоковое видео"));
  }
  const qint64 want = last - first + 1;
  QByteArray out;
  while (true) {
    auto chunk = co_await stream->next(kRangeGapMs);
    if (!chunk) break;
    // Checked before appending, so the buffer never grows beyond the requested size.
    if (out.size() + chunk->size() > want) {
      throw ApiError(0, QStringLiteral("bad_range"), QStringLiteral("Неверный диапазон файла"));
    }
    out += *chunk;
  }
  if (out.size() != want) throw ApiError(0, QStringLiteral("bad_range"), QStringLiteral("Файл загружен не полностью"));
  co_return out;
}

QCoro::AsyncGenerator<QByteArray> Api::downloadResuming(QString path, Cancellation cancellation,
                                                        std::optional<qint64> expectedTotal,
                                                        std::function<void(bool)> onReconnect) {
  // A missing cancellation gets a private one, so the code below needs no null checks.
  if (!cancellation) cancellation = std::make_shared<TransferCancellation>();
  QPointer<Api> self(this);
  const QUrl url = uri(path, QueryMap{{QStringLiteral("cache"), QStringLiteral("2")}});
  // Taken once: reconnects keep the token that was set when the download began.
  const HttpHeaders baseHeaders = headers(false);
  // Bytes handed to the consumer so far, and therefore the offset at which the next request
  // starts.
  qint64 position = 0;
  int attempt = 0;
  bool reconnecting = false;
  // \z matches only at the very end, while $ would also accept a trailing newline.
  static const QRegularExpression contentRange(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)\\z"));

  while (true) {
    cancellation->check();
    // Repeated on every pass, because the object may have been closed or destroyed during the
    // pause.
    if (!self || _closed) throw closedError();
    const qint64 startedAt = position;
    {
      HttpHeaders h = baseHeaders;
      if (position > 0) h.append(QPair<QByteArray, QByteArray>("Range", "bytes=" + QByteArray::number(position) + '-'));
      auto stream = std::make_unique<HttpStream>(_http->manager()->get(request(url, h)));
      // Declared after the stream and so destroyed before it: the cancel hook is gone before the
      // stream it aborts.
      OnExit unhook{cancellation->onCancel(stream->aborter())};
      try {
        co_await stream->head(kHeadMs);
        const int status = stream->status();
        if (isTemporaryStatus(status)) {
          // retried below
        } else if (status < 200 || status > 299) {
          const QByteArray body = co_await errorBody(*stream, kHeadMs);
          if (!self) throw closedError();
          decode(status, body);
          throw badPart();
        } else if (status != 200 && status != 206) {
          throw badPart();
        } else {
          // Stays empty when neither the caller nor the server tells the size; the end of the body
          // then counts as the end of the file.
          std::optional<qint64> size;
          const auto length = stream->contentLength();
          if (position == 0) {
            if (status != 200) throw badPart();
            if (expectedTotal && length && *expectedTotal != *length) throw badPart();
            size = expectedTotal ? expectedTotal : length;
          } else {
            const auto m = contentRange.match(QString::fromLatin1(stream->header("content-range")));
            if (!m.hasMatch() || status != 206) throw badPart();
            const qint64 a = m.captured(1).toLongLong();
            const qint64 b = m.captured(2).toLongLong();
            const qint64 t = m.captured(3).toLongLong();
            // The answer must start exactly at the offset, run to the last byte and agree with the
            // known total. Resuming at 1000 in a file of 5000 needs "bytes 1000-4999/5000" and, if
            // declared, a length of 4000. A number too large for toLongLong() reads as 0 and fails
            // these tests.
            if (a != position || b != t - 1 || position >= t || (expectedTotal && *expectedTotal != t) ||
                (length && *length != t - position)) {
              throw badPart();
            }
            size = t;
          }
          // Fixes the size for later passes, so a file whose size changes between reconnects is
          // refused rather than joined from two versions.
          if (size) expectedTotal = size;
          while (true) {
            cancellation->check();
            auto chunk = co_await stream->next(kChunkGapMs);
            if (!chunk) break;
            // The cancellation may have come while waiting, and this chunk must then not be
            // delivered.
            cancellation->check();
            if (chunk->isEmpty()) continue;
            if (size && position + chunk->size() > *size) throw badPart();
            if (reconnecting) {
              // The connection counts as restored only when data arrives, not when the head does.
              reconnecting = false;
              if (onReconnect) onReconnect(false);
            }
            // Advanced before the yield suspends the generator, so the chunk already counts as
            // delivered when the consumer runs.
            position += chunk->size();
            co_yield *chunk;
          }
          // A body that ended short of a known size is retried below.
          if (!size || position >= *size) co_return;
        }
      } catch (const TimeoutError&) {
        // retried below
      } catch (const TransportError&) {
        // retried below
      } catch (...) {
        // An abort caused by the cancellation may arrive here as another error.
        if (cancellation->cancelled()) throw TransferCancelled();
        throw;
      }
    }
    // Timeouts and transport errors were swallowed above, so a cancellation behind them has to be
    // noticed here.
    if (cancellation->cancelled()) throw TransferCancelled();
    // The connection can break after the last byte; nothing is missing then, and a request past
    // the end would be refused.
    if (expectedTotal && *expectedTotal > 0 && *expectedTotal == position) co_return;
    // Any new data restores the full set of retries, so only consecutive attempts without progress
    // use them up.
    if (position > startedAt) attempt = 0;
    if (attempt == kMaxRetries) throw networkError(QStringLiteral("Связь прервалась. Повторите скачивание."));
    reconnecting = true;
    if (onReconnect) onReconnect(true);
    Wake pause;
    // Cancelling fires the wake and cuts the pause short, which may be as long as 30 seconds; the
    // check after it then ends the download.
    OnExit unhookPause{cancellation->onCancel(pause.firer())};
    co_await pause.wait(kRetryDelaysS[attempt] * 1000);
    cancellation->check();
    ++attempt;
  }
}

}  // namespace pelk
