/*
 * Draws the built-in decoration round an avatar and the drifting particles of a profile effect,
 * with no state of its own about time: the caller passes a phase, and the same phase gives the
 * same picture. Stored ids are turned into enum values through the two tables, and those values
 * then pick the branch in paintAvatarFrame or paintProfileEffect. Frame measures are shares of the
 * avatar's width, while particle sizes are fixed units. Blurred glows and particle lists stay in
 * static caches without a lock, so painting has to stay on one thread.
 */
#include "widgets/avatar_frames.h"

#include <QCache>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QtMath>
#include <array>
#include <cmath>

#include "widgets/glass_backdrop.h"
#include "widgets/styled_name.h"
#include "profile_style.h"
#include "theme/theme.h"

namespace pelk {

namespace {

constexpr double kTau = 2 * M_PI;

// The unit vector at `a` radians. The y axis points down on screen, so growing angles turn
// clockwise and -M_PI / 2 is straight up.
QPointF dir(double a) { return {std::cos(a), std::sin(a)}; }

// The fractional part, never negative.
double frac(double v) { return v - std::floor(v); }

// Mixes alpha as well as the colours: `t` 0 gives `a`, 1 gives `b`. `t` is not clamped, so callers
// keep it within 0 to 1.
QColor mixF(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

QColor withAlphaF(QColor c, double alpha) {
  c.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
  return c;
}

// A gradient once round `centre`, clockwise on screen from `start` radians through `colours`.
QConicalGradient sweep(QPointF centre, double start, const std::vector<QRgb>& colours) {
  // Qt's conical gradient runs counter-clockwise: place each stop mirrored.
  QConicalGradient g(centre, -qRadiansToDegrees(start));
  // At least two colours are needed, or the division below is by zero. Five colours land at 1,
  // 0.75, 0.5, 0.25 and 0; the first and last meet at `start`, so they have to be equal for the
  // ring to show no seam.
  const int n = int(colours.size()) - 1;
  for (int i = 0; i <= n; ++i) g.setColorAt(1.0 - double(i) / n, QColor::fromRgb(colours[size_t(i)]));
  return g;
}

// The path of a ring grown by `k` round the avatar square.
QPainterPath ringPath(const QRectF& avatar, double k, bool rounded) {
  QPainterPath path;
  const double s = avatar.width();
  if (rounded) {
    // The corner radius grows with `k`, which keeps the ring parallel to an avatar corner of 0.3
    // of its width: at width 100 and `k` 5 it is 35.
    path.addRoundedRect(avatar.adjusted(-k, -k, k, k), 0.3 * s + k, 0.3 * s + k);
  } else {
    const double r = s / 2 + k;
    path.addEllipse(avatar.center(), r, r);
  }
  return path;
}

// Strokes `path` with a Gaussian blur of `sigma` (logical pixels). Blurred strokes are kept a
// while, so still frames in lists cost one blit.
void blurredStroke(QPainter& p, const QPainterPath& path, const QColor& colour, double width, double sigma) {
  const QTransform world = p.worldTransform();
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // Device pixels per logical unit. The hypot takes the length of the transformed x axis, so a
  // rotated painter still gives its true scale.
  const double scale = dpr * std::hypot(world.m11(), world.m12());
  // Room for the outer half of the pen and three sigmas of blur, so the glow fades out before the
  // image's edge instead of being cut.
  const double pad = width / 2 + 3 * sigma + 1;
  const QRectF bound = path.boundingRect().adjusted(-pad, -pad, pad, pad);
  const QSize px(int(std::ceil(bound.width() * scale)), int(std::ceil(bound.height() * scale)));
  // An empty or very large glow is left out altogether; the caller still draws the rest of its
  // frame.
  if (px.isEmpty() || px.width() > 4096 || px.height() > 4096) return;
  static QCache<QString, QImage> cache(48);
  // The path enters the key only by its element count and size. Position can be left out because
  // the image is drawn at `bound`, but a new shape with the same count and size as another would
  // be given that one's glow.
  const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6x%7")
                          .arg(colour.rgba())
                          .arg(width, 0, 'f', 2)
                          .arg(sigma, 0, 'f', 2)
                          .arg(scale, 0, 'f', 3)
                          .arg(path.elementCount())
                          .arg(bound.width(), 0, 'f', 2)
                          .arg(bound.height(), 0, 'f', 2);
  QImage* glow = cache.object(key);
  if (!glow) {
    auto* made = new QImage(px, QImage::Format_ARGB32_Premultiplied);
    made->fill(Qt::transparent);
    QPainter q(made);
    q.setRenderHint(QPainter::Antialiasing);
    q.scale(scale, scale);
    q.translate(-bound.topLeft());
    q.strokePath(path, QPen(colour, width));
    // The painter has to let go of the image before the blur works on its pixels.
    q.end();
    gaussianBlur(*made, sigma * scale);
    // The cache owns the image from here on. An entry costs 1 of 48, so the new one is not dropped
    // at once and `made` stays valid for the draw below; a later insert may delete it.
    cache.insert(key, made);
    glow = made;
  }
  p.drawImage(bound, *glow);
}

// The stroke lies centred on the path: a ring grown by 0.05 of the width with a pen of 0.07 covers
// 0.015 to 0.085 outside the avatar.
void strokeRing(QPainter& p, const QPainterPath& ring, const QBrush& brush, double width) {
  p.strokePath(ring, QPen(brush, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
}

void paintFlames(QPainter& p, QPointF c, double s, double r, double t) {
  for (int i = 0; i < 20; ++i) {
    const double a = kTau * i / 20;
    const QPointF u = dir(a);
    const QPointF n(-std::sin(a), std::cos(a));
    // Flicker between 0.2 and 1, so a flame is 0.116 to 0.18 of the avatar's width long. The index
    // inside both sines keeps neighbours out of step.
    const double f = std::abs(0.6 + 0.4 * std::sin(2.3 * i + 3 * t) * std::sin(5 * t + i));
    const QPointF base = c + u * (r + 0.02 * s);
    const double length = (0.1 + 0.08 * f) * s;
    // Only the tip sways along the rim; the base stays put, so the flames look rooted to the
    // avatar.
    const QPointF tip = base + u * length + n * (0.02 * s * std::sin(i + 4 * t));
    const QPointF control = base + u * (0.6 * length);
    const QPointF w = n * (0.055 * s);
    QPainterPath flame(base + w);
    flame.quadTo(control + w, tip);
    flame.quadTo(control - w, base - w);
    flame.closeSubpath();
    QLinearGradient fill(base, tip);
    fill.setColorAt(0, QColor(0xFFEB3B));
    fill.setColorAt(0.55, QColor(0xFF9800));
    fill.setColorAt(1, QColor(0xE53935));
    p.fillPath(flame, fill);
  }
}

// `side` is -1 for the left ear and 1 for the right; it mirrors both the place, 0.62 radians from
// the top, and the tilt.
void paintEar(QPainter& p, QPointF c, double s, double r, double t, double side, const QColor& colour) {
  const double a = 0.62 * side - M_PI / 2;
  p.save();
  p.translate(c + dir(a) * (0.92 * r));
  // The ear is drawn pointing up, so it is first turned to face outward from the centre, then
  // leaned a further 0.09 to 0.21 radians as it twitches.
  p.rotate(qRadiansToDegrees(a + M_PI / 2 + side * (0.15 + 0.06 * std::sin(2 * t))));
  const double w = 0.3 * s, h = 0.34 * s;
  QPainterPath outer(QPointF(-w / 2, 0));
  outer.quadTo(QPointF(-0.18 * w, -0.9 * h), QPointF(0, -h));
  outer.quadTo(QPointF(0.18 * w, -0.9 * h), QPointF(w / 2, 0));
  outer.closeSubpath();
  p.fillPath(outer, colour);
  QPainterPath inner(QPointF(-0.28 * w, -0.08 * h));
  inner.quadTo(QPointF(-0.1 * w, -0.72 * h), QPointF(0, -0.8 * h));
  inner.quadTo(QPointF(0.1 * w, -0.72 * h), QPointF(0.28 * w, -0.08 * h));
  inner.closeSubpath();
  p.fillPath(inner, QColor(0xFFB3C6));
  p.restore();
}

void paintCrown(QPainter& p, QPointF c, double s, double r, double t) {
  p.save();
  // The origin becomes the middle of the crown's base, slightly inside the rim so that it sits on
  // the head; the shape below rises into negative y.
  p.translate(c + QPointF(0, -0.92 * r));
  p.rotate(qRadiansToDegrees(-0.18 + 0.03 * std::sin(t)));
  const double w = 0.56 * s, h = 0.34 * s;
  QPolygonF shape({{-w / 2, 0}, {-w / 2, -0.55 * h}, {-0.27 * w, -0.2 * h}, {0, -h}, {0.27 * w, -0.2 * h},
                   {w / 2, -0.55 * h}, {w / 2, 0}});
  QPainterPath crown;
  crown.addPolygon(shape);
  crown.closeSubpath();
  QLinearGradient fill(QPointF(0, -h), QPointF(0, 0));
  fill.setColorAt(0, QColor(0xFFF3B0));
  fill.setColorAt(0.5, QColor(0xF2C94C));
  fill.setColorAt(1, QColor(0xB8891F));
  p.fillPath(crown, fill);
  p.strokePath(crown, QPen(QColor(0x8C6A1A), 0.012 * s));
  p.setPen(Qt::NoPen);
  const double gem = 0.032 * s;
  p.setBrush(QColor(0xE53935));
  p.drawEllipse(QPointF(-0.3 * w, -0.14 * h), gem, gem);
  p.setBrush(QColor(0x1E88E5));
  p.drawEllipse(QPointF(0, -0.14 * h), gem, gem);
  p.setBrush(QColor(0x43A047));
  p.drawEllipse(QPointF(0.3 * w, -0.14 * h), gem, gem);
  // Runs between 0 and 1 and drives both place and size: the glint slides from -0.1 to 0.2 of the
  // crown's width while its radius grows from 0.02 to 0.05 of the avatar's.
  const double q = (1 + std::sin(t)) / 2;
  paintSparkle(p, QPointF(-0.1 * w + 0.3 * w * q, -0.62 * h), Qt::white, 0.05 * s * (0.4 + 0.6 * q));
  p.restore();
}

}  // namespace

// ---- shapes

void paintStar(QPainter& p, QPointF at, const QColor& color, double radius) {
  QPainterPath path;
  for (int i = 0; i < 10; ++i) {
    // Ten points 36 degrees apart, starting at the top; the odd ones are pulled in to 0.45 of the
    // radius and form the notches.
    const QPointF pt = at + dir(i * M_PI / 5 - M_PI / 2) * (i % 2 ? 0.45 * radius : radius);
    if (i == 0) path.moveTo(pt);
    else path.lineTo(pt);
  }
  path.closeSubpath();
  p.fillPath(path, color);
}

// Two mirrored curves run from the bottom tip to the notch and back. They do not reach their
// control points, so the heart is about 0.7 `z` wide and nearly as tall.
void paintHeart(QPainter& p, QPointF at, const QColor& color, double z) {
  const double x = at.x(), y = at.y();
  QPainterPath path(QPointF(x, y + 0.35 * z));
  path.cubicTo(QPointF(x - 0.6 * z, y - 0.05 * z), QPointF(x - 0.3 * z, y - 0.55 * z), QPointF(x, y - 0.2 * z));
  path.cubicTo(QPointF(x + 0.3 * z, y - 0.55 * z), QPointF(x + 0.6 * z, y - 0.05 * z), QPointF(x, y + 0.35 * z));
  path.closeSubpath();
  p.fillPath(path, color);
}

void paintSparkle(QPainter& p, QPointF at, const QColor& color, double radius) {
  // Twinkling callers pass a radius that sinks to zero, which draws nothing.
  if (radius <= 0) return;
  QPainterPath path(at + QPointF(0, -radius));
  // Using the centre as the control point of all four curves bends the sides inward and leaves
  // four thin points.
  path.quadTo(at, at + QPointF(radius, 0));
  path.quadTo(at, at + QPointF(0, radius));
  path.quadTo(at, at + QPointF(-radius, 0));
  path.quadTo(at, at + QPointF(0, -radius));
  path.closeSubpath();
  p.fillPath(path, color);
}

// ---- frames

const std::vector<AvatarFrameInfo>& avatarFrameTable() {
  // Rows have to stand in the order of the enum's values, because avatarFrameInfo uses the value
  // as an index. The two numbers are the reach to the sides and the top as shares of the avatar's
  // size.
  static const std::vector<AvatarFrameInfo> table = {
      {AvatarFrame::neon, "neon", "Неон", 0.14, 0.14},          {AvatarFrame::rainbow, "rainbow", "Радуга", 0.14, 0.14},
      {AvatarFrame::gold, "gold", "Золото", 0.14, 0.14},        {AvatarFrame::fire, "fire", "Пламя", 0.2, 0.2},
      {AvatarFrame::ice, "ice", "Лёд", 0.14, 0.14},             {AvatarFrame::hearts, "hearts", "Сердечки", 0.2, 0.2},
      {AvatarFrame::stars, "stars", "Звёзды", 0.2, 0.2},        {AvatarFrame::wreath, "wreath", "Венок", 0.2, 0.2},
      {AvatarFrame::cat, "cat", "Ушки", 0.14, 0.3},             {AvatarFrame::crown, "crown", "Корона", 0.14, 0.42}};
  return table;
}

// The index is not checked, so `frame` must be a value that has a row.
const AvatarFrameInfo& avatarFrameInfo(AvatarFrame frame) { return avatarFrameTable()[size_t(frame)]; }

// The match is exact, case included. A missing or unknown id gives no frame rather than a default
// one.
std::optional<AvatarFrame> avatarFrameById(const std::optional<QString>& id) {
  if (!id) return std::nullopt;
  for (const auto& f : avatarFrameTable())
    if (*id == QLatin1String(f.id)) return f.frame;
  return std::nullopt;
}

// The bottom shares the side value. For neon, 0.14 all round, an avatar of 100 gets margins of 14.
QMarginsF avatarFrameReach(AvatarFrame frame, double size) {
  const auto& f = avatarFrameInfo(frame);
  return {f.side * size, f.top * size, f.side * size, f.side * size};
}

// `avatar` should be square, since sizes come from its width. `rounded` shapes only the neon,
// rainbow, gold and ice rings; other parts follow a circle. `color` is used by neon and the cat
// ears alone.
void paintAvatarFrame(QPainter& p, const QRectF& avatar, AvatarFrame frame, double phase, const QColor& color,
                      bool rounded) {
  const double s = avatar.width();
  if (s <= 0) return;
  const QPointF c = avatar.center();
  const double r = s / 2;
  // One unit of phase is one full turn of `t`; the branches multiply or divide it to run faster or
  // slower.
  const double t = kTau * phase;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  switch (frame) {
    case AvatarFrame::neon: {
      const QPainterPath ring = ringPath(avatar, 0.05 * s, rounded);
      // The blur breathes twice per unit of phase, between 0.055 and 0.1 of the width. The paler
      // core is stroked afterwards so that it stays sharp on top.
      blurredStroke(p, ring, withAlphaF(color, 0.9), 0.06 * s, (0.05 + 0.05 * (0.55 + 0.45 * std::sin(2 * t))) * s);
      strokeRing(p, ring, mixF(color, Qt::white, 0.55), 0.035 * s);
      break;
    }
    case AvatarFrame::rainbow:
      strokeRing(p, ringPath(avatar, 0.05 * s, rounded),
                 sweep(c, t, {0xFF3B30, 0xFF9500, 0xFFCC00, 0x34C759, 0x32ADE6, 0x5856D6, 0xAF52DE, 0xFF3B30}), 0.07 * s);
      break;
    case AvatarFrame::gold: {
      strokeRing(p, ringPath(avatar, 0.05 * s, rounded),
                 sweep(c, t / 2, {0x8C6A1A, 0xF7E08A, 0xB8891F, 0xFFF3B0, 0x9A7420, 0xF7E08A, 0x8C6A1A}), 0.075 * s);
      // The glint starts at the top and turns twice as fast as the metal: at phase 0.25 it is at
      // the right while the gradient has moved 45 degrees.
      const QPointF glint = c + dir(t - M_PI / 2) * (r + 0.05 * s);
      QRadialGradient light(glint, 0.07 * s);
      light.setColorAt(0, withAlphaF(Qt::white, 0.95));
      light.setColorAt(1, withAlphaF(Qt::white, 0));
      p.setBrush(light);
      p.drawEllipse(glint, 0.07 * s, 0.07 * s);
      break;
    }
    case AvatarFrame::fire: {
      QPainterPath glow;
      glow.addEllipse(c, r + 0.04 * s, r + 0.04 * s);
      blurredStroke(p, glow, QColor(0xFF7043), 0.06 * s, 0.04 * s);
      paintFlames(p, c, s, r, t);
      break;
    }
    case AvatarFrame::ice: {
      strokeRing(p, ringPath(avatar, 0.045 * s, rounded), sweep(c, 0, {0xE3F7FF, 0x8ED6FF, 0xFFFFFF, 0x8ED6FF, 0xE3F7FF}),
                 0.05 * s);
      for (int i = 0; i < 14; ++i) {
        const double a = kTau * i / 14;
        const QPointF base = c + dir(a) * (r + 0.06 * s);
        const QPointF w = QPointF(-std::sin(a), std::cos(a)) * (0.025 * s);
        // The remainder repeats 0, 1, 2, giving lengths of 0.07, 0.095 and 0.12 of the width, so
        // the icicles look uneven yet never change between frames.
        const double length = (0.07 + 0.025 * ((7 * i) % 3)) * s;
        QPainterPath icicle(base + w);
        icicle.lineTo(base + dir(a) * length);
        icicle.lineTo(base - w);
        icicle.closeSubpath();
        p.fillPath(icicle, QColor(0xD6F2FF));
      }
      for (int j = 0; j < 4; ++j) {
        const double v = std::sin(1.7 * j + 2 * t);
        // Only the positive half of the sine shows, so each sparkle swells, shrinks and then rests
        // unseen.
        if (v > 0) paintSparkle(p, c + dir(1.9 * j + 0.4) * (r + 0.12 * s), Qt::white, 0.06 * s * v);
      }
      break;
    }
    case AvatarFrame::hearts:
      // Colours alternate, the ring of hearts drifts a quarter turn per unit of phase, and each
      // one beats by 12 percent in its own time.
      for (int i = 0; i < 8; ++i)
        paintHeart(p, c + dir(kTau * i / 8 + t / 4) * (r + 0.09 * s), QColor(i % 2 ? 0xFF8FA3 : 0xFF4D6D),
                   0.13 * s * (1 + 0.12 * std::sin(i + 3 * t)));
      break;
    case AvatarFrame::stars:
      // The size swings between half and full. Even stars are the larger ones, and every third,
      // from the first at the top, is white.
      for (int i = 0; i < 7; ++i)
        paintStar(p, c + dir(kTau * i / 7 - M_PI / 2 + t / 6) * (r + 0.09 * s),
                  i % 3 == 0 ? QColor(Qt::white) : QColor(0xFFD54F),
                  (i % 2 ? 0.06 : 0.085) * s * (0.75 + 0.25 * std::sin(1.3 * i + 2 * t)));
      break;
    case AvatarFrame::wreath:
      for (int i = 0; i < 22; ++i) {
        const double a = kTau * i / 22;
        p.save();
        p.translate(c + dir(a) * (r + 0.07 * s));
        // The quarter turn lays the leaf's long axis along the radius; alternate leaves then lean
        // half a radian to either side and sway slightly.
        p.rotate(qRadiansToDegrees(a + M_PI / 2 + (i % 2 ? -0.5 : 0.5) + 0.12 * std::sin(i + t)));
        p.setBrush(QColor(i % 3 == 0 ? 0x2E7D32 : i % 2 ? 0x66BB6A : 0x43A047));
        p.drawEllipse(QPointF(0, 0), 0.035 * s, 0.075 * s);
        p.restore();
      }
      p.setBrush(QColor(0xE53935));
      // Angles near half of M_PI point down, so the three berries sit at the bottom; they come
      // after the leaves to lie on top.
      for (double theta : {0.35 * M_PI, 0.5 * M_PI, 0.65 * M_PI})
        p.drawEllipse(c + dir(theta) * (r + 0.1 * s), 0.035 * s, 0.035 * s);
      break;
    case AvatarFrame::cat:
      paintEar(p, c, s, r, t, -1, color);
      paintEar(p, c, s, r, t, 1, color);
      break;
    case AvatarFrame::crown:
      paintCrown(p, c, s, r, t);
      break;
  }
  p.restore();
}

// ---- effects

const std::vector<ProfileEffectInfo>& profileEffectTable() {
  static const std::vector<ProfileEffectInfo> table = {
      {ProfileEffect::snow, "snow", "Снег"},           {ProfileEffect::hearts, "hearts", "Сердечки"},
      {ProfileEffect::sparkles, "sparkles", "Искры"},  {ProfileEffect::confetti, "confetti", "Конфетти"},
      {ProfileEffect::bubbles, "bubbles", "Пузыри"},   {ProfileEffect::leaves, "leaves", "Листопад"},
      {ProfileEffect::fireflies, "fireflies", "Светлячки"}, {ProfileEffect::sakura, "sakura", "Сакура"}};
  return table;
}

std::optional<ProfileEffect> profileEffectById(const std::optional<QString>& id) {
  if (!id) return std::nullopt;
  for (const auto& e : profileEffectTable())
    if (*id == QLatin1String(e.id)) return e.effect;
  return std::nullopt;
}

// The list is made on first use and not changed afterwards, so the returned reference stays valid.
const std::vector<EffectParticle>& effectParticles(ProfileEffect effect) {
  static std::array<std::vector<EffectParticle>, kProfileEffectCount> cache;
  auto& list = cache[size_t(effect)];
  if (list.empty()) {
    // A fixed seed per effect gives the same particles on every run: value 2 seeds with 15855.
    // Changing the seed or the order of the draws below rearranges the whole effect.
    QRandomGenerator gen(quint32(int(effect) * 7919 + 17));
    list.reserve(kEffectParticles);
    for (int i = 0; i < kEffectParticles; ++i) {
      EffectParticle e{};
      e.x = gen.generateDouble();
      e.y = gen.generateDouble();
      e.size = gen.generateDouble();
      e.speed = 0.6 + 0.8 * gen.generateDouble();
      e.phase = kTau * gen.generateDouble();
      e.tone = gen.generateDouble();
      list.push_back(e);
    }
  }
  return list;
}

// An empty area gets none; any other gets at least 6, even at density 0, and at most
// kEffectParticles, which keeps the painter's index inside the list.
int effectParticleCount(const QSizeF& area, double density) {
  if (area.width() <= 0 || area.height() <= 0) return 0;
  // An area of 88000, such as 400 by 220, counts in full. At 200 by 110 the share would be 0.25
  // and is raised to 0.35.
  const double a = std::clamp(area.width() * area.height() / 88000, 0.35, 1.0);
  return int(std::clamp(std::lround(kEffectParticles * density * a), 6L, long(kEffectParticles)));
}

// Nothing is clipped to `area`, so particles near its edges reach outside. Speeds are fractional
// and `phase` is not wrapped here, so phase 1 does not repeat the picture of phase 0.
void paintProfileEffect(QPainter& p, const QRectF& area, ProfileEffect effect, double phase, double density) {
  const int n = effectParticleCount(area.size(), density);
  if (n == 0) return;
  const double W = area.width(), H = area.height();
  const double t = phase, h = kTau * phase;
  const auto& particles = effectParticles(effect);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.translate(area.topLeft());
  for (int i = 0; i < n; ++i) {
    const EffectParticle& e = particles[size_t(i)];
    switch (effect) {
      case ProfileEffect::snow: {
        const double y = frac(e.y + t * e.speed);
        p.setBrush(withAlphaF(Qt::white, 0.55 + 0.4 * e.size));
        const double radius = 1.4 + 2.4 * e.size;
        // The fall runs from 10 above the area to 10 below it. A flake's radius is at most 3.8, so
        // its jump back to the top happens out of sight.
        p.drawEllipse(QPointF(e.x * W + 14 * std::sin(e.speed * h + e.phase), y * (H + 20) - 10), radius, radius);
        break;
      }
      case ProfileEffect::hearts: {
        const double y = frac(e.y + 0.8 * t * e.speed);
        // Fades in over the first 15 percent of the climb and out over the last 20: at `y` 0.9 the
        // factor is 0.5.
        const double f = y < 0.15 ? y / 0.15 : y > 0.8 ? (1 - y) / 0.2 : 1;
        paintHeart(p, QPointF(e.x * W + 10 * std::sin(e.phase + 1.3 * h), H + 16 - y * (H + 32)),
                   withAlphaF(mixF(QColor(0xFF4D6D), QColor(0xFFB3C1), e.tone), 0.85 * f), 9 + 9 * e.size);
        break;
      }
      case ProfileEffect::sparkles: {
        // Half a sine over each cycle, so the size goes from 0 up to 1 and back without turning
        // negative; the particle's phase, scaled to 0 to 1, staggers the start.
        const double q = std::sin(M_PI * frac(2 * t * e.speed + e.phase / kTau));
        paintSparkle(p, QPointF(e.x * W, e.y * H), withAlphaF(mixF(Qt::white, QColor(0xFFE082), e.tone), 0.9),
                     q * (4 + 7 * e.size));
        break;
      }
      case ProfileEffect::confetti: {
        static const QRgb colours[6] = {0xFF5252, 0xFFD740, 0x69F0AE, 0x40C4FF, 0xE040FB, 0xFF6E40};
        const double y = frac(e.y + 1.1 * t * e.speed);
        p.save();
        p.translate(e.x * W + 8 * std::sin(2 * h + e.phase), y * (H + 20) - 10);
        p.rotate(qRadiansToDegrees(2 * h * e.speed + e.phase));
        const double w = 4 + 4 * e.size;
        // The changing height makes the flat strip seem to tumble: with `size` 1 it runs between 7
        // and 12.
        const double ht = 7 + 5 * e.size * std::abs(0.5 + 0.5 * std::cos(e.phase + 3 * h));
        // `tone` is below 1, so this picks 0 to 5; 0.5 gives the fourth colour.
        p.fillRect(QRectF(-w / 2, -ht / 2, w, ht), QColor::fromRgb(colours[int(std::floor(6 * e.tone)) % 6]));
        p.restore();
        break;
      }
      case ProfileEffect::bubbles: {
        const double y = frac(e.y + 0.7 * t * e.speed);
        const double f = y > 0.85 ? (1 - y) / 0.15 : 1;
        // Bubbles rise, entering 14 below the area and leaving 14 above, just more than their
        // largest radius of 13.
        const QPointF q(e.x * W + 12 * std::sin(e.phase + 1.1 * h), H + 14 - y * (H + 28));
        const double radius = 4 + 9 * e.size;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(withAlphaF(Qt::white, 0.7 * f), 1.4));
        p.drawEllipse(q, radius, radius);
        // The pen goes off again so that the highlight, and the next bubble's state, carry no
        // outline.
        p.setPen(Qt::NoPen);
        p.setBrush(withAlphaF(Qt::white, 0.6 * f));
        p.drawEllipse(q - QPointF(0.35 * radius, 0.35 * radius), 0.22 * radius, 0.22 * radius);
        break;
      }
      case ProfileEffect::leaves: {
        const double y = frac(e.y + 0.6 * t * e.speed);
        p.save();
        p.translate(e.x * W + 22 * std::sin(h + e.phase), y * (H + 24) - 12);
        p.rotate(qRadiansToDegrees(1.2 * std::sin(e.phase + 1.5 * h)));
        p.setBrush(withAlphaF(mixF(QColor(0xFF8F00), QColor(0xD84315), e.tone), 0.9));
        // drawEllipse takes radii, hence the halves: the smallest leaf is 7 wide and 13 long.
        p.drawEllipse(QPointF(0, 0), (7 + 5 * e.size) / 2, (13 + 7 * e.size) / 2);
        p.restore();
        break;
      }
      case ProfileEffect::fireflies: {
        // Fireflies do not cross the area; each circles its own spot by up to 6 percent of the
        // width and 8 of the height.
        const QPointF q((e.x + 0.06 * std::sin(e.speed * h + e.phase)) * W,
                        (e.y + 0.08 * std::cos(0.8 * e.speed * h + 1.3 * e.phase)) * H);
        // The glow pulses between 0.35 and 1, so a firefly dims but does not go out.
        const double g = 0.35 + 0.65 * (0.5 + 0.5 * std::sin(3 * e.speed * h + e.phase));
        const double radius = 7 + 5 * e.size;
        QRadialGradient glow(q, radius);
        glow.setColorAt(0, withAlphaF(QColor(0xE6FF7A), 0.55 * g));
        glow.setColorAt(1, withAlphaF(QColor(0xE6FF7A), 0));
        p.setBrush(glow);
        p.drawEllipse(q, radius, radius);
        p.setBrush(withAlphaF(QColor(0xF4FF9E), g));
        p.drawEllipse(q, 1.6 + e.size, 1.6 + e.size);
        break;
      }
      case ProfileEffect::sakura: {
        const double y = frac(e.y + 0.7 * t * e.speed);
        // The wind carries a petal right by a quarter of the width during its fall. Past the right
        // edge it comes in at the left: 0.9 at `y` 0.8 becomes 0.1.
        const double x = frac(e.x + 0.25 * y);
        p.save();
        p.translate(x * W + 10 * std::sin(h + e.phase), y * (H + 24) - 12);
        p.rotate(qRadiansToDegrees(e.speed * h + e.phase));
        // `bulge` is a control point, which the curve meets only halfway: 7 gives a petal about
        // 3.5 to each side.
        const double tipY = 6 + 3 * e.size, bulge = 5 + 2 * e.size;
        QPainterPath petal(QPointF(0, -tipY));
        petal.quadTo(QPointF(bulge, -2), QPointF(0, tipY));
        petal.quadTo(QPointF(-bulge, -2), QPointF(0, -tipY));
        petal.closeSubpath();
        p.fillPath(petal, withAlphaF(mixF(QColor(0xFFC1D6), QColor(0xFF8FB8), e.tone), 0.9));
        p.restore();
        break;
      }
    }
  }
  p.restore();
}

// The profile's first colour wins. Without colours the current theme's primary is read anew on
// each call, so a later call follows a change of theme.
QColor frameColourOf(const ProfileStyle& style) {
  return style.colors.empty() ? Theme::current().scheme().primary : profileColor(style.colors.front());
}

}  // namespace pelk
