#pragma once
#include <QWidget>
#include <optional>
#include <vector>

#include "appearance/theme_spec.h"

namespace pelk {

class WallpaperView;

// The interface theme of a description, built once per distinct JSON; the cache is emptied
// when it holds more than 64 themes.
const ThemeData& themeDataOf(const ThemeSpec& spec);
// Entries in that cache (tests).
int themeDataCacheSize();

// A miniature chat drawn in a theme: the wallpaper, two or three messages and, when asked
// and not compact, a header and a composer strip.
class ThemePreview : public QWidget {
  Q_OBJECT
 public:
  // `height` is asked for in logical pixels (the interface's scale applies); a full preview is
  // taller when its messages need more (large text). A compact one takes its given geometry.
  ThemePreview(const ThemeSpec& theme, double height, bool compact, bool chrome = false,
               std::optional<Wallpaper> wallpaper = std::nullopt, QWidget* parent = nullptr);
  void setTheme(const ThemeSpec& theme, std::optional<Wallpaper> wallpaper = std::nullopt);
  const ThemeSpec& theme() const { return _theme; }
  // The height the messages and strips of a full preview need with the current chat style.
  double neededHeight() const;
  // Where the sample messages of a full preview lie, oldest first (none when compact).
  std::vector<QRectF> messageBoxes() const;

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  friend class ThemePreviewMessages;
  void fit();
  ThemeSpec _theme;
  const double _height;
  bool _compact, _chrome;
  WallpaperView* _wallpaper;
  QWidget* _messages;
};

}  // namespace pelk
