#pragma once
#include <QString>

namespace pelk {

enum class MessageDensity { compact, normal, roomy };
enum class ChatLayout { bubbles, lines };
enum class ChatFont { roboto, system, inter, ptSans, nunito, lora, mono };

// How messages look: text size, corners, spacing, layout, font and clock.
struct ChatStyle {
  double textSize = 15.5;
  double radius = 16;
  MessageDensity density = MessageDensity::normal;
  ChatLayout layout = ChatLayout::bubbles;
  ChatFont font = ChatFont::roboto;
  bool clock12 = false;
  bool seconds = false;
  bool groupAvatars = true;
  int mentionAvatarSize = 48;  // 32..80
  bool animations = true;

  QString fontFamily() const;
  // A message time: "HH:mm", "HH:mm:ss" with seconds, or "h:mm AM" with the 12-hour clock.
  QString time(qint64 ms) const;
  // Space between runs of messages: 3, 6 or 11.
  double densitySpacing() const;
  // Secondary text grows with the message text: textSize / 15.5.
  double scale() const { return textSize / 15.5; }

  bool operator==(const ChatStyle&) const = default;
};

}  // namespace pelk
