#pragma once
// A hostile HTTP server on 127.0.0.1: every answer has the status and the length it is told,
// and its body of that length is made as the client reads it, so a body of a gigabyte costs
// this process nothing. Also the process's memory figures, to show what a client kept.
#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <optional>

namespace pelk::testing {

class HostileHttp {
 public:
  struct Answer {
    int status = 200;
    qint64 bodyBytes = 0;
    bool announceLength = true;  // Content-Length, else a body that ends with the connection
  };

  HostileHttp() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) serve(socket);
    });
  }

  QUrl url(const QString& path = QStringLiteral("/")) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
  }
  // The answer for a path; other paths get 404 with an empty body.
  void answer(const QString& path, Answer a) { _answers[path] = a; }
  // Body bytes sent so far, over every connection.
  qint64 sent() const { return _sent; }

 private:
  static constexpr qint64 kPiece = 64 << 10;

  void serve(QTcpSocket* socket) {
    auto request = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
      if (request->contains("\r\n\r\n")) return;
      *request += socket->readAll();
      if (!request->contains("\r\n\r\n")) return;
      const QList<QByteArray> line = request->left(request->indexOf("\r\n")).split(' ');
      const QString path = line.size() > 1 ? QUrl(QString::fromLatin1(line[1])).path() : QString();
      const Answer a = _answers.value(path, Answer{404, 0, true});
      QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: application/json\r\n";
      head += a.announceLength ? "Content-Length: " + QByteArray::number(a.bodyBytes) + "\r\n" : QByteArray();
      head += "Connection: close\r\n\r\n";
      socket->write(head);
      auto left = std::make_shared<qint64>(a.bodyBytes);
      // The next piece only once the socket has taken most of the last one.
      auto pump = [this, socket, left] {
        while (*left > 0 && socket->bytesToWrite() < 2 * kPiece) {
          const qint64 n = std::min(kPiece, *left);
          socket->write(QByteArray(qsizetype(n), 'x'));
          *left -= n;
          _sent += n;
        }
        if (*left == 0 && socket->bytesToWrite() == 0) socket->disconnectFromHost();
      };
      QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
      pump();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

  QTcpServer _server;
  QMap<QString, Answer> _answers;
  qint64 _sent = 0;
};

// This process's resident memory in KiB, now ("VmRSS") or at its peak ("VmHWM").
inline qint64 memoryKiB(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(qsizetype(qstrlen(field)) + 1).trimmed().split(' ').front().toLongLong();
  }
  return -1;
}

// Starts a new peak at the present resident memory; false where the system does not allow it.
inline bool resetPeakMemory() {
  QFile refs(QStringLiteral("/proc/self/clear_refs"));
  return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

}  // namespace pelk::testing
