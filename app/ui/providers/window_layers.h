#pragma once

class QWidget;

namespace pelk {

struct Providers;

// The main window as the screens below the shell see it: its current page, the objects handed
// to every screen, and the places of the call and lock layers. The shell's root window is one.
class WindowLayers {
 public:
  // The page of the root route.
  virtual QWidget* page() const = 0;
  virtual Providers* providers() const = 0;
  // The call layer's state: 0 none, 1 the bar (`barHeight` high) above the app, 2 the screen
  // over everything.
  virtual void setCallBand(int band, int barHeight) = 0;
  virtual int callBand() const = 0;
  // The lock screen covers the app, which keeps its state but takes no input meanwhile.
  virtual void setLockShown(bool shown) = 0;

  // The main window that holds `w`, or nullptr.
  static WindowLayers* of(const QWidget* w);

 protected:
  ~WindowLayers() = default;
};

}  // namespace pelk
