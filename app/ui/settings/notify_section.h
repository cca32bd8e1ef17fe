#pragma once
#include <QPointer>
#include <QWidget>

namespace pelk {

class Notifier;
class SettingsRow;

// The notifications page: the system's permission, what to show and sound, the sounds, the
// keyword alarms and closing to the tray.
class NotifySection : public QWidget {
  Q_OBJECT
 public:
  NotifySection(QWidget* header, Notifier* notifier, QWidget* parent = nullptr);

 private:
  void refresh();

  QPointer<Notifier> _notifier;
  SettingsRow* _permission;
  SettingsRow* _messages;
  SettingsRow* _preview;
  SettingsRow* _sound;
  SettingsRow* _tray;
};

}  // namespace pelk
