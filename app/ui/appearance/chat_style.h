#pragma once
#include <QString>
#include <functional>

#include "json.h"

class QWidget;

namespace pelk {

enum class MessageDensity { compact, normal, roomy };
enum class ChatLayout { bubbles, lines };
enum class ChatFont { roboto, system, inter, ptSans, nunito, lora, mono };

// How messages look: text size, corners, spacing, layout, font and clock.
struct ChatStyle {
  double textSize = 15.5;  // 12..24
  double radius = 16;      // 0..22
  MessageDensity density = MessageDensity::normal;
  ChatLayout layout = ChatLayout::bubbles;
  ChatFont font = ChatFont::roboto;
  bool clock12 = false;
  bool seconds = false;
  bool groupAvatars = true;
  double mentionAvatarSize = 48;  // 32..80
  bool animations = true;

  QString fontFamily() const;
  // A message time: "HH:mm", "HH:mm:ss" with seconds, or "h:mm AM" with the 12-hour clock.
  QString time(qint64 ms) const;
  // Space between runs of messages: 3, 6 or 11.
  double densitySpacing() const;
  // Secondary text grows with the message text: textSize / 15.5.
  double scale() const { return textSize / 15.5; }

  // The keys that differ from the default style, into `out` in their written order.
  void writeJson(Json& out) const;
  Json toJson() const;
  // Reads the style keys of `map`. A present "text" or "radius" that is not a number fails:
  // with `onError` that key keeps its default and the error goes there, else it is thrown.
  static ChatStyle fromJson(const Json& map, const std::function<void(const FormatError&)>& onError = {});

  // The style of the window that holds `w`; the default style without a look model.
  static ChatStyle of(const QWidget* w);

  static QString densityName(MessageDensity d);
  static QString layoutName(ChatLayout l);
  static QString fontName(ChatFont f);

  bool operator==(const ChatStyle&) const = default;
};

size_t qHash(const ChatStyle& s, size_t seed = 0);

}  // namespace pelk
