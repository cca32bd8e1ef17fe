#pragma once
#include <QString>

namespace pelk {

// Steps of one upload, in order.
enum class UploadPhase { encrypting, connecting, retrying, uploading, confirming };

// Upload state of one outgoing attachment. While encrypting, done/total count plain bytes;
// otherwise encrypted bytes sent.
struct UploadProgress {
  UploadPhase phase = UploadPhase::encrypting;
  qint64 done = 0;
  qint64 total = 0;
  int attempt = 1;

  double fraction() const;
  // The status line shown under the message.
  QString label() const;

  bool operator==(const UploadProgress&) const = default;
};

}  // namespace pelk
