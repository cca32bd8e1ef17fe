#pragma once
#include <QHash>
#include <QImage>
#include <QMarginsF>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "profile_style.h"
#include "widgets/decoration_pictures.h"
#include "widgets/picture_book.h"

class QPainter;

namespace pelk {

class MediaService;
class PelkClient;
class UsersModel;

// Who an avatar stands for. Only users are looked up in the users model; a placeholder
// (a chat without a known peer) shows initials only.
enum class AvatarKind { user, group, placeholder };

struct AvatarSpec {
  AvatarKind kind = AvatarKind::user;
  // A user's id, a group's id or, for a placeholder, the chat's id.
  qint64 id = 0;
  QString name;
  std::optional<QString> picture;  // an empty text counts as none
  bool online = false;
  std::optional<QString> animated;  // the animated picture (GIF or video); empty counts as none
  // The decoration to show instead of the person's own.
  std::optional<ProfileStyle> style;

  AvatarSpec() = default;
  AvatarSpec(AvatarKind kind, qint64 id, QString name, std::optional<QString> picture = std::nullopt, bool online = false)
      : kind(kind), id(id), name(std::move(name)), picture(std::move(picture)), online(online) {}

  // The id the colours are chosen by: a group's id plus 1,000,000.
  qint64 paletteId() const { return kind == AvatarKind::group ? id + 1000000 : id; }
  bool operator==(const AvatarSpec&) const = default;
};

// What an avatar shows once the users model was asked: its pictures and decoration.
struct AvatarFace {
  std::optional<QString> picture;
  std::optional<QString> animated;
  ProfileStyle style;
  bool operator==(const AvatarFace&) const = default;
};

// Where an avatar's pictures come from (any may be null).
struct AvatarSources {
  MediaService* media = nullptr;
  PelkClient* client = nullptr;
  UsersModel* users = nullptr;
  static AvatarSources of(const QWidget* w);
};

// Decoded still pictures of avatars, fetched through the media service and decoded off the
// interface thread at the size they are drawn. ready() fires when one arrives.
class AvatarPictures : public QObject {
  Q_OBJECT
 public:
  static AvatarPictures& instance();
  // The picture at `px` physical pixels, or a null image while it loads (the load starts) or
  // after it failed.
  QImage image(MediaService* media, const QString& ref, int px);
  bool failed(const QString& ref, int px) const;
  // Failed pictures load again when next asked for (a view was shown afresh).
  void retryFailed() { _book.retryFailed(); }
  void clear() { _book.clear(); }

 signals:
  void ready(const QString& ref);

 private:
  QCoro::Task<void> load(QPointer<MediaService> media, QString ref, int px, quint64 round);
  PictureBook _book;
};

// The slots of animated avatars in the home: at most three play at once, each at least half
// visible; a slot freed by one that scrolled out goes to a visible one still waiting.
class AvatarMotion : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSlots = 3;
  static AvatarMotion& instance();
  // Takes a free slot for a visible owner, gives it back for an invisible one (or when the
  // preference is off); true while the owner plays.
  bool sync(const QString& owner, bool visible, bool enabled);
  void drop(const QString& owner);
  bool holds(const QString& owner) const { return _slots.contains(owner); }
  int taken() const { return int(_slots.size()); }

  // A moving face of a painted list: the slot's owner, the animated picture and the avatar's
  // box in the list's coordinates.
  struct ListFace {
    QString owner;
    QString picture;
    QRectF box;
  };
  // Syncs a painted list's faces (a hidden list lists none): each plays while at least half its
  // height lies inside `area`; owners in `owners` no longer listed give their slots back and
  // `owners` becomes those listed; `holder` holds the pictures that play.
  void syncList(const QObject* holder, const QRectF& area, const std::vector<ListFace>& faces, bool enabled,
                QSet<QString>& owners);

  // Marks the part of the window (the home) where animated avatars take slots.
  static void allow(QWidget* home);
  static bool active(const QWidget* w);

 signals:
  // A slot was freed: waiting owners look again.
  void freed();

 private:
  QSet<QString> _slots;
};

// Animated avatar pictures (GIFs and looping silent videos) playing while someone holds them.
class AvatarMovies : public QObject {
  Q_OBJECT
 public:
  static AvatarMovies& instance();
  // The current frame at `px` pixels, or a null image while it loads (the load starts); a
  // GIF's only when `gifs`.
  QImage frame(MediaService* media, const QString& ref, int px, bool gifs = true);
  // The same filling `size` physical pixels, cut to it about the centre (covers).
  QImage frame(MediaService* media, const QString& ref, QSize size, bool gifs = true);
  // A cover's moving frame (a GIF or a looping video) filling `size` physical pixels while
  // `owner` is visible and may move; the owner holds the movie meanwhile (and lets it go
  // otherwise). Null then, for a still or while it loads: the caller draws the still.
  QImage coverFrame(QWidget* owner, MediaService* media, const QString& ref, QSize size);
  // The movies `holder` keeps playing; a movie nobody holds stops. A destroyed holder holds none.
  void hold(const QObject* holder, const QSet<QString>& refs);
  bool playing(const QString& ref) const;

 signals:
  void frameReady(const QString& ref);

 private:
  struct Movie;
  void prune();
  QHash<QString, std::shared_ptr<Movie>> _movies;
  QHash<const QObject*, QSet<QString>> _held;
};

// How a face is drawn: the shape, the ring around the online dot, the picture shown, the
// decoration's phase and the time of its animated layers.
struct AvatarDraw {
  bool rounded = false;
  QColor ring;
  QImage picture;  // the still or the moving frame; null shows the initials
  double framePhase = 0.2;
  double layerMs = 0;
  // The decoration pictures by file id (the current frame); null leaves the layers out.
  std::function<QImage(const QString&)> layer;
};

// The one drawing of an avatar, shared by the control and the painted lists.
struct AvatarPainter {
  static QString initials(const QString& name);
  static int paletteIndex(qint64 id);
  static std::pair<QColor, QColor> palette(int index);
  // Layers behind, the picture or the initials tile clipped to the shape, the built-in frame,
  // the layers in front, the online dot. Frames and layers reach outside `box` unclipped.
  static void paint(QPainter& p, const QRectF& box, const AvatarSpec& spec, const ProfileStyle& style,
                    const AvatarDraw& draw);
  // Without decoration.
  static void paint(QPainter& p, const QRectF& box, const AvatarSpec& spec, bool rounded, const QImage& picture,
                    const QColor& ring);
  // The picture reference to draw: the given one, else (for users) the users model's.
  static std::optional<QString> pictureOf(const AvatarSpec& spec, UsersModel* users);
  // The pictures and decoration of the spec: its own, else the cached user's (the own
  // unsaved draft for the signed-in user); groups and placeholders keep theirs.
  static AvatarFace faceOf(const AvatarSpec& spec, UsersModel* users, PelkClient* client);
  // The same with the person's record at hand (none: the spec alone).
  static AvatarFace faceOf(const AvatarSpec& spec, const std::optional<UserPublic>& user, PelkClient* client);
  // The decoration pictures as painted lists draw them, still (a GIF's first frame); null
  // until one is loaded (its load starts).
  static std::function<QImage(const QString&)> stillLayers(QPointer<PelkClient> client, QPointer<MediaService> media);
  // How far the decoration reaches around an avatar of `size`.
  static QMarginsF reach(const ProfileStyle& style, double size);
  // Paints a face with its pictures from the shared caches (loads start as needed): the
  // moving frame when `moving` and one is ready, else the still; `draw.picture` and
  // `draw.layer` are filled here.
  static void paintFace(QPainter& p, const QRectF& box, const AvatarSpec& spec, const AvatarFace& face,
                        const AvatarSources& from, AvatarDraw draw, bool moving = false, bool gifs = true);
};

// The avatar as a control of its own. Without play an animated picture moves only inside the
// home and while it holds one of the three slots; with play it always moves and the
// decoration animates (unless animateFrame says otherwise). Decoration reaching outside the
// control is drawn by a transparent layer over the parent, so nothing is clipped to the square.
class Avatar : public QWidget {
  Q_OBJECT
 public:
  Avatar(AvatarSpec spec, double size, QWidget* parent = nullptr);
  ~Avatar() override;
  void setSpec(AvatarSpec spec);
  const AvatarSpec& spec() const { return _spec; }
  void setPlay(bool play, std::optional<bool> animateFrame = std::nullopt);
  // The surface around the online dot (the theme's surface by default).
  void setRing(QColor ring);
  static QString initials(const QString& name) { return AvatarPainter::initials(name); }

  // What it shows now.
  AvatarFace face() const;
  bool moving() const { return _moving; }
  bool decorationAnimating() const { return _frameClock.running(); }
  // The layer drawing what reaches outside, or null.
  QWidget* spill() const;
  // Paints the whole face with its square at `box`.
  void paintFace(QPainter& p, const QRectF& box);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void moveEvent(QMoveEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void follow();
  // The widget the decoration is drawn over when it reaches `m` around the avatar.
  QWidget* spillHost(const QMargins& m) const;
  void watchUpTo(QWidget* host);
  void refreshFace();
  void queueSync();
  void syncMotion();
  bool visibleInScroll() const;
  void placeSpill();
  QString owner() const;

  AvatarSpec _spec;
  AvatarFace _face;
  double _size;
  bool _play = false;
  std::optional<bool> _animateFrame;
  std::optional<QColor> _ring;
  QPointer<UsersModel> _users;
  QPointer<QWidget> _scroll;
  bool _followed = false;
  bool _syncQueued = false;
  bool _moving = false;
  DecorationClock _frameClock{6000};
  class Spill;
  QPointer<Spill> _spill;
  // The widgets between the avatar and a spill drawn higher up: their moves move it.
  std::vector<QPointer<QWidget>> _watched;
};

}  // namespace pelk
