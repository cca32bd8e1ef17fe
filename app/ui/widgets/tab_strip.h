#pragma once
#include <QWidget>
#include <optional>

namespace pelk {

// A bottom bar of four equal items below a top inset; releasing the pointer on an item
// chooses it. The bars of the two homes paint their items each in their own way.
class TabStrip : public QWidget {
  Q_OBJECT
 public:
  TabStrip(const QString& name, double topInset, QWidget* parent = nullptr);
  void setTab(std::optional<int> tab);
  std::optional<int> tab() const { return _tab; }
  QRect itemRect(int index) const;

  static constexpr int kItems = 4;

 signals:
  void chosen(int index);

 protected:
  void mouseReleaseEvent(QMouseEvent*) override;

  std::optional<int> _tab;

 private:
  double _topInset;
};

}  // namespace pelk
