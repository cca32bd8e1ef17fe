/*
 * Builds the security page and carries out its account changes on the server. The first show finds
 * the client, fills the e-mail rows and starts loading the device list; until that list arrives
 * the device area shows a spinner. Clicks start coroutines that pass through safely(), which turns
 * failures into a bar or a log line. Profile changes hand the returned user to the client, whose
 * changed signal rebuilds the e-mail rows, while device rows are rebuilt after a reload. The page
 * can be destroyed during a wait, so QPointers are tested before it is used again.
 */
#include "settings/security_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "providers/fmt.h"
#include "providers/providers.h"
#include "json.h"
#include "net/api.h"
#include "settings/lock_section.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

const QString kPrefix = QStringLiteral("Безопасность");

// Runs an account change: a server refusal shows as a bar with its message, other failures
// (no connection among them) end it quietly.
QCoro::Task<void> safely(QPointer<QWidget> from, QCoro::Task<void> action) {
  // QCoro tasks start at once and keep their exception until awaited, so a StateError thrown in
  // the action's first lines still ends in the handlers below. The message is kept outside the try
  // block and shown after it, provided the widget outlived the wait.
  std::optional<QString> refusal;
  try {
    co_await std::move(action);
  } catch (const ApiError& e) {
    refusal = e.message();
  } catch (const std::exception& e) {
    debugLog(kPrefix, errorText(e));
  }
  if (refusal && from) showTransientBar(from, *refusal);
}

}  // namespace

// The comparison is exact and case-sensitive: "iOS" gives the phone, but "ios" or a platform not
// listed here falls through to the globe.
IconKind SecuritySection::platformIcon(const QString& platform) {
  if (platform == QLatin1String("android") || platform == QLatin1String("iOS")) return IconKind::phone;
  if (platform == QLatin1String("windows") || platform == QLatin1String("macOS") || platform == QLatin1String("linux"))
    return IconKind::computer;
  return IconKind::globe;
}

SecuritySection::SecuritySection(QWidget* header, AppLock* lock, QWidget* parent)
    : QWidget(parent), _devices(new QVBoxLayout), _email(new QVBoxLayout) {
  setObjectName(QStringLiteral("settings.securitySection"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Both header and lock may be null: the page then lacks that part and the rest moves up.
  if (header) column->addWidget(header);
  column->addWidget(new SettingsSubheading(QStringLiteral("Шифрование"), this));
  auto* e2e = new SettingsRow(
      IconKind::lock, QStringLiteral("Сквозное шифрование"),
      QStringLiteral("Сообщения, файлы и звонки шифруются на ваших устройствах. Ключ личности лежит в сейфе, "
                     "зашифрованном вашим паролем: сервер хранит сейф, но открыть его не может. По этому же сейфу новое "
                     "устройство читает прежнюю переписку."),
      this);
  e2e->setObjectName(QStringLiteral("security.e2e"));
  e2e->setClickable(false);
  column->addWidget(e2e);
  column->addWidget(new SettingsSubheading(QStringLiteral("Устройства"), this));
  for (QVBoxLayout* l : {_devices, _email}) {
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
  }
  column->addLayout(_devices);
  if (lock) column->addWidget(new LockSection(*lock, new SettingsSubheading(QStringLiteral("Код-пароль")), this));
  column->addWidget(new SettingsSubheading(QStringLiteral("Почта и коды подтверждения"), this));
  column->addLayout(_email);
  // _sessions is still empty here, so this puts up the spinner. The e-mail rows wait for bind(),
  // as they need the client.
  rebuildDevices();
}

void SecuritySection::showEvent(QShowEvent*) { bind(); }

void SecuritySection::bind() {
  // Shows come repeatedly. A second pass would connect changed again, so one signal would rebuild
  // the e-mail rows twice, and would fetch the sessions anew.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  if (!_client) return;
  connect(_client, &PelkClient::changed, this, &SecuritySection::rebuildEmail);
  rebuildEmail();
  spawn(loadSessions(), kPrefix);
}

void SecuritySection::rebuildDevices() {
  clearSettingsLayout(_devices);
  // No value means that no list has arrived yet, which differs from an empty list: that one leaves
  // the area without rows.
  if (!_sessions) {
    auto* holder = new QWidget(this);
    holder->setObjectName(QStringLiteral("security.loading"));
    auto* row = new QHBoxLayout(holder);
    row->addStretch(1);
    row->addWidget(new Spinner(24, 2.5, holder));
    row->addStretch(1);
    onThemeChanged(holder, [row] {
      const int pad = Theme::current().px(12);
      row->setContentsMargins(0, pad, 0, pad);
    });
    _devices->addWidget(holder);
    return;
  }
  for (const SessionDto& s : *_sessions) {
    const QString title = s.current ? s.deviceName + QStringLiteral(" — это устройство") : s.deviceName;
    auto* row = new SettingsRow(platformIcon(s.platform), title,
                                QStringLiteral("Активность: ") + Fmt::listStamp(s.lastActiveAt), this);
    row->setObjectName(QStringLiteral("security.session:%1").arg(s.id));
    row->setClickable(false);
    if (!s.current) {
      auto* end = new TextLink(QStringLiteral("Завершить"), row);
      end->setObjectName(QStringLiteral("security.end"));
      row->trailing()->addWidget(end);
      row->relayout();
      // The session is captured by value, because s refers into _sessions, which a reload
      // replaces.
      connect(end, &QPushButton::clicked, this, [this, s] { spawn(endSession(s), kPrefix); });
    }
    _devices->addWidget(row);
  }
}

void SecuritySection::rebuildEmail() {
  clearSettingsLayout(_email);
  if (!_client || !_client->me()) return;
  const MeDto& me = *_client->me();
  // An address that is set but not yet confirmed counts as none, so the row offers linking again.
  if (!me.email || !me.emailVerified) {
    auto* link = new SettingsRow(IconKind::mail, QStringLiteral("Привязать почту"),
                                 QStringLiteral("Туда будут приходить коды при входе и для сброса пароля"), this);
    link->setObjectName(QStringLiteral("security.linkEmail"));
    connect(link, &QAbstractButton::clicked, this, [this] { spawn(linkEmail(), kPrefix); });
    _email->addWidget(link);
    return;
  }
  auto* address = new SettingsRow(IconKind::mail, *me.email, QStringLiteral("Почта подтверждена"), this);
  address->setObjectName(QStringLiteral("security.email"));
  address->setClickable(false);
  auto* unlink = new TextLink(QStringLiteral("Отвязать"), address);
  unlink->setObjectName(QStringLiteral("security.unlinkEmail"));
  address->trailing()->addWidget(unlink);
  address->relayout();
  connect(unlink, &QPushButton::clicked, this, [this] { spawn(unlinkEmail(), kPrefix); });
  _email->addWidget(address);
  auto* codes = new SettingsRow(std::nullopt, QStringLiteral("Код с почты при входе"),
                               QStringLiteral("Кроме пароля спрашивать код, который придёт письмом"), this);
  codes->setObjectName(QStringLiteral("security.loginCodes"));
  codes->setSwitch(me.loginCodes);
  connect(codes, &QAbstractButton::clicked, this, [this, codes] {
    // The switch follows the server's answer, not the click.
    const bool wanted = !(_client && _client->me() && _client->me()->loginCodes);
    codes->setSwitch(!wanted);
    spawn(toggleCodes(wanted), kPrefix);
  });
  _email->addWidget(codes);
}

QCoro::Task<void> SecuritySection::loadSessions() {
  QPointer<SecuritySection> self(this);
  QPointer<PelkClient> client = _client;
  try {
    if (!client) co_return;
    auto getting = client->api().get(QStringLiteral("/api/sessions"));
    const J answer = co_await getting;
    // The list is completed in a local first: an exception halfway leaves _sessions and the rows
    // as they were.
    QList<SessionDto> list;
    for (const J& s : answer.objList("sessions")) list << SessionDto::fromJson(s);
    if (!self) co_return;
    _sessions = std::move(list);
    rebuildDevices();
  } catch (const std::exception& e) {
    // The ring (or the last list) stays.
    debugLog(kPrefix, errorText(e));
  }
}

namespace {

QCoro::Task<void> endOnServer(QPointer<PelkClient> client, qint64 id) {
  if (!client) throw StateError(QStringLiteral("Нет соединения с сервером"));
  auto ending = client->api().del(QStringLiteral("/api/sessions/%1").arg(id));
  co_await ending;
}

// Sends a change whose answer is the signed-in user, and hands that to the client.
QCoro::Task<void> changeMe(QPointer<PelkClient> client, QByteArray method, QString path, std::optional<Json> body) {
  if (!client) throw StateError(QStringLiteral("Нет соединения с сервером"));
  Api& api = client->api();
  // PATCH without a body sends an empty object, DELETE drops the body, and other method names
  // become a POST with the body passed on as it is, present or not.
  auto sending = method == "PATCH" ? api.patch(path, body.value_or(Json::object()))
                 : method == "DELETE" ? api.del(path)
                                      : api.post(path, body);
  const J answer = co_await sending;
  MeDto me = MeDto::fromJson(answer);
  if (client) client->setMe(std::move(me));
}

}  // namespace

QCoro::Task<void> SecuritySection::endSession(SessionDto session) {
  QPointer<SecuritySection> self(this);
  auto ending = safely(this, endOnServer(_client, session.id));
  co_await ending;
  // safely() has swallowed a refusal, so the reload follows failed endings too and the rows show
  // what the server reports now. The check comes first because loadSessions() is called on this
  // object.
  if (!self) co_return;
  auto loading = loadSessions();
  co_await loading;
}

QCoro::Task<void> SecuritySection::unlinkEmail() {
  auto unlinking = safely(this, changeMe(_client, "DELETE", QStringLiteral("/api/me/email"), std::nullopt));
  co_await unlinking;
}

QCoro::Task<void> SecuritySection::toggleCodes(bool on) {
  // On a refusal setMe() is not reached: the stored loginCodes, and with it the switch, keeps its
  // old value.
  auto switching = safely(this, changeMe(_client, "PATCH", QStringLiteral("/api/me"), Json{{"loginCodes", on}}));
  co_await switching;
}

namespace {

QCoro::Task<void> linkOnServer(QPointer<QWidget> from, QPointer<PelkClient> client, QString email) {
  if (!client) throw StateError(QStringLiteral("Нет соединения с сервером"));
  // Linking takes two requests: the first returns a challenge id and a hint of the address, the
  // second sends that id with the code the user typed. The profile is replaced only after the
  // second. A refusal of either leaves through this coroutine to safely().
  auto asking = client->api().post(QStringLiteral("/api/me/email"), Json{{"email", email.toStdString()}});
  const J answer = co_await asking;
  const QString challenge = answer.str("challengeId");
  const QString hint = answer.str("emailHint");
  if (!from) co_return;
  auto prompting = SecuritySection::prompt(from, QStringLiteral("Код из письма"), QStringLiteral("Отправлен на ") + hint,
                                           Qt::ImhDigitsOnly);
  const std::optional<QString> code = co_await prompting;
  // Cancelling ends the linking without an error; an empty text confirmed with "Готово" is still a
  // value and gets sent.
  if (!code) co_return;
  auto confirming = changeMe(client, "POST", QStringLiteral("/api/me/email/confirm"),
                             Json{{"challengeId", challenge.toStdString()}, {"code", code->toStdString()}});
  co_await confirming;
}

}  // namespace

QCoro::Task<void> SecuritySection::linkEmail() {
  QPointer<SecuritySection> self(this);
  auto prompting = prompt(this, QStringLiteral("Почта для кодов"), QStringLiteral("name@example.com"), Qt::ImhEmailCharactersOnly);
  const std::optional<QString> text = co_await prompting;
  if (!text || !self) co_return;
  // A problem found here shows at once, and no request goes out.
  if (const std::optional<QString> problem = Rules::emailError(*text)) {
    showTransientBar(this, *problem);
    co_return;
  }
  auto linking = safely(this, linkOnServer(this, _client, text->trimmed()));
  co_await linking;
}

QCoro::Task<std::optional<QString>> SecuritySection::prompt(QWidget* from, QString title, QString hint,
                                                             Qt::InputMethodHints keyboard) {
  auto dialog = showPelkDialog(from, [title, hint, keyboard](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(14));
    auto* head = new QLabel(title, box);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setTextFormat(Qt::PlainText);
    head->setFont(t.font(20, QFont::Medium));
    setLabelColor(head, t.scheme().onSurface);
    auto* field = new TextField(QStringLiteral("prompt.field"), hint, IconKind::pencil, box);
    field->edit()->setInputMethodHints(keyboard);
    col->addWidget(head);
    col->addWidget(field);
    auto [no, yes] = addDialogButtons(col, box, QStringLiteral("Отмена"), QStringLiteral("Готово"));
    no->setObjectName(QStringLiteral("dialog.no"));
    yes->setObjectName(QStringLiteral("dialog.yes"));
    QLineEdit* edit = field->edit();
    // The handlers have box as their context, so Qt disconnects them when it is destroyed. Closing
    // without a value marks a cancel; the other two pass the text.
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(); });
    QObject::connect(yes, &QPushButton::clicked, box, [&d, edit] { d.close(edit->text()); });
    QObject::connect(edit, &QLineEdit::returnPressed, box, [&d, edit] { d.close(edit->text()); });
    // The zero timer puts the focus off until control returns to the event loop, when the field
    // has been built into the box; with edit as context the call lapses if the field is gone.
    QTimer::singleShot(0, edit, [edit] { edit->setFocus(); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // Both ways of giving up end here: no answer, or a value that is not a string. An empty string
  // has the string type and is returned as a value.
  if (!answer || answer->typeId() != QMetaType::QString) co_return std::nullopt;
  co_return answer->toString();
}

}  // namespace pelk
