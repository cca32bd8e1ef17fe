#pragma once
#include <QPointer>
#include <functional>

#include "emoji/emoji_panel.h"

namespace pelk {

class RichMessageController;

// The emoji panel's target over the composer's text controller: a chosen emoji replaces the
// selection (or goes to the end when the field has none), backspace removes a whole grapheme.
class ControllerEmojiTarget final : public EmojiTarget {
 public:
  explicit ControllerEmojiTarget(RichMessageController* controller);
  void insertEmoji(const QString& emoji) override;
  void deleteBack() override;

 private:
  QPointer<RichMessageController> _controller;
};

// The composer's emoji page over its text controller; onChanged follows the panel's changes.
QWidget* makeComposerEmojiPanel(QWidget* page, RichMessageController& controller, std::function<void()> onChanged);

}  // namespace pelk
