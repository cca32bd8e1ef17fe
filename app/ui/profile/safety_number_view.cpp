/*
 * Shows a contact's safety number as digits and a QR code, and lets the user mark that contact's
 * key as verified. The constructor builds the widgets with the result area hidden; the first show
 * binds the client and the user model and starts load(). That coroutine asks for the contact, then
 * the number, then the QR bytes, and leaves either a complete result or a message in the fields.
 * refresh() derives what is visible from those fields and runs after loading, on model changes and
 * on theme changes. The destructor clears a shared flag which load() checks after each wait,
 * before it touches a member.
 */
#include "profile/safety_number_view.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "e2e_engine.h"
#include "widgets/folder_parts.h"
#include "json.h"
#include "log.h"
#include "media/qr_scanner.h"
#include "profile/profile_parts.h"
#include "spawn.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// Metrics of the page (logical pixels).
constexpr double kSafetyMaxWidth = 520;
constexpr double kQrSide = 220;
constexpr int kQrMedium = 4;

const QString kNoKey = QStringLiteral("У собеседника ещё нет ключа — он(а) не открывал(а) Pelk с новым шифрованием");
const QString kStarting = QStringLiteral("Шифрование ещё запускается — подождите секунду");

// The QR code on white with a quiet margin, at whole device pixels per module.
QPixmap qrPixmap(const QString& text, int side, double dpr) {
  // The encoder's image is read as one pixel per module, so its width is the module count. A null
  // image gives a null pixmap.
  const QImage code = encodeQrCode(text, kQrMedium);
  if (code.isNull()) return {};
  const int px = int(side * dpr);
  // Integer division rounds down, so modules stay equal in size and the code may come out smaller
  // than asked. At 220 logical pixels and ratio 1.5 there are 330 device pixels; a code 45 modules
  // wide gets 7 per module and is 315 wide. The minimum of 1 keeps a code with more modules than
  // pixels from shrinking to nothing.
  const int module = std::max(1, px / code.width());
  QImage out(module * code.width(), module * code.width(), QImage::Format_RGB32);
  out.fill(Qt::white);
  {
    QPainter p(&out);
    // Nearest-neighbour scaling keeps the module edges hard; smoothing would blur them to grey.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(out.rect(), code);
  }
  QPixmap pm = QPixmap::fromImage(out);
  // Without the ratio Qt would take device pixels for logical ones and show the code enlarged on a
  // scaled screen.
  pm.setDevicePixelRatio(dpr);
  return pm;
}

}  // namespace

QStringList safetyGroups(const QString& digits) {
  QStringList out;
  // mid() stops at the end of the string, so 12 characters give groups of 5, 5 and 2, and an empty
  // string gives an empty list.
  for (qsizetype i = 0; i < digits.size(); i += 5) out << digits.mid(i, 5);
  return out;
}

// Base64url is plain ASCII, so the Latin-1 conversion loses nothing. 32 bytes, for example, become
// 43 characters after the prefix, with no "=" at the end.
QString safetyQrText(const QByteArray& qr) {
  return QStringLiteral("pelk-safety:") +
         QString::fromLatin1(qr.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

SafetyNumberView::SafetyNumberView(qint64 userId, HomeController* home, QWidget* parent)
    : QWidget(parent), _userId(userId), _home(home) {
  setObjectName(QStringLiteral("safety.view"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  // The back button holds a guarded pointer, so a press after the controller is gone does nothing.
  QPointer<HomeController> stack = home;
  page->addWidget(new FolderPageBar(QStringLiteral("Код безопасности"), [stack] {
    if (stack) stack->pop();
  }, this));
  FolderColumn column = makeFolderColumn(this, kSafetyMaxWidth, 20, 32);
  page->addWidget(column.scroll, 1);
  QVBoxLayout* col = column.column;

  _avatar = new Avatar(AvatarSpec(AvatarKind::user, userId, QString()), 72);
  _avatar->setObjectName(QStringLiteral("safety.avatar"));
  col->addWidget(_avatar, 0, Qt::AlignHCenter);
  col->addSpacing(Theme::current().px(12));
  _name = new QLabel;
  _name->setObjectName(QStringLiteral("safety.name"));
  _name->setTextFormat(Qt::PlainText);
  _name->setAlignment(Qt::AlignCenter);
  col->addWidget(_name);
  col->addSpacing(Theme::current().px(14));
  _explain = new QLabel;
  _explain->setObjectName(QStringLiteral("safety.explain"));
  _explain->setTextFormat(Qt::PlainText);
  _explain->setWordWrap(true);
  col->addWidget(_explain);
  col->addSpacing(Theme::current().px(20));
  _error = new QLabel;
  _error->setObjectName(QStringLiteral("safety.message"));
  _error->setTextFormat(Qt::PlainText);
  _error->setWordWrap(true);
  _error->setAlignment(Qt::AlignCenter);
  col->addWidget(_error);
  _ring = new Spinner(32, 3);
  _ring->setObjectName(QStringLiteral("safety.loading"));
  col->addWidget(_ring, 0, Qt::AlignHCenter);

  // Everything that needs a computed number sits in this one container, so refresh() can show or
  // hide it in a single call.
  _shown = new QWidget;
  auto* shown = new QVBoxLayout(_shown);
  shown->setContentsMargins(0, 0, 0, 0);
  shown->setSpacing(0);
  _digits = new QLabel;
  _digits->setObjectName(QStringLiteral("safety.digits"));
  _digits->setTextFormat(Qt::PlainText);
  _digits->setAlignment(Qt::AlignCenter);
  _digits->setTextInteractionFlags(Qt::TextSelectableByMouse);
  shown->addWidget(_digits);
  shown->addSpacing(Theme::current().px(20));
  _qr = new QLabel;
  _qr->setTextFormat(Qt::PlainText);
  _qr->setObjectName(QStringLiteral("safety.qr"));
  _qr->setAlignment(Qt::AlignCenter);
  shown->addWidget(_qr, 0, Qt::AlignHCenter);
  shown->addSpacing(Theme::current().px(16));
  _copy = new ProfileButton(ProfileButton::Kind::outlined, IconKind::doubleTick, QStringLiteral("Скопировать цифры"));
  _copy->setObjectName(QStringLiteral("safety.copy"));
  shown->addWidget(_copy, 0, Qt::AlignHCenter);
  shown->addSpacing(Theme::current().px(12));
  _verified = new FolderSwitchRow(IconKind::shield, QStringLiteral("Код сверен"), QString());
  _verified->setObjectName(QStringLiteral("safety.verified"));
  shown->addWidget(_verified);
  // The row elides its own subtitle; this one is long, so it wraps under the row.
  _verifiedHint = new QLabel;
  _verifiedHint->setTextFormat(Qt::PlainText);
  _verifiedHint->setObjectName(QStringLiteral("safety.verifiedHint"));
  _verifiedHint->setWordWrap(true);
  shown->addWidget(_verifiedHint);
  col->addWidget(_shown);
  col->addStretch(1);

  connect(_copy, &QAbstractButton::clicked, this, [this] {
    if (_number) QApplication::clipboard()->setText(copiedText());
  });
  // The model's change redraws the switch; until then it keeps the state it showed.
  connect(_verified, &QAbstractButton::clicked, this, [this](bool on) {
    // `clicked` comes after the button has toggled itself, so `on` is the state the user wants and
    // !on the one shown before the click. If setVerified fails, the switch therefore still shows
    // the old state.
    _verified->setChecked(!on);
    std::optional<UserPublic> contact = _users ? _users->cached(_userId) : std::nullopt;
    if (!contact || !_client) return;
    spawn(_client->e2e().setVerified(*contact, on), QStringLiteral("Код безопасности"));
  });

  // Registered once the widgets above exist, because the callback ends in refresh(), which uses
  // nearly all of them. That refresh is needed on a theme change as well: the QR pixmap and its
  // padding are sized in theme pixels.
  onThemeChanged(this, [this] {
    const auto& t = Theme::current();
    _name->setFont(t.font(19, QFont::Medium));
    setLabelColor(_name, t.scheme().onSurface);
    _explain->setFont(t.font(14));
    setLabelColor(_explain, t.colors().muted);
    _verifiedHint->setFont(t.font(13));
    setLabelColor(_verifiedHint, t.colors().muted);
    _verifiedHint->setContentsMargins(t.px(16 + 24 + 20), 0, t.px(16), 0);
    _error->setFont(t.font(14));
    setLabelColor(_error, t.scheme().error);
    QFont mono = t.font(20, QFont::Normal, 1.5);
    mono.setFamilies({QStringLiteral("JetBrains Mono"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    mono.setStyleHint(QFont::Monospace);
    _digits->setFont(mono);
    setLabelColor(_digits, t.scheme().onSurface);
    _ring->setContentsMargins(t.px(24), t.px(24), t.px(24), t.px(24));
    refresh();
  });
  _shown->hide();
  _error->hide();
}

// load() holds its own reference to the flag, so it can still read it after the page is destroyed.
SafetyNumberView::~SafetyNumberView() { *_alive = false; }

QString SafetyNumberView::copiedText() const { return _number ? safetyGroups(*_number).join(QLatin1Char(' ')) : QString(); }

void SafetyNumberView::showEvent(QShowEvent*) {
  // Binding happens on the first show; the flag keeps later shows from connecting the signals
  // twice and starting another load.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  _users = providers ? providers->users() : nullptr;
  if (_users) connect(_users, &UsersModel::changed, this, &SafetyNumberView::refresh);
  if (_client) connect(&_client->e2e(), &E2eModel::changed, this, &SafetyNumberView::refresh);
  // A QCoro task runs at once until its first real suspension, so the refresh below draws the ring
  // or, if load() has already finished, its outcome.
  spawn(load(), QStringLiteral("Код безопасности"));
  refresh();
}

void SafetyNumberView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

QCoro::Task<void> SafetyNumberView::load() {
  // The coroutine can outlive the page, so what it needs between waits is copied into locals here.
  // After a co_await `this` may be gone: `alive` has to be checked before any member is used, and
  // the guarded client before it is called.
  auto alive = _alive;
  QPointer<PelkClient> client = _client;
  QPointer<UsersModel> users = _users;
  const qint64 id = _userId;
  try {
    // Thrown rather than returned, so a missing client takes the same path to the message as a
    // failed request.
    if (!client || !users) throw ApiError(0, QStringLiteral("no_client"), kStarting);
    auto getting = users->get(id);
    const std::optional<UserPublic> contact = co_await getting;
    if (!*alive) co_return;
    // A contact with no key, or an unknown one, is an expected outcome and gets its own message
    // instead of an exception.
    if (!contact || !contact->identity || contact->identity->isEmpty()) {
      _message = kNoKey;
      refresh();
      co_return;
    }
    if (!client) co_return;
    auto noting = client->e2e().noteProfile(*contact);
    co_await noting;
    if (!*alive || !client) co_return;
    // The engine may be replaced while we wait: each step takes the running one.
    std::shared_ptr<E2eEngine> engine = client->e2e().ready() ? client->e2e().enginePtr() : nullptr;
    if (!engine) throw ApiError(0, QStringLiteral("e2e_starting"), kStarting);
    // The local shared pointer keeps this engine alive during the wait, even if the model switches
    // to another one meanwhile.
    auto numbering = engine->safetyNumber(id, *contact->identity);
    const QString number = co_await numbering;
    if (!*alive || !client) co_return;
    engine = client->e2e().ready() ? client->e2e().enginePtr() : nullptr;
    if (!engine) throw ApiError(0, QStringLiteral("e2e_starting"), kStarting);
    auto coding = engine->safetyQr(id, *contact->identity);
    const QByteArray qr = co_await coding;
    if (!*alive) co_return;
    // The results are stored together after the last wait, so refresh() cannot meet digits without
    // their QR code. The identity they were computed from is kept with them, for the comparison in
    // refresh().
    _identity = *contact->identity;
    _number = number;
    _qrText = safetyQrText(qr);
    _message.reset();
  } catch (const ApiError& e) {
    // The page may also have died before the exception arrived, so the handlers need the same
    // check.
    if (!*alive) co_return;
    _message = e.message();
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    _message = QStringLiteral("Не удалось посчитать код: ") + errorText(e);
  }
  refresh();
}

// Shows exactly one of three states: the message if there is one, the result if both number and QR
// text are present, and otherwise the spinner. The contact is read from the cache each time, so a
// changed name or avatar appears without another load.
void SafetyNumberView::refresh() {
  const auto& t = Theme::current();
  const std::optional<UserPublic> contact = _users ? _users->cached(_userId) : std::nullopt;
  _avatar->setVisible(contact.has_value());
  _name->setVisible(contact.has_value());
  if (contact) {
    _avatar->setSpec(AvatarSpec(AvatarKind::user, contact->id, contact->displayName, contact->avatar));
    _name->setText(contact->displayName);
  }
  _explain->setText(QStringLiteral("Сравните эти 60 цифр с тем, что видит ") +
                    (contact ? contact->displayName : QStringLiteral("собеседник")) +
                    QStringLiteral(", — при встрече или по звонку. Совпадают — переписку никто не подслушивает: ни сервер, "
                                   "ни кто-то посередине. При встрече проще отсканировать QR-код друг друга."));
  _error->setVisible(_message.has_value());
  if (_message) _error->setText(*_message);
  const bool ready = !_message && _number && _qrText;
  _ring->setVisible(!_message && !ready);
  _shown->setVisible(ready);
  if (!ready) return;
  QStringList rows;
  const QStringList groups = safetyGroups(*_number);
  // Four groups to a row: 60 digits make 12 groups and so 3 rows.
  for (qsizetype i = 0; i < groups.size(); i += 4) rows << groups.mid(i, 4).join(QStringLiteral("   "));
  _digits->setText(rows.join(QLatin1Char('\n')));
  const double dpr = devicePixelRatioF();
  const QPixmap code = qrPixmap(*_qrText, t.px(kQrSide), dpr);
  _qr->setPixmap(code);
  // White padding extends the light margin around the code whatever the theme, since scanners need
  // that contrast.
  _qr->setStyleSheet(QStringLiteral("QLabel { background: white; border-radius: %1px; padding: %1px; }").arg(t.px(12)));
  _verified->setVisible(contact.has_value());
  _verifiedHint->setVisible(contact.has_value());
  // The mark counts only while the contact's current key is the one these digits were computed
  // from. With a different key, or none, the switch shows off.
  const bool on = contact && contact->identity == _identity && _client && _client->e2e().isVerified(*contact);
  _verified->setChecked(on);
  _verifiedHint->setText(on ? QStringLiteral("Если ключ собеседника сменится, отметка снимется и в переписке появится "
                                             "предупреждение")
                            : QStringLiteral("Отметьте, когда убедитесь, что цифры у вас одинаковые"));
}

}  // namespace pelk
