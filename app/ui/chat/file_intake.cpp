#include "chat/file_intake.h"

#include <QRegularExpression>

namespace pelk {

bool FileIntake::imageOverText(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return true;
  static const QRegularExpression address(QStringLiteral("^(https?|data|blob|file):\\S*$"));
  return address.match(trimmed).hasMatch();
}

}  // namespace pelk
