#pragma once
#include <QColor>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <initializer_list>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "appearance/theme_spec.h"
#include "json.h"
#include "state/chat_message.h"

class QLabel;
class QVBoxLayout;

namespace pelk {

class Appearance;
class ChatsModel;
class FolderSwitchRow;
class HomeController;
class PelkClient;
class SettingsSegments;
class TextLink;
class ThemePreview;
class WallpaperControls;

// The six gradient presets of the wallpaper controls for a day or a night theme.
// Colours from 0xAARRGGBB values.
QList<QColor> argbColors(std::initializer_list<quint32> values);
QList<QList<QColor>> wallpaperPresets(bool dark);

// A wallpaper as it travels to a peer: its description without the local file name and type.
Json sharedWallpaperJson(const Wallpaper& wallpaper);

// The largest picture that goes with a shared wallpaper or theme.
inline constexpr qint64 kMaxSharedPictureBytes = 10485760;

// The starting wallpaper of a chat wallpaper page value, and back.
std::optional<Wallpaper> pageWallpaper(const std::optional<QString>& text);
QString pageWallpaperText(const Wallpaper& wallpaper);

// Makes a wallpaper message newer than the chat's mark that chat's wallpaper, fetching its
// picture when it has one. Never throws; failures are logged.
QCoro::Task<void> applySharedWallpaper(QWidget* context, ChatMessagePtr message);


// The page of one chat's own wallpaper: follow the theme or pick one, and in a direct chat
// send the same wallpaper to the peer.
class ChatWallpaperView : public QWidget {
  Q_OBJECT
 public:
  ChatWallpaperView(qint64 chatId, std::optional<Wallpaper> start, HomeController* home, QWidget* parent = nullptr);
  ~ChatWallpaperView() override;

  const std::optional<Wallpaper>& chosen() const { return _chosen; }
  // Sharing is possible and switched on, a wallpaper is chosen and it is no video.
  bool sends() const;
  bool sharingPossible() const;
  QString note() const { return _noteText; }

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  struct Facts {
    bool found = false, saved = false, group = false;
    std::optional<QString> name;
    QString peerName;
    bool sharing = false;
  };
  Facts facts() const;
  void bind();
  void refresh();
  void choose(std::optional<Wallpaper> wallpaper);
  void makeControls(bool dark);
  QCoro::Task<void> save(bool send);

  qint64 _chatId;
  QPointer<HomeController> _home;
  QPointer<Appearance> _look;
  QPointer<PelkClient> _client;
  QPointer<ChatsModel> _chats;
  bool _bound = false;
  std::optional<Wallpaper> _start;
  std::optional<Wallpaper> _chosen;
  QSet<QString> _visitFiles;
  bool _saved = false, _sendSwitch = false, _busy = false;
  QString _noteText;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  TextLink* _save;
  ThemePreview* _preview;
  QLabel* _note;
  SettingsSegments* _mode;
  QVBoxLayout* _controlsBox;
  WallpaperControls* _controls = nullptr;
  bool _controlsDark = false;
  FolderSwitchRow* _send;
};

}  // namespace pelk
