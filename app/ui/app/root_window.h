#pragma once
#include <QStackedWidget>
#include <QWidget>

#include "providers/window_layers.h"

namespace pelk {

class OverlayHost;

// The main window and its layers, bottom to top: pages, in-window overlays (dialogs,
// sheets, transient bars), the lock screen, the call layer. Every layer fills the window,
// except that a minimized call's bar takes the top strip and the others sit below it.
// Escape closes the top overlay; with none it passes on.
class RootWindow : public QWidget, public WindowLayers {
  Q_OBJECT
 public:
  explicit RootWindow(QWidget* parent = nullptr);
  ~RootWindow() override;

  QStackedWidget* pages() const { return _pages; }
  OverlayHost* overlays() const { return _overlays; }
  QWidget* callLayer() const { return _call; }
  QWidget* lockLayer() const { return _lock; }

  // The call layer's state: 0 none, 1 the bar (`barHeight` high) above the app, 2 the screen
  // over everything (the app then takes no keyboard focus).
  void setCallBand(int band, int barHeight) override;
  int callBand() const override { return _band; }
  // The lock screen covers the app, which keeps its state but takes no input meanwhile.
  void setLockShown(bool shown) override;
  bool lockShown() const { return _lockShown; }

  // Replaces the page of the root route (the previous one is deleted).
  void setPage(QWidget* page);
  QWidget* page() const override { return _pages->currentWidget(); }

  // The objects handed to every screen; set once by the start-up.
  void setProviders(Providers* providers);
  // Deletes every screen, overlay and layer that shows the client or an engine, and forgets
  // the providers: the start-up calls it before it tears those down, so that nothing they
  // announce on their way out reaches a screen.
  void closeScreens();
  Providers* providers() const override { return _providers; }
  static RootWindow* of(const QWidget* w);

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* e) override;

 private:
  QStackedWidget* _pages;
  OverlayHost* _overlays;
  QWidget* _call;
  QWidget* _lock;
  Providers* _providers = nullptr;
  int _band = 0;
  int _barHeight = 0;
  bool _lockShown = false;
  void layoutLayers();
  void applyInput();
};

}  // namespace pelk
