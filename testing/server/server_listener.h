#pragma once
// The server's listening socket: every connection it hands on is watched. A request larger
// than its cap is answered 413 and its connection closed before its body piles up; past the
// connections a client may hold, or the request bytes all connections may hold together, a
// connection is answered 503 instead.
#include <QTcpServer>
#include <functional>
#include <memory>

class QTcpSocket;

namespace pelk::testserver {

struct Limits;

class Listener : public QTcpServer {
  Q_OBJECT

 public:
  // The cap of a request given its head (request line and headers).
  using Cap = std::function<qint64(const QByteArray& head)>;
  // The limits are read as each connection comes, so a test may change them.
  Listener(Cap cap, const Limits& limits, QObject* parent);
  ~Listener() override;

  // An answer went out on the socket: what it reads next is a new request.
  static void answered(QTcpSocket* socket);

  // What the connections hold now, and the most request bytes they held at once.
  int connections() const;
  qint64 bufferedPeak() const;

  struct State;

 protected:
  void incomingConnection(qintptr handle) override;

 private:
  Cap _cap;
  const Limits& _limits;
  std::shared_ptr<State> _state;
};

}  // namespace pelk::testserver
