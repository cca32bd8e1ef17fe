/*
 * Opens the user's chat with themselves and draws its picture. Both open functions follow one
 * path: they hold the chats model, the controller and the bar's window in QPointers, await the
 * chat id from openSaved, then open that chat, and a failure ends in a transient bar. They differ
 * in where the objects come from and in how an ApiError is reported.
 */
#include "widgets/saved_messages.h"

#include <QPainter>
#include <QPointer>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "errors.h"
#include "log.h"
#include "state/chats_model.h"
#include "theme/theme.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"

namespace pelk {

HomeController* homeControllerOf(QWidget* w);

// A missing chat or a direct chat without a peer gives false.
bool isSavedMessages(const std::optional<ChatDto>& chat, qint64 ownId) {
  return chat && chat->kind == QLatin1String("direct") && chat->peer && chat->peer->id == ownId;
}

QCoro::Task<void> openSavedMessages(QWidget* from) {
  // Everything is taken before the first wait: the control may be gone afterwards.
  Providers* providers = Providers::of(from);
  // A QPointer turns null when its object is deleted during the wait, so the checks below simply
  // skip the step whose target is gone.
  QPointer<ChatsModel> chats = providers ? providers->chats() : nullptr;
  QPointer<HomeController> home = HomeController::of(from);
  QPointer<QWidget> host = from ? from->window() : nullptr;
  try {
    // Thrown inside the try so that a missing model takes the same route as a failed request: a
    // log line and the bar.
    if (!chats) throw StateError(QStringLiteral("Профиль ещё не загружен"));
    auto opening = chats->openSaved();
    const qint64 id = co_await std::move(opening);
    if (home) home->open(ChatPage{id}, true);
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Избранное"), QString::fromUtf8(e.what()));
    if (host) showTransientBar(host, QStringLiteral("Не удалось открыть Избранное. Попробуйте ещё раз."));
  }
}

QCoro::Task<void> openSavedMessagesWith(ChatsModel* chatsModel, HomeController* homeController, QWidget* barHost) {
  QPointer<ChatsModel> chats = chatsModel;
  QPointer<HomeController> home = homeController;
  QPointer<QWidget> host = barHost ? barHost->window() : nullptr;
  try {
    if (!chats) throw StateError(QStringLiteral("Профиль ещё не загружен"));
    auto opening = chats->openSaved();
    const qint64 id = co_await std::move(opening);
    if (home) home->open(ChatPage{id}, true);
  } catch (const ApiError& e) {
    // Handlers are tried in order, so the specific error stands before std::exception. Its own
    // message is shown and nothing is logged.
    if (host) showTransientBar(host, e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Избранное"), QString::fromUtf8(e.what()));
    if (host) showTransientBar(host, QStringLiteral("Избранное пока не открылось — попробуйте ещё раз"));
  }
}

void paintSavedMessagesAvatar(QPainter& p, const QRectF& box, double dpr) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::current().scheme().primary);
  p.drawEllipse(box);
  // A box 48 wide gives 25.92, rounded to 26, and the icon then starts 13 left of and above the
  // centre.
  const int icon = qRound(box.width() * 0.54);
  p.drawPixmap(QPointF(box.center().x() - icon / 2.0, box.center().y() - icon / 2.0),
               drawIcon(IconKind::bookmarkFilled, Qt::white, icon, dpr));
  p.restore();
}

SavedMessagesAvatar::SavedMessagesAvatar(double size, QWidget* parent) : QWidget(parent), _size(size) {
  onThemeChanged(this, [this] {
    const int s = Theme::current().px(_size);
    setFixedSize(s, s);
    update();
  });
}

void SavedMessagesAvatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSavedMessagesAvatar(p, QRectF(rect()), devicePixelRatioF());
}

}  // namespace pelk
