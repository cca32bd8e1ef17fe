#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <map>

#include "test_server.h"

namespace pelk::testserver {

struct MediaUpload {
  QString id;
  qint64 contentLength = -1;  // the announced length, -1 when absent
  qint64 bodySize = 0;
  QByteArray contentType;
};

// Media blobs and the switches of their downloads.
struct MediaArea {
  std::map<QString, QByteArray> blobs;
  QList<MediaUpload> uploads;
  qint64 breakAfter = -1;     // downloads are cut off after this many body bytes...
  int breakTimes = 0;         // ...this many times
  bool ignoreRange = false;   // a Range request gets the whole file with 200
  qint64 rangeShift = 0;      // a 206 whose part starts this many bytes off the asked one
  qint64 rangeTotalDelta = 0; // a 206 whose content-range names a total this much off

  QString put(const QByteArray& bytes);
};

MediaArea& media(TestServer& server);

}  // namespace pelk::testserver
