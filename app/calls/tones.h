#pragma once
#include <QByteArray>
#include <utility>
#include <vector>

namespace pelk {

// The built-in sounds, synthesised once as 22050 Hz mono 16-bit WAV files.
class CallTones {
 public:
  static constexpr int kRate = 22050;
  using Segment = std::pair<double, double>;  // (hertz, seconds); 0 Hz is silence

  static const QByteArray& ringback();
  static const QByteArray& busy();
  static const QByteArray& incoming();
  static const QByteArray& classic();
  static const QByteArray& soft();
  static const QByteArray& digital();
  static const QByteArray& message();
  static const QByteArray& click();
  static const QByteArray& bell();
  static const QByteArray& drop();
  static const QByteArray& siren();

  static QByteArray wav(const std::vector<Segment>& segments, double volume = 0.35);
};

}  // namespace pelk
