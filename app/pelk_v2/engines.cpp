#include "pelk_v2/engines.h"

#include "app/client_session.h"

namespace pelk {

CallManager::CallManager(ClientSession&, QObject* parent) : QObject(parent) {}

QCoro::Task<void> CallManager::reset() { co_return; }

Notifier::Notifier(ClientSession&, CallManager&, QObject* parent) : QObject(parent) {}

QCoro::Task<void> Notifier::start() { co_return; }

UpdateModel::UpdateModel(ClientSession&, QObject* parent) : QObject(parent) {}

QCoro::Task<void> UpdateModel::start() {
  if (_started) co_return;
  _started = true;
}

FileTransfers::FileTransfers(ClientSession&, QObject* parent) : QObject(parent) {}

void AppLock::lockNow() {
  if (!_enabled || _locked) return;
  _locked = true;
  emit changed();
}

}  // namespace pelk
