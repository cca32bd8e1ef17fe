#pragma once
#include <QFont>
#include <QObject>
#include <functional>

#include "theme/pelk_theme.h"
#include "theme/animation.h"

class QWidget;

namespace pelk {

// The live look of the interface: one palette of named colours and one scale factor.
// A theme change swaps the palette in place (cross-fading over 200 ms) and bumps the
// version; every metric and font size goes through px() and font(), so a scale change
// re-lays out every screen at once.
class Theme : public QObject {
  Q_OBJECT
 public:
  static Theme& current();

  const ThemeData& data() const { return _data; }
  const PelkColors& colors() const { return _data.colors; }
  const SchemeColors& scheme() const { return _data.scheme; }
  bool dark() const { return _data.dark(); }
  quint64 version() const { return _version; }

  // Moves to another theme; animates unless motion is reduced or `animate` is false.
  void apply(const ThemeData& target, bool animate = true);
  const ThemeData& target() const { return _target; }

  double scale() const { return _scale; }
  // Factors within 0.005 of 1 count as 1.
  void setScale(double factor);

  int px(double logical) const;
  double pxf(double logical) const { return logical * _scale; }
  QFont font(double logicalPx, int weight = QFont::Normal, double letterSpacing = 0) const;

  // The look of what no screen owns (the application palette, pop-ups, tooltips): run now and
  // on every change before changed() goes out, so screens restyling themselves on changed()
  // already find it in place. One at a time; an empty function removes it.
  void setApplicationLook(std::function<void()> apply);

 signals:
  void changed();

 private:
  Theme();
  void bump();

  ThemeData _data, _from, _target;
  Animation _fade;
  std::function<void()> _applicationLook;
  double _scale = 1;
  quint64 _version = 1;
};

// Runs apply now and after every theme change, while `owner` lives.
void onThemeChanged(QObject* owner, const std::function<void()>& apply);

}  // namespace pelk
