// The built-in frames and effects as pictures: pixels where each element must be and where
// nothing may be, round and rounded; the particle sets, their counts and places; the poses of
// the custom effect's motions.
#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>
#include <QWidget>
#include <cmath>

#include "profile/decorations.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/avatar_frames.h"

namespace pelk {
namespace {

// The avatar is 200 px with its centre at (200, 200) on a 400 px canvas.
constexpr double kSide = 200;
// The avatar covers 100 to 300 on both axes, which leaves 100 px on every side for what a frame
// draws outside it. Its radius is therefore 100, and the distances in the samples are measured
// from this centre.
const QPointF kCentre(200, 200);
const QRectF kAvatar(100, 100, kSide, kSide);
const QColor kColour(0x3390EC);

// A new QImage holds undefined pixels, so the fill is needed. It also makes alpha 0 mean that
// nothing was painted there, which the checks for empty places rest on.
QImage canvas() {
  QImage image(400, 400, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  return image;
}

// Paints the frame alone, without an avatar under it, so a pixel shows the frame's own colour and
// alpha. Phase is the part of a loop, from 0 to 1.
QImage framed(AvatarFrame frame, double phase, bool rounded) {
  QImage image = canvas();
  QPainter p(&image);
  paintAvatarFrame(p, kAvatar, frame, phase, kColour, rounded);
  return image;
}

// Takes the pixel that contains the point. The point must lie on the image, as pixelColor gives no
// valid colour outside it.
QColor at(const QImage& image, QPointF pt) { return image.pixelColor(int(std::floor(pt.x())), int(std::floor(pt.y()))); }

// Angle 0 points right, and since y grows downwards, angles run clockwise: pi / 2 is the bottom
// and -pi / 2 the top. For example, polar(-pi / 2, 110) is (200, 90), 10 px above the avatar.
QPointF polar(double angle, double radius) { return kCentre + QPointF(std::cos(angle), std::sin(angle)) * radius; }

// A point given in a frame of reference moved to `origin` and turned by `turn` radians.
QPointF turned(QPointF origin, double turn, QPointF local) {
  // Turns the local point first and moves it afterwards. With y downwards a positive turn is
  // clockwise, so the crown's -0.18 leans it to the left, and a local (0, -80) lies 80 px from the
  // origin along the leaning axis.
  return origin + QPointF(local.x() * std::cos(turn) - local.y() * std::sin(turn),
                          local.x() * std::sin(turn) + local.y() * std::cos(turn));
}

::testing::AssertionResult near(const QColor& got, const QColor& want, int tolerance = 10) {
  // The channel that is furthest off decides, alpha among them, so a right colour drawn half
  // transparent doesn't pass. A difference equal to the tolerance still does.
  const int d = std::max({std::abs(got.red() - want.red()), std::abs(got.green() - want.green()),
                          std::abs(got.blue() - want.blue()), std::abs(got.alpha() - want.alpha())});
  if (d <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.name(QColor::HexArgb).toStdString() << " is not "
                                       << want.name(QColor::HexArgb).toStdString();
}

// Goes in a straight line from a at t = 0 to b at t = 1. The result is opaque whatever the alpha
// of a and b, so callers set alpha afterwards. The neon core, 0.55 of the way from kColour to
// white, comes to about (163, 205, 246).
QColor mixed(QColor a, QColor b, double t) {
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// One sampled point of a frame: the colour it must have, or none for an empty pixel.
struct Sample {
  // Names the sample in the failure trace, as many samples share one frame.
  const char* what;
  AvatarFrame frame;
  double phase;
  QPointF point;
  std::optional<QColor> colour;
  bool roundOnly = false;  // a point on the circular ring, which the rounded square leaves
};

// Lists the points for a 200 px avatar. Positions are in canvas pixels, so changing kSide or a
// frame's proportions means working them out again.
std::vector<Sample> samples() {
  const double pi = M_PI;
  const QColor neonCore = mixed(kColour, Qt::white, 0.55);
  // Cat: the left ear's origin and turn at phase 0.
  const QPointF leftEar = kCentre + QPointF(std::cos(-0.62 - pi / 2), std::sin(-0.62 - pi / 2)) * 92;
  // The ears mirror each other, 0.62 rad to either side of the top and 92 px from the centre:
  // about (146.5, 125.1) and (253.5, 125.1).
  const QPointF rightEar = kCentre + QPointF(std::cos(0.62 - pi / 2), std::sin(0.62 - pi / 2)) * 92;
  // Crown: origin 0.92 r above the centre, turned by -0.18; w = 112, h = 68.
  const QPointF crown = kCentre + QPointF(0, -92);
  // The numbers follow from the shapes. A flame starts at 104 and is 29.6 long, with its middle
  // colour at 0.55 of the length, so 0.85 is 0.3 / 0.45 of the way from there to the tip. Hearts
  // sit pi / 4 apart, which makes pi / 8 the gap, and half a loop moves an odd heart to an even
  // place. Crown points are shares of w and h: 33.6 is 0.3 of 112, 9.52 is 0.14 of 68 and 54.4 is
  // 0.8 of 68.
  return {
      {"neon core on the ring", AvatarFrame::neon, 0, polar(0, 110), neonCore},
      {"neon leaves the middle empty", AvatarFrame::neon, 0, kCentre, std::nullopt},
      {"neon leaves the corner empty", AvatarFrame::neon, 0, {3, 3}, std::nullopt},
      {"rainbow's fourth colour at three sevenths", AvatarFrame::rainbow, 0, polar(2 * pi * 3 / 7, 110), QColor(0x34C759), true},
      {"rainbow turned a quarter", AvatarFrame::rainbow, 0.25, polar(2 * pi * 3 / 7 + pi / 2, 110), QColor(0x34C759), true},
      {"rainbow starts red", AvatarFrame::rainbow, 0, polar(0.02, 110), QColor(0xFF3B30)},
      {"gold glint on top", AvatarFrame::gold, 0, polar(-pi / 2, 110), QColor(0xFEFEFC)},
      {"gold glint on the right a quarter later", AvatarFrame::gold, 0.25, polar(0, 110), QColor(0xFEFEFC)},
      {"flame near its base", AvatarFrame::fire, 0, polar(0, 104 + 0.3 * 29.6), mixed(QColor(0xFFEB3B), QColor(0xFF9800), 0.3 / 0.55)},
      {"flame near its tip", AvatarFrame::fire, 0, polar(0, 104 + 0.85 * 29.6), mixed(QColor(0xFF9800), QColor(0xE53935), 0.3 / 0.45)},
      {"nothing beyond the flames", AvatarFrame::fire, 0, polar(0.3, 160), std::nullopt},
      {"icicle", AvatarFrame::ice, 0, polar(0, 116), QColor(0xD6F2FF)},
      {"the third icicle is the longest", AvatarFrame::ice, 0, polar(2 * 2 * pi / 14, 112 + 10), QColor(0xD6F2FF)},
      {"nothing past the short icicle", AvatarFrame::ice, 0, polar(0, 130), std::nullopt},
      {"a glint shows", AvatarFrame::ice, 0, polar(1.9 + 0.4, 124), QColor(Qt::white)},
      {"that glint is gone a quarter later", AvatarFrame::ice, 0.25, polar(1.9 + 0.4, 124), std::nullopt, true},
      {"even heart", AvatarFrame::hearts, 0, polar(0, 118) + QPointF(0, 2.6), QColor(0xFF4D6D)},
      {"odd heart", AvatarFrame::hearts, 0, polar(pi / 4, 118) + QPointF(0, 2.9), QColor(0xFF8FA3)},
      {"hearts turned one place at half a loop", AvatarFrame::hearts, 0.5, polar(0, 118) + QPointF(0, 2.6), QColor(0xFF8FA3)},
      {"nothing between hearts", AvatarFrame::hearts, 0, polar(pi / 8, 118), std::nullopt},
      {"white star on top", AvatarFrame::stars, 0, polar(-pi / 2, 118), QColor(Qt::white)},
      {"yellow second star", AvatarFrame::stars, 0, polar(2 * pi / 7 - pi / 2, 118), QColor(0xFFD54F)},
      {"white fourth star", AvatarFrame::stars, 0, polar(2 * pi * 3 / 7 - pi / 2, 118), QColor(Qt::white)},
      {"nothing between stars", AvatarFrame::stars, 0, polar(pi / 7 - pi / 2, 118), std::nullopt},
      {"dark leaf at every third", AvatarFrame::wreath, 0, polar(0, 114), QColor(0x2E7D32)},
      {"light odd leaf", AvatarFrame::wreath, 0, polar(2 * pi / 22, 114), QColor(0x66BB6A)},
      {"mid even leaf", AvatarFrame::wreath, 0, polar(2 * 2 * pi / 22, 114), QColor(0x43A047)},
      {"berry at the bottom", AvatarFrame::wreath, 0, polar(pi / 2, 120), QColor(0xE53935)},
      {"inner left ear", AvatarFrame::cat, 0, turned(leftEar, -0.77, {0, -34}), QColor(0xFFB3C6)},
      {"outer left ear", AvatarFrame::cat, 0, turned(leftEar, -0.77, {-24, -3.4}), kColour},
      {"inner right ear", AvatarFrame::cat, 0, turned(rightEar, 0.77, {0, -34}), QColor(0xFFB3C6)},
      {"no ear at the bottom", AvatarFrame::cat, 0, polar(pi / 2, 110), std::nullopt},
      {"blue gem", AvatarFrame::crown, 0, turned(crown, -0.18, {0, -9.52}), QColor(0x1E88E5)},
      {"red gem", AvatarFrame::crown, 0, turned(crown, -0.18, {-33.6, -9.52}), QColor(0xE53935)},
      {"green gem", AvatarFrame::crown, 0, turned(crown, -0.18, {33.6, -9.52}), QColor(0x43A047)},
      {"crown's sparkle", AvatarFrame::crown, 0, turned(crown, -0.18, {5.6, -42.16}), QColor(Qt::white)},
      {"crown's spike", AvatarFrame::crown, 0, turned(crown, -0.18, {0, -54.4}), mixed(QColor(0xFFF3B0), QColor(0xF2C94C), 0.4)},
      {"nothing above the crown", AvatarFrame::crown, 0, turned(crown, -0.18, {0, -80}), std::nullopt},
  };
}

// Each frame's elements stand where their geometry puts them, on circles for the rounded
// avatar too (only ring frames follow the rounded square, checked below).
TEST(AvatarFrames, ElementsWhereTheGeometryPutsThem) {
  for (bool rounded : {false, true}) {
    for (const Sample& s : samples()) {
      // These points lie on the circular ring only. On a rounded square the ring runs elsewhere,
      // so neither a colour nor an empty pixel can be expected there.
      if (rounded && s.roundOnly) continue;
      SCOPED_TRACE(std::string(s.what) + (rounded ? " (rounded)" : " (round)"));
      const QColor got = at(framed(s.frame, s.phase, rounded), s.point);
      if (s.colour) {
        EXPECT_TRUE(near(got, *s.colour, 14));
      } else {
        // Allows a faint trace of a smoothed edge but nothing that could be seen as an element.
        EXPECT_LT(got.alpha(), 8) << got.name(QColor::HexArgb).toStdString();
      }
    }
  }
}

// Ring frames follow a rounded square with corners of 0.3 s + growth; on a round avatar the same
// corner point holds no stroke.
TEST(AvatarFrames, RingFramesFollowTheRoundedSquare) {
  // grow is how far the middle of the stroke lies outside the avatar's edge. For the first three
  // it is the 10 px that put their ring at radius 110 in the samples.
  struct Case {
    AvatarFrame frame;
    double grow;
  };
  for (const Case& c : {Case{AvatarFrame::neon, 10}, Case{AvatarFrame::rainbow, 10}, Case{AvatarFrame::gold, 10},
                        Case{AvatarFrame::ice, 9}}) {
    SCOPED_TRACE(avatarFrameInfo(c.frame).id);
    // The corner arc's middle: corner centre inset by the radius, then out along the diagonal.
    const double radius = 0.3 * kSide + c.grow;
    const double inset = kAvatar.left() - c.grow + radius;
    const QPointF corner(inset - radius / std::sqrt(2.0), inset - radius / std::sqrt(2.0));
    EXPECT_EQ(at(framed(c.frame, 0, true), corner).alpha(), 255);
    // Neon may still leave partial alpha this far from its circle, so it gets a wider limit than
    // the others.
    EXPECT_LT(at(framed(c.frame, 0, false), corner).alpha(), c.frame == AvatarFrame::neon ? 128 : 8);
  }
}

TEST(AvatarFrames, TableAndIds) {
  // Ends the test at once on a mismatch, as a table that is out of step with the count makes the
  // lookups below meaningless.
  ASSERT_EQ(avatarFrameTable().size(), size_t(kAvatarFrameCount));
  EXPECT_EQ(avatarFrameById(QStringLiteral("crown")), AvatarFrame::crown);
  EXPECT_EQ(avatarFrameById(QStringLiteral("neon")), AvatarFrame::neon);
  // Ids must match exactly, case included, so "Neon" isn't "neon". An unknown or missing id gives
  // no frame instead of a default one.
  for (const std::optional<QString>& id : {std::optional<QString>(QStringLiteral("halo")),
                                           std::optional<QString>(QString()), std::optional<QString>(QStringLiteral("Neon")),
                                           std::optional<QString>()})
    EXPECT_EQ(avatarFrameById(id), std::nullopt);
  EXPECT_EQ(profileEffectById(QStringLiteral("sakura")), ProfileEffect::sakura);
  EXPECT_EQ(profileEffectById(QStringLiteral("rain")), std::nullopt);
  EXPECT_EQ(profileEffectById(std::nullopt), std::nullopt);
  // The reach is the room a frame needs outside an avatar of side 100. QMarginsF takes left, top,
  // right, bottom, so crown and cat need extra room only above, 42 and 30 against 14, while fire
  // needs 20 all round.
  EXPECT_EQ(avatarFrameReach(AvatarFrame::crown, 100), QMarginsF(14, 42, 14, 14));
  EXPECT_EQ(avatarFrameReach(AvatarFrame::cat, 100), QMarginsF(14, 30, 14, 14));
  EXPECT_EQ(avatarFrameReach(AvatarFrame::fire, 100), QMarginsF(20, 20, 20, 20));
}

// A style naming a frame and an effect this build does not know draws nothing beyond the
// avatar itself.
TEST(AvatarFrames, UnknownIdsDrawNothing) {
  // Declared before the decorations that are given its address, so it is destroyed after them.
  QWidget host;
  StyleDecorations decor(&host);
  ProfileStyle style;
  style.frame = QStringLiteral("halo");
  style.effect = QStringLiteral("rain");
  decor.setStyle(style);
  const AvatarSpec spec(AvatarKind::user, 1, QStringLiteral("Анна"));
  AvatarDraw draw;
  // Returns a null image for every layer asked for, so no layer picture can appear in either of
  // the two paintings.
  draw.layer = [](const QString&) { return QImage(); };
  QImage image = canvas();
  {
    // The inner block ends the painter before the image is compared, and the same is done for the
    // plain one below.
    QPainter p(&image);
    AvatarPainter::paint(p, kAvatar, spec, style, draw);
    decor.paintEffect(p, QRectF(0, 0, 400, 400), 1);
  }
  QImage plain = canvas();
  {
    // Same avatar, place and draw settings, with an empty style. The only difference left between
    // the two pictures is the pair of unknown ids.
    QPainter p(&plain);
    AvatarPainter::paint(p, kAvatar, spec, ProfileStyle{}, draw);
  }
  // Compares every pixel, so even a faint mark from an unknown frame or effect fails.
  EXPECT_EQ(image, plain);
}

// A style's frame is drawn in the style's first background colour, else in the theme's primary.
TEST(AvatarFrames, FrameColourIsTheStylesFirstBackground) {
  // The outer left ear of the samples above, a spot the cat frame fills with the plain frame
  // colour, so the pixel tells directly which colour was chosen.
  const QPointF outerEar = turned(kCentre + QPointF(std::cos(-0.62 - M_PI / 2), std::sin(-0.62 - M_PI / 2)) * 92, -0.77,
                                  {-24, -3.4});
  struct Case {
    std::vector<quint32> colours;
    QColor want;
  };
  // With two colours the first must win and the second must not show. Without any, the expected
  // colour is read from the current theme and not written out, so the row holds under whichever
  // theme is set.
  for (const Case& c : {Case{{0xE53935, 0x1E88E5}, QColor(0xE53935)}, Case{{0x43A047}, QColor(0x43A047)},
                        Case{{}, Theme::current().scheme().primary}}) {
    ProfileStyle style;
    style.frame = QStringLiteral("cat");
    style.colors = c.colours;
    QImage image = canvas();
    {
      QPainter p(&image);
      AvatarPainter::paint(p, kAvatar, AvatarSpec(AvatarKind::user, 1, QStringLiteral("Анна")), style, AvatarDraw{});
    }
    EXPECT_TRUE(near(at(image, outerEar), c.want, 14)) << c.colours.size() << " colours";
  }
}

// At 420 x 210, density 1 gives 48, and 0.6 gives 29, which is 28.8 rounded. Density 2 stays at 48
// and density 0 still gives 6, so both ends are limited. An area without width or height gives 0,
// ahead of that lower limit.
TEST(ProfileEffects, ParticleCounts) {
  struct Case {
    QSizeF area;
    double density;
    int count;
  };
  for (const Case& c : {Case{{100, 64}, 0.45, 8}, Case{{420, 210}, 1, 48}, Case{{420, 210}, 0.6, 29},
                        Case{{200, 200}, 0.7, 15}, Case{{100, 64}, 0, 6}, Case{{420, 210}, 2, 48},
                        Case{{0, 50}, 1, 0}, Case{{50, 0}, 1, 0}}) {
    SCOPED_TRACE(QStringLiteral("%1x%2 at %3").arg(c.area.width()).arg(c.area.height()).arg(c.density).toStdString());
    EXPECT_EQ(effectParticleCount(c.area, c.density), c.count);
  }
}

TEST(ProfileEffects, ParticleSetsAreFixedPerEffect) {
  for (const auto& e : profileEffectTable()) {
    const auto& list = effectParticles(e.effect);
    ASSERT_EQ(list.size(), size_t(kEffectParticles));
    // The same address on a second call means the set is kept and not built anew, so each repaint
    // sees the same particles and they move instead of jumping.
    EXPECT_EQ(&list, &effectParticles(e.effect));
    // Both ranges include the lower end and leave out the upper one. The lowest speed is above
    // zero, so no particle stands still for want of speed.
    for (const EffectParticle& q : list) {
      EXPECT_GE(q.speed, 0.6);
      EXPECT_LT(q.speed, 1.4);
      EXPECT_GE(q.phase, 0);
      EXPECT_LT(q.phase, 2 * M_PI);
    }
  }
  // Every effect has a layout of its own.
  EXPECT_NE(effectParticles(ProfileEffect::snow)[0].x, effectParticles(ProfileEffect::hearts)[0].x);
  EXPECT_NE(effectParticles(ProfileEffect::snow)[5].y, effectParticles(ProfileEffect::sakura)[5].y);
}

// Where a particle's body is centred at a phase on W x H, and the colour there.
struct Body {
  // In the units of the W x H area, before any scaling of the painter.
  QPointF centre;
  QColor colour;
};
// Works the place and colour out a second time, apart from the painter, so a change to an effect's
// motion or colours has to be made here as well. t is the part of the loop and h the same as an
// angle.
Body bodyOf(ProfileEffect effect, const EffectParticle& e, double t, double W, double H) {
  const double h = 2 * M_PI * t;
  // Keeps the part after the whole number: 1.3 gives 0.3. Multiplied by H + 20 and moved up by 10
  // it makes a fall from -10 to H + 10, so a particle wraps round outside the area and not in
  // view.
  const auto frac = [](double v) { return v - std::floor(v); };
  switch (effect) {
    case ProfileEffect::snow: {
      QColor c(Qt::white);
      // A larger flake is less transparent: size 0.5 gives 0.55 + 0.2 = 0.75.
      c.setAlphaF(float(0.55 + 0.4 * e.size));
      return {{e.x * W + 14 * std::sin(e.speed * h + e.phase), frac(e.y + t * e.speed) * (H + 20) - 10}, c};
    }
    case ProfileEffect::sparkles: {
      QColor c = mixed(Qt::white, QColor(0xFFE082), e.tone);
      c.setAlphaF(0.9f);
      return {{e.x * W, e.y * H}, c};
    }
    case ProfileEffect::fireflies: {
      // The core over the glow's centre.
      const double g = 0.35 + 0.65 * (0.5 + 0.5 * std::sin(3 * e.speed * h + e.phase));
      // Usual blending of the core over its glow. With g = 0.5 the glow is 0.275, and the two
      // together have alpha 0.5 + 0.275 * 0.5 = 0.6375.
      const double glow = 0.55 * g, alpha = g + glow * (1 - g);
      const QColor core(0xF4FF9E), halo(0xE6FF7A);
      // Divides by the joint alpha because QColor holds colours that aren't multiplied by it, as
      // pixelColor returns them.
      const auto channel = [&](double a, double b) { return (a * g + b * glow * (1 - g)) / alpha; };
      QColor c = QColor::fromRgbF(float(channel(core.redF(), halo.redF())), float(channel(core.greenF(), halo.greenF())),
                                  float(channel(core.blueF(), halo.blueF())), float(alpha));
      return {{(e.x + 0.06 * std::sin(e.speed * h + e.phase)) * W, (e.y + 0.08 * std::cos(0.8 * e.speed * h + 1.3 * e.phase)) * H},
              c};
    }
    default: {
      // tone picks one of six colours: 0.5 gives index 3. The remainder keeps a tone of exactly 1
      // in the table by sending it back to index 0.
      static const QRgb colours[6] = {0xFF5252, 0xFFD740, 0x69F0AE, 0x40C4FF, 0xE040FB, 0xFF6E40};
      return {{e.x * W + 8 * std::sin(2 * h + e.phase), frac(e.y + 1.1 * t * e.speed) * (H + 20) - 10},
              QColor::fromRgb(colours[int(std::floor(6 * e.tone)) % 6])};
    }
  }
}

// A particle with no other drawn particle near it shows at its seeded place in its colour; a
// particle past the drawn count leaves its place empty.
TEST(ProfileEffects, ParticlesAtTheirSeededPlaces) {
  // The area is the 420 x 210 of the count test, where density 1 draws 48 particles. The loop is
  // stopped at 0.35, away from its start, so motion is checked along with the seeded places.
  constexpr double W = 420, H = 210, t = 0.35;
  // Just the effects that bodyOf describes. Any other effect would fall into its confetti branch
  // and be compared with the wrong motion.
  for (ProfileEffect effect : {ProfileEffect::snow, ProfileEffect::sparkles, ProfileEffect::fireflies, ProfileEffect::confetti}) {
    SCOPED_TRACE(profileEffectTable()[size_t(effect)].id);
    const auto& list = effectParticles(effect);
    // Full density checks that particles are where they belong. The low one draws only the first
    // few, so the places of the rest must be empty.
    for (double density : {1.0, 0.125}) {
      const int drawn = effectParticleCount({W, H}, density);
      // Drawn at twice the size, so a sampled pixel lies close to the exact centre.
      QImage image(int(2 * W), int(2 * H), QImage::Format_ARGB32);
      image.fill(Qt::transparent);
      {
        QPainter p(&image);
        p.scale(2, 2);
        paintProfileEffect(p, QRectF(0, 0, W, H), effect, t, density);
      }
      // Many particles are skipped below, so the counts make sure that something was really
      // compared.
      int checked = 0, checkedEmpty = 0;
      for (int i = 0; i < kEffectParticles; ++i) {
        const Body b = bodyOf(effect, list[size_t(i)], t, W, H);
        const EffectParticle& e = list[size_t(i)];
        // Leaves out centres outside the area or within 4 units of its edge, where a body may be
        // cut off and a pixel might not exist.
        if (!QRectF(4, 4, W - 8, H - 8).contains(b.centre)) continue;
        // Bodies too small to cover a pixel's centre are left out.
        const double q = std::sin(M_PI * std::fmod(2 * t * e.speed + e.phase / (2 * M_PI), 1.0));
        if (effect == ProfileEffect::sparkles && q * (4 + 7 * e.size) < 5) continue;
        if ((effect == ProfileEffect::snow || effect == ProfileEffect::fireflies) && e.size < 0.3) continue;
        // Only drawn particles can cover this place, so j stops at the drawn count, also when i
        // itself lies past it. Within 34 units another body could mix its colour into the sample.
        bool alone = true;
        for (int j = 0; j < drawn; ++j)
          if (j != i && QLineF(b.centre, bodyOf(effect, list[size_t(j)], t, W, H).centre).length() < 34) alone = false;
        if (!alone) continue;
        // The painter was scaled by 2, so the centre has to be doubled to find its pixel.
        const QColor got = at(image, b.centre * 2);
        // The painter takes particles from the front of the list, so a lower density drops the
        // last ones and leaves the others where they were.
        if (i < drawn) {
          EXPECT_TRUE(near(got, b.colour, 12)) << "particle " << i;
          ++checked;
        } else {
          EXPECT_EQ(got.alpha(), 0) << "particle " << i << " is past the count";
          ++checkedEmpty;
        }
      }
      if (density == 1.0) EXPECT_GT(checked, 0);
      else EXPECT_GT(checkedEmpty, 0);
    }
  }
}

// Every motion at the start, middle and end of its progress, with r = 0.3.
TEST(DecorationPictures, PoseTable) {
  // One expected pose. p is the progress from 0 to 1, and x and y are shares of the area, so
  // values such as -0.15 or 1.15 lie outside it.
  struct Row {
    DecorationMotion motion;
    double p;
    DecorationPose want;  // x, y, opacity, rotation, scale
  };
  // Opacity is 0 at both ends of each motion, so the jump back to the start isn't seen. In the
  // middle it is 1, except 0.3 for twinkle and 0.4 for fireflies. The other values can be followed
  // with r = 0.3: rain moves x from 0.3 to 0.42 and y from -0.15 to 1.15, confetti makes three
  // full turns (18.849556 is 6 pi), and zoom goes from the middle to its own place while its scale
  // grows from 0.1 to 2.1.
  const Row rows[] = {
      {DecorationMotion::float_, 0, {0.387646, 0.700000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::float_, 0.5, {0.212354, 0.500000, 1.000000, 0.000000, 1.000000}},
      {DecorationMotion::float_, 1, {0.387646, 0.300000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::rain, 0, {0.300000, -0.150000, 0.000000, 0.150000, 1.000000}},
      {DecorationMotion::rain, 0.5, {0.360000, 0.500000, 1.000000, 0.150000, 1.000000}},
      {DecorationMotion::rain, 1, {0.420000, 1.150000, 0.000000, 0.150000, 1.000000}},
      {DecorationMotion::snow, 0, {0.300000, -0.100000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::snow, 0.5, {0.300000, 0.500000, 1.000000, 0.000000, 1.000000}},
      {DecorationMotion::snow, 1, {0.300000, 1.100000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::drift, 0, {-0.150000, 0.300000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::drift, 0.5, {0.500000, 0.300000, 1.000000, 0.251327, 1.000000}},
      {DecorationMotion::drift, 1, {1.150000, 0.300000, 0.000000, 0.502655, 1.000000}},
      {DecorationMotion::bubbles, 0, {0.300000, 1.100000, 0.000000, 0.000000, 0.400000}},
      {DecorationMotion::bubbles, 0.5, {0.300000, 0.500000, 1.000000, 0.000000, 0.800000}},
      {DecorationMotion::bubbles, 1, {0.300000, -0.100000, 0.000000, 0.000000, 1.200000}},
      {DecorationMotion::confetti, 0, {0.300000, -0.100000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::confetti, 0.5, {0.300000, 0.500000, 1.000000, 9.424778, 1.000000}},
      {DecorationMotion::confetti, 1, {0.300000, 1.100000, 0.000000, 18.849556, 1.000000}},
      {DecorationMotion::orbit, 0, {0.442063, 0.821370, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::orbit, 0.5, {0.557937, 0.178630, 1.000000, 0.000000, 1.000000}},
      {DecorationMotion::orbit, 1, {0.442063, 0.821370, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::spiral, 0, {0.500000, 0.500000, 0.000000, 0.000000, 0.350000}},
      {DecorationMotion::spiral, 0.5, {0.445471, 0.733723, 1.000000, 3.141593, 0.850000}},
      {DecorationMotion::spiral, 1, {0.390943, 0.967447, 0.000000, 6.283185, 1.350000}},
      {DecorationMotion::wave, 0, {0.000000, 0.792154, 0.000000, 0.300000, 1.000000}},
      {DecorationMotion::wave, 0.5, {0.500000, 0.792154, 1.000000, 0.300000, 1.000000}},
      {DecorationMotion::wave, 1, {1.000000, 0.792154, 0.000000, 0.300000, 1.000000}},
      {DecorationMotion::zigzag, 0, {0.300000, 0.000000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::zigzag, 0.5, {0.300000, 0.500000, 1.000000, 0.000000, 1.000000}},
      {DecorationMotion::zigzag, 1, {0.300000, 1.000000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::bounce, 0, {0.100000, 0.800000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::bounce, 0.5, {0.500000, 0.200000, 1.000000, 0.471239, 1.000000}},
      {DecorationMotion::bounce, 1, {0.900000, 0.800000, 0.000000, 0.942478, 1.000000}},
      {DecorationMotion::pulse, 0, {0.300000, 0.350000, 0.000000, 0.000000, 0.600000}},
      {DecorationMotion::pulse, 0.5, {0.300000, 0.350000, 1.000000, 0.000000, 1.200000}},
      {DecorationMotion::pulse, 1, {0.300000, 0.350000, 0.000000, 0.000000, 0.600000}},
      {DecorationMotion::twinkle, 0, {0.300000, 0.550000, 0.000000, 0.000000, 0.800000}},
      {DecorationMotion::twinkle, 0.5, {0.300000, 0.550000, 0.300000, 0.000000, 0.800000}},
      {DecorationMotion::twinkle, 1, {0.300000, 0.550000, 0.000000, 0.000000, 0.800000}},
      {DecorationMotion::zoom, 0, {0.500000, 0.500000, 0.000000, 0.000000, 0.100000}},
      {DecorationMotion::zoom, 0.5, {0.400000, 0.574791, 1.000000, 0.000000, 1.100000}},
      {DecorationMotion::zoom, 1, {0.300000, 0.649583, 0.000000, 0.000000, 2.100000}},
      {DecorationMotion::slideLeft, 0, {1.150000, 0.360000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::slideLeft, 0.5, {0.500000, 0.360000, 1.000000, 0.000000, 1.000000}},
      {DecorationMotion::slideLeft, 1, {-0.150000, 0.360000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::slideRight, 0, {-0.150000, 0.360000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::slideRight, 0.5, {0.500000, 0.360000, 1.000000, 0.000000, 1.000000}},
      {DecorationMotion::slideRight, 1, {1.150000, 0.360000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::shooting, 0, {1.200000, -0.260000, 0.000000, -0.700000, 0.650000}},
      {DecorationMotion::shooting, 0.5, {0.450000, 0.440000, 1.000000, -0.700000, 0.650000}},
      {DecorationMotion::shooting, 1, {-0.300000, 1.140000, 0.000000, -0.700000, 0.650000}},
      {DecorationMotion::flutter, 0, {0.300000, 0.900000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::flutter, 0.5, {0.300000, 0.500000, 1.000000, 0.000000, 1.000000}},
      {DecorationMotion::flutter, 1, {0.300000, 0.100000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::fallSpin, 0, {0.300000, -0.100000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::fallSpin, 0.5, {0.300000, 0.500000, 1.000000, 4.712389, 1.000000}},
      {DecorationMotion::fallSpin, 1, {0.300000, 1.100000, 0.000000, 9.424778, 1.000000}},
      {DecorationMotion::rise, 0, {0.300000, 1.100000, 0.000000, 0.000000, 1.000000}},
      {DecorationMotion::rise, 0.5, {0.300000, 0.775000, 1.000000, 0.000000, 0.800000}},
      {DecorationMotion::rise, 1, {0.300000, -0.200000, 0.000000, 0.000000, 0.600000}},
      {DecorationMotion::pendulum, 0, {0.774164, 0.467563, 0.000000, 0.391663, 1.000000}},
      {DecorationMotion::pendulum, 0.5, {0.225836, 0.467563, 1.000000, -0.391663, 1.000000}},
      {DecorationMotion::pendulum, 1, {0.774164, 0.467563, 0.000000, 0.391663, 1.000000}},
      {DecorationMotion::fireflies, 0, {0.449624, 0.228778, 0.000000, 0.000000, 0.600000}},
      {DecorationMotion::fireflies, 0.5, {0.449624, 0.771222, 0.400000, 0.000000, 0.600000}},
      {DecorationMotion::fireflies, 1, {0.449624, 0.228778, 0.000000, 0.000000, 0.600000}},
  };
  // Starts at zero for each motion. The check after the loop wants exactly three rows apiece, so a
  // motion added without rows here fails the test.
  int perMotion[DecorationMotion::count] = {};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.motion.name().toStdString() + " at " + std::to_string(row.p));
    ++perMotion[row.motion.index()];
    const DecorationPose got = decorationPose(row.motion, row.p, 0.3);
    // The table is written to six decimals, so the comparison allows slightly more than their
    // rounding.
    EXPECT_NEAR(got.x, row.want.x, 1e-5);
    EXPECT_NEAR(got.y, row.want.y, 1e-5);
    EXPECT_NEAR(got.opacity, row.want.opacity, 1e-5);
    EXPECT_NEAR(got.rotation, row.want.rotation, 1e-5);
    EXPECT_NEAR(got.scale, row.want.scale, 1e-5);
  }
  for (int m = 0; m < DecorationMotion::count; ++m) EXPECT_EQ(perMotion[m], 3) << "motion " << m;
}

// A sheet of every frame (round and rounded, still and mid-loop) and every effect, for the eye.
TEST(AvatarFrames, Sheet) {
  // Three rows of cells, one column per frame, and a strip of 90 px below them for the effects.
  constexpr int cell = 120;
  QImage sheet(cell * kAvatarFrameCount, cell * 3 + 90, QImage::Format_ARGB32);
  sheet.fill(QColor(0x17212B));
  QPainter p(&sheet);
  for (int i = 0; i < kAvatarFrameCount; ++i) {
    for (int row = 0; row < 3; ++row) {
      // A 50 px avatar in a 120 px cell has 35 px to the left and right, 45 above and 25 below, as
      // crown and ears rise higher than other frames reach.
      const QRectF avatar(i * cell + 35, row * cell + 45, 50, 50);
      p.setBrush(QColor(0x5CA3DE));
      p.setPen(Qt::NoPen);
      // The corner of 15 is 0.3 of the side, the same share the rounded ring frames follow.
      if (row == 1) p.drawRoundedRect(avatar, 15, 15);
      else p.drawEllipse(avatar);
      // The first two rows show phase 0.2, round and then rounded. The third is round again at
      // 0.6, so it can be compared with the first.
      paintAvatarFrame(p, avatar, AvatarFrame(i), row == 2 ? 0.6 : 0.2, kColour, row == 1);
    }
  }
  for (int e = 0; e < kProfileEffectCount; ++e) {
    // Boxes stand 150 px apart and end at 440, inside the sheet's height of 450.
    const QRectF box(e * 150 + 10, cell * 3 + 10, 140, 70);
    p.fillRect(box, QColor(0x2B3A55));
    paintProfileEffect(p, box, ProfileEffect(e), 0.35, 1);
  }
  // Ends the painting before the image is saved, as the painter itself lives until the end of the
  // test.
  p.end();
  QDir().mkpath(PELK_UI_SHOTS_DIR);
  // The test fails only if the picture can't be written. How it looks is left to whoever opens it.
  EXPECT_TRUE(sheet.save(QStringLiteral(PELK_UI_SHOTS_DIR "/avatar_frames_sheet.png")));
}

}  // namespace
}  // namespace pelk
