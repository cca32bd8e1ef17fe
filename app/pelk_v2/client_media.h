#pragma once
#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

#include "media/media_service.h"
#include "media/media_util.h"
#include "state/client_ports.h"

namespace pelk {

class PelkClient;

// The media service of one client session, in the form the client calls it: deletion
// events forget a file, an account change resets the service, the connection's return lets
// failed fetches try again.
class ClientMedia final : public MediaPort {
 public:
  explicit ClientMedia(PelkClient& client, QString baseDir = appSupportDir());

  MediaService& service() const { return *_service; }

  QCoro::Task<void> forget(QString mediaId) override;
  void clear() override;
  void connectionReturned() override;

 private:
  std::unique_ptr<MediaService> _service;
};

// Makes the media service of the client and hands it to the client, which owns it from
// then on; the returned service lives as long as the client.
MediaService& installMedia(PelkClient& client, QString baseDir = appSupportDir());

}  // namespace pelk
