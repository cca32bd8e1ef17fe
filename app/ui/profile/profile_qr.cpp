/*
 * Turns a user name into a profile link, reads such links back and shows them as a QR card. Link
 * text goes through parseProfileLink(), and openProfileLink() looks the user up once the link's
 * authority matches the signed-in server. In the other direction ProfileQrView::refresh() takes
 * the user from the users model or the client, builds the link and hands both to ProfileQrPicture,
 * which encodes and paints them. Copying and saving work on that same state, so they do nothing
 * until a refresh has found the user. What the coroutines need after a wait is held in QPointers,
 * because it may be gone by then.
 */
#include "profile/profile_qr.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "profile/group_link.h"
#include "appearance/appearance.h"
#include "log.h"
#include "media/media_service.h"
#include "media/qr_scanner.h"
#include "profile/profile_parts.h"
#include "spawn.h"
#include "state/client.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/file_picker.h"
#include "widgets/overlays.h"
#include "widgets/qr_scan.h"
#include "widgets/spinner.h"

namespace pelk {

// Drops trailing slashes, so a server written with "//" at its end gives the same link as one
// without. The user name goes in as it is, with no percent-encoding. An empty server gives
// "/u/name", which parseProfileLink() refuses for want of a scheme.
QString profileLink(const QString& server, const QString& username) {
  QString base = server;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QStringLiteral("/u/") + username;
}

namespace {
// The host, with the port when the address names one.
QString authorityOf(const QUrl& url) {
  // port() is -1 when the address names no port; a default port is not filled in, so the text
  // follows what was written. Both sides of the comparison in openProfileLink() are built here and
  // so have the same form.
  return url.port() == -1 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}
}  // namespace

std::optional<ParsedProfileLink> parseProfileLink(const QString& text) {
  // Scans and pasted text can carry spaces or line ends around the link; strict parsing then
  // refuses malformed addresses instead of repairing them.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || url.host().isEmpty()) return std::nullopt;
  // Empty parts are skipped, so "/u/name/" gives the same two segments as "/u/name". The path is
  // decoded before it is split, so an encoded slash in the name makes a third segment and the link
  // is refused. A query or fragment is ignored.
  const QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (segments.size() != 2 || segments[0] != QLatin1String("u")) return std::nullopt;
  // Normalised before it is checked, so the name that passes the rules is the one returned and
  // later looked up.
  const QString name = Rules::normalizeUsername(segments[1]);
  if (Rules::usernameError(name)) return std::nullopt;
  return ParsedProfileLink{authorityOf(url), name};
}

// The text is taken by value because the coroutine still needs it after the caller's own string
// may have gone.
QCoro::Task<bool> openProfileLink(QWidget* from, QString text) {
  QPointer<QWidget> caller = from;
  Providers* providers = Providers::of(from);
  QPointer<PelkClient> client = providers ? providers->pelkClient() : nullptr;
  QPointer<UsersModel> users = providers ? providers->users() : nullptr;
  QPointer<HomeController> home = HomeController::of(from);
  // Captures the guarded pointer rather than `from`: a message that comes after the widget has
  // gone is dropped.
  auto say = [caller](const QString& message) {
    if (caller) showTransientBar(caller, message);
  };
  const std::optional<ParsedProfileLink> link = parseProfileLink(text);
  if (!link) {
    say(QStringLiteral("Это не QR-код профиля Pelk"));
    co_return false;
  }
  // Without a client this stays empty. A parsed link has a host, so it cannot match, and the call
  // ends with the message about another server.
  const QString own = client ? authorityOf(QUrl(client->server())) : QString();
  if (link->authority.compare(own, Qt::CaseInsensitive) != 0) {
    say(QStringLiteral("Это профиль на другом сервере Pelk: ") + link->authority);
    co_return false;
  }
  // Checked after the link itself, so a bad or foreign link is still explained when there is no
  // users model.
  if (!users) co_return false;
  try {
    auto looking = users->byUsername(link->username);
    const std::optional<UserPublic> user = co_await looking;
    if (!user) {
      say(QStringLiteral("@") + link->username + QStringLiteral(" не найден"));
      co_return false;
    }
    // The lookup may outlast the home controller, hence the check through its QPointer.
    if (home) home->open(ProfilePage{user->id}, true);
    co_return true;
  } catch (const ApiError& e) {
    // An ApiError from the lookup ends as a message and false; other exceptions pass on to whoever
    // awaits this task.
    say(e.message());
  }
  co_return false;
}

QCoro::Task<void> scanProfileQr(QWidget* from) {
  QPointer<QWidget> caller = from;
  // The predicate runs on the text of a found code; one that is neither kind of link does not end
  // the scan.
  auto scanning = scanQr(from, QStringLiteral("Наведите камеру на QR-код"),
                         [](const QString& text) { return parseProfileLink(text) || parseGroupLink(text); });
  const std::optional<QString> text = co_await std::move(scanning);
  // No text means the scan ended without a code. The widget is checked too, since everything below
  // is looked up from it.
  if (!text || !caller) co_return;
  Providers* providers = Providers::of(caller);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  // Has no captures, so the coroutine depends on nothing in the closure and gets what it needs as
  // parameters. The unnamed ones are unused, because openProfileLink() finds the controller and
  // models from the widget; its bool result is dropped.
  auto profile = [](QString link, QWidget* messenger, HomeController*, QString, UsersModel*) -> QCoro::Task<void> {
    auto opening = openProfileLink(messenger, std::move(link));
    co_await std::move(opening);
  };
  auto opening = openStartLink(*text, providers ? providers->groups() : nullptr, caller, HomeController::of(caller),
                               client ? client->server() : QString(), providers ? providers->users() : nullptr, profile);
  co_await std::move(opening);
}

// The printable card: the user's style colours as a diagonal gradient, the avatar, the styled
// name, the user name and the code of the link on a white panel.
class ProfileQrPicture : public QWidget {
 public:
  explicit ProfileQrPicture(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("qr.card"));
    // Avatar and decoration pictures can arrive after the first paint; a repaint on ready() puts
    // them on the card.
    connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, qOverload<>(&QWidget::update));
    connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, qOverload<>(&QWidget::update));
    onThemeChanged(this, [this] { relayout(); });
  }
  void set(const QString& link, const UserPublic& user) {
    // Encoding is done again when the link changes, not on each refresh. The user is replaced
    // either way, since the name, avatar or style can change under the same link.
    if (link != _link) _code = encodeQrCode(link, kQrMedium);
    _link = link;
    _user = user;
    relayout();
  }
  // True once a code image exists, whether or not the widget has been drawn; save() and cardPng()
  // use it as their condition.
  bool painted() const { return !_code.isNull(); }
  // The card's colours, the text colour and the code's colour for a style.
  static std::vector<QColor> cardColors(const std::optional<ProfileStyle>& style) {
    // Gives back at least two colours, which paintCard() relies on when it divides by the count
    // less one: no colours become the theme's primary and a darker mix, a single colour gets its
    // own darker mix.
    std::vector<QColor> colors = profileColors(style ? style->colors : std::vector<quint32>{});
    if (colors.empty()) {
      const QColor primary = Theme::current().scheme().primary;
      return {primary, tone::mix(primary, Qt::black, 0.4)};
    }
    if (colors.size() == 1) return {colors[0], tone::mix(colors[0], Qt::black, 0.35)};
    return colors;
  }
  static QColor textColor(const std::vector<QColor>& colors) {
    // Judged by the first gradient colour alone: a light one gets near-black text, others white.
    return tone::luminance(colors.front()) > 0.55 ? QColor(0x1C, 0x1C, 0x1E) : QColor(Qt::white);
  }
  static QColor codeColor(const std::vector<QColor>& colors) {
    QColor c = colors.back();
    // Darkens the last colour in steps of 0.05 lightness until it stands out on the white panel.
    // Lightness is clamped at 0, which ends the loop at black, so even white takes about twenty
    // steps. Greys report a hue of -1, which fromHslF() does not accept, hence the max with 0.
    while (tone::luminance(c) > 0.12 && c.lightnessF() > 0) {
      c = QColor::fromHslF(std::max(0.0f, c.hslHueF()), c.hslSaturationF(), std::clamp(c.lightnessF() - 0.05f, 0.0f, 1.0f));
    }
    return c;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintCard(p);
  }

 public:
  // Draws in the widget's logical coordinates on whatever device the painter has, so paintEvent()
  // and cardPng() share it. The size must have been set by relayout() before.
  void paintCard(QPainter& p) const {
    const auto& t = Theme::current();
    p.setRenderHint(QPainter::Antialiasing);
    const std::vector<QColor> colors = cardColors(_user.style);
    QLinearGradient g(QPointF(0, 0), QPointF(width(), height()));
    // Spreads the stops evenly: three colours land at 0, 0.5 and 1.
    for (size_t i = 0; i < colors.size(); ++i) g.setColorAt(double(i) / double(colors.size() - 1), colors[i]);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), t.pxf(26), t.pxf(26));
    p.fillPath(card, g);
    const QColor ink = textColor(colors);
    const int side = t.px(20);
    const int inner = width() - 2 * side;
    // y runs down the card from here. relayout() adds up the same distances for the height, so a
    // change to a gap or font must be made in both places.
    int y = t.px(22);

    const int avatar = t.px(72);
    const QRect a((width() - avatar) / 2, y, avatar, avatar);
    // The person's face with the decoration, still.
    const AvatarSpec spec(AvatarKind::user, _user.id, _user.displayName, _user.avatar);
    const AvatarSources from = AvatarSources::of(this);
    AvatarDraw draw;
    draw.ring = colors.front();
    AvatarPainter::paintFace(p, QRectF(a), spec, AvatarPainter::faceOf(spec, _user, from.client), from, draw);
    y += avatar + t.px(12);

    const QFont nf = t.font(20, QFont::DemiBold), uf = t.font(14);
    const QFontMetrics nm(nf), um(uf);
    p.setFont(nf);
    paintStyledName(p, QRectF(side, y, inner, nm.height()), _user.displayName,
                    _user.style ? _user.style->name : std::vector<quint32>{}, colors.front(), ink, Qt::AlignHCenter);
    y += nm.height();
    p.setFont(uf);
    p.setPen(tone::withAlpha(ink, 0.75));
    p.drawText(QRect(side, y, inner, um.height()), Qt::AlignCenter,
               um.elidedText(QStringLiteral("@") + _user.username, Qt::ElideRight, inner));
    y += um.height() + t.px(16);

    const QRectF panel(side, y, inner, inner);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(panel, t.pxf(18), t.pxf(18));
    // Without a code the white panel stays empty.
    if (_code.isNull()) return;
    // Whole device pixels per module keep the edges sharp.
    const double dpr = p.device()->devicePixelRatioF();
    // Example with a 260 px inner width, 12 px margins and a ratio of 2: room is (260 - 24) * 2 =
    // 472 device pixels. A code 33 modules wide gets 472 / 33 = 14 pixels per module and is drawn
    // 14 * 33 / 2 = 231 logical pixels wide, centred in the panel.
    const int room = int((inner - 2 * t.px(12)) * dpr);
    const int module = std::max(1, room / _code.width());
    const double drawn = module * _code.width() / dpr;
    const QRectF code(panel.center().x() - drawn / 2, panel.center().y() - drawn / 2, drawn, drawn);
    // A 32-bit copy, so that a line can be written as QRgb values; _code itself stays as encoded
    // and can be tinted again for another style.
    QImage tinted = _code.convertToFormat(QImage::Format_ARGB32);
    const QRgb dark = codeColor(colors).rgba();
    for (int yy = 0; yy < tinted.height(); ++yy) {
      auto* line = reinterpret_cast<QRgb*>(tinted.scanLine(yy));
      for (int xx = 0; xx < tinted.width(); ++xx) line[xx] = qGray(line[xx]) < 128 ? dark : qRgb(255, 255, 255);
    }
    // Smoothing would blend neighbouring modules at their borders when the small image is scaled
    // up.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(code, tinted);
  }

 private:
  static constexpr int kQrMedium = 4;
  void relayout() {
    const auto& t = Theme::current();
    // The code panel is square: the card's 300 less 20 on either side is both its width and its
    // share of the height.
    const int inner = t.px(300) - 2 * t.px(20);
    const int height = t.px(22) + t.px(72) + t.px(12) + QFontMetrics(t.font(20, QFont::DemiBold)).height() +
                       QFontMetrics(t.font(14)).height() + t.px(16) + inner + t.px(22);
    setFixedSize(t.px(300), height);
    update();
  }

  QImage _code;
  QString _link;
  UserPublic _user;
};

ProfileQrView::ProfileQrView(qint64 userId, PelkDialog* dialog, HomeController* home, QWidget* parent)
    : QWidget(parent), _userId(userId), _dialog(dialog), _home(home) {
  setObjectName(QStringLiteral("qr.profile"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  _bar = bar;
  // A dialog makes this a closable window's content, no dialog a page on the home stack; the icon
  // and the click handler below follow the same choice.
  auto* leading = dialog ? new IconButton(IconKind::close, QStringLiteral("Закрыть"), 40, 22, this)
                         : new IconButton(IconKind::back, QStringLiteral("Назад"), 40, 22, this);
  leading->setObjectName(QStringLiteral("qr.leave"));
  _title = new QLabel(this);
  _title->setTextFormat(Qt::PlainText);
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
  // Made without a parent; scroll->setWidget() below takes ownership.
  _body = new QWidget;
  auto* body = new QVBoxLayout(_body);
  _card = new ProfileQrPicture(_body);
  body->addWidget(_card, 0, Qt::AlignHCenter);
  _hint = new QLabel(_body);
  _hint->setObjectName(QStringLiteral("qr.hint"));
  _hint->setWordWrap(true);
  _hint->setAlignment(Qt::AlignCenter);
  _hint->setTextFormat(Qt::PlainText);
  body->addWidget(_hint);
  // Side by side, one under the other where the dialog is too narrow for both.
  auto* buttons = new ButtonFlow(10, _body);
  buttons->setCentred(true);
  auto* copy = new FilledButton(QStringLiteral("Скопировать ссылку"), buttons);
  copy->setObjectName(QStringLiteral("qr.copy"));
  auto* save = new FilledButton(QStringLiteral("Сохранить картинку"), buttons);
  save->setObjectName(QStringLiteral("qr.save"));
  buttons->add(copy);
  buttons->add(save);
  body->addWidget(buttons);
  body->addStretch(1);
  scroll->setWidget(_body);
  // The scroll area makes its widget fill itself, square over the dialog's round corners.
  _body->setAutoFillBackground(false);
  column->addWidget(scroll, 1);

  connect(leading, &QPushButton::clicked, this, [this] {
    if (_dialog) _dialog->close();
    else if (_home) _home->pop();
  });
  connect(copy, &QPushButton::clicked, this, [this] {
    // The link is empty until refresh() has found the user, and the clipboard is then left alone.
    if (!_link.isEmpty()) QApplication::clipboard()->setText(_link);
  });
  connect(save, &QPushButton::clicked, this, &ProfileQrView::save);

  // The layouts and the scroll area are captured by pointer value; they belong to this view, which
  // is also the context of the callback.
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
    // The card's 300 and the body's margins of 16 on both sides need 332. With the horizontal
    // scroll bar off, a narrower area would cut the card.
    scroll->setMinimumWidth(t.px(340));
    if (_dialog) _dialog->relayout();
  });
  // Stays hidden behind the ring until refresh() has a user to show.
  _body->hide();
}

// Returns a reference to one static function, so an assignment through it holds for later saves of
// all views.
std::function<QString(QWidget*, const QString&)>& ProfileQrView::chooseSavePath() {
  static std::function<QString(QWidget*, const QString&)> choose = [](QWidget* from, const QString& name) {
    return FilePicker::saveFile(from, QStringLiteral("Сохранить картинку"), name, QStringLiteral("PNG (*.png)"),
                                PickFrom::pictures);
  };
  return choose;
}

void ProfileQrView::showEvent(QShowEvent*) {
  // Providers are looked up on the first show rather than in the constructor; the flag keeps later
  // shows from connecting the signals again.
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

QSize ProfileQrView::sizeHint() const {
  // In a dialog: tall enough for the card, the hint and the buttons at the dialog's width
  // without scrolling. The dialog keeps inside the window; below that the body scrolls.
  QSize s = QWidget::sizeHint();
  const int width = std::max(s.width(), Theme::current().px(420));
  // The height depends on the width, because the hint wraps and the buttons may flow onto a second
  // line.
  const int body = _body->hasHeightForWidth() ? _body->heightForWidth(width) : _body->sizeHint().height();
  // The bar and the body are added up here because a scroll area's own hint is capped and can be
  // less than its content needs.
  s.setHeight(std::max(s.height(), _bar->sizeHint().height() + body));
  return s;
}

void ProfileQrView::refresh() {
  std::optional<UserPublic> user = _users ? _users->cached(_userId) : std::nullopt;
  // An id of 0 does not count as signed in, so it cannot match a user id of 0.
  const bool own = _client && _client->ownId() != 0 && _client->ownId() == _userId;
  // The own profile can be missing from the users cache; the client's own record then stands in.
  // For other users the ring stays until the model reports a change.
  if (!user && own && _client->me()) user = _client->me()->user;
  _title->setText(own ? QStringLiteral("Мой QR-код") : QStringLiteral("QR-код профиля"));
  _ring->setVisible(!user);
  _body->setVisible(user.has_value());
  if (!user) return;
  _username = user->username;
  _link = profileLink(_client ? _client->server() : QString(), user->username);
  _card->set(_link, *user);
  _hint->setText(own ? QStringLiteral("Покажите этот код: камера телефона или сканер в Pelk откроют ваш профиль — и можно "
                                      "сразу написать.")
                     : QStringLiteral("Камера телефона откроет этот профиль в Pelk."));
  // The body has just become visible or changed its text, so the dialog has to measure again.
  if (_dialog) _dialog->relayout();
}

QByteArray ProfileQrView::cardPng() const {
  if (!_card->painted() || !_card->isVisible()) return {};
  // Three pixels per logical pixel: a 300 wide card gives a 900 wide picture. The ratio set below
  // lets paintCard() keep its logical coordinates, and the transparent fill leaves the corners
  // outside the rounded card clear.
  QImage image(_card->size() * 3, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(3);
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is encoded.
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
  if (!_card->painted() || !_card->isVisible()) return;
  // Painted before the path is asked for, so the file shows the card as it was when the button was
  // pressed.
  const QByteArray png = cardPng();
  if (png.isEmpty()) {
    showTransientBar(this, QStringLiteral("Картинка не сохранилась: не удалось записать PNG"));
    return;
  }
  QPointer<ProfileQrView> self = this;
  const QString path = chooseSavePath()(this, QStringLiteral("Pelk-") + _username + QStringLiteral(".png"));
  // The view may be destroyed while the file dialog is open, so `self` is checked before this
  // object is used again. An empty path means nothing was chosen.
  if (!self || path.isEmpty()) return;
  QFile file(path);
  // Opening for writing empties an existing file; a write shorter than the PNG counts as a failure
  // like one that could not open.
  if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size()) {
    showTransientBar(this, QStringLiteral("Не удалось сохранить: ") + file.errorString());
  }
}

QCoro::Task<void> showProfileQr(QWidget* from, qint64 userId) {
  const bool calm = Appearance::of(from) ? Appearance::of(from)->reduceMotion() : false;
  QPointer<HomeController> home = HomeController::of(from);
  // The builder captures the controller as a QPointer, as it may have gone by the time the dialog
  // is built.
  auto shown = showPelkDialog(
      from, [userId, home](PelkDialog& dialog) { return new ProfileQrView(userId, &dialog, home); }, calm);
  co_await shown;
}

}  // namespace pelk
