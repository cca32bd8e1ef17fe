#pragma once
#include <QAbstractButton>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "chat_models.h"
#include "group_models.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace pelk {

class ChatsModel;
class FolderPageBar;
class FolderRowButton;
class FolderSwitchRow;
class GroupBanner;
class GroupsModel;
class HomeController;
class PelkClient;
class TextLink;

// A round 42 px colour swatch: the colour, or a rainbow when there is none.
class GroupSwatch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit GroupSwatch(QWidget* parent = nullptr);
  void setColor(std::optional<quint32> rgb);
  std::optional<quint32> color() const { return _rgb; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<quint32> _rgb;
};

// The look, rights and invite link of a group, edited by its owners and admins.
class GroupStudio : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAboutMax = 256;

  GroupStudio(qint64 chatId, HomeController* home, QWidget* parent = nullptr);
  ~GroupStudio() override;

  // The colour chooser (the colour dialog unless a test sets another).
  static std::function<QCoro::Task<std::optional<QColor>>(QWidget* from, QColor start)>& chooseColor();

  bool locked() const { return _saving || _picking || _avatarProgress || _coverProgress; }
  const std::vector<quint32>& colors() const { return _colors; }
  const GroupPolicy& policy() const { return _policy; }
  const std::optional<QString>& invite() const { return _invite; }
  GroupFace _face() const;
  QPlainTextEdit* aboutEdit() const { return _about; }
  GroupBanner* banner() const { return _banner; }
  GroupSwatch* swatch(int index) const { return _swatches[index]; }
  // Shows an upload's progress (-1 preparing, else 0..1) or none; the picture upload sets it.
  void setProgress(bool cover, std::optional<double> value);

  // invite: true, false or "rotate"; invalid: left as it is.
  QCoro::Task<void> _save(QVariant invite = {});
  QCoro::Task<void> _writeFace(GroupFace face);
  QCoro::Task<void> _pick(int index);
  QCoro::Task<void> _changeAvatar();
  QCoro::Task<void> _changeCover();
  QCoro::Task<void> _showQr();
  void _showError(const QString& message);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void refresh();
  QCoro::Task<void> _changePicture(bool cover);
  void take(const ChatDto& chat);
  QString link() const;

  qint64 _chatId;
  QPointer<HomeController> _home;
  QPointer<ChatsModel> _chats;
  QPointer<GroupsModel> _groups;
  QPointer<PelkClient> _client;
  bool _started = false;

  std::vector<quint32> _colors;
  std::optional<QString> _avatar, _avatarAnim, _cover;
  GroupPolicy _policy;
  std::optional<QString> _invite;
  bool _saving = false;
  bool _picking = false;
  std::optional<double> _avatarProgress, _coverProgress;
  std::optional<QString> _message;
  ClockTimer _errorTimer;

  FolderPageBar* _bar;
  QPushButton* _saveButton;
  GroupBanner* _banner;
  QPlainTextEdit* _about;
  QLabel* _aboutCounter;
  FolderRowButton* _avatarRow;
  TextLink* _removeAvatar;
  GroupSwatch* _swatches[2];
  TextLink* _noColor;
  FolderRowButton* _coverRow;
  TextLink* _removeCover;
  FolderSwitchRow* _admins;
  FolderSwitchRow* _photos;
  FolderSwitchRow* _stickers;
  FolderSwitchRow* _circles;
  FolderSwitchRow* _voice;
  FolderSwitchRow* _open;
  FolderRowButton* _qr;
  FolderRowButton* _rotate;
};

}  // namespace pelk
