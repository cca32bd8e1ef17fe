#pragma once
#include <QList>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "chat_models.h"

class QVBoxLayout;

namespace pelk {

class ChatsModel;
class PelkClient;
class SettingsNote;
class SettingsRow;
struct AlarmRule;

// The keyword alarms of this installation: one row per rule with its delete button, and the
// dialog that adds a rule for one of the people of the user's direct chats.
class AlarmSection : public QWidget {
  Q_OBJECT
 public:
  explicit AlarmSection(QWidget* header, QWidget* parent = nullptr);

  // The peers of the direct chats, each once, by display name.
  static QList<UserPublic> people(const std::vector<ChatDto>& chats);
  // Whom a rule watches, as its row names them.
  static QString who(const AlarmRule& rule, const QString& server, const QList<UserPublic>& people);

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void refresh();
  QCoro::Task<void> add();
  QCoro::Task<void> remove(int index);

  QPointer<PelkClient> _client;
  QPointer<ChatsModel> _chats;
  bool _bound = false;
  bool _busy = false;
  SettingsNote* _nobody;
  QWidget* _rules;
  QVBoxLayout* _ruleColumn;
  SettingsRow* _add;
};

}  // namespace pelk
