#pragma once
// The server's listening socket: every connection it hands on is watched, and a request
// larger than its cap is answered 413 and its connection closed before its body piles up.
#include <QTcpServer>
#include <functional>

class QTcpSocket;

namespace pelk::testserver {

class Listener : public QTcpServer {
  Q_OBJECT

 public:
  // The cap of a request given its head (request line and headers).
  using Cap = std::function<qint64(const QByteArray& head)>;
  Listener(Cap cap, QObject* parent);

  // An answer went out on the socket: what it reads next is a new request.
  static void answered(QTcpSocket* socket);

 protected:
  void incomingConnection(qintptr handle) override;

 private:
  Cap _cap;
};

}  // namespace pelk::testserver
