#include "app/providers.h"

#include "app/root_window.h"

namespace pelk {

Providers* Providers::of(const QWidget* w) {
  RootWindow* root = RootWindow::of(w);
  return root ? root->providers() : nullptr;
}

}  // namespace pelk
