#pragma once
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <optional>

class QPainter;

namespace pelk {

class MediaService;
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

  AvatarSpec() = default;
  AvatarSpec(AvatarKind kind, qint64 id, QString name, std::optional<QString> picture = std::nullopt, bool online = false)
      : kind(kind), id(id), name(std::move(name)), picture(std::move(picture)), online(online) {}

  // The id the colours are chosen by: a group's id plus 1,000,000.
  qint64 paletteId() const { return kind == AvatarKind::group ? id + 1000000 : id; }
  bool operator==(const AvatarSpec&) const = default;
};

// Decoded still pictures of avatars, fetched through the media service and decoded off the
// interface thread at the size they are drawn. ready() fires when one arrives.
class AvatarPictures : public QObject {
  Q_OBJECT
 public:
  static AvatarPictures& instance();
  // The picture at `px` physical pixels, or a null image while it loads (the load starts).
  QImage image(MediaService* media, const QString& ref, int px);
  void clear();

 signals:
  void ready(const QString& ref);

 public:
  // Ends a load (a null image when it failed).
  void finish(const QString& ref, int px, const QImage& image);

 private:
  QHash<QString, QImage> _images;
  QSet<QString> _loading;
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

 signals:
  // A slot was freed: waiting owners look again.
  void freed();

 private:
  QSet<QString> _slots;
};

// Animated avatar pictures playing while their avatar holds a slot.
class AvatarMovies : public QObject {
  Q_OBJECT
 public:
  static AvatarMovies& instance();
  // The current frame at `px` pixels, or a null image while it loads (the load starts).
  QImage frame(MediaService* media, const QString& ref, int px);
  // Stops the movies no avatar plays any more.
  void keepOnly(const QSet<QString>& refs);

 signals:
  void frameReady(const QString& ref);

 private:
  struct Movie;
  QHash<QString, std::shared_ptr<Movie>> _movies;
};

// The avatar drawing shared by the widget and the painted lists.
struct AvatarPainter {
  static QString initials(const QString& name);
  static int paletteIndex(qint64 id);
  static std::pair<QColor, QColor> palette(int index);
  // Draws the spec in the square `box`; `picture` may be null. `ring` is the surface colour
  // around the online dot.
  static void paint(QPainter& p, const QRectF& box, const AvatarSpec& spec, bool rounded, const QImage& picture,
                    const QColor& ring);
  // The picture reference to draw: the given one, else (for users) the users model's.
  static std::optional<QString> pictureOf(const AvatarSpec& spec, UsersModel* users);
};

// The avatar as a control of its own.
class Avatar : public QWidget {
  Q_OBJECT
 public:
  Avatar(AvatarSpec spec, double size, QWidget* parent = nullptr);
  void setSpec(AvatarSpec spec);
  const AvatarSpec& spec() const { return _spec; }
  static QString initials(const QString& name) { return AvatarPainter::initials(name); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void follow();
  AvatarSpec _spec;
  double _size;
  QPointer<UsersModel> _users;
};

}  // namespace pelk
