#pragma once
#include <QAbstractButton>
#include <QLabel>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

#include "theme/animation.h"
#include "widgets/icons.h"

class QHBoxLayout;
class QLayout;
class QSlider;

namespace pelk {

// Metrics of the settings pages' rows, in logical pixels.
namespace settings_style {
inline constexpr double kRowSide = 16;       // left and right padding
inline constexpr double kRowIcon = 24;
inline constexpr double kRowIconGap = 20;    // icon to text
inline constexpr double kRowMinHeight = 56;
inline constexpr double kRowVertical = 10;   // padding above and below the text
inline constexpr double kTitleSize = 16;
inline constexpr double kSubtitleSize = 13;
inline constexpr double kTrailingGap = 12;
inline constexpr double kSwitchWidth = 52;
inline constexpr double kSwitchHeight = 32;
inline constexpr double kSectionGap = 8;     // the leading gap of a section body
}  // namespace settings_style

// A row of a settings page: an optional icon, a title, an optional muted subtitle that wraps,
// and controls at its end (trailing()). A checkable row draws a switch at its end. A row that
// is not clickable takes no presses; a disabled one is drawn faded.
class SettingsRow : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Tone { normal, error, primary };

  SettingsRow(std::optional<IconKind> icon, const QString& title, const QString& subtitle = {},
              QWidget* parent = nullptr);
  ~SettingsRow() override;

  void setSubtitle(const QString& subtitle);
  const QString& subtitle() const { return _subtitle; }
  void setIcon(std::optional<IconKind> icon);
  // The colour of the title and icon (error for leaving rows).
  void setTone(Tone tone);
  void setIconTone(Tone tone);
  void setClickable(bool on);
  // Makes the row a switch in the given state.
  void setSwitch(bool on);
  // Widgets placed at the end of the row (children of the row; call relayout() after adding).
  QHBoxLayout* trailing() const { return _trailing; }
  void relayout();

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override;
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  int textLeft() const;
  int textRoom(int width) const;
  void placeTrailing();

  std::optional<IconKind> _icon;
  QString _subtitle;
  Tone _tone = Tone::normal;
  Tone _iconTone = Tone::normal;
  bool _clickable = true;
  QHBoxLayout* _trailing;
};

// A sub-heading inside a settings page, in the primary colour and medium weight.
class SettingsSubheading : public QLabel {
  Q_OBJECT
 public:
  explicit SettingsSubheading(const QString& text, QWidget* parent = nullptr);
};

// A muted note under a settings row (hints), wrapping.
class SettingsNote : public QLabel {
  Q_OBJECT
 public:
  SettingsNote(const QString& text, double size, QWidget* parent = nullptr);
};

// An empty strip of a fixed logical height (the leading gap of a section body).
QWidget* settingsGap(double logicalHeight, QWidget* parent = nullptr);

// A thin bar that runs while an operation is busy.
class SettingsProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsProgressBar(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void run();

  Animation _run;
};

// A segmented choice: one segment per entry, the selected one filled. Segments are named
// "segment:" + label.
class SettingsSegments : public QWidget {
  Q_OBJECT
 public:
  SettingsSegments(const QList<QPair<QVariant, QString>>& entries, QWidget* parent = nullptr);
  void setCurrent(const QVariant& value);
  QVariant current() const { return _current; }
  void setTooltip(int index, const QString& text);

 signals:
  void chosen(const QVariant& value);

 private:
  QList<QPair<QVariant, QString>> _entries;
  QList<QAbstractButton*> _buttons;
  QVariant _current;
};

// A titled slider over `from`..`to` in `steps` steps with the value's text at the end of the row
// (64 wide). A context press (the desktop's long press) asks for the default back.
class SettingsSliderRow : public QWidget {
  Q_OBJECT
 public:
  SettingsSliderRow(const QString& title, double from, double to, int steps, std::function<QString(double)> format,
                    QWidget* parent = nullptr);
  double value() const;
  void setValue(double v);
  QSlider* slider() const { return _slider; }
  QString valueText() const;
  // Left and right padding in logical pixels; 0 lines the row up with a panel's own content.
  void setSide(double side);

 signals:
  void moved(double value);
  void resetAsked();

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  void pad();
  double _side = settings_style::kRowSide;
  double _from, _to;
  int _steps;
  std::function<QString(double)> _format;
  QLabel* _title;
  QSlider* _slider;
  QLabel* _value;
};

// Removes and deletes every item of a layout (widgets later, on the event loop).
void clearSettingsLayout(QLayout* layout);

}  // namespace pelk
