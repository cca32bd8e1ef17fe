#pragma once
#include <QPalette>
#include <QWidget>

#include "theme/theme.h"

namespace pelk {

// Text of a dialog's content in the theme's colours, now and after every theme change
// (children that set their own colours keep them).
inline void followThemeText(QWidget* box) {
  auto apply = [box] {
    const Theme& t = Theme::current();
    QPalette pal = box->palette();
    pal.setColor(QPalette::WindowText, t.scheme().onSurface);
    pal.setColor(QPalette::Text, t.scheme().onSurface);
    pal.setColor(QPalette::ButtonText, t.scheme().primary);
    pal.setColor(QPalette::PlaceholderText, t.colors().muted);
    pal.setColor(QPalette::Base, t.scheme().surfaceContainer);
    box->setPalette(pal);
  };
  apply();
  onThemeChanged(box, apply);
}

}  // namespace pelk
