/*
 * Draws the page that installs a server on the user's own host over SSH and then offers to move
 * the client there. install() parses the fields, locks the form and hands the target, the password
 * and two callbacks to installOwnServer(); append() receives the output and acceptKey() puts the
 * host key to the user. The result becomes either an error line or a ready address, which shows
 * the switch row, and a click there passes the address to the callback given at construction. The
 * SSH client, the known-hosts path and the release source are shared by all sections in the
 * process and read when an install starts, so set them before that. The coroutines can outlast the
 * widget, so install() and acceptKey() hold a QPointer and test it after waiting.
 */
#include "settings/host_section.h"

#include <QLabel>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "host/host_install_io.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "theme/theme.h"
#include "version.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// Function-local statics hold the three shared settings: each is built on its first call, so a
// setter works however early it runs, and a change reaches sections that already exist.
SshClientFactory& sshFactory() {
  static SshClientFactory factory = makeLibsshClient;
  return factory;
}

// An empty path is a meaningful value: install() then takes KnownHostKeys::inProfile().
QString& knownHostsFile() {
  static QString path;
  return path;
}

std::optional<HostReleases>& releasesGiven() {
  static std::optional<HostReleases> releases;
  return releases;
}

// Both are unscaled sizes and go through Theme::px() where they are used. The log grows up to the
// second one and scrolls beyond it.
constexpr double kFieldGap = 12;
constexpr double kLogMaxHeight = 240;

}  // namespace

// The filled install button: a server icon, or a small progress ring while busy.
class HostInstallButton : public QPushButton {
 public:
  // The ring is created in the initialiser list because setBusy() below already moves and hides
  // it. The theme hook calls updateGeometry() since a new font changes the text width that
  // sizeHint() reports.
  explicit HostInstallButton(QWidget* parent) : QPushButton(parent), _ring(new Spinner(18, 2, this)) {
    setObjectName(QStringLiteral("host.install"));
    setCursor(Qt::PointingHandCursor);
    _ring->hide();
    setBusy(false);
    onThemeChanged(this, [this] {
      setFont(Theme::current().font(15, QFont::Medium));
      _ring->setColor(Theme::current().scheme().onPrimary);
      updateGeometry();
      update();
    });
  }
  // The text is set before placeRing(), because contentBox() centres by the width of the current
  // text and the two captions differ in length. Disabling the button also stops clicks during a
  // run and selects the grey colours in paintEvent().
  void setBusy(bool busy) {
    setText(busy ? QStringLiteral("Поднимаю сервер…") : QStringLiteral("Поднять сервер"));
    setEnabled(!busy);
    _ring->setVisible(busy);
    placeRing();
    update();
  }
  QSize sizeHint() const override {
    const Theme& t = Theme::current();
    // The sum is left padding, icon, gap and right padding, 74 in all. At a scale of one, a text
    // 120 wide asks for a button of 194 by 44.
    const int w = fontMetrics().horizontalAdvance(text()) + t.px(24 + 18 + 8 + 24);
    return {w, t.px(44)};
  }

 protected:
  // The ring is a child widget at a fixed position, so it has to be moved again whenever the
  // centre shifts.
  void resizeEvent(QResizeEvent*) override { placeRing(); }
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = t.scheme().primary, ink = t.scheme().onPrimary;
    // The disabled look comes first, so a busy button under the pointer stays grey and gets no
    // hover tint.
    if (!isEnabled()) {
      fill = tone::withAlpha(t.scheme().onSurface, 0.12);
      ink = tone::withAlpha(t.scheme().onSurface, 0.5);
    } else if (underMouse()) {
      fill = tone::mix(fill, ink, 0.08);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    const QRect box = contentBox();
    // The icon and the ring share one spot. Without this test the icon would show through the
    // turning ring.
    if (!_ring->isVisible()) paintIcon(p, IconKind::server, QRectF(box.left(), box.top(), t.px(18), t.px(18)), ink);
    p.setPen(ink);
    p.setFont(font());
    // Only the left edge of this rectangle matters: it starts after the icon and gap, and its
    // width is the whole button's, so the rectangle does not cut the text short.
    p.drawText(QRect(box.left() + t.px(18 + 8), 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  // Where the icon starts: icon, gap and text centred together.
  QRect contentBox() const {
    const Theme& t = Theme::current();
    // At a scale of one, a 300 by 44 button with a text 120 wide gives w = 146, so the icon starts
    // at x = 77 and y = 13 and the text at x = 103.
    const int w = t.px(18 + 8) + fontMetrics().horizontalAdvance(text());
    return {(width() - w) / 2, (height() - t.px(18)) / 2, w, t.px(18)};
  }
  void placeRing() {
    const QRect box = contentBox();
    _ring->move(box.topLeft());
  }

  Spinner* _ring;
};

namespace {

// A caption over a filled field, with an optional note under it.
TextField* addField(QVBoxLayout* column, QWidget* owner, const QString& key, const QString& label, const QString& hint,
                    IconKind icon, const QString& note = {}) {
  auto* caption = new QLabel(label, owner);
  caption->setTextFormat(Qt::PlainText);
  auto* field = new TextField(key, hint, icon, owner);
  // The caption is a separate label with no link to the field, so the field carries the name for
  // screen readers itself.
  field->edit()->setAccessibleName(label);
  column->addWidget(caption);
  column->addWidget(field);
  // Stays null when there is no note; the theme hook below tests it before use.
  QLabel* under = nullptr;
  if (!note.isEmpty()) {
    under = new QLabel(note, owner);
    under->setTextFormat(Qt::PlainText);
    column->addWidget(under);
  }
  // The space between fields is the caption's top margin, as the column's own spacing is zero. The
  // hook holds plain pointers to both labels, which belong to the same owner.
  onThemeChanged(caption, [caption, under] {
    const Theme& t = Theme::current();
    caption->setFont(t.font(13, QFont::Medium));
    caption->setContentsMargins(t.px(4), t.px(kFieldGap), 0, t.px(4));
    setLabelColor(caption, t.scheme().onSurfaceVariant);
    if (under) {
      under->setFont(t.font(12));
      under->setContentsMargins(t.px(4), t.px(4), 0, 0);
      setLabelColor(under, t.colors().muted);
    }
  });
  return field;
}

// Used when the constructor gets an empty callback, so switchServer() can call _onSwitch without a
// test. It finishes at once and changes nothing.
QCoro::Task<void> noSwitch(QString) { co_return; }

// Swallows presses on a dialog's dimmed barrier, so only its buttons close it.
class BarrierGuard : public QObject {
 public:
  // The dialog is the guard's parent and deletes it, so the stored reference does not outlive its
  // target.
  explicit BarrierGuard(PelkDialog& dialog) : QObject(&dialog), _dialog(dialog) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == &_dialog && e->type() == QEvent::MouseButtonPress) {
      const auto* press = static_cast<QMouseEvent*>(e);
      // Returning true ends the event here. A press inside the surface gives false and goes on to
      // the dialog as usual.
      return !_dialog.surface()->geometry().contains(press->position().toPoint());
    }
    return false;
  }

 private:
  PelkDialog& _dialog;
};

}  // namespace

// An empty function puts the libssh client back, so sshFactory() holds something callable after
// this.
void HostSection::setSshFactory(SshClientFactory factory) {
  sshFactory() = factory ? std::move(factory) : SshClientFactory(makeLibsshClient);
}

void HostSection::setKnownHostsFile(QString path) { knownHostsFile() = std::move(path); }

void HostSection::setReleases(std::optional<HostReleases> releases) { releasesGiven() = std::move(releases); }

// Builds the form top to bottom in the order it is shown. Fonts, colours and margins are left to
// the theme hook at the end, so one place sets them at any scale.
HostSection::HostSection(QWidget* header, Switch onSwitch, QWidget* parent)
    : QWidget(parent), _onSwitch(onSwitch ? std::move(onSwitch) : Switch(noSwitch)) {
  setObjectName(QStringLiteral("settings.hostSection"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  if (header) outer->addWidget(header);
  // A layout of its own for the page, so that its side margins do not push in the header, which
  // sits in the outer layout with none.
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  outer->addLayout(column);

  auto* lead = new QLabel(QStringLiteral("Будет установлен Pelk ") + QString::fromLatin1(kAppVersion) +
                              QStringLiteral(". Подпись и целостность комплекта проверяются до установки."),
                          this);
  lead->setObjectName(QStringLiteral("host.lead"));
  auto* intro = new QLabel(QStringLiteral("Приложение само зайдёт по SSH, скачает Pelk, поставит Docker, если его нет, и "
                                          "выпустит сертификат. Нужен root или sudo без пароля. Пароль только для этого "
                                          "входа: он не сохраняется и не уходит на другие серверы. Обычно это занимает до "
                                          "20 минут."),
                           this);
  intro->setObjectName(QStringLiteral("host.intro"));
  for (QLabel* l : {lead, intro}) {
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    column->addWidget(l);
  }
  _address = addField(column, this, QStringLiteral("host.address"), QStringLiteral("IP или имя сервера"),
                      QStringLiteral("203.0.113.10 или 203.0.113.10:22"), IconKind::server);
  _user = addField(column, this, QStringLiteral("host.user"), QStringLiteral("Пользователь SSH"), QString(), IconKind::person);
  _password = addField(column, this, QStringLiteral("host.password"), QStringLiteral("Пароль SSH"), QString(),
                       IconKind::lock, QStringLiteral("Не сохраняется"));
  _domain = addField(column, this, QStringLiteral("host.domain"), QStringLiteral("Домен"),
                     QStringLiteral("Необязательно. Без домена — сертификат на IP"), IconKind::globe);
  for (TextField* f : {_address, _domain}) f->edit()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  _user->edit()->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  QLineEdit* secret = _password->edit();
  secret->setEchoMode(QLineEdit::Password);
  secret->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                              Qt::ImhNoAutoUppercase);
  QToolButton* eye = _password->addTrailingButton();
  eye->setObjectName(QStringLiteral("host.eye"));
  _password->setTrailingIcon(IconKind::eye);
  eye->setToolTip(QStringLiteral("Показать пароль"));
  // Only the echo mode changes, the typed text stays. The tooltip names what the next click will
  // do, so it has to turn together with _obscured.
  connect(eye, &QToolButton::clicked, this, [this, eye] {
    _obscured = !_obscured;
    _password->edit()->setEchoMode(_obscured ? QLineEdit::Password : QLineEdit::Normal);
    _password->setTrailingIcon(_obscured ? IconKind::eye : IconKind::eyeOff);
    eye->setToolTip(_obscured ? QStringLiteral("Показать пароль") : QStringLiteral("Скрыть пароль"));
  });
  // The password is left out on purpose: install() clears it right after setReady(), and with this
  // connection that change would call edited() and withdraw the address just offered.
  for (TextField* f : {_address, _user, _domain}) connect(f->edit(), &QLineEdit::textChanged, this, &HostSection::edited);

  _error = new QLabel(this);
  _error->setObjectName(QStringLiteral("host.error"));
  _error->setWordWrap(true);
  _error->setTextFormat(Qt::PlainText);
  _error->hide();
  column->addWidget(_error);

  auto* buttons = new QHBoxLayout;
  _install = new HostInstallButton(this);
  buttons->addWidget(_install);
  buttons->addStretch(1);
  column->addLayout(buttons);
  // A signal handler cannot co_await, so spawn() takes the task. A second start during a run is
  // refused inside install() as well as by the disabled button.
  connect(_install, &QPushButton::clicked, this, [this] { spawn(install(), QStringLiteral("Свой сервер")); });

  // Created without a title and hidden; setReady() fills in the address before showing it.
  _switch = new SettingsRow(IconKind::sync, QString(), QString(), this);
  _switch->setObjectName(QStringLiteral("host.switch"));
  _switch->setTone(SettingsRow::Tone::primary);
  _switch->setIconTone(SettingsRow::Tone::primary);
  _switch->hide();
  column->addWidget(_switch);
  connect(_switch, &QAbstractButton::clicked, this, [this] { spawn(switchServer(), QStringLiteral("Свой сервер")); });

  _log = new QPlainTextEdit(this);
  _log->setObjectName(QStringLiteral("host.log"));
  _log->setReadOnly(true);
  _log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _log->setFrameShape(QFrame::NoFrame);
  _log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  _log->hide();
  column->addWidget(_log);

  // The local layouts and labels are captured by value as pointers. They belong to this section,
  // which is also the hook's context.
  onThemeChanged(this, [=, this] {
    const Theme& t = Theme::current();
    column->setContentsMargins(t.px(16), t.px(4), t.px(16), t.px(16));
    lead->setFont(t.font(15));
    setLabelColor(lead, t.scheme().onSurface);
    intro->setFont(t.font(13));
    intro->setContentsMargins(0, t.px(8), 0, t.px(4));
    setLabelColor(intro, t.colors().muted);
    _error->setFont(t.font(14));
    _error->setContentsMargins(t.px(4), t.px(12), 0, 0);
    setLabelColor(_error, t.scheme().error);
    buttons->setContentsMargins(0, t.px(16), 0, t.px(4));
    QFont mono = t.font(12);
    mono.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    mono.setStyleHint(QFont::Monospace);
    _log->setFont(mono);
    // Line height 1.35 of the text.
    QTextBlockFormat block;
    block.setLineHeight(135, QTextBlockFormat::ProportionalHeight);
    // A cursor over the whole document changes the spacing of the text already there and leaves
    // the widget's own cursor and selection alone.
    QTextCursor all(_log->document());
    all.select(QTextCursor::Document);
    all.mergeBlockFormat(block);
    const QColor box = tone::mix(t.scheme().surfaceContainer, t.scheme().onSurface, t.dark() ? 0.08 : 0.05);
    // The two colour names fill %1 and %2 in one call. Each later arg() takes the lowest number
    // left, so radius, padding and top margin must stay in this order.
    _log->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border-radius: %3px; "
                                       "padding: %4px; margin-top: %5px; }")
                            .arg(box.name(QColor::HexArgb), t.scheme().onSurface.name(QColor::HexArgb))
                            .arg(t.px(12))
                            .arg(t.px(8))
                            .arg(t.px(12)));
    _log->setMaximumHeight(t.px(kLogMaxHeight));
  });
}

// isVisible() also needs the parents to be shown, so this returns an empty string while the page
// itself is hidden, even if an error has been set.
QString HostSection::error() const { return _error->isVisible() ? _error->text() : QString(); }
QString HostSection::log() const { return _log->toPlainText(); }

// Called once parsing has failed, to pick the message. Fields are checked in form order and
// trimmed, so an address of blanks counts as empty; if both are filled in, the general message
// remains.
QString HostSection::whyParse() const {
  if (_address->text().trimmed().isEmpty()) return QStringLiteral("Укажите адрес сервера");
  if (_user->text().trimmed().isEmpty()) return QStringLiteral("Укажите пользователя SSH");
  return QStringLiteral("Проверьте адрес и пользователя");
}

// No value hides the line. An empty string would still show it, as a blank label.
void HostSection::setError(const std::optional<QString>& text) {
  _error->setText(text.value_or(QString()));
  _error->setVisible(text.has_value());
}

// _ready and the row's visibility change together here, which keeps the row from being shown with
// no address for switchServer() to use.
void HostSection::setReady(const std::optional<QString>& url) {
  _ready = url;
  if (url) _switch->setText(QStringLiteral("Переключиться на ") + *url);
  _switch->setVisible(url.has_value());
}

// _busy is what install() tests against a second run, while the disabled fields keep the form
// matching the run in progress.
void HostSection::setBusy(bool on) {
  _busy = on;
  for (TextField* f : {_address, _user, _password, _domain}) f->setEnabled(!on);
  _install->setBusy(on);
}

// The offered address belongs to the values that were installed with, so changing the address,
// user or domain takes it back.
void HostSection::edited() {
  if (_ready) setReady(std::nullopt);
}

void HostSection::append(const QString& chunk) {
  if (chunk.isEmpty()) return;
  _log->show();
  // Text goes in through a separate cursor at the end, so a selection the user has made is not
  // overwritten. Chunks are joined as they come: "abc" and then "def" give one line, "abcdef".
  QTextCursor end(_log->document());
  end.movePosition(QTextCursor::End);
  end.insertText(chunk);
  QPointer<QPlainTextEdit> log = _log;
  // Scrolling waits for the next turn of the event loop, when the log, perhaps shown just now, has
  // been laid out and its scroll bar knows the new maximum.
  QTimer::singleShot(0, _log, [log] {
    if (log) log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
  });
}

// Static and given a QPointer because the installer may ask after the page is gone; the key is
// then refused without a dialog.
QCoro::Task<bool> HostSection::acceptKey(QPointer<HostSection> self, QString fingerprint) {
  if (!self) co_return false;
  auto dialog = showPelkDialog(self, [fingerprint](PelkDialog& d) {
    // Only the buttons answer: a tap beside the dialog is taken here.
    d.installEventFilter(new BarrierGuard(d));
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(12));
    auto* head = new QLabel(QStringLiteral("Ключ сервера"), box);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setFont(t.font(20, QFont::Medium));
    setLabelColor(head, t.scheme().onSurface);
    auto* text = new QLabel(QStringLiteral("Первый заход на свой сервер. Сверьте отпечаток, если знаете его."), box);
    text->setObjectName(QStringLiteral("dialog.text"));
    text->setWordWrap(true);
    text->setFont(t.font(14));
    setLabelColor(text, t.scheme().onSurfaceVariant);
    auto* print = new QLabel(fingerprint, box);
    print->setObjectName(QStringLiteral("host.fingerprint"));
    // The fingerprint is shown as plain text and can be selected, so it can be copied out for
    // comparison.
    print->setTextFormat(Qt::PlainText);
    print->setTextInteractionFlags(Qt::TextSelectableByMouse);
    print->setWordWrap(true);
    QFont mono = t.font(13);
    mono.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    print->setFont(mono);
    setLabelColor(print, t.scheme().onSurface);
    for (QLabel* l : {head, text}) l->setTextFormat(Qt::PlainText);
    col->addWidget(head);
    col->addWidget(text);
    col->addWidget(print);
    auto [no, yes] = addDialogButtons(col, box, QStringLiteral("Отмена"), QStringLiteral("Принять"));
    no->setObjectName(QStringLiteral("dialog.no"));
    yes->setObjectName(QStringLiteral("dialog.yes"));
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(yes, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // Acceptance needs an explicit boolean true from a page that still exists. A dialog that ended
  // with no answer, with another type or with false all count as refusal.
  co_return self && answer && answer->typeId() == QMetaType::Bool && answer->toBool();
}

// Checks the input before touching any state, so a refused form leaves the earlier log and a ready
// address in place and only sets the error.
QCoro::Task<void> HostSection::install() {
  QPointer<HostSection> self(this);
  if (_busy) co_return;
  std::optional<HostTarget> target;
  try {
    // A refusal may come as an exception or as an empty result. The handler does nothing because
    // target then stays empty and both cases meet in the test below.
    target = HostTarget::parse(_address->text(), _user->text(), _domain->text());
  } catch (const FormatError&) {
  }
  if (!target) {
    setError(whyParse());
    co_return;
  }
  // Taken as a copy before the first wait, so the run does not depend on what happens to the field
  // later.
  const QString password = _password->text();
  if (password.isEmpty()) {
    setError(QStringLiteral("Укажите пароль SSH"));
    co_return;
  }
  // No co_await comes between the _busy test above and this line, so two starts cannot both get
  // through. The rest wipes the traces of the last run; the log stays hidden until append() gets
  // its first text.
  setBusy(true);
  setError(std::nullopt);
  setReady(std::nullopt);
  _log->clear();
  _log->hide();
  // Both callbacks hold the QPointer instead of this: once the page is gone, output is dropped and
  // a key is refused.
  auto running = installOwnServer([self](QString fingerprint) { return acceptKey(self, fingerprint); },
                                  [self](const QString& chunk) {
                                    if (self) self->append(chunk);
                                  },
                                  password, *target,
                                  knownHostsFile().isEmpty() ? KnownHostKeys::inProfile()
                                                             : KnownHostKeys(knownHostsFile()),
                                  sshFactory(), releasesGiven().value_or(HostReleases{}));
  const HostInstallResult result = co_await running;
  // The page may have been closed during the wait, and from here on members are used.
  if (!self) co_return;
  setBusy(false);
  if (result.ok) {
    setReady(result.url);
    setError(std::nullopt);
    // Cleared after success only. After a failure the password stays in the field, so the user can
    // correct something else and try again.
    _password->edit()->clear();
  } else {
    setReady(std::nullopt);
    setError(result.error.value_or(QStringLiteral("Не удалось поднять сервер")));
  }
}

QCoro::Task<void> HostSection::switchServer() {
  if (!_ready) co_return;
  // Copied because edited() can empty _ready while the switch is under way. Nothing of this
  // section is used after the co_await, so the switch may close the page.
  const QString url = *_ready;
  _password->edit()->clear();
  auto switching = _onSwitch(url);
  co_await switching;
}

}  // namespace pelk
