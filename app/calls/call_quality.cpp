/*
 * Puts bitrate parameters on the chosen video codecs of a session description. It goes over the
 * split lines three times: first to mark those in a video section, then to collect the payload
 * numbers to change and those that already have a format line, and last to copy the lines out with
 * the parameters put in.
 */
#include "calls/call_quality.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace pelk {

QString CallQuality::withVideoBitrate(const QString& sdp) {
  static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+) ([A-Za-z0-9]+)/"));
  static const QRegularExpression rtpmapPt(QStringLiteral("^a=rtpmap:(\\d+) "));
  static const QRegularExpression fmtp(QStringLiteral("^a=fmtp:(\\d+) "));
  static const QSet<QString> codecs{QStringLiteral("VP8"), QStringLiteral("VP9"), QStringLiteral("H264"),
                                    QStringLiteral("H265"), QStringLiteral("AV1")};
  const QString params = QString::fromLatin1(kParams);
  const QString sep = sdp.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
  const QStringList lines = sdp.split(sep);

  // Whether each line lies in a video section.
  QList<bool> inVideo;
  inVideo.reserve(lines.size());
  bool video = false;
  for (const QString& line : lines) {
    if (line.startsWith(QLatin1String("m="))) video = line.startsWith(QLatin1String("m=video"));
    inVideo.append(video);
  }

  // Collected before any output, because an fmtp line may come ahead of its rtpmap. With 97 mapped
  // to rtx, the codec is not in the set, so a=fmtp:97 stays as it is.
  QSet<QString> payloads, withFmtp;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (!inVideo[i]) continue;
    if (auto m = rtpmap.match(lines[i]); m.hasMatch() && codecs.contains(m.captured(2).toUpper())) {
      payloads.insert(m.captured(1));
    }
    if (auto m = fmtp.match(lines[i]); m.hasMatch()) withFmtp.insert(m.captured(1));
  }

  QStringList out;
  out.reserve(lines.size() + payloads.size());
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    // A line that already names the start bitrate is copied untouched, so a second run adds
    // nothing.
    if (inVideo[i] && !line.contains(QLatin1String("x-google-start-bitrate"))) {
      if (auto m = fmtp.match(line); m.hasMatch() && payloads.contains(m.captured(1))) {
        out.append(line + QLatin1Char(';') + params);
        continue;
      }
    }
    out.append(line);
    if (!inVideo[i]) continue;
    // For VP8 on 96 without a format line, a=rtpmap:96 VP8/90000 is followed by a new a=fmtp:96
    // line.
    if (auto m = rtpmapPt.match(line);
        m.hasMatch() && payloads.contains(m.captured(1)) && !withFmtp.contains(m.captured(1))) {
      out.append(QStringLiteral("a=fmtp:") + m.captured(1) + QLatin1Char(' ') + params);
    }
  }
  return out.join(sep);
}

}  // namespace pelk
