#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QBoxLayout;
class QLabel;
class QPlainTextEdit;
class QVBoxLayout;

namespace pelk {

class FilledButton;
class FolderPageBar;
class HomeController;
class PelkClient;
class ProfileButton;
class SettingsProgressBar;
class TextField;

// What the profile edit page opens for the own pictures: the avatar and cover changes and the
// avatar history. Each is given the page; tests may replace them, and an empty one leaves its
// button without effect.
struct ProfilePictureActions {
  std::function<void(QWidget* from, bool chooseImmediately)> changeAvatar;
  std::function<void(QWidget* from, double aspectRatio)> changeCover;
  std::function<void(QWidget* from, qint64 userId)> showAvatarGallery;
};
ProfilePictureActions& profilePictureActions();

// The own display name and "О себе", saved together, with a live preview card and the ways
// to the avatar, its history, the cover, the QR code and the profile style.
class ProfileEditView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxBio = 140;

  explicit ProfileEditView(HomeController* home, QWidget* parent = nullptr);
  ~ProfileEditView() override;

  bool dirty() const;
  bool saving() const { return _saving; }
  const std::optional<QString>& error() const { return _error; }

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void build();
  void refresh();
  void refreshPreview();
  void refreshPictures();
  std::optional<QString> nameError() const;
  std::optional<QString> bioError() const;
  QCoro::Task<void> save();
  QCoro::Task<void> back();

  QPointer<HomeController> _home;
  QPointer<PelkClient> _client;
  bool _bound = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  QString _savedName, _savedBio;
  bool _saving = false;
  bool _checked = false;  // the field checks show after the first save attempt
  std::optional<QString> _error;

  QWidget* _frame = nullptr;
  FolderPageBar* _bar = nullptr;
  FilledButton* _save = nullptr;
  QBoxLayout* _split = nullptr;
  QWidget* _previewColumn = nullptr;
  QVBoxLayout* _previewBox = nullptr;
  QWidget* _preview = nullptr;
  ProfileButton* _avatarButton = nullptr;
  SettingsProgressBar* _avatarProgress = nullptr;
  QLabel* _pictureError = nullptr;
  TextField* _name = nullptr;
  QLabel* _nameError = nullptr;
  QPlainTextEdit* _bio = nullptr;
  QLabel* _bioError = nullptr;
  QLabel* _saveError = nullptr;
  QLabel* _formNote = nullptr;
  QLabel* _styleNote = nullptr;
};

}  // namespace pelk
