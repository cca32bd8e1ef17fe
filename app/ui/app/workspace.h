#pragma once
#include <QWidget>

#include "app/home_controller.h"

namespace pelk {

// The home view of a signed-in user: the navigation stack and, while no page is open,
// the welcome pane.
class PelkWorkspace : public QWidget {
  Q_OBJECT
 public:
  explicit PelkWorkspace(QWidget* parent = nullptr);
  HomeController& controller() { return _controller; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  HomeController _controller;
};

}  // namespace pelk
