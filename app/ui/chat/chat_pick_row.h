#pragma once
#include <QPushButton>
#include <optional>

namespace pelk {

// One chat of a chat picker: the saved-messages picture (no kind) or an outlined group or
// person icon, and the name.
class ChatPickRow : public QPushButton {
 public:
  // `group`: none for saved messages.
  ChatPickRow(const QString& name, std::optional<bool> group, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<bool> _group;
};

}  // namespace pelk
