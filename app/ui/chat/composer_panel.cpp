/*
 * Builds the panel under the composer's field and sends the stickers chosen in it. Without the
 * right to post stickers the emoji page is the whole panel; otherwise a row of two tabs switches a
 * stack of pages, and the chosen index is written to the composer's state so that the next panel
 * opens on it. A chosen sticker runs through sendSticker as a spawned task, which looks at the
 * page again after the send because it may have closed.
 */
#include "chat/composer_panel.h"

#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "chat/chat_view.h"
#include "chat/composer.h"
#include "chat/composer_emoji.h"
#include "log.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/stickers_model.h"
#include "stickers/sticker_panel.h"
#include "theme/theme.h"

namespace pelk {

namespace {

constexpr double kTabHeight = 32;
constexpr double kTabText = 13;

// One tab of the row: its text, underlined in the primary colour while chosen.
class PanelTab : public QPushButton {
 public:
  PanelTab(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCheckable(true);
    // Buttons with the same parent exclude each other, so checking one tab unchecks the other.
    // Both must therefore be children of the panel.
    setAutoExclusive(true);
    setCursor(Qt::PointingHandCursor);
    // A click on a tab leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    onThemeChanged(this, [this] { setFixedHeight(Theme::current().px(kTabHeight)); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(t.font(kTabText, QFont::Medium));
    p.setPen(isChecked() ? t.scheme().primary : t.colors().muted);
    p.drawText(rect(), Qt::AlignCenter, text());
    if (isChecked()) {
      // The underline is at most 56 wide and leaves 16 free: at scale 1 a tab of 200 gets 56 and a
      // tab of 60 gets 44.
      const double w = std::min(double(width()) - t.pxf(16), t.pxf(56));
      p.setPen(Qt::NoPen);
      p.setBrush(t.scheme().primary);
      p.drawRoundedRect(QRectF((width() - w) / 2, height() - t.pxf(3), w, t.pxf(3)), t.pxf(1.5), t.pxf(1.5));
    }
  }
};

// Sends a chosen sticker, then scrolls to it; a failure shows on the page.
QCoro::Task<void> sendSticker(QPointer<ChatView> view, Json media, std::optional<qint64> reply) {
  // The view and its model are used unchecked up to the first co_await, so the caller tests both.
  // After it the view may be gone, and the result is then not shown.
  try {
    auto sending = view->model()->sendSticker(view->chatId(), std::move(media), reply);
    co_await sending;
    if (view) view->toBottom();
  } catch (const ApiError& e) {
    if (view) view->snack(e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Стикер"), errorText(e));
    if (view) view->snack(QStringLiteral("Стикер не отправился: ") + errorText(e));
  }
}

}  // namespace

// The model is null without a client or when its stickers are of another type, and the sheet is
// opened with that null.
void openSticker(ChatView& page, const MediaRef& media) {
  StickersModel* model = page.client() ? dynamic_cast<StickersModel*>(page.client()->stickers()) : nullptr;
  spawn(showStickerSheet(&page, model, media), QStringLiteral("стикер"));
}

QWidget* makeComposerPanel(ChatView& page, ComposerState& state, std::function<void()> onTyped) {
  QWidget* emoji = makeComposerEmojiPanel(&page, state.input(), std::move(onTyped));
  // Read once while building; a later change of rights does not alter a panel that already exists.
  if (!state.rights().stickers) return emoji;

  QPointer<ChatView> view = &page;
  QPointer<ComposerState> owner = &state;
  StickersModel* model = page.client() ? dynamic_cast<StickersModel*>(page.client()->stickers()) : nullptr;
  // The callback holds weak pointers because the page or the state may go before the sticker page
  // does. Without the state the sticker is sent as no reply.
  QWidget* stickers = new StickerPanel(model, [view, owner](const MediaRef& media) {
    if (!view || !view->model()) return;
    std::optional<qint64> reply = owner ? owner->takeReply() : std::nullopt;
    spawn(sendSticker(view, media.toJson(), reply), QStringLiteral("Стикер"));
  });

  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("composer.panel"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* tabs = new QHBoxLayout;
  tabs->setSpacing(0);
  auto* emojiTab = new PanelTab(QStringLiteral("Смайлики"), panel);
  emojiTab->setObjectName(QStringLiteral("composer.tab.emoji"));
  auto* stickerTab = new PanelTab(QStringLiteral("Стикеры"), panel);
  stickerTab->setObjectName(QStringLiteral("composer.tab.stickers"));
  tabs->addWidget(emojiTab);
  tabs->addWidget(stickerTab);
  column->addLayout(tabs);
  auto* pages = new QStackedWidget(panel);
  emoji->setParent(pages);
  stickers->setParent(pages);
  // The order fixes the indexes used by show and by the saved tab: 0 is emoji, 1 is stickers.
  pages->addWidget(emoji);
  pages->addWidget(stickers);
  column->addWidget(pages, 1);
  // Moves the page, the checked tab and the saved index together, so they cannot drift apart.
  auto show = [pages, emojiTab, stickerTab, owner](int tab) {
    pages->setCurrentIndex(tab);
    (tab == 1 ? stickerTab : emojiTab)->setChecked(true);
    if (owner) owner->setPanelTab(tab);
  };
  // Any saved value other than 1 opens the emoji page, and show writes the index it used back to
  // the state.
  show(state.panelTab() == 1 ? 1 : 0);
  // The panel is the connection's context, so the captured pointers are not used once it is
  // destroyed.
  QObject::connect(emojiTab, &QPushButton::clicked, panel, [show] { show(0); });
  QObject::connect(stickerTab, &QPushButton::clicked, panel, [show] { show(1); });
  return panel;
}

}  // namespace pelk
