#pragma once
#include <QString>
#include <map>
#include <vector>

#include "test_server.h"

namespace pelk::testserver {

// The owner's administration: media storage figures and the removal of stored media by
// upload time. The owner is the account that registered first.
struct AdminArea {
  enum class DiskFree { whole, absent, fraction };
  qint64 limit = 10LL << 30;     // media storage limit
  qint64 reserve = 1LL << 30;    // kept free for the server itself
  qint64 diskFree = 50LL << 30;  // what the disk reports
  DiskFree diskFreeForm = DiskFree::whole;
  int failPolls = 0;             // status polls that answer 500
  int perPoll = 2;               // files a removal job takes per status poll
  struct Job {
    std::vector<QString> files;
    qint64 removed = 0, bytes = 0, failed = 0;
    bool done = false;
  };
  std::map<QString, std::pair<qint64, qint64>> previews;  // token -> [from, until)
  std::map<QString, Job> jobs;
  QStringList confirms;  // tokens confirmed, in order
};

void registerAdminRoutes(TestServer& server);

}  // namespace pelk::testserver
