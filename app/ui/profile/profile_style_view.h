#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "clock.h"

class QLabel;
class QVBoxLayout;

namespace pelk {

class FolderPageBar;
class HomeController;
class PelkClient;
class TextLink;

// The result of the decoration editor: the preset's name and the finished style.
struct DecorationEdit {
  QString name;
  ProfileStyle style;
};
// Opens the decoration editor over the window of `from` and completes with its result, or
// nothing when it was left.
using DecorationEditorOpener = std::function<QCoro::Task<std::optional<DecorationEdit>>(
    QWidget* from, UserPublic user, ProfileStyle style, bool effects, QString name)>;
DecorationEditorOpener& decorationEditorOpener();

// "Оформление профиля": the own profile's colours, frame, name colour and effect with a live
// preview. Each change is kept as this device's draft and sent to the server 600 ms after the
// last one; saves never overlap.
class ProfileStyleView : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kSaveDelayMs = 600;

  explicit ProfileStyleView(HomeController* home, QWidget* parent = nullptr);
  ~ProfileStyleView() override;

  const ProfileStyle& draft() const { return _draft; }
  const std::optional<QString>& status() const { return _status; }
  bool pending() const { return *_pendingShared; }
  bool saving() const { return *_saving; }
  // Makes `style` the draft and schedules its save.
  void set(const ProfileStyle& style);

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuild();
  QWidget* customPresets(bool effects);
  QCoro::Task<void> editCustom(bool effects, std::optional<int> index);
  void flush();
  static QCoro::Task<void> saveLoop(QPointer<ProfileStyleView> view, QPointer<PelkClient> client,
                                    QPointer<class MediaService> media, std::shared_ptr<bool> saving,
                                    std::shared_ptr<ProfileStyle> latest, std::shared_ptr<bool> pending);

  QPointer<HomeController> _home;
  QPointer<PelkClient> _client;
  bool _bound = false;
  ProfileStyle _draft;
  // Shared with a save loop that may outlive the page.
  std::shared_ptr<bool> _saving = std::make_shared<bool>(false);
  std::shared_ptr<bool> _pendingShared = std::make_shared<bool>(false);
  std::shared_ptr<ProfileStyle> _latest = std::make_shared<ProfileStyle>();
  std::optional<QString> _status;
  ClockTimer _timer;

  FolderPageBar* _bar;
  TextLink* _reset;
  QWidget* _frame;
  QVBoxLayout* _column;
  QWidget* _body = nullptr;
};

}  // namespace pelk
