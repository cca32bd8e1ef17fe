/*
 * Opens links through the desktop's handler unless another browser is set; that pointer is not
 * owned, and null restores the default.
 */
#include "browser.h"

#include <QDesktopServices>

namespace pelk {

namespace {
Browser* gBrowser = nullptr;
}

Browser& Browser::current() {
  static DesktopBrowser desktop;
  return gBrowser ? *gBrowser : desktop;
}

void Browser::setCurrent(Browser* browser) { gBrowser = browser; }

bool DesktopBrowser::open(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace pelk
