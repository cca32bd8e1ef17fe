#include "widgets/application_look.h"

#include <QApplication>
#include <QToolTip>

#include "theme/theme.h"
#include "widgets/controls.h"

namespace pelk {

const QPalette& systemPalette() {
  static const QPalette system = QGuiApplication::palette();
  return system;
}

QPalette tooltipPalette() {
  QPalette pal = interfacePalette(systemPalette());
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    pal.setColor(g, QPalette::Window, pal.color(g, QPalette::ToolTipBase));
    pal.setColor(g, QPalette::WindowText, pal.color(g, QPalette::ToolTipText));
  }
  return pal;
}

void wearLookEverywhere() {
  systemPalette();
  Theme::current().setApplicationLook([] {
    QApplication::setPalette(interfacePalette(systemPalette()));
    // Menus, and the open lists of drop-downs that take a menu's palette, are filled from the
    // field tone by the style: the surface there puts them on the surface. Set after the
    // application palette, which drops every palette set per class.
    QPalette menus = interfacePalette(systemPalette());
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
      menus.setColor(g, QPalette::Base, Theme::current().scheme().surface);
    QApplication::setPalette(menus, "QMenu");
    QApplication::setFont(Theme::current().font(14), "QMenu");
    QToolTip::setPalette(tooltipPalette());
    QToolTip::setFont(Theme::current().font(13));
  });
}

}  // namespace pelk
