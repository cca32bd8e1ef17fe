#pragma once
// Raw HTTP exchanges with a loopback playback source, over a real socket.
#include <QMap>
#include <QTcpSocket>
#include <QUrl>
#include <gtest/gtest.h>

#include "run_task.h"

namespace pelk::testing {

struct HttpReply {
  int status = 0;
  QMap<QByteArray, QByteArray> headers;  // lowercase names
  QByteArray body;
};

// One exchange; the server closes the connection after it.
inline HttpReply exchange(const QUrl& url, const QByteArray& request) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(url.port()));
  EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000));
  socket.write(request);
  QByteArray all;
  waitUntil([&] {
    all += socket.readAll();
    return socket.state() == QAbstractSocket::UnconnectedState;
  }, 10000);
  all += socket.readAll();
  HttpReply r;
  const qsizetype end = all.indexOf("\r\n\r\n");
  if (end < 0) return r;
  const QList<QByteArray> lines = all.left(end).split('\n');
  r.status = lines[0].split(' ').value(1).toInt();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
  }
  r.body = all.mid(end + 4);
  return r;
}

// A request of the source's path (or another one) with extra header lines.
inline QByteArray httpRequest(const QUrl& url, const QByteArray& extra = {}, const QByteArray& method = "GET",
                              const QByteArray& path = {}) {
  return method + ' ' + (path.isEmpty() ? url.path().toLatin1() : path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace pelk::testing
