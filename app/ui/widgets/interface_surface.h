#pragma once
#include <functional>
#include <QColor>
#include <QIcon>
#include <QMargins>
#include <QWidget>
#include <optional>

#include "theme/animation.h"

class QLabel;
class QVBoxLayout;

namespace pelk {

// Page background, panel and hairline colours derived from the current theme.
struct InterfaceColors {
  static bool dark();
  static QColor canvas();
  static QColor panel();
  static QColor line();
  // The card's shadow colour.
  static QColor shadow();
};

// A rounded card (radius 24) on the panel colour with a hairline border and a soft shadow.
// The child goes into content() with the given inner padding (logical pixels).
class InterfaceCard : public QWidget {
  Q_OBJECT
 public:
  explicit InterfaceCard(QMargins padding, std::optional<QColor> tint = std::nullopt, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return _layout; }
  // The fill at a point of the card: the tint gradient's colour there, else the panel colour.
  QColor fillAt(double fraction) const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QMargins _padding;
  std::optional<QColor> _tint;
  QVBoxLayout* _layout;
};

// A title (21 px, bold) with an optional subtitle below it.
class SectionHeading : public QWidget {
  Q_OBJECT
 public:
  explicit SectionHeading(const QString& title, const std::optional<QString>& subtitle = std::nullopt,
                          QWidget* parent = nullptr);

 private:
  QLabel* _title;
  QLabel* _subtitle = nullptr;
};

// A square tile (radius 15) in the colour at 13 % with the icon in the full colour.
class SectionIcon : public QWidget {
  Q_OBJECT
 public:
  SectionIcon(QIcon icon, double size, std::optional<QColor> color = std::nullopt, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QIcon _icon;
  double _size;
  std::optional<QColor> _color;
};

// An empty banner slot: takes no space and never paints.
class DownloadAppBanner : public QWidget {
  Q_OBJECT
 public:
  explicit DownloadAppBanner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {0, 0}; }
};

}  // namespace pelk
