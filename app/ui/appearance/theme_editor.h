#pragma once
#include <QAbstractButton>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "appearance/theme_spec.h"

class QLabel;
class QSlider;
class QVBoxLayout;

namespace pelk {

class Appearance;
class FolderDangerButton;
class HomeController;
class IconButton;
class SettingsSegments;
class TextField;
class TextLink;
class ThemePreview;
class WallpaperControls;

// The editor's colour presets.
QList<QColor> accentPresets();
QList<QColor> ownBubblePresets(bool dark);
QList<QColor> incomingBubblePresets(bool dark);

// What the editor starts from: the user theme of `editId`, or else a new copy of the theme of
// `baseId` (the current day theme when that finds nothing). `isNew` tells which.
ThemeSpec themeEditorDraft(const Appearance& look, const std::optional<QString>& editId,
                           const std::optional<QString>& baseId, bool* isNew);
// The draft moved to day or night: bubble colours back to automatic, and a gradient wallpaper
// to the other mode's preset at the same place (the first when it is no preset).
ThemeSpec themeInMode(const ThemeSpec& draft, bool dark);

// A wrapping row of 40 px colour circles: an optional automatic choice, the presets and a
// free colour at the end.
class ThemeSwatches : public QWidget {
  Q_OBJECT
 public:
  ThemeSwatches(QString key, QList<QColor> presets, std::optional<QString> autoLabel,
                std::function<void(std::optional<QColor>)> changed, QWidget* parent = nullptr);
  void setPresets(QList<QColor> presets);
  void setCurrent(std::optional<QColor> color);
  const std::optional<QColor>& current() const { return _current; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void rebuild();
  void place();

  QString _key;
  QList<QColor> _presets;
  std::optional<QString> _autoLabel;
  std::function<void(std::optional<QColor>)> _changed;
  std::optional<QColor> _current;
  QList<QAbstractButton*> _circles;
};

// The page that makes a theme of one's own or changes one.
class ThemeEditorView : public QWidget {
  Q_OBJECT
 public:
  ThemeEditorView(std::optional<QString> editId, std::optional<QString> baseId, HomeController* home,
                  QWidget* parent = nullptr);
  ~ThemeEditorView() override;

  const ThemeSpec& draft() const { return _draft; }
  bool isNew() const { return _isNew; }
  // The draft under the name of the field ("Моя тема" when it is blank).
  ThemeSpec named() const;

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void bind();
  void build();
  void refresh();
  void edit(const std::function<void(ThemeSpec&)>& change);
  QCoro::Task<void> save();
  QCoro::Task<void> remove();

  std::optional<QString> _editId, _baseId;
  QPointer<HomeController> _home;
  QPointer<Appearance> _look;
  bool _bound = false;
  ThemeSpec _draft;
  bool _isNew = true;
  QSet<QString> _visitFiles;
  bool _done = false, _busy = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  class FolderPageBar* _bar;
  QVBoxLayout* _column;
  ThemePreview* _preview = nullptr;
  TextField* _name = nullptr;
  SettingsSegments* _mode = nullptr;
  ThemeSwatches* _accent = nullptr;
  ThemeSwatches* _own = nullptr;
  ThemeSwatches* _incoming = nullptr;
  QList<std::function<void()>> _syncs;
  WallpaperControls* _wallpaper = nullptr;
  bool _wallpaperDark = false;
  QVBoxLayout* _wallpaperBox = nullptr;
};

}  // namespace pelk
