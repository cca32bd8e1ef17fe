#pragma once
#include <QAbstractButton>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

#include "calls/call_icons.h"
#include "calls/rtc/stack.h"

namespace pelk {

class CallManager;
struct CallSession;

// A round labelled control: a 60 px disc with its icon, the label below.
class CallButton : public QAbstractButton {
  Q_OBJECT
 public:
  struct Spec {
    CallIcon icon = CallIcon::phone;
    QString label;
    std::function<void()> onTap;
    std::optional<QColor> color;
    bool highlighted = false;
    bool pulse = false;
    bool warning = false;
    // Same look (the action is not compared).
    bool sameLook(const Spec& o) const {
      return icon == o.icon && label == o.label && color == o.color && highlighted == o.highlighted &&
             pulse == o.pulse && warning == o.warning;
    }
  };
  explicit CallButton(Spec spec, QWidget* parent = nullptr);
  const Spec& spec() const { return _spec; }
  QSize sizeHint() const override;
  // The disc's scale now (1 without pulse).
  double discScale() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  Spec _spec;
  QTimer _frames;
  qint64 _pulseFrom = 0;
};

// The call's buttons, chosen by the phase and state of the session, in centred rows.
class CallControls : public QWidget {
  Q_OBJECT
 public:
  CallControls(CallManager& calls, std::function<void()> devices, std::function<void()> share,
               QWidget* parent = nullptr);
  void sync(const CallSession& s);
  std::vector<CallButton*> buttons() const { return _buttons; }
  CallButton* button(const QString& label) const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override;

  // The buttons a session shows, in order.
  static std::vector<CallButton::Spec> specs(CallManager& calls, const CallSession& s, std::function<void()> devices,
                                             std::function<void()> share);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  int place(int width, bool apply) const;
  CallManager& _calls;
  std::function<void()> _devices, _share;
  std::vector<CallButton*> _buttons;
  bool _incoming = false;
  bool _ended = false;
};

// The picker of a screen or window to share, shown inside the call screen; `done` gets the
// chosen id, or none when cancelled.
class CallSourcePicker : public QWidget {
  Q_OBJECT
 public:
  CallSourcePicker(const std::vector<rtc::ScreenSource>& sources, std::function<void(std::optional<QString>)> done,
                   QWidget* parent);
  void finish(std::optional<QString> id);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* _box;
  std::function<void(std::optional<QString>)> _done;
};

}  // namespace pelk
