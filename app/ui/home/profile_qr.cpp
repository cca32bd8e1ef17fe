/*
 * Shows a user's profile link as a QR card that can be copied as text or saved as a PNG. The first
 * showEvent() finds the models and connects them to refresh(), which looks up the user, derives
 * the link and hands both to the card. Until a user is found, a spinner stands in for the body.
 * The card draws through paintCard() both on screen and in cardPng(), so the saved picture has the
 * same layout as the visible one. save() asks for a path and writes those bytes.
 */
#include "home/profile_qr.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/home_controller.h"
#include "app/providers.h"
#include "appearance/appearance.h"
#include "log.h"
#include "media/qr_scanner.h"
#include "spawn.h"
#include "state/client.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

// Trims every slash at the end of the server, so a base ending in "//" still gives exactly one
// slash before "u/". The user name is appended as it is, without escaping.
QString profileLink(const QString& server, const QString& username) {
  QString base = server;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QStringLiteral("/u/") + username;
}

// The card: the code on white (so that any camera reads it in either theme), the name, the
// user name and the link.
class ProfileQrPicture : public QWidget {
 public:
  explicit ProfileQrPicture(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("qr.card"));
    onThemeChanged(this, [this] {
      const auto& t = Theme::current();
      setFixedSize(t.px(300), t.px(380));
      update();
    });
  }
  // Encodes here, once for each call, so that repaints only scale the finished image.
  void set(const QString& link, const QString& name, const QString& username) {
    _code = encodeQrCode(link);
    _link = link;
    _name = name;
    _username = username;
    update();
  }
  // Tells whether there is a code to draw, not whether a paint has taken place.
  bool painted() const { return !_code.isNull(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintCard(p);
  }

 public:
  // Takes any painter but lays out by the widget's own size. The text colours are fixed because
  // the card is white in both themes, and the corners outside the rounded shape are left
  // unpainted.
  void paintCard(QPainter& p) const {
    const auto& t = Theme::current();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), t.px(24), t.px(24));
    p.fillPath(card, Qt::white);
    if (_code.isNull()) return;
    const int pad = t.px(28);
    const int side = width() - 2 * pad;
    // Whole device pixels per module keep the edges sharp.
    const int module = std::max(1, side / _code.width());
    const int drawn = module * _code.width();
    const QRect code((width() - drawn) / 2, pad + (side - drawn) / 2, drawn, drawn);
    // Smooth scaling would blend neighbouring modules into grey edges.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(code, _code);
    // At scale 1 the three lines start at 286, 310 and 332, and the last ends at 358 of the card's
    // 380. A change to pad or to the card's size moves them all.
    QRect text(pad, pad + side + t.px(14), side, t.px(26));
    p.setPen(QColor(0x1C, 0x1B, 0x1F));
    p.setFont(t.font(18, QFont::DemiBold));
    p.drawText(text, Qt::AlignCenter, QFontMetrics(p.font()).elidedText(_name, Qt::ElideRight, side));
    text.translate(0, t.px(24));
    p.setPen(QColor(0x3390EC));
    p.setFont(t.font(14, QFont::Medium));
    p.drawText(text, Qt::AlignCenter, QStringLiteral("@") + _username);
    text.translate(0, t.px(22));
    p.setPen(QColor(0x70, 0x75, 0x79));
    p.setFont(t.font(12));
    // Elided in the middle, so a long link keeps the start of the server and the end of the user
    // name.
    p.drawText(text, Qt::AlignCenter, QFontMetrics(p.font()).elidedText(_link, Qt::ElideMiddle, side));
  }

 private:
  QImage _code;
  QString _link, _name, _username;
};

ProfileQrView::ProfileQrView(qint64 userId, PelkDialog* dialog, HomeController* home, QWidget* parent)
    : QWidget(parent), _userId(userId), _dialog(dialog), _home(home) {
  setObjectName(QStringLiteral("qr.profile"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  // The view serves as a dialog's content or as a page. With a dialog the button closes it;
  // without one it goes back, which the click handler does by popping the home controller.
  auto* leading = dialog ? new IconButton(IconKind::close, QStringLiteral("Закрыть"), 40, 22, this)
                         : new IconButton(IconKind::back, QStringLiteral("Назад"), 40, 22, this);
  leading->setObjectName(QStringLiteral("qr.leave"));
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("qr.title"));
  bar->addWidget(leading);
  bar->addWidget(_title, 1);
  column->addLayout(bar);

  _ring = new Spinner(32, 3, this);
  column->addWidget(_ring, 0, Qt::AlignCenter);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  _body = new QWidget;
  _body->setAutoFillBackground(false);
  auto* body = new QVBoxLayout(_body);
  _card = new ProfileQrPicture(_body);
  body->addWidget(_card, 0, Qt::AlignHCenter);
  _hint = new QLabel(_body);
  _hint->setObjectName(QStringLiteral("qr.hint"));
  _hint->setWordWrap(true);
  _hint->setAlignment(Qt::AlignCenter);
  _hint->setTextFormat(Qt::PlainText);
  body->addWidget(_hint);
  auto* buttons = new QHBoxLayout;
  auto* copy = new FilledButton(QStringLiteral("Скопировать ссылку"), _body);
  copy->setObjectName(QStringLiteral("qr.copy"));
  auto* save = new FilledButton(QStringLiteral("Сохранить картинку"), _body);
  save->setObjectName(QStringLiteral("qr.save"));
  buttons->addStretch(1);
  buttons->addWidget(copy);
  buttons->addWidget(save);
  buttons->addStretch(1);
  body->addLayout(buttons);
  body->addStretch(1);
  scroll->setWidget(_body);
  column->addWidget(scroll, 1);

  connect(leading, &QPushButton::clicked, this, [this] {
    if (_dialog) _dialog->close();
    else if (_home) _home->pop();
  });
  connect(copy, &QPushButton::clicked, this, [this] {
    if (!_link.isEmpty()) QApplication::clipboard()->setText(_link);
  });
  connect(save, &QPushButton::clicked, this, &ProfileQrView::save);

  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    bar->setContentsMargins(t.px(8), t.px(8), t.px(16), t.px(8));
    bar->setSpacing(t.px(8));
    _title->setFont(t.font(20, QFont::DemiBold));
    setLabelColor(_title, t.scheme().onSurface);
    body->setContentsMargins(t.px(16), t.px(16), t.px(16), t.px(16));
    body->setSpacing(0);
    _hint->setFont(t.font(14));
    _hint->setContentsMargins(0, t.px(16), 0, t.px(14));
    setLabelColor(_hint, t.colors().muted);
    buttons->setSpacing(t.px(10));
    // Tall enough in a dialog for the card, the hint and the buttons without scrolling.
    scroll->setMinimumSize(t.px(340), t.px(560));
  });
  // Hidden until refresh() has a user. cardPng() relies on this too, since it refuses a card that
  // is not visible.
  _body->hide();
}

// Returns a reference to one function shared by the whole process, so assigning to it replaces the
// file dialog for every view from then on.
std::function<QString(QWidget*, const QString&)>& ProfileQrView::chooseSavePath() {
  static std::function<QString(QWidget*, const QString&)> choose = [](QWidget* from, const QString& name) {
    return QFileDialog::getSaveFileName(from, QStringLiteral("Сохранить картинку"), name,
                                        QStringLiteral("PNG (*.png)"));
  };
  return choose;
}

void ProfileQrView::showEvent(QShowEvent*) {
  // The lookup and the connections are made on the first show only. Repeating them would connect
  // the signals again and run refresh() several times for one change.
  if (!_bound) {
    _bound = true;
    Providers* providers = Providers::of(this);
    _client = providers ? providers->pelkClient() : nullptr;
    _users = providers ? providers->users() : nullptr;
    if (_users) connect(_users, &UsersModel::changed, this, &ProfileQrView::refresh);
    if (_client) connect(_client, &PelkClient::changed, this, &ProfileQrView::refresh);
  }
  refresh();
}

void ProfileQrView::refresh() {
  std::optional<UserPublic> user = _users ? _users->cached(_userId) : std::nullopt;
  // An own id of 0 means none is known, so it must not match a user id of 0.
  const bool own = _client && _client->ownId() != 0 && _client->ownId() == _userId;
  // The cached user wins; the client's own record is a fallback that applies to the own profile
  // alone.
  if (!user && own && _client->me()) user = _client->me()->user;
  _title->setText(own ? QStringLiteral("Мой QR-код") : QStringLiteral("QR-код профиля"));
  _ring->setVisible(!user);
  _body->setVisible(user.has_value());
  // Leaves the old link and card in place, but the body with its copy and save buttons is hidden
  // by now.
  if (!user) return;
  _username = user->username;
  _link = profileLink(_client ? _client->server() : QString(), user->username);
  _card->set(_link, user->displayName, user->username);
  _hint->setText(own ? QStringLiteral("Покажите этот код: камера телефона или сканер в Pelk откроют ваш профиль — и можно "
                                      "сразу написать.")
                     : QStringLiteral("Камера телефона откроет этот профиль в Pelk."));
}

QByteArray ProfileQrView::cardPng() const {
  if (!_card->painted() || !_card->isVisible()) return {};
  QImage image(_card->size() * 3, QImage::Format_ARGB32_Premultiplied);
  // The image has three times the card's size, 900 by 1140 for 300 by 380. The ratio lets
  // paintCard() go on working in the card's own units, so it draws the same layout with finer
  // detail.
  image.setDevicePixelRatio(3);
  // A new QImage holds undefined pixels; the clear fill also keeps the card's outer corners
  // transparent.
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is read for saving.
    QPainter p(&image);
    _card->paintCard(p);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return png;
}

void ProfileQrView::save() {
  // Rendered before the dialog opens, so the file shows the card as it was at the click, even if
  // the profile changes meanwhile.
  const QByteArray png = cardPng();
  if (png.isEmpty()) return;
  QPointer<ProfileQrView> self = this;
  const QString path = chooseSavePath()(this, QStringLiteral("Pelk-") + _username + QStringLiteral(".png"));
  // The file dialog runs its own event loop, in which this view can be destroyed. self is
  // therefore tested before anything uses the object again.
  if (!self || path.isEmpty()) return;
  QFile file(path);
  // write() returns -1 or a smaller count on failure, so a partly written picture is reported as
  // well.
  if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size()) {
    showTransientBar(this, QStringLiteral("Картинка не сохранилась: ") + file.errorString());
  }
}

// Passes the dialog to the view, which therefore gets the close button. Without an Appearance
// around the widget, motion is not reduced.
QCoro::Task<void> showProfileQr(QWidget* from, qint64 userId) {
  const bool calm = Appearance::of(from) ? Appearance::of(from)->reduceMotion() : false;
  QPointer<HomeController> home = HomeController::of(from);
  auto shown = showPelkDialog(
      from, [userId, home](PelkDialog& dialog) { return new ProfileQrView(userId, &dialog, home); }, calm);
  co_await shown;
}

}  // namespace pelk
