/*
 * Finds a type by comparing the end of the file name with a fixed table; the file itself is never
 * opened.
 */
#include "mime.h"

#include <array>
#include <utility>

namespace pelk {

QString mimeForName(const QString& fileName) {
  // The size must equal the number of rows, since a larger one would leave rows with null
  // pointers.
  static const std::array<std::pair<const char*, const char*>, 24> kTypes{{
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".heic", "image/heic"},
      {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},
      {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".flac", "audio/flac"},
      {".wav", "audio/wav"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".7z", "application/x-7z-compressed"},
      {".rar", "application/vnd.rar"},
      {".iso", "application/x-iso9660-image"},
      {".txt", "text/plain"},
      {".apk", "application/vnd.android.package-archive"},
  }};
  // The table is in lower case, so PHOTO.JPG matches too.
  const QString lower = fileName.toLower();
  for (const auto& [suffix, type] : kTypes) {
    // Only the last suffix counts: clip.mp4.txt is text/plain, and a name without the dot finds
    // nothing.
    if (lower.endsWith(QLatin1String(suffix))) return QString::fromLatin1(type);
  }
  return QStringLiteral("application/octet-stream");
}

}  // namespace pelk
