#include "server_listener.h"

#include <QTcpSocket>

namespace pelk::testserver {

namespace {

const QString kName = QStringLiteral("pelk.intake");

// Bytes a request's head may take beside its body.
constexpr qint64 kHeadBytes = 64 * 1024;

// What one connection's current request has brought so far. Its slot runs before the HTTP
// server's, which reads everything that came.
class Intake : public QObject {
 public:
  Intake(QTcpSocket* socket, Listener::Cap cap) : QObject(socket), _socket(socket), _cap(std::move(cap)) {
    setObjectName(kName);
    _connection = connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
  }
  void answered() {
    _seen = 0;
    _head.clear();
    _limit = -1;
  }

 private:
  void onReadyRead() {
    const qint64 available = _socket->bytesAvailable();
    _seen += available;
    if (_refused) {
      _socket->readAll();
      // The announced body is read to its end, so that the client reads the answer.
      if (_seen >= _discardUntil) refuse();
      return;
    }
    if (_limit < 0) {
      _head += _socket->peek(std::min<qint64>(available, kHeadBytes - _head.size()));
      const qsizetype end = _head.indexOf("\r\n\r\n");
      if (end >= 0 || _head.size() >= kHeadBytes) {
        const QByteArray lower = _head.left(end).toLower();
        // A realtime channel takes the connection over with its own frame caps.
        if (end >= 0 && lower.contains("\r\nupgrade: websocket")) {
          disconnect(_connection);
          return;
        }
        _limit = _cap(_head) + kHeadBytes;
        const qsizetype at = lower.indexOf("\r\ncontent-length:");
        if (at >= 0) {
          const qsizetype eol = lower.indexOf("\r\n", at + 2);
          bool ok = false;
          const qint64 length = lower.mid(at + 17, (eol < 0 ? lower.size() : eol) - at - 17).trimmed().toLongLong(&ok);
          if (ok && length > _limit - kHeadBytes) {
            _refused = true;
            _discardUntil = end + 4 + length;
            _socket->readAll();
            if (_seen >= _discardUntil) refuse();
            return;
          }
        }
      }
    }
    if (_seen <= (_limit < 0 ? kHeadBytes : _limit)) return;
    // More than the cap without an announced length: no answer can wait for its end.
    _refused = true;
    _discardUntil = 0;
    _socket->readAll();
    refuse();
  }

  void refuse() {
    if (_answered) return;
    _answered = true;
    const QByteArray body = R"({"code":"too_large","message":"Запрос слишком большой","details":null})";
    _socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: close\r\n"
                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    _socket->disconnectFromHost();
  }

  QTcpSocket* _socket;
  Listener::Cap _cap;
  QMetaObject::Connection _connection;
  qint64 _seen = 0;
  QByteArray _head;
  qint64 _limit = -1;  // -1 until the head is read
  bool _refused = false;
  bool _answered = false;
  qint64 _discardUntil = 0;  // what the connection will have brought when the refused body ended
};

}  // namespace

Listener::Listener(Cap cap, QObject* parent) : QTcpServer(parent), _cap(std::move(cap)) {}

void Listener::answered(QTcpSocket* socket) {
  if (auto* intake = socket ? socket->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly) : nullptr)
    static_cast<Intake*>(intake)->answered();
}

void Listener::incomingConnection(qintptr handle) {
  auto* socket = new QTcpSocket(this);
  if (!socket->setSocketDescriptor(handle)) {
    delete socket;
    return;
  }
  new Intake(socket, _cap);
  addPendingConnection(socket);
}

}  // namespace pelk::testserver
