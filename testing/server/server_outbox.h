#pragma once
// What an HTTP connection sends, in the order its requests came. A body taken from bytes
// the server keeps (a media file, or a range of it) goes out a piece at a time as the
// client reads, so no answer holds a copy of the file; answers given while one is still
// going out wait behind it.
#include <QByteArray>
#include <QObject>
#include <deque>
#include <functional>

class QTcpSocket;

namespace pelk::testserver {

class Outbox : public QObject {
 public:
  // The bytes a body is read from, looked up again for each piece: what the server keeps
  // now, null once it is gone (the answer is then cut off with its connection).
  using Source = std::function<QByteArray()>;

  // Most of a body the socket's buffer is given ahead of the client, and one piece of it.
  static constexpr qint64 kAhead = 256 * 1024;
  static constexpr qint64 kPiece = 64 * 1024;

  // Head and body as they are; the connection closes after them when `close`.
  static void send(QTcpSocket* socket, const QByteArray& head, const QByteArray& body, bool close);
  // Head, then `length` bytes of the source from `offset`, fed as the client reads them;
  // the connection closes after them when `close`.
  static void stream(QTcpSocket* socket, const QByteArray& head, Source source, qint64 offset, qint64 length,
                     bool close);

  // Bytes of the answers that wait behind a streamed body, held until they go to the
  // socket's buffer (what remains of a streamed body holds nothing).
  static qint64 held(QTcpSocket* socket);
  // Goes on writing after the socket did not tell of bytes written for a while (its
  // reading was paused), soon rather than now.
  static void resume(QTcpSocket* socket);
  // Whether an answer is still being fed to the socket or waits to be.
  static bool busy(QTcpSocket* socket);

 private:
  struct Item {
    QByteArray head;
    QByteArray body;  // when there is no source
    Source source;
    qint64 offset = 0;
    qint64 left = 0;  // of the source
    bool close = false;
  };

  explicit Outbox(QTcpSocket* socket);
  static Outbox* of(QTcpSocket* socket, bool make);
  void add(Item item);
  // Writes what may go now: whole answers, and pieces of a streamed body while the
  // socket's buffer holds less than kAhead.
  void pump();
  // What the socket holds that the client has not taken.
  qint64 unsent() const;

  QTcpSocket* _socket;
  std::deque<Item> _items;
};

}  // namespace pelk::testserver
