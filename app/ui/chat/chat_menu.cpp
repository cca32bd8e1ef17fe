/*
 * Decides which actions a message or a chat offers and shows them in a popup that yields the one
 * picked. Two functions turn plain facts into a list of entries, in the order they appear on
 * screen. The popup builds one widget for each entry, and showPopupMenu() pushes it on the overlay
 * host and waits until it is finished. A clicked row and the reaction bar both answer through
 * close(), so the caller gets a single string and has to tell an entry's value from a reaction by
 * itself.
 */
#include "chat/chat_menu.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

#include "chat/reactions.h"
#include "theme/theme.h"

namespace pelk {

// Each condition stands alone, and the delete entry has none, so the list is never empty. With
// only mine, isText, hasContent and failed set, it holds copy, retry and delete: readers, reply
// and edit wait for a server id.
std::vector<ChatMenuEntry> messageMenuEntries(const MessageMenuFacts& f) {
  std::vector<ChatMenuEntry> out;
  if (f.mine && f.hasServerId && !f.inSaved) {
    out.push_back({"readers", "Кто и когда прочитал", ChatIcon::doubleTick});
  }
  // The constructor of the popup knows this entry by its value and puts a reaction bar in its
  // place, so the label and icon go unused.
  if (f.reactable) out.push_back({"reactions", {}, ChatIcon::dots, false, false});
  if (f.hasServerId) out.push_back({"reply", "Ответить", ChatIcon::reply});
  // A photo's own actions come from the message renderer; the folder entry stands for others.
  if (f.photoActions) out.insert(out.end(), f.photoEntries.begin(), f.photoEntries.end());
  if (!f.photoActions && f.downloaded) {
    out.push_back({"reveal", "Показать в папке", ChatIcon::folder});
  }
  // A photo without text gets no copy entry here, since this one is about text.
  if (f.hasContent && (!f.isPhoto || f.hasText)) {
    out.push_back({"copy", f.hasSelectedText ? "Копировать выделенное" : "Копировать", ChatIcon::copy});
  }
  if (f.canForward) out.push_back({"forward", "Переслать", ChatIcon::forward});
  if (f.canForward && !f.inSaved) out.push_back({"save", "В Избранное", ChatIcon::bookmark});
  if (f.selectable) out.push_back({"select", "Выделить", ChatIcon::checkCircle});
  if (f.mine && f.isText && f.hasServerId) out.push_back({"edit", "Изменить", ChatIcon::pencil});
  if (f.failed) out.push_back({"retry", "Отправить ещё раз", ChatIcon::refresh});
  out.push_back({"delete", "Удалить у всех", ChatIcon::bin, true});
  return out;
}

std::vector<ChatMenuEntry> chatMenuEntries(const ChatDto& chat, bool isSaved, bool withVideo, qint64 nowMs) {
  std::vector<ChatMenuEntry> out;
  out.push_back({"delete", chat.isGroup() ? "Выйти и удалить чат" : "Удалить чат", ChatIcon::bin, true});
  if (withVideo) out.push_back({"video", "Видеозвонок", ChatIcon::video});
  // The saved chat ends here, so it gets no mute entries and no divider.
  if (isSaved) {
    out.push_back({"background", "Фон чата", ChatIcon::wallpaper});
    return out;
  }
  if (chat.isMuted(nowMs)) {
    out.push_back({"unmute", "Включить уведомления", ChatIcon::speaker});
  } else {
    // The part after the colon is the duration in seconds: 8 hours are 8 * 3600 = 28800 and 2 days
    // are 48 * 3600 = 172800. The last entry has a word there, so it cannot be read as a number.
    out.push_back({"mute:3600", "Без звука на час", ChatIcon::speakerOff});
    out.push_back({"mute:28800", "Без звука на 8 часов", ChatIcon::speakerOff});
    out.push_back({"mute:172800", "Без звука на 2 дня", ChatIcon::speakerOff});
    out.push_back({"mute:forever", "Без звука навсегда", ChatIcon::speakerOff});
  }
  out.push_back({{}, {}, ChatIcon::dots, false, true});
  out.push_back({"background", "Фон чата", ChatIcon::wallpaper});
  return out;
}

ChatPopupMenu::ChatPopupMenu(QPoint global, std::vector<ChatMenuEntry> entries, std::optional<QString> reactions, bool takeFocus)
    : _at(global), _box(new QWidget(this)) {
  setObjectName(QStringLiteral("chat.popup"));
  auto* col = new QVBoxLayout(_box);
  col->setSpacing(0);
  for (const ChatMenuEntry& e : entries) {
    if (e.divider) {
      auto* line = new QWidget(_box);
      _gaps.push_back(line);
      col->addWidget(line);
      continue;
    }
    if (e.value == QLatin1String("reactions")) {
      auto* bar = new ReactionMenuBar(reactions, _box);
      connect(bar, &ReactionMenuBar::chosen, this, [this](const QString& result) { close(result); });
      col->addWidget(bar);
      auto* gap = new QWidget(_box);
      _gaps.push_back(gap);
      col->addWidget(gap);
      continue;
    }
    auto* b = new QToolButton(_box);
    b->setObjectName(QStringLiteral("menu.") + e.value);
    b->setText(e.label);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setAutoRaise(true);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _rows.push_back({b, e});
    // Copied for the click handler, because e refers into the entries parameter, which is gone
    // once the constructor returns.
    const QString value = e.value;
    connect(b, &QToolButton::clicked, this, [this, value] { close(value); });
    col->addWidget(b);
  }
  if (!takeFocus) setFocusPolicy(Qt::NoFocus);
  // Has to follow the loop, as it sizes and colours the rows and gaps collected there.
  style();
  // A menu open while the theme or the scale changes follows it.
  connect(&Theme::current(), &Theme::changed, this, [this] {
    // Styling goes first, since relayout() measures the box and row heights, fonts and margins
    // follow the scale.
    style();
    relayout();
    update();
  });
}

void ChatPopupMenu::style() {
  const Theme& t = Theme::current();
  _box->layout()->setContentsMargins(0, t.px(6), 0, t.px(6));
  for (QWidget* gap : _gaps) gap->setFixedHeight(t.px(16));
  for (const auto& [b, e] : _rows) {
    const QColor c = e.destructive ? t.scheme().error : t.scheme().onSurface;
    // The colour is part of the icon's pixels, so the icon is drawn anew each time and not just
    // resized.
    b->setIcon(chatIcon(e.icon, c, 20));
    b->setIconSize(QSize(t.px(20), t.px(20)));
    b->setFixedHeight(t.px(48));
    b->setFont(t.font(15));
    b->setStyleSheet(QStringLiteral("QToolButton{border:none;padding-left:%1px;padding-right:%2px;text-align:left;color:%3;}"
                                    "QToolButton:hover{background:rgba(127,127,127,40);}")
                         .arg(t.px(14))
                         .arg(t.px(24))
                         .arg(c.name()));
  }
}

void ChatPopupMenu::relayout() {
  const QSize hint = _box->sizeHint().expandedTo(QSize(Theme::current().px(220), 0));
  // The global point is kept and mapped afresh, so the box is placed correctly after the overlay
  // has moved or changed size.
  QPoint at = mapFromGlobal(_at);
  // Keeps a margin of 4 pixels: with a width of 400 and a box of 220, a click at x = 300 moves to
  // 176. The inner max() holds the upper bound at 4 or more when the box is too wide, because
  // std::clamp() needs ordered bounds.
  at.setX(std::clamp(at.x(), 4, std::max(4, width() - hint.width() - 4)));
  at.setY(std::clamp(at.y(), 4, std::max(4, height() - hint.height() - 4)));
  _box->setGeometry(QRect(at, hint));
}

void ChatPopupMenu::mousePressEvent(QMouseEvent* e) {
  // A press on the box's own padding leaves the menu open; one outside closes it without a choice.
  if (!_box->geometry().contains(e->position().toPoint())) close();
}

void ChatPopupMenu::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(_box->geometry());
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 40));
  // The shadow is painted before the box, a little lower and one pixel larger on each side, so
  // only its rim shows.
  p.drawRoundedRect(r.translated(0, t.pxf(2)).adjusted(-1, -1, 1, 1), t.pxf(14), t.pxf(14));
  p.setBrush(t.scheme().surfaceContainer);
  p.drawRoundedRect(r, t.pxf(12), t.pxf(12));
}

// Gives none both when there is no overlay host and when the menu closes without a value. The
// entries and reactions are taken by value because a coroutine may outlive its caller's arguments;
// from is used only before the wait.
QCoro::Task<std::optional<QString>> showPopupMenu(QWidget* from, QPoint global, std::vector<ChatMenuEntry> entries,
                                                  std::optional<QString> reactions, bool takeFocus) {
  OverlayHost* host = OverlayHost::of(from);
  if (!host) co_return std::nullopt;
  auto* menu = new ChatPopupMenu(global, std::move(entries), std::move(reactions), takeFocus);
  host->push(menu);
  auto finished = qCoro(menu, &Overlay::finished);
  const QVariant result = co_await std::move(finished);
  // Deleted later and not at once, as the signal may come from a click handler of the menu that is
  // still running.
  menu->deleteLater();
  if (!result.isValid()) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace pelk
