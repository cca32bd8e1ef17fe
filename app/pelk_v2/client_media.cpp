/*
 * Builds the media service for one client and passes the client's calls on to it. accountOf gives
 * the service callbacks into the client, and installMedia wraps the service in a port that the
 * client takes over.
 */
#include "pelk_v2/client_media.h"

#include "data/prefs.h"
#include "state/client.h"
#include "state/personal_contacts.h"
#include "state/users_model.h"

namespace pelk {

namespace {

MediaAccount accountOf(PelkClient& client, QString baseDir) {
  MediaAccount account;
  // The callbacks hold a reference and ask the client at each call, so they must not run after it
  // is gone.
  account.api = [&client] { return client.apiOrNull(); };
  account.server = [&client] { return client.server(); };
  account.userId = [&client] { return client.ownId(); };
  account.prefs = client.prefsPtr();
  account.contactPicture = [&client](QString reference) { return client.users().contacts().bytes(reference); };
  account.baseDir = std::move(baseDir);
  return account;
}

}  // namespace

ClientMedia::ClientMedia(PelkClient& client, QString baseDir)
    : _service(std::make_unique<MediaService>(accountOf(client, std::move(baseDir)))) {}

QCoro::Task<void> ClientMedia::forget(QString mediaId) { return _service->forget(std::move(mediaId)); }

void ClientMedia::clear() { _service->clear(); }

void ClientMedia::connectionReturned() { _service->connectionReturned(); }

MediaService& installMedia(PelkClient& client, QString baseDir) {
  auto port = std::make_unique<ClientMedia>(client, std::move(baseDir));
  // Taken before the move, which leaves port null.
  MediaService& service = port->service();
  client.setMedia(std::move(port));
  return service;
}

}  // namespace pelk
