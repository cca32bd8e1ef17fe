#pragma once
#include <QPointer>
#include <QWidget>

#include "appearance/appearance.h"

class QAbstractButton;
class QComboBox;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace pelk {

class PelkClient;
class SettingsRow;
class SettingsSegments;
class SettingsSliderRow;
class ThemePreview;

// The appearance options of the settings: theme mode and themes, the chat style, the interface
// switches, the app icon, the interface scale and the chat-list width. Every control writes
// straight into the look model (the theme mode into the client); the rows follow the model.
class AppearanceSection : public QWidget {
  Q_OBJECT
 public:
  explicit AppearanceSection(QWidget* header, QWidget* parent = nullptr);

  // 16 for whole numbers, else one decimal with a comma: 15,5.
  static QString number(double v);
  // The window is wide from 820 logical pixels.
  bool wide() const;

 protected:
  void showEvent(QShowEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void bind();
  void build();
  void sync();
  void syncThemes();
  void tapTheme(const ThemeSpec& spec);
  void editTheme(std::optional<QString> editId, std::optional<QString> baseId);
  void setStyle(const std::function<void(ChatStyle&)>& change);

  QPointer<Appearance> _look;
  QPointer<PelkClient> _client;
  bool _bound = false;
  QVBoxLayout* _column;
  QWidget* _header;
  SettingsSegments* _mode = nullptr;
  QWidget* _strip = nullptr;
  QHBoxLayout* _cards = nullptr;
  QStringList _cardKeys;
  ThemePreview* _preview = nullptr;
  SettingsRow* _accent = nullptr;
  SettingsSliderRow* _textSize = nullptr;
  SettingsSliderRow* _radius = nullptr;
  SettingsSegments* _density = nullptr;
  SettingsSegments* _layout = nullptr;
  class AppearanceFontStrip* _fonts = nullptr;
  SettingsSegments* _clock = nullptr;
  SettingsRow* _seconds = nullptr;
  SettingsSliderRow* _mention = nullptr;
  SettingsRow* _groupAvatars = nullptr;
  SettingsRow* _animations = nullptr;
  QWidget* _styleReset = nullptr;
  SettingsRow* _bottomTabs = nullptr;
  SettingsRow* _reduceMotion = nullptr;
  SettingsRow* _glass = nullptr;
  QComboBox* _swipeLeft = nullptr;
  QComboBox* _swipeRight = nullptr;
  QList<QAbstractButton*> _icons;
  SettingsSegments* _avatars = nullptr;
  SettingsSliderRow* _scale = nullptr;
  QWidget* _scaleReset = nullptr;
  SettingsRow* _listWidth = nullptr;
  QWidget* _listReset = nullptr;
};

}  // namespace pelk
