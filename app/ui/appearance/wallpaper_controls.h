#pragma once
#include <QColor>
#include <QList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "appearance/theme_spec.h"

class QLabel;
class QSlider;
class QAbstractButton;

namespace pelk {

class WallpaperStore;
class WallpaperPresetTile;
class WallpaperPickTile;
class LookSwitchRow;
class LookSliderRow;
class TextLink;

// A file chosen for a wallpaper: its name, its size on disk when known, and how to read it.
struct WallpaperPickedFile {
  QString name;
  std::optional<qint64> size;
  std::function<QCoro::Task<QByteArray>()> read;
};
// The file at a path, read when asked.
WallpaperPickedFile pickedFileAt(const QString& path);
using WallpaperFilePicker = std::function<QCoro::Task<std::optional<WallpaperPickedFile>>(
    QWidget* from, QString title, QStringList extensions)>;
// The system file dialog; tests put a fake here.
WallpaperFilePicker& wallpaperFilePicker();

// The controls of one wallpaper: gradient presets, a picture, GIF or video from disk, dim,
// blur, tiles and the frame. It keeps no wallpaper of its own: every change goes to the
// owner, which hands the new value back through setWallpaper.
class WallpaperControls : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxVideoBytes = 62914560;
  static constexpr qint64 kMaxGifBytes = 26214400;
  static constexpr qint64 kMaxPictureBytes = 128LL << 20;

  struct Input {
    Wallpaper wallpaper;
    QList<QList<QColor>> presets;
    std::function<void(const Wallpaper&)> changed;
    std::function<void(const QString&)> stored;  // each file this block puts in the store
    bool dark = false;                           // a new picture is dimmed by 0.3
  };
  explicit WallpaperControls(Input input, QWidget* parent = nullptr);

  void setWallpaper(const Wallpaper& wallpaper);
  const Wallpaper& wallpaper() const { return _in.wallpaper; }
  void setStore(std::shared_ptr<WallpaperStore> store) { _store = std::move(store); }
  bool busy() const { return _busy; }
  // Picks, checks, prepares and stores a file, then hands on the new wallpaper.
  QCoro::Task<void> pickFile();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void change(const Wallpaper& w);
  void sync();
  void layoutTiles();
  std::shared_ptr<WallpaperStore> store();

  Input _in;
  std::shared_ptr<WallpaperStore> _store;
  bool _busy = false;
  QWidget* _tiles;
  QList<WallpaperPresetTile*> _presetTiles;
  WallpaperPickTile* _pick;
  LookSwitchRow* _animated;
  QWidget* _fileRow;
  QLabel* _fileTitle;
  LookSliderRow* _dim;
  LookSliderRow* _blur;
  LookSwitchRow* _tile;
  LookSliderRow* _tileSize;
  QWidget* _frameRow;
  QLabel* _frameSubtitle;
  TextLink* _frameReset;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The width-to-height ratio of the conversation area in the window of `context`.
double chatAspect(const QWidget* context);

// The frame editor "Кадр фона": moves and enlarges the picture inside a frame of the
// conversation's proportions. None when cancelled. The picture is read from `store`, else
// from the window's store.
QCoro::Task<std::optional<Wallpaper>> editWallpaperFrame(QWidget* context, Wallpaper wallpaper,
                                                         std::shared_ptr<WallpaperStore> store = nullptr);

// The frame editor's arithmetic, kept apart from the widgets.
struct WallpaperFrame {
  QSizeF frame;  // the frame in logical pixels
  QSizeF cover;  // the picture covering the frame at zoom 1
  static WallpaperFrame of(QSizeF window, double chatAspect, double pictureAspect, bool glass);
  // A wheel turn of `dy` vertical units.
  static double wheelZoom(double zoom, double dy);
  // The wallpaper moved by (dx, dy) logical pixels under the frame.
  Wallpaper panned(const Wallpaper& w, double dx, double dy) const;
  // One update of a drag or pinch: with a scale (two or more pointers) the zoom becomes the
  // one at the gesture's start times that scale, then the picture follows the focal point.
  Wallpaper gestured(const Wallpaper& w, double startZoom, std::optional<double> scale, QPointF move) const;
};

}  // namespace pelk
