#pragma once
#include <QStackedWidget>
#include <QWidget>

namespace pelk {

class OverlayHost;
struct Providers;

// The main window and its layers, bottom to top: pages, in-window overlays (dialogs,
// sheets, transient bars), the call layer, the lock screen. Every layer fills the window.
// Escape closes the top overlay; with none it passes on.
class RootWindow : public QWidget {
  Q_OBJECT
 public:
  explicit RootWindow(QWidget* parent = nullptr);
  ~RootWindow() override;

  QStackedWidget* pages() const { return _pages; }
  OverlayHost* overlays() const { return _overlays; }
  QWidget* callLayer() const { return _call; }
  QWidget* lockLayer() const { return _lock; }

  // Replaces the page of the root route (the previous one is deleted).
  void setPage(QWidget* page);
  QWidget* page() const { return _pages->currentWidget(); }

  // The objects handed to every screen; set once by the start-up.
  void setProviders(Providers* providers) { _providers = providers; }
  Providers* providers() const { return _providers; }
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
};

}  // namespace pelk
