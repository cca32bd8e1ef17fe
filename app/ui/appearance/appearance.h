#pragma once
#include <QColor>
#include <QList>
#include <QMap>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "appearance/chat_style.h"
#include "appearance/theme_spec.h"
#include "json.h"
#include "theme/pelk_theme.h"

class QWidget;

namespace pelk {

class DesktopSettings;
class Prefs;
class WallpaperStore;

// What a swipe on a chat row does; stored by name.
enum class SwipeAction { none, pin, read, mute };

// The app icon and logo styles.
enum class AppIconStyle { night, day, mint, sunset, graphite, violet };

class DesktopIcon;

// The look model over the client's preferences: the chosen day and night themes, the user's
// own themes, the chat style, chat wallpapers and the marks of wallpapers taken from peers,
// the interface switches, the icon style and the system accent. All of it is one compact
// JSON under "appearance", rewritten whole after every change; the interface scale and the
// chat-list width are preferences of their own. Notifies after every change.
class Appearance : public QObject {
  Q_OBJECT
 public:
  static constexpr double kMinScale = 0.8;
  static constexpr double kMaxScale = 1.5;

  // Loads the saved appearance, which also sets the process-wide haptics switch. `store`
  // deletes wallpaper files no theme or chat uses any more.
  explicit Appearance(std::shared_ptr<Prefs> prefs, std::shared_ptr<WallpaperStore> store = nullptr,
                      QObject* parent = nullptr);
  ~Appearance() override;

  // Themes.
  const QString& dayId() const { return _dayId; }
  const QString& nightId() const { return _nightId; }
  const QList<ThemeSpec>& userThemes() const { return _themes; }
  // The chosen day theme; "focus" when it is missing or dark.
  ThemeSpec day() const;
  // The chosen night theme; "night" when it is missing or light.
  ThemeSpec night() const;
  // Light themes, then dark ones; within each the built-in ones first.
  QList<ThemeSpec> all() const;
  std::optional<ThemeSpec> byId(const QString& id) const;
  // The night theme when the interface around `w` is dark, else the day theme.
  ThemeSpec current(const QWidget* w = nullptr) const;
  bool isChosen(const ThemeSpec& spec) const;
  // The theme as shown: with the system accent in place of its own when that is on and known.
  ThemeSpec effective(const ThemeSpec& spec) const;
  // The interface themes of effective(day()) and effective(night()), built once per cause.
  const ThemeData& lightData() const;
  const ThemeData& darkData() const;

  std::optional<Wallpaper> chatWallpaper(qint64 chatId) const;
  qint64 sharedWallpaperId(qint64 chatId) const;

  // The preference "uiScale" clamped to 0.8 … 1.5; 1 when absent.
  double uiScale() const;
  // Stores the factor rounded to hundredths (not clamped) and notifies.
  void setUiScale(double factor);
  // The preference "listWidth"; none when absent or not a number.
  std::optional<double> listWidth() const;
  // Stores whole pixels (none removes the key) and notifies.
  void setListWidth(std::optional<double> width);

  const ChatStyle& chatStyle() const { return _chatStyle; }
  bool glassPanels() const { return _glass; }
  bool roundedAvatars() const { return _rounded; }
  SwipeAction swipeLeft() const { return _swipeLeft; }
  SwipeAction swipeRight() const { return _swipeRight; }
  bool reduceMotion() const { return _reduceMotion; }
  bool haptics() const { return _haptics; }
  bool bottomTabs() const { return _bottomTabs; }
  AppIconStyle appIcon() const { return _appIcon; }
  bool useSystemAccent() const { return _useSystemAccent; }
  const std::optional<QColor>& systemAccent() const { return _systemAccent; }
  // Animations are allowed: neither the option nor the platform turns them off.
  bool motion() const;

  // Changes; each saves and notifies.
  void choose(const ThemeSpec& spec);
  QCoro::Task<void> saveTheme(ThemeSpec spec);
  QCoro::Task<void> deleteTheme(QString id);
  void setUseSystemAccent(bool on);
  void setChatStyle(const ChatStyle& style);
  // Rounded to halves and clamped to 12..24.
  void setTextSize(double size);
  // Rounded to whole pixels and clamped to 0..22.
  void setBubbleRadius(double radius);
  void setGlassPanels(bool on);
  void setRoundedAvatars(bool on);
  void setReduceMotion(bool on);
  void setBottomTabs(bool on);
  void setSwipeLeft(SwipeAction action);
  void setSwipeRight(SwipeAction action);
  void setAppIcon(AppIconStyle style);
  // Sets or (with none) removes the chat's wallpaper, then releases the old file.
  QCoro::Task<void> setChatWallpaper(qint64 chatId, std::optional<Wallpaper> wallpaper);
  // Keeps a larger message id only; a smaller or equal one changes nothing and saves nothing.
  void markSharedWallpaper(qint64 chatId, qint64 messageId);
  QCoro::Task<void> setSharedWallpaper(qint64 chatId, std::optional<Wallpaper> wallpaper, qint64 messageId);
  // Deletes the stored file when no theme and no chat wallpaper refers to it.
  QCoro::Task<void> releaseFile(QString name);

  // Reads the system accent (and whether the desktop allows animations); a new accent drops
  // the built themes and notifies.
  QCoro::Task<void> refreshSystemAccent();
  // The desktop's settings; the portal on the session bus unless a test gives another.
  void setDesktopSettings(std::shared_ptr<DesktopSettings> settings) { _desktop = std::move(settings); }
  // Whether the platform allows animations.
  void setPlatformMotion(bool allowed);

  // A new user theme id: "my-" and the time in microseconds in base 36.
  static QString newId();

  static std::optional<SwipeAction> swipeActionByName(const QString& name);
  static QString swipeActionName(SwipeAction action);
  static std::optional<AppIconStyle> appIconByName(const QString& name);
  static QString appIconName(AppIconStyle style);
  // Where a chosen icon style goes (the window's and the tray's icon); none by default.
  void setDesktopIcon(DesktopIcon* icon) { _desktopIcon = icon; }

  // The look model of the window that holds `w`, or nullptr.
  static Appearance* of(const QWidget* w);
  static bool motionOf(const QWidget* w);         // true without a model unless the platform says no
  static bool glassOf(const QWidget* w);          // false without a model
  static bool roundedAvatarsOf(const QWidget* w); // false without a model
  static AppIconStyle appIconOf(const QWidget* w); // night without a model

 signals:
  void changed();

 private:
  void load();
  void save(bool themes = true);
  void dropThemes();
  void followMotion();
  void ensureFont();
  bool fileInUse(const QString& name) const;

  std::shared_ptr<Prefs> _prefs;
  std::shared_ptr<WallpaperStore> _store;
  QList<ThemeSpec> _themes;
  // Stored entries the readers refused, written back unchanged.
  std::vector<Json> _rawThemes;
  std::vector<std::pair<std::string, Json>> _rawChats;
  QString _dayId = QStringLiteral("focus");
  QString _nightId = QStringLiteral("focus-graphite");
  mutable std::optional<ThemeData> _lightData, _darkData;
  ChatStyle _chatStyle;
  bool _glass = false;
  bool _rounded = false;
  SwipeAction _swipeLeft = SwipeAction::pin;
  bool _reduceMotion = false;
  bool _haptics = true;
  bool _bottomTabs = true;
  AppIconStyle _appIcon = AppIconStyle::night;
  DesktopIcon* _desktopIcon = nullptr;
  bool _useSystemAccent = false;
  std::optional<QColor> _systemAccent;
  SwipeAction _swipeRight = SwipeAction::read;
  QMap<qint64, Wallpaper> _chatWallpapers;
  QMap<qint64, qint64> _shared;
  bool _platformMotion = true;
  std::shared_ptr<DesktopSettings> _desktop;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
