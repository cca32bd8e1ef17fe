#pragma once
// A screen's picture in day and night at 100 % and 150 %.
#include <QApplication>

#include "chat_screen.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"

namespace pelk::test {

// Any screen holder with shot(name).
template <class S>
void shotsInEveryLook(S& s, const QString& name) {
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      QApplication::processEvents();
      s.shot(name);
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
  QApplication::processEvents();
}

}  // namespace pelk::test
