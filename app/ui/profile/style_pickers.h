#pragma once
#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "account_models.h"
#include "widgets/icons.h"

namespace pelk {

class ButtonFlow;

// A round 42 px swatch: one colour, or a diagonal gradient of several; a thick border and a
// check mark when selected; an optional letter in place of the check, or an icon (always, or
// only while not selected).
class StyleSwatch : public QAbstractButton {
  Q_OBJECT
 public:
  StyleSwatch(std::vector<quint32> colors, bool selected, const QString& tooltip, QString letter = {},
              QWidget* parent = nullptr);
  bool selected() const { return _selected; }
  const std::vector<quint32>& colors() const { return _colors; }
  const std::optional<IconKind>& icon() const { return _icon; }
  void setIcon(IconKind icon, const QColor& color, bool whenSelected);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<quint32> _colors;
  bool _selected;
  QString _letter;
  std::optional<IconKind> _icon;
  QColor _iconColor;
  bool _iconAlways = false;
};

// The background colours of a profile: none, ten presets, or two own colours.
class BackgroundPicker : public QWidget {
  Q_OBJECT
 public:
  BackgroundPicker(const std::vector<quint32>& colors, std::function<void(std::vector<quint32>)> changed,
                   QWidget* parent = nullptr);
};

// The name colours: a preview of the name, none, twelve colours, six gradients, an own colour.
class NamePicker : public QWidget {
  Q_OBJECT
 public:
  NamePicker(const QString& name, const std::vector<quint32>& colors, std::function<void(std::vector<quint32>)> changed,
             QWidget* parent = nullptr);
};

// Tiles of the built-in frames (with "Без рамки" first) showing the user's avatar in each.
class FramePicker : public QWidget {
  Q_OBJECT
 public:
  FramePicker(const UserPublic& user, const ProfileStyle& style, std::function<void(std::optional<QString>)> changed,
              QWidget* parent = nullptr);
};

// Tiles of the built-in effects (with "Без эффекта" first) running over a dark preview.
class EffectPicker : public QWidget {
  Q_OBJECT
 public:
  EffectPicker(const std::optional<QString>& effect, bool custom, std::function<void(std::optional<QString>)> changed,
               QWidget* parent = nullptr);
};

}  // namespace pelk
