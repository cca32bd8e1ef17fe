#pragma once
// The server's listening socket: every connection it hands on is watched. A request larger
// than its cap is answered 413 and one with a malformed length 400, and its connection
// closed before its body piles up; past the connections a client may hold, or the memory
// the request bytes of all connections (or of one client address) may take, a request is
// answered 503 instead: when the bytes that came have no room, the slowest of the requests
// holding bytes is refused, so that an old slow request keeps no newer one out. A connection that
// takes too long over a request head, sends its body slower than the floor or stays quiet
// too long between requests is closed; whatever a connection held is let go as soon as it
// closes. A realtime channel's unfinished message counts in the same memory and grows at
// the body's floor.
// What waits to be written to a connection counts in the same memory too: past a little of
// it nothing more is read from the connection, and it must go out at the body's floor or
// the connection is cut off. Room is made only of what brings bytes in: the holder that goes
// when bytes find no room is the one that moved the fewest bytes lately of those whose going
// makes the room, so that one that keeps its pace is not cut for one silent since a burst; a
// connection whose answer waits is never let go for another's bytes. No close the server
// starts waits on the client for longer than the close's time.
#include <QTcpServer>
#include <functional>
#include <memory>

class QTcpSocket;
class QWebSocket;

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

  // The socket's request came whole and its route runs: no time bound until its answer.
  static void dispatched(QTcpSocket* socket);
  // An answer went out on the socket: what it reads next is a new request.
  static void answered(QTcpSocket* socket);
  // Closes the socket once its answer went out, and cuts it off when that takes longer than
  // the close's time.
  static void close(QTcpSocket* socket);
  // What waits to be written to the socket changed without a write to it (an answer queued
  // behind one that is still going out).
  static void measure(QTcpSocket* socket);
  // The socket's request is a realtime upgrade the HTTP server hands over: from now on the
  // connection is watched as a channel (what its unfinished message holds, and its pace).
  static void upgraded(QTcpSocket* socket);
  // The channel an upgraded connection became, whose frames of a message are counted.
  void channelOpened(QWebSocket* channel);

  // What the connections hold now (request bytes at their cost), and the most they held at once.
  int connections() const;
  qint64 buffered() const;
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
