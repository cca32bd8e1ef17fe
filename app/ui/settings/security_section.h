#pragma once
#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "widgets/icons.h"

class QVBoxLayout;

namespace pelk {

class AppLock;
class PelkClient;

// The security page: how messages are protected, the account's signed-in devices (another
// one's session can be ended), the code-password block, and the account's e-mail with the
// e-mailed code at sign-in. Account changes go to the server; its answer replaces the
// client's copy of the signed-in user.
class SecuritySection : public QWidget {
  Q_OBJECT
 public:
  SecuritySection(QWidget* header, AppLock* lock, QWidget* parent = nullptr);

  const std::optional<QList<SessionDto>>& sessions() const { return _sessions; }
  static IconKind platformIcon(const QString& platform);

  QCoro::Task<void> loadSessions();
  QCoro::Task<void> endSession(SessionDto session);
  QCoro::Task<void> linkEmail();
  QCoro::Task<void> unlinkEmail();
  QCoro::Task<void> toggleCodes(bool on);

  // A dialog with one text field: its text as typed on "Готово", none on "Отмена" or dismissal.
  static QCoro::Task<std::optional<QString>> prompt(QWidget* from, QString title, QString hint, Qt::InputMethodHints keyboard);

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void bind();
  void rebuildDevices();
  void rebuildEmail();

  QPointer<PelkClient> _client;
  bool _bound = false;
  std::optional<QList<SessionDto>> _sessions;
  QVBoxLayout* _devices;
  QVBoxLayout* _email;
};

}  // namespace pelk
