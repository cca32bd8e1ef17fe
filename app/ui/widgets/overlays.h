#pragma once
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "theme/animation.h"

class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QToolButton;

namespace pelk {

class Overlay;

// The in-window layer of dialogs, sheets and transient bars: a child of the main window
// over the pages, under the call layer and the lock screen. It lets the mouse through
// while it holds nothing that blocks.
class OverlayHost : public QWidget {
  Q_OBJECT
 public:
  explicit OverlayHost(QWidget* parent);
  void push(Overlay* overlay);
  // The topmost overlay that Escape closes, or nullptr.
  Overlay* top() const;
  bool closeTop();
  int count() const { return int(_stack.size()); }
  // The host of the nearest ancestor that has one as a direct child (the window's for most).
  static OverlayHost* of(QWidget* w);
  // Takes the mouse where overlays want it; call after an overlay changes its box.
  void syncMouse();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  friend class Overlay;
  void removeOverlay(Overlay* overlay);
  QList<QPointer<Overlay>> _stack;
};

// One thing shown on the overlay layer. close() ends it with a result (invalid: none).
class Overlay : public QWidget {
  Q_OBJECT
 public:
  explicit Overlay(QWidget* parent = nullptr) : QWidget(parent) {}
  virtual bool modal() const { return true; }
  virtual bool closesOnEscape() const { return true; }
  // A non-modal overlay that has buttons takes the mouse inside its painted box only.
  virtual bool wantsMouse() const { return modal(); }
  virtual QRegion paintedRegion() const { return rect(); }
  virtual void close(QVariant result = {});
  virtual void relayout() {}

 signals:
  void finished(QVariant result);

 protected:
  void finish(const QVariant& result);
  bool _closing = false;

 private:
  bool _done = false;
};

// A modal dialog: dimmed barrier, a rounded surface at most 420 x 760, entrance over 280 ms.
class PelkDialog : public Overlay {
  Q_OBJECT
 public:
  explicit PelkDialog(bool reduceMotion, QWidget* parent = nullptr);
  void setContent(QWidget* content);
  void close(QVariant result = {}) override;
  void relayout() override;
  QWidget* surface() const { return _surface; }
  double progress() const { return _anim.value(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  void step();
  void restyleTexts();
  QWidget* _surface;
  QWidget* _content = nullptr;
  QGraphicsOpacityEffect* _fade;
  Animation _anim;
  bool _reduceMotion;
};

// Shows a dialog over the window that holds `from`; completes with the value it was closed
// with, or none when it was dismissed (barrier tap, Escape).
QCoro::Task<std::optional<QVariant>> showPelkDialog(QWidget* from, std::function<QWidget*(PelkDialog&)> builder,
                                                    bool reduceMotion = false);

// A short message floating at the bottom of the window for a few seconds; optionally with
// an action button, and sticky: kept until its close button or its action is used.
class TransientBar : public Overlay {
  Q_OBJECT
 public:
  TransientBar(const QString& text, QWidget* parent = nullptr);
  bool modal() const override { return false; }
  bool closesOnEscape() const override { return false; }
  bool wantsMouse() const override { return _action != nullptr; }
  QRegion paintedRegion() const override { return box(); }
  void relayout() override;
  QString text() const;
  // A button at the end of the bar; using it runs `run` and closes the bar.
  void setAction(const QString& label, std::function<void()> run);
  // Stays until dismissed: no timer, a close button.
  void setSticky(bool on);
  QPushButton* actionButton() const { return _action; }
  QToolButton* closeButton() const { return _close; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QRect box() const;
  void styleAction();
  QLabel* _label;
  QPushButton* _action = nullptr;
  QToolButton* _close = nullptr;
  ClockTimer _hide;
};

void showTransientBar(QWidget* from, const QString& text);
// The bar for a failure the user can act on: sticky, with one action.
TransientBar* showActionBar(QWidget* from, const QString& text, const QString& action, std::function<void()> run);

}  // namespace pelk
