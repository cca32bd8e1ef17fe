#pragma once
#include <QPointer>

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

// Registers the emoji panel as the composer's emoji page.
void useComposerEmojiPanel();

}  // namespace pelk
