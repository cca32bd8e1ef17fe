#pragma once
#include <QObject>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

class ClientSession;

// The long-lived engines of the calls, transfers, notification, update and lock areas, as
// far as start-up and the interface root use them today. Each area replaces its own.

class CallManager : public QObject {
  Q_OBJECT
 public:
  explicit CallManager(ClientSession& client, QObject* parent = nullptr);
  // Ends a running call before a logout or an account switch; nothing runs yet.
  QCoro::Task<void> reset();
  bool inCall() const { return false; }
 signals:
  void changed();
};

class Notifier : public QObject {
  Q_OBJECT
 public:
  Notifier(ClientSession& client, CallManager& calls, QObject* parent = nullptr);
  QCoro::Task<void> start();
  // Unread messages in unmuted chats; -1 before the first count.
  int unread() const { return -1; }
 signals:
  void changed();
};

class UpdateModel : public QObject {
  Q_OBJECT
 public:
  explicit UpdateModel(ClientSession& client, QObject* parent = nullptr);
  // Effective once.
  QCoro::Task<void> start();
  bool started() const { return _started; }
  bool hasUpdate() const { return false; }
 signals:
  void changed();

 private:
  bool _started = false;
};

class FileTransfers : public QObject {
  Q_OBJECT
 public:
  explicit FileTransfers(ClientSession& client, QObject* parent = nullptr);
 signals:
  void changed();
};

class AppLock : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // A lock code is set up when the preference "lockHash" exists.
  bool enabled() const { return _enabled; }
  bool locked() const { return _locked; }
  void lockNow();
 signals:
  void changed();

 private:
  bool _enabled = false;
  bool _locked = false;
};

}  // namespace pelk
