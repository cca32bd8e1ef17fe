#pragma once
#include <QColor>
#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <optional>
#include <vector>

class QPainter;

namespace pelk {

// The built-in animated frames a profile style may name, in picker order.
enum class AvatarFrame { neon, rainbow, gold, fire, ice, hearts, stars, wreath, cat, crown };
inline constexpr int kAvatarFrameCount = 10;

struct AvatarFrameInfo {
  AvatarFrame frame;
  const char* id;
  const char* label;
  double side;  // reach beyond the avatar left, right and below, in avatar sizes
  double top;   // reach above the avatar, in avatar sizes
};
const std::vector<AvatarFrameInfo>& avatarFrameTable();
const AvatarFrameInfo& avatarFrameInfo(AvatarFrame frame);
// The frame with that id; none for any other text.
std::optional<AvatarFrame> avatarFrameById(const std::optional<QString>& id);
// How far a frame paints around an avatar of `size`.
QMarginsF avatarFrameReach(AvatarFrame frame, double size);

// Paints `frame` around the avatar square `avatar` at `phase` (0..1 of its 6 s loop).
// `color` serves neon and cat; `rounded` makes neon, rainbow, gold and ice follow a rounded
// square. Nothing is clipped.
void paintAvatarFrame(QPainter& p, const QRectF& avatar, AvatarFrame frame, double phase, const QColor& color,
                      bool rounded);

struct ProfileStyle;
// The frame colour of a style: its first background colour, else the theme's primary.
QColor frameColourOf(const ProfileStyle& style);
// The phase a still frame is drawn at.
inline constexpr double kStillFramePhase = 0.2;

// The built-in particle effects a profile style may name, in picker order.
enum class ProfileEffect { snow, hearts, sparkles, confetti, bubbles, leaves, fireflies, sakura };
inline constexpr int kProfileEffectCount = 8;

struct ProfileEffectInfo {
  ProfileEffect effect;
  const char* id;
  const char* label;
};
const std::vector<ProfileEffectInfo>& profileEffectTable();
std::optional<ProfileEffect> profileEffectById(const std::optional<QString>& id);

struct EffectParticle {
  double x, y, size, speed, phase, tone;
};
inline constexpr int kEffectParticles = 48;
// The fixed particles of an effect, made once per process.
const std::vector<EffectParticle>& effectParticles(ProfileEffect effect);
// How many particles an area of that size draws at a density (0 for an empty area).
int effectParticleCount(const QSizeF& area, double density);
// Paints the effect over `area` (logical pixels) at `phase` (0..1 of its 10 s loop).
void paintProfileEffect(QPainter& p, const QRectF& area, ProfileEffect effect, double phase, double density);

// Small filled shapes about a centre.
void paintStar(QPainter& p, QPointF at, const QColor& color, double radius);
void paintHeart(QPainter& p, QPointF at, const QColor& color, double size);
void paintSparkle(QPainter& p, QPointF at, const QColor& color, double radius);

}  // namespace pelk
