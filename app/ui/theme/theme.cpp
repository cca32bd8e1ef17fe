/*
 * Keeps the theme on screen and carries it to the next one. apply() sets a target and either jumps
 * to it or lets _fade blend the palette step by step; a scale change takes the same exit, bump(),
 * which raises the version, runs the application look and then emits changed().
 */
#include "theme/theme.h"

#include <QtMath>

namespace pelk {

Theme& Theme::current() {
  static auto* theme = new Theme;
  return *theme;
}

Theme::Theme() : _data(PelkTheme::light()), _from(_data), _target(_data) {}

void Theme::bump() {
  ++_version;
  if (_applicationLook) _applicationLook();
  emit changed();
}

void Theme::setApplicationLook(std::function<void()> apply) {
  _applicationLook = std::move(apply);
  if (_applicationLook) _applicationLook();
}

void Theme::apply(const ThemeData& target, bool animate) {
  // Compared with the target, not with what is shown, so asking again during a fade does not
  // restart it.
  if (target == _target) return;
  _target = target;
  if (!animate || Motion::reduced()) {
    _fade.stop();
    _data = target;
    bump();
    return;
  }
  // Starts from the colours shown now, so a change during a fade continues without a jump.
  _from = _data;
  _fade.start(0, 1, 200, [this] {
    const double t = _fade.value();
    _data.colors = _from.colors.lerp(_target.colors, t);
    _data.scheme = _from.scheme.lerp(_target.scheme, t);
    // The last step takes the target itself, not a rounded blend.
    if (!_fade.running()) _data = _target;
    bump();
  });
}

void Theme::setScale(double factor) {
  if (qAbs(factor - 1) < 0.005) factor = 1;
  if (qFuzzyCompare(factor, _scale)) return;
  _scale = factor;
  bump();
}

int Theme::px(double logical) const { return qRound(logical * _scale); }

QFont Theme::font(double logicalPx, int weight, double letterSpacing) const {
  QFont f;
  f.setFamilies({QStringLiteral("Roboto"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
  // Qt refuses pixel sizes of zero or less.
  f.setPixelSize(std::max(1, px(logicalPx)));
  f.setWeight(QFont::Weight(weight));
  if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing * _scale);
  return f;
}

void onThemeChanged(QObject* owner, const std::function<void()>& apply) {
  apply();
  // Captured by value, because the caller's function may be gone when the signal comes.
  QObject::connect(&Theme::current(), &Theme::changed, owner, [apply] { apply(); });
}

}  // namespace pelk
