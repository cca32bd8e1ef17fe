#pragma once
// Where a widget suite writes its screen pictures (PELK_UI_SHOTS_DIR, set per suite).
#include <QDir>
#include <QString>

namespace pelk::testing {

#ifdef PELK_UI_SHOTS_DIR
// The pictures' folder, or a folder inside it; made when missing.
inline QString shotsDir(const QString& sub = {}) {
  const QString dir = sub.isEmpty() ? QStringLiteral(PELK_UI_SHOTS_DIR) : QStringLiteral(PELK_UI_SHOTS_DIR "/") + sub;
  QDir().mkpath(dir);
  return dir;
}
#endif

}  // namespace pelk::testing
