#pragma once
// Replicas of encrypted media: what each device announces it holds, where a copy lies, and
// whether a device may serve it to another. Tests reach it through server.area<TransferArea>().
#include <QString>
#include <QStringList>
#include <optional>
#include <set>
#include <vector>

#include "test_server.h"

namespace pelk::testserver {

struct TransferArea {
  struct Copy {
    qint64 device = 0;
    QString id;
    QString hash;
    qint64 size = 0;
  };
  // Every announced copy, in announce order.
  std::vector<Copy> copies;
  // The announce requests as received, in order (kept as the server keeps its records).
  std::vector<Json> announces;
  // The "remove" list of every announce answer.
  QStringList remove;
  // Answers the sources request with this body instead, when set.
  std::optional<Json> sourcesOverride;
  // Authorization requests as received, kept alike: {media, body}.
  std::vector<Json> authorizations;
  // Devices that no signal reaches.
  std::set<qint64> unrelayed;
  // Signals held back from those devices so far.
  int withheld = 0;
};

TransferArea& transfers(TestServer& server);
void registerTransferRoutes(TestServer& server);

}  // namespace pelk::testserver
