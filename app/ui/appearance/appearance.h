#pragma once
#include <QObject>
#include <memory>

#include "appearance/chat_style.h"
#include "theme/pelk_theme.h"

namespace pelk {

class Prefs;

// The look model over the client's preferences: the day and night themes the root wears and
// the interface scale. Notifies after every change.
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

 signals:
  void changed();

 private:
  void load();

  std::shared_ptr<Prefs> _prefs;
  ThemeData _light = PelkTheme::light();
  ThemeData _dark = PelkTheme::dark();
  ChatStyle _chatStyle;
  bool _glass = false;
  bool _reduceMotion = false;
};

}  // namespace pelk
