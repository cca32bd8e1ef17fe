#pragma once
// A clip made at test time (test_clips.h) as a video or round-video message.
#include "../../media/tests/test_clips.h"
#include "state/chats_model.h"

namespace pelk::test {

inline ChatsModel::MediaArgs clipArgs(const QByteArray& clip, const char* kind, int w, int h, double seconds) {
  ChatsModel::MediaArgs v;
  v.bytes = clip;
  v.kind = QString::fromLatin1(kind);
  v.mime = QStringLiteral("video/mp4");
  v.width = w;
  v.height = h;
  v.duration = seconds;
  return v;
}

}  // namespace pelk::test
