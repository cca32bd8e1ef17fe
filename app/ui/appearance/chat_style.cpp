#include "appearance/chat_style.h"

#include "app/fmt.h"

namespace pelk {

QString ChatStyle::fontFamily() const {
  switch (font) {
    case ChatFont::roboto: return QStringLiteral("Roboto");
    case ChatFont::system: return QStringLiteral("Segoe UI");
    case ChatFont::inter: return QStringLiteral("Inter");
    case ChatFont::ptSans: return QStringLiteral("PT Sans");
    case ChatFont::nunito: return QStringLiteral("Nunito");
    case ChatFont::lora: return QStringLiteral("Lora");
    case ChatFont::mono: return QStringLiteral("JetBrains Mono");
  }
  return QStringLiteral("Roboto");
}

QString ChatStyle::time(qint64 ms) const { return Fmt::messageTime(ms, clock12, seconds); }

double ChatStyle::densitySpacing() const {
  switch (density) {
    case MessageDensity::compact: return 3;
    case MessageDensity::roomy: return 11;
    case MessageDensity::normal: break;
  }
  return 6;
}

}  // namespace pelk
