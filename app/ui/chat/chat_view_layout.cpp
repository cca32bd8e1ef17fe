// The chat page's bottom panel and the geometry of its parts.
#include "chat/chat_view.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

#include "appearance/wallpaper_view.h"
#include "chat/anchored_list.h"
#include "chat/chat_view_parts.h"
#include "chat/composer.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

// Chooses what stands at the page's bottom, first match winning: 0 for the selection panel, 1
// while encryption is not ready, 2 for a peer without a key, 3 for the composer. Without a chat
// the kind becomes -2 and there is no panel.
void ChatView::updateBottomPanel() {
  int kind = 3;
  if (_facts.selecting) {
    kind = 0;
  } else if (!_client->e2e().ready()) {
    kind = 1;
  } else if (_facts.peerWithoutKey) {
    kind = 2;
  }
  if (!_facts.chat) kind = -2;
  // An unchanged kind keeps its widget, so the composer is not replaced on repeated updates. Kind
  // 0 is built again on each call because the selection panel holds a snapshot of the selected
  // messages.
  if (kind == _bottomKind && kind != 0) return;
  _bottomKind = kind;
  if (_panel) {
    _panel->removeEventFilter(this);
    // deleteLater keeps the old panel alive until control is back in the event loop, so it is
    // hidden at once. A plain delete could destroy a button that is still emitting its click.
    _panel->hide();
    _panel->deleteLater();
    _panel = nullptr;
  }
  switch (kind) {
    case 0: _panel = makeSelectionPanel(); break;
    case 1: _panel = new NoticeBar(ChatIcon::clockLock, QStringLiteral("Шифрование запускается…"), _facts.glass, this); break;
    case 2: {
      const QString name = _facts.peer->displayName.isEmpty() ? _facts.peer->username : _facts.peer->displayName;
      _panel = new NoticeBar(ChatIcon::hourglass,
                             name + QStringLiteral(" ещё не открыл(а) Pelk со сквозным шифрованием. Написать можно "
                                                   "будет, когда откроет — до этого сообщение некому расшифровать."),
                             _facts.glass, this);
      break;
    }
    case 3: {
      auto* composer = new Composer(*this);
      composer->refresh();
      composer->setParent(this);
      _panel = composer;
      break;
    }
    default: return;
  }
  // From here on the panel's layout requests reach eventFilter, which lays the page out again.
  _panel->installEventFilter(this);
  _panel->show();
  if (kind == 3) focusComposerOnOpen();
}

// Gives the composer the keys once after the page opens. While the page is hidden or no visible
// field exists, the request stays pending for a later call.
void ChatView::focusComposerOnOpen() {
  if (!_focusOnOpen || _closed || !isVisible()) return;
  auto* composer = qobject_cast<Composer*>(_panel);
  RichTextField* field = composer ? composer->field() : nullptr;
  // Encryption starting or the peer without a key: when the composer comes.
  if (!field || !field->isVisible()) return;
  // The request is spent before the checks below, so a dialog that refuses the focus now does not
  // lead to a sudden focus change later.
  _focusOnOpen = false;
  if (_facts.selecting || _searching) return;
  // A dialog, a sheet or a menu over the window keeps the keys.
  if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
  OverlayHost* overlays = OverlayHost::of(this);
  if (overlays && overlays->top() && overlays->top()->modal()) return;
  QWidget* focus = QApplication::focusWidget();
  // Walks up from the focused widget, so focus deep inside an overlay counts too, even when that
  // overlay is not modal.
  for (QWidget* w = focus; w; w = w->parentWidget())
    if (qobject_cast<Overlay*>(w)) return;
  // The user went on typing elsewhere while the composer was not there yet.
  if (focus && focus != _focusAtShow && focus != this && !isAncestorOf(focus)) return;
  field->setFocus(Qt::OtherFocusReason);
}

bool ChatView::eventFilter(QObject* watched, QEvent* e) {
  // The panel's, the banner's and the empty card's heights follow their contents and the scale.
  const bool measured = watched == _panel || (_banner && watched == _banner) || (_emptyCard && watched == _emptyCard);
  if (measured && e->type() == QEvent::LayoutRequest) {
    // Measured after the current frame.
    QTimer::singleShot(0, this, [this] { layoutPage(); });
  }
  // The event is only observed, never consumed, so the watched widget still does its own layout.
  return QWidget::eventFilter(watched, e);
}

void ChatView::resizeEvent(QResizeEvent*) { layoutPage(); }

// Places the page's parts in order of dependence: the banner and panel are measured first, then
// the feed gets what is left, then the card, spinner and jump button are placed by it.
void ChatView::layoutPage() {
  if (!_opened || !_header) return;
  const Theme& t = Theme::current();
  const int w = width(), h = height();
  const int headerH = t.px(ChatHeader::kHeight);
  _header->setGeometry(0, 0, w, headerH);
  _header->raise();
  if (!_facts.chat) {
    _feedArea->hide();
    _wallpaper->hide();
    if (_panel) _panel->hide();
    if (_banner) _banner->hide();
    _jump->hide();
    _unknown->setGeometry(0, headerH, w, h - headerH);
    _unknown->show();
    return;
  }
  _unknown->hide();
  _feedArea->show();
  _wallpaper->show();
  // Banner.
  const std::vector<qint64>& ids = _facts.changedIdentities;
  auto* banner = qobject_cast<IdentityBanner*>(_banner);
  if (ids.empty() && _banner) {
    _banner->deleteLater();
    // The id lists are compared in order, so the banner is rebuilt only when the list differs and
    // survives ordinary resizes.
    _banner = nullptr;
  } else if (!ids.empty() && (!banner || banner->ids() != ids)) {
    if (_banner) _banner->deleteLater();
    QStringList names;
    for (qint64 id : ids) {
      auto u = _client->users().cached(id);
      names << (u ? (u->displayName.isEmpty() ? u->username : u->displayName) : QStringLiteral("…"));
    }
    _banner = new IdentityBanner(*this, ids, names);
    _banner->installEventFilter(this);
    _banner->show();
  }
  const int bannerH = _banner ? _banner->heightForWidth(w) : 0;
  // heightForWidth gives -1 for a widget whose height does not depend on its width; the size hint
  // then wins. For wrapped text the larger of the two is taken.
  const int panelH = _panel ? std::max(_panel->heightForWidth(w), _panel->sizeHint().height()) : 0;
  if (double(panelH) != _panelHeight) _panelHeight = panelH;
  if (double(bannerH) != _bannerHeight) _bannerHeight = bannerH;
  int listTop = 0, listBottom = 0;
  // With glass the feed runs under the header and panel, and the list is inset instead. For a
  // height of 800, a header of 76, a panel of 60 and no banner, the feed is 800 high with insets
  // from 76 and 60; without glass it starts at 76 and is 664 high.
  if (_facts.glass) {
    _feedArea->setGeometry(0, 0, w, h);
    listTop = headerH + bannerH;
    listBottom = panelH;
  } else {
    _feedArea->setGeometry(0, headerH + bannerH, w, std::max(0, h - headerH - bannerH - panelH));
  }
  _wallpaper->setGeometry(_feedArea->geometry());
  if (_banner) _banner->setGeometry(0, headerH, w, bannerH);
  if (_panel) {
    _panel->setGeometry(0, h - panelH, w, panelH);
    _panel->raise();
    // Layers that draw over the composer (the recording bubble) stay above it.
    for (QWidget* above : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (above->property(kAbovePanel).toBool()) above->raise();
  }
  const QRect area = _feedArea->rect();
  if (_list) {
    _list->setGeometry(area);
    _list->setInsets(listTop + t.px(8), listBottom + t.px(6));
  }
  // The part of the feed that nothing covers. Without glass both offsets are 0 and it equals the
  // whole area.
  const QRect inner = area.adjusted(0, listTop, 0, -listBottom);
  if (_emptyCard) {
    // Centred, but never above the feed's top (under a tall banner it would be hidden there).
    const QSize s = _emptyCard->sizeHint();
    QRect card(inner.center() - QPoint(s.width() / 2, s.height() / 2), s);
    if (card.top() < inner.top()) card.moveTop(inner.top());
    _emptyCard->setGeometry(card);
  }
  _spinner->setGeometry(QRect(inner.center() - QPoint(t.px(16), t.px(16)), QSize(t.px(32), t.px(32))));
  _jump->setVisible(_showJump);
  if (_showJump) {
    const int bottom = _facts.glass ? panelH + t.px(12) : panelH + t.px(12);
    _jump->move(w - t.px(12) - _jump->width(), h - bottom - _jump->height());
    _jump->raise();
  }
  if (_dropHint->isVisible()) _dropHint->setGeometry(rect());
  _dropHint->setGeometry(rect());
  // A new width changes every bubble's widest size.
  const double logical = (_list ? _list->width() : w) / t.scale();
  if (_list && std::abs(_feed.facts().width - logical) > 0.5) {
    _feed.rebuild(_model->thread(_chatId), feedFacts());
    _list->reload();
  }
}

QWidget* ChatView::makeNoticeBar(int icon, const QString& text) {
  return new NoticeBar(ChatIcon(icon), text, _facts.glass, this);
}

}  // namespace pelk
