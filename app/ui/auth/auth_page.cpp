/*
 * Lays out the sign-in page once, with the fields of all three steps, and afterwards only changes
 * texts, visibility and sizes. Clicks and Enter go to the controller, whose changed signal leads
 * to render(), which derives what is shown from the controller's state. Pixel sizes take a second
 * path: the theme callback and resizeEvent() both end in relayout(), which picks the wide or
 * narrow layout. The two paths share the list of gaps, whose heights belong to the theme callback
 * and whose visibility belongs mostly to render(). The update model joins later, when the page is
 * first shown inside a window that has one.
 */
#include "auth/auth_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "update/update_model.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/logo.h"
#include "widgets/update_banner.h"

namespace pelk {

namespace {

using tone::withAlpha;

// A fixed vertical gap of `px` logical pixels that follows the scale.
QWidget* gap(QWidget* parent, double px, QList<QWidget*>& gaps) {
  // The unscaled height is kept as a property on the widget, and the theme callback in the
  // constructor turns it into pixels. Each scale change therefore starts from the original number,
  // and rounding does not add up.
  auto* w = new QWidget(parent);
  w->setProperty("gap", px);
  // A gap missing from this list would get no fixed height and would not be hidden together with
  // its field.
  gaps.append(w);
  return w;
}

// QLabel guesses the text format by default. Plain text keeps markup characters in an error or a
// code hint from being read as rich text.
QLabel* text(const QString& s, QWidget* parent) {
  auto* l = new QLabel(s, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

// The rounded promotional panel on the primary container colour at 42 %.
class PromoPanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(t.scheme().primaryContainer, 0.42));
    // The margin is painted, not laid out, so the widget still fills its half of the row. At scale
    // 1 a widget of 500 by 700 shows a rectangle of 452 by 652. The contents margin set in
    // buildPanel() counts from the widget's edge and has to include these 24.
    const int m = t.px(24);
    p.drawRoundedRect(QRectF(rect()).adjusted(m, m, -m, -m), t.pxf(32), t.pxf(32));
  }
};

// A chip: icon and label on the surface colour at 75 %.
class Tag : public QWidget {
 public:
  Tag(IconKind icon, const QString& label, QWidget* parent) : QWidget(parent), _icon(new QLabel(this)), _label(text(label, this)) {
    _label->setWordWrap(false);
    auto* row = new QHBoxLayout(this);
    row->addWidget(_icon);
    row->addWidget(_label);
    onThemeChanged(this, [this, row, icon] {
      const auto& t = Theme::current();
      row->setContentsMargins(t.px(12), t.px(8), t.px(14), t.px(8));
      row->setSpacing(t.px(8));
      // A pixmap has its colour and size baked in, so it is drawn anew on each theme or scale
      // change; the device pixel ratio keeps it sharp on dense screens.
      _icon->setPixmap(drawIcon(icon, t.scheme().onSurface, t.px(17), devicePixelRatioF()));
      _label->setFont(t.font(14, QFont::Medium));
      setLabelColor(_label, t.scheme().onSurface);
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Theme::current().scheme().surface, 0.75));
    p.drawRoundedRect(rect(), Theme::current().pxf(8), Theme::current().pxf(8));
  }

 private:
  QLabel* _icon;
  QLabel* _label;
};

// The error box: error container colour, rounded, announced to screen readers.
class ErrorBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::current().scheme().errorContainer);
    p.drawRoundedRect(rect(), Theme::current().pxf(12), Theme::current().pxf(12));
  }
};

}  // namespace

// The controller is created before the body runs because buildForm() reads the gateway through it.
// Both builders must finish before the theme callback is registered, since that callback
// dereferences the labels they create and walks the list of gaps they fill.
PelkAuthPage::PelkAuthPage(ClientAuthGateway& gateway, QWidget* parent)
    : QWidget(parent), _model(new AuthController(gateway, this)) {
  setObjectName(QStringLiteral("authPage"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The window sets the minimum size; the form scrolls when room is short.
  row->setSizeConstraint(QLayout::SetNoConstraint);
  _panel = buildPanel();
  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("auth.scroll"));
  _scroll->setFrameShape(QFrame::NoFrame);
  // The holder is stretched to the viewport, which gives the stretches around the form room to
  // centre it. Vertical scrolling starts only when the form needs more height than the viewport
  // has.
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* holder = new QWidget;
  auto* outer = new QVBoxLayout(holder);
  auto* center = new QHBoxLayout;
  outer->setContentsMargins(0, 0, 0, 0);
  center->setContentsMargins(0, 0, 0, 0);
  _form = buildForm();
  // The form takes up to its maximum width; the stretches centre it.
  center->addStretch(1);
  // With a factor of 1000 against 1 and 1 the form gets nearly all the width until relayout()'s
  // maximum stops it. At scale 1, a holder 1000 wide with a form limited to 500 leaves 250 on each
  // side.
  center->addWidget(_form, 1000);
  center->addStretch(1);
  outer->addStretch(1);
  outer->addLayout(center);
  outer->addStretch(1);
  // The holder was created without a parent; from here on the scroll area owns it, and the form
  // inside it.
  _scroll->setWidget(holder);
  // Equal factors split the row in halves, which formSidePadding() relies on when it divides the
  // width by two. When the panel is hidden, the scroll area takes the whole row.
  row->addWidget(_panel, 1);
  row->addWidget(_scroll, 1);

  connect(_model, &AuthController::changed, this, &PelkAuthPage::render);
  onThemeChanged(this, [this, holder] {
    const auto& t = Theme::current();
    for (QWidget* g : _gaps) g->setFixedHeight(t.px(g->property("gap").toDouble()));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, t.scheme().surface);
    setPalette(pal);
    setAutoFillBackground(true);
    _scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget() switches the holder's background fill on, so it has to be switched
    // off after that call. With holder and viewport both unfilled, the surface colour of the page
    // shows through.
    holder->setAutoFillBackground(false);
    _title->setFont(t.font(32, QFont::Bold));
    setLabelColor(_title, t.scheme().onSurface);
    _sentence->setFont(t.font(16));
    setLabelColor(_sentence, t.colors().muted);
    _note->setFont(t.font(12));
    setLabelColor(_note, t.colors().muted);
    _error->setFont(t.font(14));
    setLabelColor(_error, t.scheme().onErrorContainer);
    _errorBox->layout()->setContentsMargins(t.px(14), t.px(14), t.px(14), t.px(14));
    _serverToggle->setFont(t.font(13));
    setLabelColor(_serverToggle, t.scheme().onSurface);
    _serverSubtitle->setFont(t.font(12));
    setLabelColor(_serverSubtitle, t.colors().muted);
    // A new scale moves the wide breakpoint and the paddings even when the window keeps its size,
    // so no resize event would do this.
    relayout();
  });
  render();
}

// The controller is a child object and is deleted only later, in the base class destructor.
// dispose() reaches it before that, while the page's own members still exist.
PelkAuthPage::~PelkAuthPage() { _model->dispose(); }

// The labels and layouts here never change after construction apart from their theme values, so
// they stay local and are captured by the callback below. Only the gaps are handed to the page,
// which sizes them with those of the form.
QWidget* PelkAuthPage::buildPanel() {
  auto* panel = new PromoPanel(this);
  panel->setObjectName(QStringLiteral("auth.panel"));
  auto* column = new QVBoxLayout(panel);
  auto* brand = new QHBoxLayout;
  auto* logo = new PelkLogo(40, panel);
  auto* word = text(QStringLiteral("PELK"), panel);
  word->setWordWrap(false);
  brand->addWidget(logo);
  brand->addWidget(word);
  brand->addStretch(1);
  auto* headline = text(QStringLiteral("Ближе.\nДаже на расстоянии."), panel);
  auto* lead = text(QStringLiteral("Разговоры, которые остаются между вами."), panel);
  auto* tags = new QHBoxLayout;
  tags->addWidget(new Tag(IconKind::lock, QStringLiteral("Сквозное шифрование"), panel));
  tags->addWidget(new Tag(IconKind::devices, QStringLiteral("Все ваши устройства"), panel));
  tags->addStretch(1);
  auto* footer = text(QStringLiteral("Ваши люди. Ваше пространство."), panel);
  column->addLayout(brand);
  // This stretch and the equal one after the tags hold the brand at the top, the footer at the
  // bottom and the headline block midway between them.
  column->addStretch(1);
  column->addWidget(headline);
  column->addWidget(gap(panel, 24, _gaps));
  column->addWidget(lead);
  column->addWidget(gap(panel, 44, _gaps));
  column->addLayout(tags);
  column->addStretch(1);
  column->addWidget(footer);
  onThemeChanged(panel, [=] {
    const auto& t = Theme::current();
    // 24 outside margin plus 48 inside padding.
    column->setContentsMargins(t.px(72), t.px(72), t.px(72), t.px(72));
    brand->setSpacing(t.px(14));
    tags->setSpacing(t.px(12));
    word->setFont(t.font(18, QFont::Bold, 4));
    headline->setFont(t.font(36, QFont::Bold));
    lead->setFont(t.font(16, QFont::Medium));
    footer->setFont(t.font(14));
    setLabelColor(word, t.scheme().onSurface);
    setLabelColor(headline, t.scheme().onSurface);
    setLabelColor(lead, t.scheme().onSurfaceVariant);
    setLabelColor(footer, t.colors().muted);
  });
  return panel;
}

// The fields of every step are created here and later only shown or hidden, so typed text survives
// a change of step. Qt's Tab order follows creation order, and the text fields are therefore
// created in the order in which they appear.
QWidget* PelkAuthPage::buildForm() {
  auto* form = new QWidget;
  form->setObjectName(QStringLiteral("auth.form"));
  auto* l = _formLayout = new QVBoxLayout(form);
  // All vertical distance comes from gap widgets. With layout spacing of its own, the form would
  // keep extra space that render() cannot remove along with a hidden field.
  l->setSpacing(0);
  ClientAuthGateway& gw = _model->gateway();

  _formLogo = new PelkLogo(56, form);
  _formLogoGap = gap(form, 32, _gaps);
  // Boxed: shown whenever a newer version exists.
  _update = new UpdateBanner(true, form);
  _updateGap = gap(form, 24, _gaps);
  _title = text(QString(), form);
  _title->setObjectName(QStringLiteral("auth.title"));
  _sentence = text(QString(), form);
  _sentence->setObjectName(QStringLiteral("auth.sentence"));

  _code = new TextField(QStringLiteral("auth.code"), QStringLiteral("Код из письма"), IconKind::mail, form);
  _code->edit()->setMaxLength(6);
  // QLineEdit emits returnPressed only for input its validator accepts. Because {0,6} also accepts
  // an empty or short code such as "123", Enter still reaches submit(); a letter is refused while
  // typing.
  _code->edit()->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), _code));
  _code->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  _code->setTextSize(26, 10);

  // The "@" icon stands before the name; a second "@" as a prefix would show it twice.
  _username = new TextField(QStringLiteral("auth.username"), QStringLiteral("Имя пользователя"), IconKind::at, form);
  _username->edit()->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  _username->edit()->setText(gw.lastUsername().value_or(QString()));

  _name = new TextField(QStringLiteral("auth.name"), QStringLiteral("Ваше имя"), IconKind::person, form);
  _password = new TextField(QStringLiteral("auth.password"), QStringLiteral("Пароль"), IconKind::lock, form);
  _repeat = new TextField(QStringLiteral("auth.repeat"), QStringLiteral("Повторите пароль"), IconKind::lockReset, form);
  for (TextField* f : {_password, _repeat})
    f->edit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  _eye = _password->addTrailingButton();
  _eye->setObjectName(QStringLiteral("auth.eye"));
  connect(_eye, &QToolButton::clicked, this, [this] { setPasswordVisible(!_passwordVisible); });
  // This call needs both password fields and the eye button to exist. It also sets the first echo
  // mode, without which QLineEdit would show the password in clear text.
  setPasswordVisible(false);

  _note = text(QStringLiteral("Пароль открывает ваши ключи на устройстве. Сохраните его, чтобы иметь доступ к истории."), form);
  _note->setObjectName(QStringLiteral("auth.note"));

  _errorBox = new ErrorBox(form);
  _errorBox->setObjectName(QStringLiteral("auth.errorBox"));
  auto* errorLayout = new QVBoxLayout(_errorBox);
  _error = text(QString(), _errorBox);
  _error->setObjectName(QStringLiteral("auth.error"));
  _error->setAccessibleDescription(QStringLiteral("live"));
  errorLayout->addWidget(_error);

  _submit = new FilledButton(QString(), form);
  _submit->setObjectName(QStringLiteral("auth.submit"));
  _link = new TextLink(QString(), form);
  _link->setObjectName(QStringLiteral("auth.link"));

  _serverToggle = new QToolButton(form);
  _serverToggle->setObjectName(QStringLiteral("auth.serverToggle"));
  _serverToggle->setText(QStringLiteral("Сервер"));
  _serverToggle->setAutoRaise(true);
  _serverToggle->setArrowType(Qt::RightArrow);
  _serverToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _serverToggle->setCursor(Qt::PointingHandCursor);
  _serverSubtitle = text(QString(), form);
  _serverSubtitle->setObjectName(QStringLiteral("auth.serverSubtitle"));
  _server = new TextField(QStringLiteral("auth.server"), QStringLiteral("Адрес сервера"), IconKind::devices, form);
  _server->edit()->setText(gw.server());
  // An emptied field shows the default server as a placeholder, but submit() still passes on the
  // empty text.
  _server->edit()->setPlaceholderText(gw.defaultServer());
  _server->edit()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText);
  _server->setVisible(false);
  connect(_serverToggle, &QToolButton::clicked, this, [this] {
    _serverOpen = !_serverOpen;
    render();
  });
  // Connected after setText(), so that filling in the stored server does not run render() in the
  // middle of construction. Later each edit redraws the subtitle next to the toggle.
  connect(_server->edit(), &QLineEdit::textChanged, this, [this] { render(); });

  l->addWidget(_formLogo, 0, Qt::AlignLeft);
  l->addWidget(_formLogoGap);
  l->addWidget(_update);
  l->addWidget(_updateGap);
  l->addWidget(_title);
  l->addWidget(gap(form, 12, _gaps));
  l->addWidget(_sentence);
  l->addWidget(gap(form, 32, _gaps));
  // The code and username fields sit together without a gap because render() shows exactly one of
  // them.
  l->addWidget(_code);
  l->addWidget(_username);
  auto* nameGap = gap(form, 18, _gaps);
  l->addWidget(nameGap);
  l->addWidget(_name);
  auto* passwordGap = gap(form, 18, _gaps);
  l->addWidget(passwordGap);
  l->addWidget(_password);
  auto* repeatGap = gap(form, 18, _gaps);
  l->addWidget(repeatGap);
  l->addWidget(_repeat);
  auto* noteGap = gap(form, 16, _gaps);
  l->addWidget(noteGap);
  l->addWidget(_note);
  auto* errorGap = gap(form, 20, _gaps);
  l->addWidget(errorGap);
  l->addWidget(_errorBox);
  l->addWidget(gap(form, 28, _gaps));
  l->addWidget(_submit);
  l->addWidget(gap(form, 12, _gaps));
  l->addWidget(_link, 0, Qt::AlignHCenter);
  l->addWidget(gap(form, 24, _gaps));
  auto* serverHead = new QHBoxLayout;
  serverHead->addWidget(_serverToggle);
  serverHead->addWidget(_serverSubtitle, 1);
  l->addLayout(serverHead);
  l->addWidget(_server);
  // Step-dependent gaps follow their fields.
  nameGap->setProperty("follows", QVariant::fromValue<QObject*>(_name));
  passwordGap->setProperty("follows", QVariant::fromValue<QObject*>(_password));
  repeatGap->setProperty("follows", QVariant::fromValue<QObject*>(_repeat));
  noteGap->setProperty("follows", QVariant::fromValue<QObject*>(_note));
  _updateGap->setProperty("follows", QVariant::fromValue<QObject*>(_update));
  errorGap->setProperty("follows", QVariant::fromValue<QObject*>(_errorBox));

  // Enter: submit, or move to the next field.
  connect(_code->edit(), &QLineEdit::returnPressed, this, &PelkAuthPage::submit);
  // Enter walks from username to password and submits in the login step; when registering it goes
  // through username, name, password and repeat. The step is read at the key press, so one
  // connection serves both.
  connect(_username->edit(), &QLineEdit::returnPressed, this, [this] {
    (_model->step() == SignInStep::register_ ? _name : _password)->edit()->setFocus();
  });
  connect(_name->edit(), &QLineEdit::returnPressed, this, [this] { _password->edit()->setFocus(); });
  connect(_password->edit(), &QLineEdit::returnPressed, this, [this] {
    if (_model->step() == SignInStep::register_) _repeat->edit()->setFocus();
    else submit();
  });
  connect(_repeat->edit(), &QLineEdit::returnPressed, this, &PelkAuthPage::submit);
  connect(_submit, &QPushButton::clicked, this, &PelkAuthPage::submit);
  // One link serves three steps. Its label is chosen in render(), so a change to this switch needs
  // the matching change there.
  connect(_link, &QPushButton::clicked, this, [this] {
    switch (_model->step()) {
      case SignInStep::code: _model->back(); break;
      case SignInStep::register_: _model->select(SignInStep::login); break;
      case SignInStep::login: _model->select(SignInStep::register_); break;
    }
  });
  return form;
}

// One flag drives both password fields, so the repeated password is never masked differently from
// the first. Icon and tooltip describe what the next click will do, not the present state.
void PelkAuthPage::setPasswordVisible(bool on) {
  _passwordVisible = on;
  for (TextField* f : {_password, _repeat}) f->edit()->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  _eye->setToolTip(on ? QStringLiteral("Скрыть пароль") : QStringLiteral("Показать пароль"));
  _password->setTrailingIcon(on ? IconKind::eyeOff : IconKind::eye);
}

// Texts of hidden fields are passed too, and the controller picks by step. submit() takes its
// strings by value, so the running coroutine has its own copies and does not depend on the
// widgets.
void PelkAuthPage::submit() {
  spawn(_model->submit(_code->text(), _name->text(), _password->text(), _repeat->text(), _server->text(),
                       _username->text()),
        QStringLiteral("вход"));
}

// Strict parsing rejects malformed text instead of repairing it. Such text, for example an address
// with a space in the host, is returned as typed, and so is an empty one.
QString PelkAuthPage::serverSubtitle(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return text;
  return url.host();
}

// Can be called at any time and as often as needed, since it works out everything from the current
// state. It sets text on labels and buttons only, never on an input field, so it cannot trigger
// the textChanged connection that calls it.
void PelkAuthPage::render() {
  const SignInStep step = _model->step();
  const bool busy = _model->busy();
  const bool code = step == SignInStep::code, reg = step == SignInStep::register_;
  _title->setText(code ? QStringLiteral("Проверьте почту")
                  : reg ? QStringLiteral("Добро пожаловать")
                        : QStringLiteral("С возвращением"));
  if (code) {
    // A missing hint and an empty one are treated alike, and the sentence then names the mailbox
    // in general words.
    const QString hint = _model->gateway().pendingCodeHint().value_or(QString());
    _sentence->setText(QStringLiteral("Введите код, отправленный на ") +
                       (hint.isEmpty() ? QStringLiteral("вашу почту") : hint));
  } else {
    _sentence->setText(reg ? QStringLiteral("Создайте своё пространство для общения.")
                           : QStringLiteral("Войдите, чтобы продолжить разговор."));
  }
  // Has to be read before the next line changes it; the end of the function compares it with the
  // new step.
  const bool wasCode = _code->isVisibleTo(this);
  _code->setVisible(code);
  _username->setVisible(!code);
  _name->setVisible(reg);
  _password->setVisible(!code);
  _repeat->setVisible(reg);
  _note->setVisible(reg);
  _password->edit()->setProperty("autofill", reg ? "newPassword" : "password");
  _update->setVisible(_update->wanted());
  _errorBox->setVisible(_model->error().has_value());
  _error->setText(_model->error().value_or(QString()));
  // Runs after the fields have been shown or hidden, because each gap copies the state of its
  // field. isVisibleTo(this) leaves the page's own hidden state out of the answer.
  for (QWidget* g : _gaps) {
    if (auto* f = qobject_cast<QWidget*>(g->property("follows").value<QObject*>())) g->setVisible(f->isVisibleTo(this));
  }
  // Disabled fields get no key presses, so Enter cannot start a second submit while one is
  // running.
  for (TextField* f : {_code, _username, _name, _password, _repeat, _server}) f->setEnabled(!busy);
  _submit->setEnabled(!busy);
  _submit->setBusy(busy);
  _submit->setText(code ? QStringLiteral("Подтвердить") : reg ? QStringLiteral("Создать аккаунт") : QStringLiteral("Войти"));
  _link->setEnabled(!busy);
  _link->setText(code ? QStringLiteral("Вернуться ко входу")
                 : reg ? QStringLiteral("Уже есть аккаунт? Войти")
                       : QStringLiteral("Нет аккаунта? Создать"));
  _serverSubtitle->setText(serverSubtitle(_server->text()));
  _serverToggle->setArrowType(_serverOpen ? Qt::DownArrow : Qt::RightArrow);
  _server->setVisible(_serverOpen);
  // Focus moves only when the step has just been entered. Otherwise any later redraw, such as one
  // for an edit of the server field, would pull the cursor back into the code.
  if (code && !wasCode) _code->edit()->setFocus();
}

// The breakpoint is compared in logical pixels: at scale 1.25 a width of 1175 gives 940 and is
// wide, while 1174 gives 939.2 and is not.
bool PelkAuthPage::wide() const { return width() / Theme::current().scale() >= 940; }

// In the wide layout the form has only half the page, at least 470 logical pixels, so the small
// padding of 20 occurs only in the narrow layout, below 400.
int PelkAuthPage::formSidePadding() const {
  const double available = (wide() ? width() / 2.0 : width()) / Theme::current().scale();
  return Theme::current().px(available < 400 ? 20 : 40);
}

void PelkAuthPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The update model of the window the page is shown in.
  Providers* providers = Providers::of(this);
  UpdateModel* updates = providers ? providers->updates : nullptr;
  // The lookup waits for the show event because the page must already sit in its window. Comparing
  // with the stored model keeps repeated shows from connecting render() again.
  if (updates && _updates != updates) {
    _updates = updates;
    _update->setModel(updates);
    connect(updates, &UpdateModel::changed, this, &PelkAuthPage::render);
    render();
  }
}

void PelkAuthPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  relayout();
}

void PelkAuthPage::relayout() {
  const auto& t = Theme::current();
  const bool w = wide();
  _panel->setVisible(w);
  // The panel carries its own logo, so the form shows one only when the panel is hidden.
  _formLogo->setVisible(!w);
  _formLogoGap->setVisible(!w);
  const int side = formSidePadding();
  _formLayout->setContentsMargins(side, t.px(32), side, t.px(32));
  // The maximum includes both paddings, so the content itself stays at 420: at scale 1 that is 500
  // with a padding of 40 and 460 with 20. The padding is already in scaled pixels and must not be
  // scaled again.
  _form->setMaximumWidth(t.px(420) + 2 * side);
}

}  // namespace pelk
