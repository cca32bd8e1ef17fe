#pragma once
// Who may reach the server. It listens on loopback, where every web page its user opens can
// send it requests too: a request for a host name that is not the server's (a page after its
// name was rebound to 127.0.0.1) and one a page sends (it carries Origin) are refused before
// any route runs, the realtime upgrade included, unless the person running the server named
// that host or origin. A JSON route reads only a body sent as JSON, which a page cannot send
// without the server's leave.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

namespace pelk::testserver {

class TestServer;

// What the person running the server allowed beside its own names (an area of the server).
struct WebAccess {
  // Host values as a client sends them, compared whole: "chat.example.org", "chat.example.org:8443".
  QStringList hosts;
  // Origins as a page's request carries them: "https://chat.example.org".
  QStringList origins;

  // Adds the entries of a comma-separated list (an option's value or an environment
  // variable); false, with error set, at the first one that is not of its form.
  bool allowHosts(const QString& list, QString& error);
  bool allowOrigins(const QString& list, QString& error);
};

struct WebRefusal {
  int status = 403;
  QString code;
  QString message;
};

// Why the request with these headers may not reach the server, nullopt when it may.
std::optional<WebRefusal> webRefusal(TestServer& server, const QList<QPair<QByteArray, QByteArray>>& headers);

// A JSON route was sent a body of another type (see Request::json).
class NotJson : public std::exception {
 public:
  const char* what() const noexcept override { return "body is not JSON"; }
};
// The answer to it: 415.
WebRefusal notJsonRefusal();
// Whether a request with these headers may have its body read as JSON: it says
// application/json (with any parameters), or sends no type and no body.
bool jsonBodyAllowed(const QList<QPair<QByteArray, QByteArray>>& headers, qsizetype bodySize);

}  // namespace pelk::testserver
