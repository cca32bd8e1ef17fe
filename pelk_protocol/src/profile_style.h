#pragma once
#include <QHash>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <vector>

#include "json.h"

namespace pelk {

// How the pictures of a decoration effect move. The order is fixed: screens draw by index.
class DecorationMotion {
 public:
  enum Value : int {
    float_,  // wire name "float"
    rain,
    snow,
    drift,
    bubbles,
    confetti,
    orbit,
    spiral,
    wave,
    zigzag,
    bounce,
    pulse,
    twinkle,
    zoom,
    slideLeft,
    slideRight,
    shooting,
    flutter,
    fallSpin,
    rise,
    pendulum,
    fireflies,
  };
  static constexpr int count = 22;

  constexpr DecorationMotion(Value v = float_) : _v(v) {}
  constexpr operator Value() const { return _v; }

  // The value whose name equals raw; float for anything else.
  static DecorationMotion parse(const Json& raw);
  static const std::array<DecorationMotion, count>& values();

  int index() const { return int(_v); }
  QString name() const;   // the wire form
  QString label() const;  // Russian label for the editor

 private:
  Value _v;
};

// A decoration file id: 32 characters from 0-9 and a-f.
bool decorationFileId(const Json& raw);

// One picture placed around the avatar; numbers in units of the avatar's side.
struct ProfileLayer {
  QString file;
  double x = 0;
  double y = 0;
  double scale = 1;
  double angle = 0;
  double opacity = 1;
  bool behind = false;

  struct Changes {
    std::optional<QString> file{};
    std::optional<double> x{}, y{}, scale{}, angle{}, opacity{};
    std::optional<bool> behind{};
  };

  // Absent when raw is not an object or its "file" is not a decoration file id.
  static std::optional<ProfileLayer> parse(const Json& raw);
  ProfileLayer copyWith(const Changes& c) const;  // no clamping here
  Json toJson() const;

  bool operator==(const ProfileLayer&) const = default;
};
size_t qHash(const ProfileLayer& l, size_t seed = 0);

// The user's own pictures moving across the profile.
struct ProfileDecorationEffect {
  QStringList files;  // 1..8 distinct decoration file ids
  DecorationMotion motion = DecorationMotion::float_;
  double speed = 1;
  double size = 0.16;
  int count = 6;

  struct Changes {
    std::optional<QStringList> files{};
    std::optional<DecorationMotion> motion{};
    std::optional<double> speed{}, size{};
    std::optional<int> count{};
  };

  // Absent when raw is not an object with a "files" array holding a valid id.
  static std::optional<ProfileDecorationEffect> parse(const Json& raw);
  ProfileDecorationEffect copyWith(const Changes& c) const;
  Json toJson() const;

  bool operator==(const ProfileDecorationEffect&) const = default;
};
size_t qHash(const ProfileDecorationEffect& e, size_t seed = 0);

// The look of a public profile. Every reader is lenient: it never fails and clamps numbers.
struct ProfileStyle {
  std::vector<quint32> colors;  // "bg", at most 2
  std::optional<QString> frame;
  std::vector<quint32> name;  // at most 3
  std::optional<QString> effect;  // "fx"
  std::vector<ProfileLayer> layers;  // at most 8
  std::optional<ProfileDecorationEffect> decorationEffect;  // "decorFx"

  struct Changes {
    std::optional<std::vector<quint32>> colors{};
    std::optional<QString> frame{};
    std::optional<std::vector<quint32>> name{};
    std::optional<QString> effect{};
    std::optional<std::vector<ProfileLayer>> layers{};
    std::optional<ProfileDecorationEffect> decorationEffect{};
    bool clearFrame = false;
    bool clearEffect = false;
    bool clearDecorationEffect = false;
  };

  static ProfileStyle fromJson(const Json& raw);
  // The style of an object unless it is empty; absent for anything else.
  static std::optional<ProfileStyle> tryParse(const Json& raw);

  bool isEmpty() const;
  bool hasDecorations() const;
  // Files of the layers in order, then of the effect, each once.
  QStringList decorationFiles() const;
  ProfileStyle copyWith(const Changes& c) const;
  Json toJson() const;

  bool operator==(const ProfileStyle&) const = default;
};
size_t qHash(const ProfileStyle& s, size_t seed = 0);

}  // namespace pelk
