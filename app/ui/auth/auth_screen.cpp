/*
 * Shows sign-in as a card with two faces, the login or registration form and the code entry, and
 * picks the face by asking the client whether a code is pending. The client and the update model
 * are found by bind() on the first show that has providers; until then the card draws itself
 * without them. Buttons and Enter start the coroutines _submit() and _confirm(), and both pass
 * their request through _run(), which keeps the busy flag and the error text. After each change of
 * state render() brings all widgets in line, and it also runs on signals from the client and the
 * update model.
 */
#include "auth/auth_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "providers/runtime_scope.h"
#include "auth/auth_controller.h"
#include "config/config.h"
#include "errors.h"
#include "update/update_model.h"
#include "account_models.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/update_banner.h"
#include "widgets/interface_surface.h"
#include "widgets/logo.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// The primary button; while busy a small white ring, 12 px and "Готовлю ключи…".
class AuthScreenButton : public FilledButton {
 public:
  // The spinner is not in a layout. It is positioned by hand, which is why both setWorking() and
  // resizeEvent() call place().
  AuthScreenButton(const QString& text, QWidget* parent) : FilledButton(text, parent), _spin(new Spinner(20, 2.2, this)) {
    _spin->hide();
    onThemeChanged(this, [this] { _spin->setColor(Qt::white); });
  }
  // Disabling the button drops further clicks for as long as the work runs. The flag selects the
  // branch in paintEvent(), while the normal caption stays stored and returns when work ends.
  void setWorking(bool on) {
    _working = on;
    _spin->setVisible(on);
    setEnabled(!on);
    place();
    update();
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    // The base class paints only in the idle state; calling it while busy as well would draw the
    // normal caption under the busy one.
    if (!_working) {
      FilledButton::paintEvent(e);
      return;
    }
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(tone::withAlpha(t.scheme().primary, 0.6));
    p.drawRoundedRect(rect(), t.pxf(14), t.pxf(14));
    p.setPen(Qt::white);
    p.setFont(font());
    // Left-aligned text needs only a correct left edge, so the rectangle may run past the right
    // side of the button.
    p.drawText(QRect(textLeft(), 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, kBusy);
  }
  void resizeEvent(QResizeEvent* e) override {
    FilledButton::resizeEvent(e);
    place();
  }

 private:
  inline static const QString kBusy = QStringLiteral("Готовлю ключи…");
  // Centres ring, gap and text as one block and returns where the text begins. At scale 1, with a
  // button 332 wide and a text of 100, the block is 132: it starts at 100, the text at 132, and
  // 100 remain on the right. Measuring and painting use the same constant, so they cannot drift
  // apart.
  int textLeft() const {
    const auto& t = Theme::current();
    const int block = t.px(20 + 12) + QFontMetrics(font()).horizontalAdvance(kBusy);
    return (width() - block) / 2 + t.px(20 + 12);
  }
  void place() {
    const auto& t = Theme::current();
    // Taking the 32 off again puts the ring at the left edge of the block. The same sum appears in
    // textLeft(), so the two must be changed together.
    _spin->move(textLeft() - t.px(20 + 12), (height() - _spin->height()) / 2);
  }
  Spinner* _spin;
  bool _working = false;
};

// One half of the two-segment switch.
class AuthSegment : public QAbstractButton {
 public:
  AuthSegment(const QString& text, bool first, QWidget* parent) : QAbstractButton(parent), _first(first) {
    setText(text);
    setCheckable(true);
    // Auto-exclusive buttons uncheck each other only among siblings, so both segments need the
    // same parent.
    setAutoExclusive(true);
    setCursor(Qt::PointingHandCursor);
    onThemeChanged(this, [this] {
      setFont(Theme::current().font(14, QFont::Medium));
      setFixedHeight(Theme::current().px(40));
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    const SchemeColors& s = t.scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset of half a pixel keeps the one-pixel outline inside the widget and on pixel
    // centres.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = r.height() / 2;
    QPainterPath path;
    // Only the outer end should be round. The rounded shape is made longer on the inner side by
    // one radius, then cut back to the segment. For a first segment of 100 by 40 the radius is
    // 19.5: the shape reaches to 119, its right curve starts at 99.5, and the cut at 99.5 leaves a
    // straight edge.
    path.addRoundedRect(r.adjusted(_first ? 0 : -radius, 0, _first ? radius : 0, 0), radius, radius);
    QPainterPath clip;
    clip.addRect(r);
    path = path.intersected(clip);
    p.setBrush(isChecked() ? s.secondaryContainer : QColor(Qt::transparent));
    p.setPen(QPen(tone::withAlpha(s.onSurfaceVariant, isEnabled() ? 0.6 : 0.25), 1));
    p.drawPath(path);
    p.setPen(isEnabled() ? (isChecked() ? s.onSecondaryContainer : s.onSurface) : tone::withAlpha(s.onSurface, 0.38));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  bool _first;
};

// Plain text matters here because the email hint and error messages come from elsewhere and could
// contain markup characters.
QLabel* line(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

// Created without a parent; adding it to a layout gives it one. The list keeps the unscaled height
// for the theme callback.
QWidget* spacer(double px, QList<QPair<QWidget*, double>>& gaps) {
  auto* w = new QWidget;
  gaps.append({w, px});
  return w;
}

}  // namespace

// No client is available yet, so the first render() at the end shows the login form. Contents that
// depend on the client arrive with bind().
AuthScreen::AuthScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("authScreen"));
  QList<QPair<QWidget*, double>> gaps;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);
  auto* holder = new QWidget;
  holder->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(holder);
  auto* center = new QHBoxLayout;
  auto* card = new InterfaceCard(QMargins(28, 32, 28, 28), Theme::current().scheme().primary, holder);
  card->setObjectName(QStringLiteral("auth.card"));
  center->addStretch(1);
  // The large factor gives the card all the width up to its maximum of 460. At scale 1 a holder
  // 1000 wide has 952 between its margins, which leaves 246 on each side of the card.
  center->addWidget(card, 1000);
  center->addStretch(1);
  rows->addStretch(1);
  rows->addLayout(center);
  rows->addStretch(1);
  scroll->setWidget(holder);
  QVBoxLayout* column = card->content();

  auto* logo = new PelkLogo(72, card);
  column->addWidget(logo, 0, Qt::AlignHCenter);
  column->addWidget(spacer(20, gaps));
  auto* title = line(QStringLiteral("Pelk"), card);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  column->addWidget(spacer(8, gaps));
  _subtitle = line(QString(), card);
  _subtitle->setObjectName(QStringLiteral("auth.subtitle"));
  _subtitle->setAlignment(Qt::AlignHCenter);
  column->addWidget(_subtitle);
  column->addWidget(spacer(28, gaps));
  column->addWidget(new ServerNotice(card));

  // The form.
  _form = new QWidget(card);
  auto* form = new QVBoxLayout(_form);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(0);
  auto* segments = new QHBoxLayout;
  segments->setSpacing(0);
  _loginSegment = new AuthSegment(QStringLiteral("Вход"), true, _form);
  _loginSegment->setObjectName(QStringLiteral("auth.login"));
  _registerSegment = new AuthSegment(QStringLiteral("Регистрация"), false, _form);
  _registerSegment->setObjectName(QStringLiteral("auth.register"));
  _loginSegment->setChecked(true);
  segments->addWidget(_loginSegment);
  segments->addWidget(_registerSegment);
  form->addLayout(segments);
  form->addWidget(spacer(20, gaps));
  _username = new TextField(QStringLiteral("auth.username"), QStringLiteral("Имя пользователя"), IconKind::person, _form);
  _username->setPrefix(QStringLiteral("@"));
  form->addWidget(_username);
  auto* hintGap = spacer(6, gaps);
  form->addWidget(hintGap);
  _usernameHint = line(QStringLiteral("По нему вас найдут. Латиница, цифры и «_», от 5 знаков."), _form);
  form->addWidget(_usernameHint);
  auto* nameGap = spacer(12, gaps);
  form->addWidget(nameGap);
  _name = new TextField(QStringLiteral("auth.name"), QStringLiteral("Как вас показывать (например, Анна)"), IconKind::pencil, _form);
  form->addWidget(_name);
  form->addWidget(spacer(12, gaps));
  _password = new TextField(QStringLiteral("auth.password"), QStringLiteral("Пароль"), IconKind::lock, _form);
  _password->edit()->setEchoMode(QLineEdit::Password);
  form->addWidget(_password);
  auto* repeatGap = spacer(12, gaps);
  form->addWidget(repeatGap);
  _repeat = new TextField(QStringLiteral("auth.repeat"), QStringLiteral("Пароль ещё раз"), IconKind::lock, _form);
  _repeat->edit()->setEchoMode(QLineEdit::Password);
  form->addWidget(_repeat);
  auto* noteGap = spacer(10, gaps);
  form->addWidget(noteGap);
  _note = line(QStringLiteral("Пароль открывает сейф с вашими ключами. Сервер его не знает, поэтому если пароль забыть, "
                              "старую переписку не прочитать. Позже можно привязать почту — для кодов подтверждения."),
               _form);
  form->addWidget(_note);
  // Each gap is listed with the widget it belongs to. In the login form this leaves a single gap
  // of 12 between username and password, with no empty space where the other fields were.
  _regOnly = {hintGap, _usernameHint, nameGap, _name, repeatGap, _repeat, noteGap, _note};
  form->addWidget(spacer(20, gaps));
  auto* submit = new AuthScreenButton(QStringLiteral("Войти"), _form);
  _submitButton = submit;
  _submitButton->setObjectName(QStringLiteral("auth.submit"));
  form->addWidget(_submitButton);
  form->addWidget(spacer(16, gaps));
  _serverButton = new TextLink(QString(), _form);
  _serverButton->setObjectName(QStringLiteral("auth.serverButton"));
  form->addWidget(_serverButton, 0, Qt::AlignHCenter);
  _server = new TextField(QStringLiteral("auth.server"), QStringLiteral("Адрес сервера"), IconKind::server, _form);
  _server->edit()->setInputMethodHints(Qt::ImhUrlCharactersOnly);
  form->addWidget(_server);
  column->addWidget(_form);

  // The code step.
  _codeStep = new QWidget(card);
  auto* code = new QVBoxLayout(_codeStep);
  code->setContentsMargins(0, 0, 0, 0);
  code->setSpacing(0);
  _code = new TextField(QStringLiteral("auth.code"), QStringLiteral("······"), IconKind::mail, _codeStep);
  _code->edit()->setMaxLength(6);
  _code->edit()->setAlignment(Qt::AlignHCenter);
  _code->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  code->addWidget(_code);
  code->addWidget(spacer(16, gaps));
  auto* confirm = new AuthScreenButton(QStringLiteral("Подтвердить"), _codeStep);
  _confirmButton = confirm;
  _confirmButton->setObjectName(QStringLiteral("auth.confirm"));
  code->addWidget(_confirmButton);
  code->addWidget(spacer(8, gaps));
  _back = new TextLink(QStringLiteral("Назад"), _codeStep);
  _back->setObjectName(QStringLiteral("auth.back"));
  code->addWidget(_back, 0, Qt::AlignHCenter);
  column->addWidget(_codeStep);

  auto* errorGap = spacer(14, gaps);
  column->addWidget(errorGap);
  _errorLine = line(QString(), card);
  _errorLine->setObjectName(QStringLiteral("auth.error"));
  _errorLine->setAlignment(Qt::AlignHCenter);
  column->addWidget(_errorLine);
  // The boxed update banner: shown while a newer version exists.
  _updateBanner = new UpdateBanner(true, card);
  column->addWidget(_updateBanner);
  _errorGap = errorGap;

  // clicked is used because setChecked() does not emit it. render() sets the checked state itself,
  // and with toggled it would end up back in setRegistration().
  connect(_loginSegment, &QAbstractButton::clicked, this, [this] { setRegistration(false); });
  connect(_registerSegment, &QAbstractButton::clicked, this, [this] { setRegistration(true); });
  connect(_submitButton, &QPushButton::clicked, this, [this] { spawn(_submit(), QStringLiteral("Вход")); });
  connect(_confirmButton, &QPushButton::clicked, this, [this] { spawn(_confirm(), QStringLiteral("Код входа")); });
  // Nothing is redrawn here. The step follows from the client's pending code, and the client's
  // changed signal is what leads to render().
  connect(_back, &QPushButton::clicked, this, [this] {
    if (_client) _client->cancelPendingCode();
  });
  connect(_serverButton, &QPushButton::clicked, this, [this] {
    _showServer = true;
    // The field is hidden until render() shows it, so the focus can be given only afterwards. The
    // link disappears in the same pass.
    render();
    _server->edit()->setFocus();
  });
  connect(_server->edit(), &QLineEdit::textChanged, this, [this] { render(); });
  // Enter moves on, or submits where the form ends.
  connect(_username->edit(), &QLineEdit::returnPressed, this, [this] {
    (_registration ? _name : _password)->edit()->setFocus();
  });
  connect(_name->edit(), &QLineEdit::returnPressed, this, [this] { _password->edit()->setFocus(); });
  // The text fields stay enabled during a request, unlike the buttons, so Enter has to look at the
  // busy flag itself.
  connect(_password->edit(), &QLineEdit::returnPressed, this, [this] {
    if (_registration) {
      _repeat->edit()->setFocus();
    } else if (!_busy) {
      spawn(_submit(), QStringLiteral("Вход"));
    }
  });
  connect(_repeat->edit(), &QLineEdit::returnPressed, this, [this] {
    if (!_busy) spawn(_submit(), QStringLiteral("Вход"));
  });
  connect(_code->edit(), &QLineEdit::returnPressed, this, [this] {
    if (!_busy) spawn(_confirm(), QStringLiteral("Код входа"));
  });

  // The capture copies the list of gaps at this point, so a spacer added further down would not be
  // sized. The members are reached through the captured this pointer.
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    for (const auto& [w, px] : gaps) w->setFixedHeight(t.px(px));
    rows->setContentsMargins(t.px(24), t.px(32), t.px(24), t.px(32));
    card->setMaximumWidth(t.px(460));
    title->setFont(t.font(28, QFont::DemiBold));
    setLabelColor(title, t.scheme().onSurface);
    _subtitle->setFont(t.font(15));
    setLabelColor(_subtitle, t.colors().muted);
    for (QLabel* l : {_usernameHint, _note}) {
      l->setFont(t.font(12.5));
      l->setContentsMargins(t.px(4), 0, t.px(4), 0);
      setLabelColor(l, t.colors().muted);
    }
    _serverButton->setFont(t.font(13));
    _serverButton->setColor(t.colors().muted);
    _code->setTextSize(26, 10);
    _errorLine->setFont(t.font(14));
    setLabelColor(_errorLine, t.scheme().error);
    update();
  });
  render();
}

void AuthScreen::showEvent(QShowEvent*) {
  // Binding comes first so that this redraw already sees the client and its prefilled fields. On
  // later shows bind() returns at once.
  bind();
  render();
}

void AuthScreen::bind() {
  if (_bound) return;
  Providers* providers = Providers::of(this);
  if (!providers) return;
  // Set only after providers were found. A show without them leaves the flag unset, and the next
  // show tries again; once set, signals are not connected a second time.
  _bound = true;
  _client = providers->pelkClient();
  _updates = providers->updates;
  if (_client) {
    connect(_client, &PelkClient::changed, this, &AuthScreen::render);
    // Filled in only once, when binding, so hiding and showing the screen does not overwrite what
    // was typed. Setting the server text also fires textChanged, which updates the server link.
    _username->edit()->setText(_client->prefs().lastUsername().value_or(QString()));
    _server->edit()->setText(_client->server());
  }
  if (_updates) connect(_updates, &UpdateModel::changed, this, &AuthScreen::render);
  _updateBanner->setModel(_updates);
}

// Derived from the client each time instead of being stored, so the screen cannot disagree with
// it. A true result also means that the client is not null, which render() relies on when it reads
// the email hint.
bool AuthScreen::codeStep() const { return _client && _client->pendingCode().has_value(); }

// An invalid address and a valid one without a host both give an empty host here, and either way
// the normalized text is shown whole.
QString AuthScreen::serverLabel(const QString& text) {
  const QString normalized = AppConfig::normalizeServer(text);
  const QUrl url(normalized, QUrl::StrictMode);
  const QString host = url.isValid() ? url.host() : QString();
  return QStringLiteral("Сервер: ") + (host.isEmpty() ? normalized : host);
}

// Switching is ignored during a request, so the mode cannot change under it. The error belonged to
// the form just left and is dropped, while the typed texts stay.
void AuthScreen::setRegistration(bool on) {
  if (_busy) return;
  _registration = on;
  _error.reset();
  render();
}

// Recomputes the whole card from the members and the client, so it can be called after any change
// without knowing what changed.
void AuthScreen::render() {
  const bool code = codeStep();
  const bool wasCode = _codeStep->isVisibleTo(this);
  _subtitle->setText(code ? QStringLiteral("Код отправлен на ") + _client->pendingCode()->emailHint
                          : RuntimeScope::text(this, QStringLiteral("loginSubtitle")));
  _form->setVisible(!code);
  _codeStep->setVisible(code);
  // Qt ignores setChecked(false) on the checked button of an exclusive pair. When registration is
  // chosen, it is the next line, checking the other segment, that clears this one.
  _loginSegment->setChecked(!_registration);
  _registerSegment->setChecked(_registration);
  for (QAbstractButton* b : {_loginSegment, _registerSegment}) b->setEnabled(!_busy);
  for (QWidget* w : _regOnly) w->setVisible(_registration);
  _password->edit()->setProperty("autofill", _registration ? "newPassword" : "password");
  // The button class is local to this source, so the members hold a more general type. The cast is
  // valid only as long as the constructor creates both buttons as AuthScreenButton.
  static_cast<AuthScreenButton*>(_submitButton)->setWorking(_busy);
  static_cast<AuthScreenButton*>(_confirmButton)->setWorking(_busy);
  _submitButton->setText(_registration ? QStringLiteral("Создать аккаунт") : QStringLiteral("Войти"));
  _back->setEnabled(!_busy);
  _serverButton->setText(serverLabel(_server->text()));
  _serverButton->setVisible(!_showServer);
  _server->setVisible(_showServer);
  _errorLine->setVisible(_error.has_value());
  _errorGap->setVisible(_error.has_value());
  _errorLine->setText(_error.value_or(QString()));
  _updateBanner->setVisible(_updateBanner->wanted());
  // Only the change into the code step moves the focus; a redraw while the step is already open
  // leaves it where the user put it.
  if (code && !wasCode) _code->edit()->setFocus();
}

QCoro::Task<void> AuthScreen::_submit() {
  if (_busy) co_return;
  const QString username = Rules::normalizeUsername(_username->text());
  const SignInStep step = _registration ? SignInStep::register_ : SignInStep::login;
  // The rules are the controller's own, applied to the normalized username, with an empty code
  // because this step has none. A broken rule shows its text and ends here, before the busy flag
  // is set or a request is made.
  if (auto e = AuthController::validate(step, QString(), _name->text(), _password->text(), _repeat->text(), username)) {
    _error = e;
    render();
    co_return;
  }
  QPointer<PelkClient> client = _client;
  if (!client) co_return;
  // The texts are copied before the first suspension, so edits made while the request runs do not
  // reach it.
  const QString server = _server->text(), password = _password->text(), name = _name->text();
  if (_registration) {
    auto running = _run(client->registerAccount(server, username, name, password));
    co_await std::move(running);
  } else {
    // A login the server answers with a code leaves the challenge on the client.
    auto login = [](QPointer<PelkClient> c, QString s, QString u, QString p) -> QCoro::Task<void> {
      // The lambda captures nothing. Its arguments are passed by value and live in the coroutine's
      // own frame, and an exception from the request travels on into _run().
      auto request = c->login(s, u, p);
      co_await std::move(request);
    };
    auto running = _run(login(client, server, username, password));
    co_await std::move(running);
  }
}

// The code goes to the client as typed, with no local rule checked first. Without a client, or
// during another request, the call ends without any effect.
QCoro::Task<void> AuthScreen::_confirm() {
  if (_busy || !_client) co_return;
  auto request = _client->confirmLoginCode(_code->text());
  auto running = _run(std::move(request));
  co_await std::move(running);
}

QCoro::Task<void> AuthScreen::_run(QCoro::Task<void> action) {
  // The screen may be destroyed while the request is awaited. The weak pointer lives in the
  // coroutine's frame and turns null then, so after the await members are reached only through it.
  QPointer<AuthScreen> self = this;
  // Copied for the same reason: once the screen is gone, its member could no longer be read.
  QPointer<UpdateModel> updates = _updates;
  _busy = true;
  // An old message is cleared at the start, so it does not stand beside the spinner of the new
  // attempt.
  _error.reset();
  render();
  bool failed = false;
  try {
    // QCoro tasks start running when they are created, so this waits for work already begun. An
    // exception thrown early is kept in the task and comes out here, inside the try block.
    co_await std::move(action);
  } catch (const ApiError& e) {
    failed = true;
    if (self) self->_error = e.message();
  } catch (const std::exception& e) {
    failed = true;
    if (self) self->_error = errorText(e);
  }
  // Placed before the test for the screen, so a failed attempt leads to an update check even if
  // the screen was closed meanwhile. _checkUpdate() reads only its argument and no member.
  if (failed) _checkUpdate(updates);
  if (!self) co_return;
  // Success and both kinds of caught failure meet here, so the buttons are released whichever way
  // the request ended.
  self->_busy = false;
  self->render();
}

// Without an update model nothing happens. Whatever the check changes comes back through the
// model's changed signal, and render() then asks the banner whether it wants to be shown.
void AuthScreen::_checkUpdate(UpdateModel* updates) {
  if (updates) spawn(updates->check(true), QStringLiteral("Проверка обновлений"));
}

// The canvas colour is asked for on each paint and not stored, so after a theme change the
// callback only has to request a repaint.
void AuthScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

}  // namespace pelk
