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

void wearLookEverywhere() {
  systemPalette();
  // Runs on every frame of a theme's cross-fade: the look's palette is made once per run.
  Theme::current().setApplicationLook([] {
    const QPalette look = interfacePalette(systemPalette());
    QApplication::setPalette(look);
    // Menus, and the open lists of drop-downs that take a menu's palette, are filled from the
    // field tone by the style: the surface there puts them on the surface. Set after the
    // application palette, which drops every palette set per class.
    QPalette menus = look;
    // Tooltips: the window and text roles in the tooltip tones.
    QPalette tips = look;
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      menus.setColor(g, QPalette::Base, Theme::current().scheme().surface);
      tips.setColor(g, QPalette::Window, look.color(g, QPalette::ToolTipBase));
      tips.setColor(g, QPalette::WindowText, look.color(g, QPalette::ToolTipText));
    }
    QApplication::setPalette(menus, "QMenu");
    QApplication::setFont(Theme::current().font(14), "QMenu");
    QToolTip::setPalette(tips);
    QToolTip::setFont(Theme::current().font(13));
  });
}

}  // namespace pelk
