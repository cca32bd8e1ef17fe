#pragma once
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "appearance/theme_spec.h"
#include "json.h"
#include "state/chat_message.h"

class QLabel;

namespace pelk {

class FilledButton;
class MessageContent;
class ThemePreview;

// A theme as it travels in a chat: no id, and its wallpaper without the local file name and type.
Json sharedThemeJson(const ThemeSpec& spec);
// The theme a message carries (its id "shared"), or none.
std::optional<ThemeSpec> themeFromMessage(const MessageContent& content);

// Asks for a chat and sends the theme there; every outcome is told in a bar.
QCoro::Task<void> shareTheme(QWidget* context, ThemeSpec spec);

// The card of a theme message: a live preview, the name and, on others' messages, "Установить".
class ThemeMessageCard : public QWidget {
  Q_OBJECT
 public:
  ThemeMessageCard(ChatMessagePtr message, bool mine, QWidget* parent = nullptr);
  ~ThemeMessageCard() override;

  void setMessage(ChatMessagePtr message, bool mine);
  bool installing() const { return _installing; }
  // Installs the theme as a new user theme and chooses it.
  QCoro::Task<void> install();

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  std::function<void()> onHeightChanged;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void rebuild();
  void place();

  ChatMessagePtr _message;
  bool _mine;
  std::optional<ThemeSpec> _theme;
  bool _installing = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  ThemePreview* _preview;
  QLabel* _title;
  QLabel* _line;
  QLabel* _broken;
  FilledButton* _install;
};

}  // namespace pelk
