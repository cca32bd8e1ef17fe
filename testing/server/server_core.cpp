// Routes of no particular area: an echo that shows what the client sent.
#include "test_server.h"

namespace pelk::testserver {

namespace {
// A query name given twice keeps its last value, since each item is assigned to the same key:
// "?a=1&a=2" shows as "a": "2". Names and values are shown percent-decoded, while the path is the
// raw one.
Json echoOf(const Request& r, const Params& params) {
  Json out = Json::object();
  out["method"] = r.method.toStdString();
  out["path"] = r.rawPath.toStdString();
  out["query"] = Json::object();
  for (const auto& [k, v] : r.query.queryItems(QUrl::FullyDecoded)) out["query"][ss(k)] = ss(v);
  out["params"] = Json::object();
  for (auto it = params.begin(); it != params.end(); ++it) out["params"][ss(it.key())] = ss(it.value());
  out["contentType"] = r.header("content-type").toStdString();
  out["authorized"] = r.userId.has_value();
  // The key appears only when the request's JSON could be read, so a test can tell a missing body
  // from one that is present.
  if (auto body = r.json()) out["body"] = *body;
  return out;
}
}  // namespace

void registerCoreRoutes(TestServer& server) {
  // Both echo paths answer alike for the five methods; only the second fills "params".
  for (const QByteArray method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    server.route(method, QStringLiteral("/api/echo"),
                 [](const Request& r, const Params& p, Reply& reply) { reply.json(200, echoOf(r, p)); });
    server.route(method, QStringLiteral("/api/echo/{id}"),
                 [](const Request& r, const Params& p, Reply& reply) { reply.json(200, echoOf(r, p)); });
  }
  // Proof that this is the server whose data folder holds "server.secret" (see TestServer::proof).
  server.route("GET", QStringLiteral("/api/server-proof"), [&server](const Request& r, const Params&, Reply& reply) {
    const QByteArray nonce = r.query.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded).toUtf8();
    // Measured on the decoded value in UTF-8 bytes, before any proof is computed: 256 bytes pass,
    // 257 get a 400.
    if (nonce.isEmpty() || nonce.size() > 256) {
      return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Нужен nonce до 256 знаков"));
    }
    reply.json(200, Json{{"proof", server.proof(nonce).toStdString()}});
  });
  // The same echo behind a bearer token.
  server.route("GET", QStringLiteral("/api/private/echo"), [](const Request& r, const Params& p, Reply& reply) {
    // The open echo reports a missing login as "authorized": false; here it ends in a 401 before
    // anything is echoed.
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    reply.json(200, echoOf(r, p));
  });
}

}  // namespace pelk::testserver
