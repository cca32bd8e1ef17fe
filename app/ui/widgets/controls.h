#pragma once
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "widgets/icons.h"

class QComboBox;
class QFrame;
class QLabel;
class QToolButton;

namespace pelk {

class Spinner;

void setLabelColor(QWidget* label, const QColor& color);
// `pal` with the look's colours for everything the style draws (fields, drop-downs, buttons,
// scroll bars, selections), in every colour group: the style's own stay light whatever the
// theme.
QPalette interfacePalette(QPalette pal);
// A drop-down in the scheme's colours, also while disabled, following theme changes.
void styleDropDown(QComboBox* box);
// A one-pixel horizontal rule in the look's divider colour, following theme changes.
QFrame* dividerLine(QWidget* parent);

// The primary button: filled in the primary colour, rounded; shows a progress ring
// instead of its label while busy.
class FilledButton : public QPushButton {
  Q_OBJECT
 public:
  explicit FilledButton(const QString& text, QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool busy() const { return _busy; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  Spinner* _ring;
  bool _busy = false;
};

// A flat link-like button in the primary colour.
class TextLink : public QPushButton {
  Q_OBJECT
 public:
  explicit TextLink(const QString& text, QWidget* parent = nullptr);
  // Another text colour (the error colour of destructive actions); none: the primary colour.
  void setColor(std::optional<QColor> color) {
    _color = std::move(color);
    update();
  }
  // An icon before the text, in the text's colour.
  void setGlyph(std::optional<IconKind> glyph) {
    _glyph = glyph;
    updateGeometry();
    update();
  }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<QColor> _color;
  std::optional<IconKind> _glyph;
};

// A filled, rounded text field with a leading glyph, an optional fixed prefix and an
// optional trailing button. The label is the field's placeholder and accessible name.
class TextField : public QWidget {
  Q_OBJECT
 public:
  TextField(const QString& key, const QString& label, IconKind icon, QWidget* parent = nullptr);
  QLineEdit* edit() const { return _edit; }
  QString text() const { return _edit->text(); }
  void setPrefix(const QString& prefix);
  QToolButton* addTrailingButton();
  void setTrailingIcon(IconKind icon);
  void setTextSize(double px, double letterSpacing = 0);

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void restyle();
  IconKind _icon;
  std::optional<IconKind> _trailing;
  QLabel* _glyph;
  QLabel* _prefix;
  QLineEdit* _edit;
  double _textPx = 16, _letterSpacing = 0;
};

// A panel filled with a colour of the current theme, rounded by `radius` logical pixels.
class FilledPanel : public QWidget {
  Q_OBJECT
 public:
  FilledPanel(std::function<QColor()> fill, double radius = 0, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<QColor()> _fill;
  double _radius;
};

// A round icon button; tonal ones sit on the secondary container colour.
class IconButton : public QPushButton {
  Q_OBJECT
 public:
  IconButton(IconKind icon, const QString& tooltip, double size = 40, double iconSize = 22, QWidget* parent = nullptr);
  void setIcon(IconKind icon);
  void setTonal(bool tonal);
  void setIconColor(std::optional<QColor> color);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  IconKind _icon;
  double _size, _iconSize;
  bool _tonal = false;
  std::optional<QColor> _color;
};

}  // namespace pelk
