#pragma once
#include <QPoint>
#include <QString>
#include <QStringList>
#include <utility>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat/chat_icons.h"
#include "chat_models.h"
#include "widgets/overlays.h"

class QToolButton;

namespace pelk {

// One row of a pop-up menu; a divider row has no value.
struct ChatMenuEntry {
  QString value;
  QString label;
  ChatIcon icon = ChatIcon::dots;
  bool destructive = false;
  bool divider = false;
  bool operator==(const ChatMenuEntry&) const = default;
};

// The facts that decide the message menu.
struct MessageMenuFacts {
  bool mine = false;
  bool hasServerId = false;
  bool inSaved = false;
  bool reactable = false;
  bool photoActions = false;  // a photo with a media id or local bytes
  std::vector<ChatMenuEntry> photoEntries;  // the photo's own actions, shown with photoActions
  bool downloaded = false;
  bool hasContent = false;
  bool isPhoto = false;
  bool hasText = false;
  bool hasSelectedText = false;
  bool canForward = false;
  bool selectable = false;
  bool isText = false;
  bool failed = false;
};
// The message menu's entries in order; "reactions" stands for the reaction bar.
std::vector<ChatMenuEntry> messageMenuEntries(const MessageMenuFacts& f);
// The chat menu's entries: delete, the video call when offered, then mute or background.
std::vector<ChatMenuEntry> chatMenuEntries(const ChatDto& chat, bool isSaved, bool withVideo, qint64 nowMs);

// A pop-up of 48-high rows at a global point, inside the window's overlay layer; gives the
// chosen value, "react:" and an emoji from the reaction bar, or none when dismissed.
class ChatPopupMenu : public Overlay {
  Q_OBJECT
 public:
  ChatPopupMenu(QPoint global, std::vector<ChatMenuEntry> entries, std::optional<QString> reactions, bool takeFocus);
  void relayout() override;
  bool modal() const override { return true; }

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void style();

  QPoint _at;
  QWidget* _box;
  std::vector<QWidget*> _gaps;
  std::vector<std::pair<QToolButton*, ChatMenuEntry>> _rows;
};

QCoro::Task<std::optional<QString>> showPopupMenu(QWidget* from, QPoint global, std::vector<ChatMenuEntry> entries,
                                                  std::optional<QString> reactions = std::nullopt,
                                                  bool takeFocus = true);

}  // namespace pelk
