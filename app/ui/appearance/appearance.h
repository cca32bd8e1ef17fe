#pragma once
#include <QObject>
#include <memory>
#include <optional>

#include "appearance/chat_style.h"
#include "json.h"
#include "theme/pelk_theme.h"

class QWidget;

namespace pelk {

class Prefs;

// What a swipe on a chat row does; stored by name.
enum class SwipeAction { none, pin, read, mute };

// The app icon and logo styles.
enum class AppIconStyle { night, day, mint, sunset, graphite, violet };

// The look model over the client's preferences: the day and night themes the root wears,
// the interface scale, the chat-list width and the options of the saved appearance.
// Notifies after every change.
class Appearance : public QObject {
  Q_OBJECT
 public:
  static constexpr double kMinScale = 0.8;
  static constexpr double kMaxScale = 1.5;

  // Loads the saved appearance, which also sets the process-wide haptics switch.
  explicit Appearance(std::shared_ptr<Prefs> prefs, QObject* parent = nullptr);

  const ThemeData& lightData() const { return _light; }
  const ThemeData& darkData() const { return _dark; }
  // The preference "uiScale" clamped to 0.8 … 1.5; 1 when absent.
  double uiScale() const;
  // Stores the factor clamped to the same range and notifies.
  void setUiScale(double factor);

  // How messages look; the default style until the look settings change it.
  const ChatStyle& chatStyle() const { return _chatStyle; }
  void setChatStyle(const ChatStyle& style);
  // Frosted translucent header and composer (saved "glass": true).
  bool glassPanels() const { return _glass; }
  void setGlassPanels(bool on);
  // The reduce-motion option (saved "calm": true).
  bool reduceMotion() const { return _reduceMotion; }
  void setReduceMotion(bool on);
  // Animations are allowed: neither the option nor the system asks to reduce motion.
  bool motion() const;

  // The preference "listWidth"; none when absent or not a number.
  std::optional<double> listWidth() const;
  // Stores whole pixels (none removes the key) and notifies.
  void setListWidth(std::optional<double> width);

  // Options of the saved appearance; each key is read alone, and a missing or bad value
  // gives only that key's default.
  bool bottomTabs() const { return _bottomTabs; }         // "tabs", default on
  SwipeAction swipeLeft() const { return _swipeLeft; }    // "swipeLeft", default pin
  SwipeAction swipeRight() const { return _swipeRight; }  // "swipeRight", default read
  bool roundedAvatars() const { return _rounded; }        // "avatarShape": "rounded"
  AppIconStyle appIcon() const { return _appIcon; }       // "appIcon", default night

  // Reads the saved appearance again (after another screen stored it) and notifies.
  void reload();

  static std::optional<SwipeAction> swipeActionByName(const QString& name);
  static QString swipeActionName(SwipeAction action);
  static std::optional<AppIconStyle> appIconByName(const QString& name);

  // The look model of the window that holds `w`, or nullptr.
  static Appearance* of(const QWidget* w);
  // Rounded avatars in the window of `w`; false without a look model.
  static bool roundedAvatarsOf(const QWidget* w);
  // Whether motion is allowed: false when the reduce-motion option is on.
  static bool motionOf(const QWidget* w);

 signals:
  void changed();

 private:
  void load();

  std::shared_ptr<Prefs> _prefs;
  ThemeData _light = PelkTheme::light();
  ThemeData _dark = PelkTheme::dark();
  bool _bottomTabs = true;
  SwipeAction _swipeLeft = SwipeAction::pin;
  SwipeAction _swipeRight = SwipeAction::read;
  bool _rounded = false;
  ChatStyle _chatStyle;
  bool _glass = false;
  bool _reduceMotion = false;
  AppIconStyle _appIcon = AppIconStyle::night;
};

}  // namespace pelk
