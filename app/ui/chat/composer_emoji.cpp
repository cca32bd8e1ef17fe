/*
 * Lets the emoji panel edit the composer's text through its controller. ControllerEmojiTarget
 * builds the new text and caret and sets them as one value. makeComposerEmojiPanel joins target,
 * preferences and panel, and passes the panel's changes on to the caller.
 */
#include "chat/composer_emoji.h"

#include "providers/providers.h"
#include "chat/rich_message_controller.h"

namespace pelk {

ControllerEmojiTarget::ControllerEmojiTarget(RichMessageController* controller) : _controller(controller) {}

void ControllerEmojiTarget::insertEmoji(const QString& emoji) {
  if (!_controller) return;
  const TextValue& v = _controller->value();
  const int size = int(v.text.size());
  // Replaces the selection, clamped to the text, or appends without a valid one. In ab with the
  // caret at 1, a two-unit emoji leaves it at 3.
  const int start = v.selectionValid() ? std::clamp(v.selStart(), 0, size) : size;
  const int end = v.selectionValid() ? std::clamp(v.selEnd(), 0, size) : size;
  QString text = v.text;
  text.replace(start, end - start, emoji);
  _controller->setValue(TextValue::caretAt(text, start + int(emoji.size())));
}

void ControllerEmojiTarget::deleteBack() {
  if (!_controller) return;
  const TextValue& v = _controller->value();
  const int size = int(v.text.size());
  if (v.selectionValid() && !v.collapsed()) {
    const int start = std::clamp(v.selStart(), 0, size), end = std::clamp(v.selEnd(), 0, size);
    QString text = v.text;
    text.remove(start, end - start);
    _controller->setValue(TextValue::caretAt(text, start));
    return;
  }
  const int caret = v.selectionValid() ? std::clamp(v.extent, 0, size) : size;
  // An emoji may take several UTF-16 units, so removing just one could leave a broken character.
  const auto [text, at] = withoutGraphemeBefore(v.text, caret);
  _controller->setValue(TextValue::caretAt(text, int(at)));
}

namespace {

// The panel owns its target.
class ComposerEmojiPanel : public EmojiPanel {
 public:
  // The base is built before _target, so it gets the pointer while the argument still owns the
  // object.
  ComposerEmojiPanel(std::shared_ptr<Prefs> prefs, std::unique_ptr<ControllerEmojiTarget> target)
      : EmojiPanel(Config{280, true}, std::move(prefs), target.get()), _target(std::move(target)) {}

 private:
  std::unique_ptr<ControllerEmojiTarget> _target;
};

}  // namespace

QWidget* makeComposerEmojiPanel(QWidget* page, RichMessageController& controller, std::function<void()> onChanged) {
  Providers* providers = Providers::of(page);
  std::shared_ptr<Prefs> prefs = providers && providers->prefs ? providers->prefs() : nullptr;
  // Created without a parent; the caller has to give it one.
  auto* panel = new ComposerEmojiPanel(std::move(prefs), std::make_unique<ControllerEmojiTarget>(&controller));
  QObject::connect(panel, &EmojiPanel::changed, panel, [onChanged] {
    if (onChanged) onChanged();
  });
  return panel;
}

}  // namespace pelk
