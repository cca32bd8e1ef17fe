#pragma once
#include <QString>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "json.h"

namespace pelk {

class PelkClient;

// One sealed per-account document on the server ("/api/me/blobs/<name>") with optimistic
// versioning. The version is taken only after the blob was opened and read, and a document
// that could not be read is never written over.
class SealedDocument {
 public:
  static constexpr int kTries = 5;

  // unreadable: the error text of a save while the stored document cannot be read.
  SealedDocument(PelkClient& client, QString name, QString unreadable)
      : _client(client), _name(std::move(name)), _unreadable(std::move(unreadable)) {}
  ~SealedDocument() { *_alive = false; }
  SealedDocument(const SealedDocument&) = delete;
  SealedDocument& operator=(const SealedDocument&) = delete;

  // False once this document (and so its owner) is gone; the owner's tasks check it after
  // each await. A fetch or save that outlives the document throws and touches nothing.
  std::shared_ptr<const bool> alive() const { return _alive; }

  qint64 version() const { return _version; }
  void reset() {
    _version = 0;
    _blocked = false;
  }

  // GET, open and read: read gets the document (null when never written) and throws when
  // it cannot use it; only then is the version adopted.
  QCoro::Task<void> fetch(std::function<void(const Json& document)> read);

  // Up to kTries PUTs of build()'s document; a 409 fetches with read and builds again.
  // commit runs after the accepted PUT; after kTries refusals an ApiError 409 "conflict"
  // with the conflict message.
  QCoro::Task<void> save(std::function<Json()> build, std::function<void(const Json&)> read,
                         std::function<void()> commit, QString conflict);

 private:
  PelkClient& _client;
  QString _name;
  QString _unreadable;
  qint64 _version = 0;
  bool _blocked = false;  // the last fetch could not open or read the stored document
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
