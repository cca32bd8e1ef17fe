/*
 * Gives signed-in callers the ICE server list held in the server's CallsArea, reading the area
 * afresh on each request, so a test can change the list or switch on failure between calls.
 */
#include "server_calls.h"

namespace pelk::testserver {

CallsArea& calls(TestServer& server) { return server.area<CallsArea>(); }

void registerCallRoutes(TestServer& server) {
  TestServer* s = &server;
  server.route("GET", QStringLiteral("/api/calls/turn"), [s](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    const auto& area = calls(*s);
    if (area.failing) return reply.error(500, QStringLiteral("server_error"), QStringLiteral("Ошибка сервера"));
    reply.json(200, Json{{"iceServers", area.iceServers}});
  });
}

}  // namespace pelk::testserver
