#include "server_outbox.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <utility>

#include "server_listener.h"

namespace pelk::testserver {

namespace {
const QString kOutboxName = QStringLiteral("pelk.outbox");
}  // namespace

Outbox::Outbox(QTcpSocket* socket) : QObject(socket), _socket(socket) {
  setObjectName(kOutboxName);
  connect(socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
  // Over TLS what was sealed waits on the connection below.
  if (auto* tls = qobject_cast<QSslSocket*>(socket))
    connect(tls, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
}

qint64 Outbox::unsent() const {
  const auto* tls = qobject_cast<const QSslSocket*>(_socket);
  return _socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

Outbox* Outbox::of(QTcpSocket* socket, bool make) {
  auto* outbox = static_cast<Outbox*>(socket->findChild<QObject*>(kOutboxName, Qt::FindDirectChildrenOnly));
  if (!outbox && make) outbox = new Outbox(socket);
  return outbox;
}

void Outbox::send(QTcpSocket* socket, const QByteArray& head, const QByteArray& body, bool close) {
  Outbox* outbox = of(socket, false);
  if (!outbox || outbox->_items.empty()) {
    // Nothing ahead of it: it goes to the socket as it is.
    socket->write(head);
    socket->write(body);
    if (close) Listener::close(socket);
    return;
  }
  outbox->add(Item{head, body, {}, 0, 0, close});
}

void Outbox::stream(QTcpSocket* socket, const QByteArray& head, Source source, qint64 offset, qint64 length,
                    bool close) {
  of(socket, true)->add(Item{head, {}, std::move(source), offset, std::max<qint64>(length, 0), close});
}

qint64 Outbox::held(QTcpSocket* socket) {
  const Outbox* outbox = socket ? of(socket, false) : nullptr;
  qint64 bytes = 0;
  if (outbox)
    for (const Item& item : outbox->_items) bytes += item.head.size() + item.body.size();
  return bytes;
}

void Outbox::add(Item item) {
  _items.push_back(std::move(item));
  pump();
  // What waits here counts as the connection's unsent answer.
  Listener::measure(_socket);
}

bool Outbox::busy(QTcpSocket* socket) {
  const Outbox* outbox = socket ? of(socket, false) : nullptr;
  return outbox && !outbox->_items.empty();
}

void Outbox::resume(QTcpSocket* socket) {
  if (Outbox* outbox = of(socket, false); outbox && !outbox->_items.empty())
    QMetaObject::invokeMethod(outbox, [outbox] { outbox->pump(); }, Qt::QueuedConnection);
}

void Outbox::pump() {
  while (!_items.empty()) {
    // A connection closing at the server's word still sends what it was given, as a whole
    // answer in its buffer would be.
    const auto state = _socket->state();
    if (state != QAbstractSocket::ConnectedState && state != QAbstractSocket::ClosingState) return _items.clear();
    Item& item = _items.front();
    if (!item.head.isEmpty()) _socket->write(std::exchange(item.head, {}));
    if (item.source) {
      while (item.left > 0 && unsent() < kAhead) {
        const qint64 n = std::min(item.left, kPiece);
        const QByteArray bytes = item.source();
        if (bytes.isNull() || item.offset + n > bytes.size()) {
          // The file went while its answer was going out: the answer cannot end.
          _items.clear();
          QMetaObject::invokeMethod(_socket, &QTcpSocket::abort, Qt::QueuedConnection);
          return;
        }
        _socket->write(bytes.constData() + item.offset, n);
        item.offset += n;
        item.left -= n;
      }
      // The rest once the client read some.
      if (item.left > 0) return;
    } else {
      _socket->write(std::exchange(item.body, {}));
    }
    const bool close = item.close;
    _items.pop_front();
    if (close) {
      _items.clear();
      Listener::close(_socket);
      return;
    }
  }
}

}  // namespace pelk::testserver
