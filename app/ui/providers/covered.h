#pragma once
#include <QObject>

class QWidget;

namespace pelk {

// Parts of a window under something opaque (the pages under the lock screen): they are not
// drawn, and what moves inside them (animated pictures, decorations, wallpapers) pauses until
// they are uncovered.
class Covered : public QObject {
  Q_OBJECT
 public:
  static Covered& instance();
  // Marks `layer` (and everything inside it) covered or uncovered.
  void set(QWidget* layer, bool covered);
  // Whether `w` lies inside a covered layer.
  static bool of(const QWidget* w);

 signals:
  // Some layer was covered or uncovered: what moves looks again.
  void changed();
};

}  // namespace pelk
