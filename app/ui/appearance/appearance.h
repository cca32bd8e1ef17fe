#pragma once
#include <QObject>
#include <memory>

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

 signals:
  void changed();

 private:
  void load();

  std::shared_ptr<Prefs> _prefs;
  ThemeData _light = PelkTheme::light();
  ThemeData _dark = PelkTheme::dark();
};

}  // namespace pelk
