/*
 * Gives a rich text field its context menu, its formatting keys and a link dialog. Cut, copy,
 * paste and select-all act on the field itself, while undo, redo and formatting go through the
 * RichMessageController. showTextFormatMenu pushes an overlay whose rows are chosen once, from the
 * state at that moment; formatShortcut reaches the controller commands from the keyboard. Both
 * pass a copy of the controller's value to addSelectionLink, a coroutine that waits for the dialog
 * and compares the text again before it writes.
 */
#include "chat/text_format_menu.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "providers/runtime_scope.h"
#include "spawn.h"
#include "state/message_markup.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// These sizes are logical and go through Theme::px before use, so they follow the interface scale.
constexpr int kMenuWidth = 280;
constexpr int kMenuPadding = 6;
constexpr int kMargin = 8;
const QString kExample = QStringLiteral("https://example.com");

// One flag gates both the menu's formatting section and the formatting keys, so the two switch off
// together. Undo and redo don't consult it.
bool formattingEnabled(QWidget* w) { return RuntimeScope::flag(w, QStringLiteral("formattingEnabled")); }

// The glyph of a format button: a letter drawn in the format's own style.
QIcon formatGlyph(TextFormat f, const QColor& color, int px) {
  const double dpr = 2.0;
  QPixmap pm(int(px * dpr), int(px * dpr));
  // The ratio must be set before the painter opens: the pixmap then has 40 by 40 device pixels for
  // px = 20, while the drawing below still works in coordinates from 0 to 20.
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(color);
  QFont font = QApplication::font();
  font.setPixelSize(int(px * 0.8));
  QString letter = QStringLiteral("B");
  switch (f) {
    case TextFormat::bold: font.setBold(true); break;
    case TextFormat::italic: font.setItalic(true); letter = QStringLiteral("I"); break;
    case TextFormat::underline: font.setUnderline(true); letter = QStringLiteral("U"); break;
    case TextFormat::strike: font.setStrikeOut(true); letter = QStringLiteral("S"); break;
    case TextFormat::code:
      font.setFamilies({QString::fromLatin1(RichMessageController::kMonoFamily), QStringLiteral("monospace")});
      letter = QStringLiteral("</>");
      font.setPixelSize(int(px * 0.55));
      break;
    // The spoiler has no letter, so it draws a struck-through eye and returns before the text
    // code. For px = 20 the eye is 15.2 by 8 around (10, 10), and the stroke runs from (3, 17) to
    // (17, 3).
    case TextFormat::spoiler: {
      QPen pen(color, px / 12.0);
      p.setPen(pen);
      const QRectF eye(px * 0.12, px * 0.3, px * 0.76, px * 0.4);
      p.drawEllipse(eye);
      p.drawEllipse(eye.center(), px * 0.1, px * 0.1);
      p.drawLine(QPointF(px * 0.15, px * 0.85), QPointF(px * 0.85, px * 0.15));
      return QIcon(pm);
    }
  }
  p.setFont(font);
  p.drawText(QRect(0, 0, px, px), Qt::AlignCenter, letter);
  return QIcon(pm);
}

// One row of the desktop menu: icon, label, shortcut hint.
class FormatMenuRow : public QWidget {
 public:
  FormatMenuRow(const QString& name, const QString& label, const QString& hint, std::function<void()> action,
                QWidget* parent)
      : QWidget(parent), _label(label), _hint(hint), _action(std::move(action)) {
    setObjectName(name);
    const Theme& t = Theme::current();
    setFixedHeight(t.px(7 * 2) + QFontMetrics(t.font(13)).height() + t.px(4));
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint the row when the pointer enters or leaves; paintEvent reads underMouse()
    // and would otherwise keep a stale highlight.
    setAttribute(Qt::WA_Hover);
  }
  void click() { _action(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse()) {
      p.setPen(Qt::NoPen);
      p.setBrush(tone::withAlpha(t.scheme().onSurface, 0.06));
      p.drawRoundedRect(rect(), t.pxf(8), t.pxf(8));
    }
    const int x = t.px(10);
    p.setPen(QPen(t.scheme().onSurfaceVariant, t.pxf(1.6)));
    const QRectF icon(x, (height() - t.px(18)) / 2.0, t.px(18), t.px(18));
    p.drawEllipse(icon.center(), t.pxf(2), t.pxf(2));
    p.setFont(t.font(13));
    p.setPen(t.scheme().onSurface);
    const int lx = x + t.px(18) + t.px(12);
    p.drawText(QRect(lx, 0, width() - lx - t.px(10), height()), Qt::AlignVCenter | Qt::AlignLeft, _label);
    if (!_hint.isEmpty()) {
      p.setFont(t.font(11, QFont::Medium));
      p.setPen(t.scheme().onSurfaceVariant);
      p.drawText(QRect(0, 0, width() - t.px(10), height()), Qt::AlignVCenter | Qt::AlignRight, _hint);
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The pressed row keeps receiving the mouse until release, so dragging off it before letting
    // go cancels the action.
    if (rect().contains(e->position().toPoint())) _action();
  }

 private:
  QString _label, _hint;
  std::function<void()> _action;
};

// The desktop context menu of a rich field.
class DesktopFormatMenu : public Overlay {
 public:
  DesktopFormatMenu(QPlainTextEdit* field, RichMessageController& c, QPoint global) : _c(&c) {
    setObjectName(QStringLiteral("desktop-format-menu"));
    const Theme& t = Theme::current();
    _panel = new QWidget(this);
    auto* col = new QVBoxLayout(_panel);
    const int pad = t.px(kMenuPadding);
    col->setContentsMargins(pad, pad, pad, pad);
    col->setSpacing(0);
    // The row actions run later from the event loop, when the field or the controller may be gone.
    // Each action tests its weak pointer first.
    QPointer<QPlainTextEdit> f = field;
    QPointer<RichMessageController> ctl = &c;
    auto row = [&](const QString& name, const QString& label, const QString& hint, std::function<void()> act) {
      // The outer lambda borrows the constructor's locals and is used only inside it. The inner
      // one is stored in the row, so it copies act. The menu closes before the action runs, so the
      // link dialog is not opened from a menu still waiting to close.
      col->addWidget(new FormatMenuRow(name, label, hint, [this, act] {
        close();
        act();
      }, _panel));
    };
    // The editing rows follow the field's own cursor, while the formatting section below follows
    // the selection in the controller's value.
    const bool selected = field->textCursor().hasSelection();
    const bool editable = !field->isReadOnly();
    if (selected && editable) row(QStringLiteral("menu.cut"), QStringLiteral("Вырезать"), QStringLiteral("Ctrl+X"), [f] { if (f) f->cut(); });
    if (selected) row(QStringLiteral("menu.copy"), QStringLiteral("Копировать"), QStringLiteral("Ctrl+C"), [f] { if (f) f->copy(); });
    if (editable && field->canPaste()) row(QStringLiteral("menu.paste"), QStringLiteral("Вставить"), QStringLiteral("Ctrl+V"), [f] { if (f) f->paste(); });
    if (!field->toPlainText().isEmpty()) row(QStringLiteral("menu.selectAll"), QStringLiteral("Выделить всё"), QStringLiteral("Ctrl+A"), [f] { if (f) f->selectAll(); });
    if (c.canUndo()) row(QStringLiteral("menu.undo"), QStringLiteral("Отменить"), QString(), [ctl] { if (ctl) ctl->undo(); });
    if (c.canRedo()) row(QStringLiteral("menu.redo"), QStringLiteral("Повторить"), QString(), [ctl] { if (ctl) ctl->redo(); });
    const TextValue v = c.value();
    // Formatting needs a non-empty range here. The keys in formatShortcut are looser and accept a
    // collapsed selection too.
    if (v.selectionValid() && !v.collapsed() && formattingEnabled(field)) {
      col->addSpacing(t.px(6));
      auto* line = new QFrame(_panel);
      line->setFixedHeight(1);
      line->setStyleSheet(QStringLiteral("background:%1;").arg(tone::withAlpha(t.scheme().onSurfaceVariant, 0.25).name(QColor::HexArgb)));
      col->addWidget(line);
      col->addSpacing(t.px(6));
      auto* caption = new QLabel(QStringLiteral("Оформление"), _panel);
      caption->setFont(t.font(11, QFont::Medium));
      QPalette cp = caption->palette();
      cp.setColor(QPalette::WindowText, t.scheme().onSurfaceVariant);
      caption->setPalette(cp);
      col->addWidget(caption);
      auto* buttons = new QHBoxLayout;
      buttons->setSpacing(0);
      for (TextFormat fmt : kTextFormats) {
        auto* b = new QToolButton(_panel);
        b->setObjectName(QStringLiteral("format.%1").arg(int(fmt)));
        b->setToolTip(textFormatLabel(fmt));
        b->setCheckable(true);
        // The state is read once while the menu is built. A click closes the menu, so the button
        // never has to follow a later change.
        const bool active = c.isActive(fmt);
        b->setChecked(active);
        b->setIcon(formatGlyph(fmt, active ? t.scheme().primary : t.scheme().onSurface, 20));
        b->setIconSize(QSize(t.px(20), t.px(20)));
        b->setMinimumSize(t.px(36), t.px(36));
        b->setStyleSheet(QStringLiteral("QToolButton{border:none;border-radius:%1px;background:%2;}")
                             .arg(t.px(8))
                             .arg(active ? tone::withAlpha(t.scheme().primary, 0.14).name(QColor::HexArgb) : QStringLiteral("transparent")));
        // Toggling acts on the controller's selection at click time, unlike the link row, which
        // carries the value captured when the menu opened.
        connect(b, &QToolButton::clicked, this, [this, ctl, fmt] {
          close();
          if (ctl) ctl->toggle(fmt);
        });
        buttons->addWidget(b, 1);
      }
      col->addLayout(buttons);
      col->addSpacing(t.px(4));
      // v is copied into the action, so the dialog works on the text and range for which the menu
      // was opened. addSelectionLink drops the request if the text has changed by the time the
      // address arrives.
      row(QStringLiteral("menu.link"), QStringLiteral("Гиперссылка"), QStringLiteral("Ctrl+K"), [f, ctl, v] {
        if (f && ctl) spawn(addSelectionLink(f, ctl, v), QStringLiteral("Ссылка"));
      });
      row(QStringLiteral("menu.clear"), QStringLiteral("Убрать оформление"), QString(), [ctl] { if (ctl) ctl->clearFormatting(); });
    }
    _at = global;
  }
  bool modal() const override { return true; }
  void relayout() override {
    const Theme& t = Theme::current();
    // The overlay must cover its parent before anything else is computed: height(), width() and
    // mapFromGlobal() below all depend on this geometry.
    if (parentWidget()) setGeometry(parentWidget()->rect());
    const int w = t.px(kMenuWidth);
    const int maxH = std::max(t.px(48), height() - t.px(16));
    _panel->setFixedWidth(w);
    _panel->adjustSize();
    const int h = std::min(_panel->sizeHint().height(), maxH);
    QPoint at = mapFromGlobal(_at);
    const int m = t.px(kMargin);
    // Keeps the panel inside the margins. If px leaves numbers unchanged, a click at (700, 580) in
    // an 800 by 600 overlay with a 200 high panel moves to (512, 392). The inner max keeps the
    // upper bound from falling below the lower one in a tiny window, which std::clamp does not
    // allow.
    at.setX(std::clamp(at.x(), m, std::max(m, width() - w - m)));
    at.setY(std::clamp(at.y(), m, std::max(m, height() - h - m)));
    _panel->setGeometry(QRect(at, QSize(w, h)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel border on device pixels, so antialiasing doesn't
    // smear it over two.
    const QRectF r = QRectF(_panel->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The shadow is six growing outlines, shifted down by 2, whose alpha falls from 25 at i = 1 to
    // 4 at i = 6. They overlap, so the darkness adds up near the edge. They must be painted before
    // the panel fill, which covers their middle.
    for (int i = 1; i <= 6; ++i) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0, 0, 0, int(255 * 0.2 / (i * 2))));
      p.drawRoundedRect(r.adjusted(-i, -i + 2, i, i + 2), t.pxf(12) + i, t.pxf(12) + i);
    }
    p.setBrush(tone::mix(t.scheme().surface, t.scheme().onSurface, t.dark() ? 0.04 : 0.01));
    p.setPen(QPen(tone::withAlpha(t.scheme().onSurfaceVariant, 0.5), 1));
    p.drawRoundedRect(r, t.pxf(12), t.pxf(12));
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (!_panel->geometry().contains(e->position().toPoint())) close();
  }

 private:
  QPointer<RichMessageController> _c;
  QWidget* _panel;
  QPoint _at;
};

}  // namespace

// Returns false for whatever it doesn't handle, so the field can still treat the key as its own.
// The checks run from general to specific: event kind, composition, modifiers, undo and redo, then
// formatting.
bool formatShortcut(QKeyEvent* e, RichMessageController& c, QWidget* field) {
  if (e->type() != QEvent::KeyPress || e->isAutoRepeat()) return false;
  // While an input method is composing, the keys belong to it, and a change to the value would cut
  // into the unfinished text.
  if (c.value().composing()) return false;
  const auto mods = e->modifiers();
  if (!(mods & (Qt::ControlModifier | Qt::MetaModifier)) || (mods & Qt::AltModifier)) return false;
  const bool shift = mods & Qt::ShiftModifier;
  switch (e->key()) {
    case Qt::Key_Z:
      // Undo and redo come before the selection and flag checks, so they work without a valid
      // selection and with formatting switched off. The key counts as handled even if there is
      // nothing to undo.
      shift ? c.redo() : c.undo();
      return true;
    case Qt::Key_Y:
      c.redo();
      return true;
    default: break;
  }
  if (!c.value().selectionValid() || !formattingEnabled(field)) return false;
  switch (e->key()) {
    case Qt::Key_K:
      if (shift) return false;
      spawn(addSelectionLink(field, &c, c.value()), QStringLiteral("Ссылка"));
      return true;
    case Qt::Key_N:
      if (!shift) return false;
      c.clearFormatting();
      return true;
    case Qt::Key_B:
    case Qt::Key_I:
    case Qt::Key_U:
      if (shift) return false;
      c.toggle(e->key() == Qt::Key_B ? TextFormat::bold : e->key() == Qt::Key_I ? TextFormat::italic : TextFormat::underline);
      return true;
    case Qt::Key_X:
    case Qt::Key_M:
    case Qt::Key_P:
      if (!shift) return false;
      c.toggle(e->key() == Qt::Key_X ? TextFormat::strike : e->key() == Qt::Key_M ? TextFormat::code : TextFormat::spoiler);
      return true;
    default: return false;
  }
}

// value is taken by copy because it must live in the coroutine frame across the wait for the
// dialog; a reference could dangle by then.
QCoro::Task<void> addSelectionLink(QWidget* field, RichMessageController* controller, TextValue value) {
  // An empty or out-of-range selection ends the task before a dialog appears. With the text "see
  // docs" and a selection from 4 to 8, the next line takes four characters, "docs".
  if (!value.selectionValid() || value.collapsed() || value.selEnd() > value.text.size()) co_return;
  const QString selected = value.text.mid(value.selStart(), value.selEnd() - value.selStart());
  // The field and the controller may be destroyed while the dialog is open, so after the wait only
  // these weak pointers are used.
  QPointer<QWidget> context = field;
  QPointer<RichMessageController> ctl = controller;
  auto dialog = showPelkDialog(field, [selected](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("link.dialog"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(8));
    auto* title = new QLabel(QStringLiteral("Гиперссылка"), box);
    title->setFont(t.font(20, QFont::Medium));
    title->setMinimumHeight(QFontMetrics(title->font()).height() + t.px(4));
    col->addWidget(title);
    auto* text = new QLabel(box);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setFixedWidth(t.px(360));
    text->setFont(t.font(14));
    const QFontMetrics fm(text->font());
    QStringList lines;
    // Collapses line breaks and runs of spaces, so a selection over several paragraphs still fits
    // the short preview.
    QString rest = selected.simplified();
    // At most three lines, the last cut with an ellipsis.
    for (int i = 0; i < 3 && !rest.isEmpty(); ++i) {
      // Starts from the whole rest and drops characters until the line fits. Stopping at one
      // character guarantees progress even if that character is too wide. If 45 characters fit, a
      // rest of 100 gives lines of 45, 45 and 10, while 200 fills two lines and elides the third.
      int n = int(rest.size());
      while (n > 1 && fm.horizontalAdvance(rest.left(n)) > t.px(360)) --n;
      if (i == 2 && n < rest.size()) {
        lines << fm.elidedText(rest, Qt::ElideRight, t.px(360));
        rest.clear();
      } else {
        lines << rest.left(n);
        rest = rest.mid(n);
      }
    }
    text->setText(lines.join(QLatin1Char('\n')));
    col->addWidget(text);
    col->addSpacing(t.px(8));
    auto* label = new QLabel(QStringLiteral("Адрес"), box);
    label->setFont(t.font(12));
    col->addWidget(label);
    auto* field = new QLineEdit(box);
    field->setObjectName(QStringLiteral("link.address"));
    field->setPlaceholderText(QStringLiteral("https://"));
    field->setFont(t.font(15));
    field->setMinimumHeight(t.px(40));
    QPalette fp = field->palette();
    fp.setColor(QPalette::Text, t.scheme().onSurface);
    fp.setColor(QPalette::PlaceholderText, t.scheme().onSurfaceVariant);
    field->setPalette(fp);
    field->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;border:none;border-bottom:1px solid %1;}")
                             .arg(t.scheme().primary.name()));
    field->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    col->addWidget(field);
    auto* error = new QLabel(box);
    error->setObjectName(QStringLiteral("link.error"));
    error->setTextFormat(Qt::PlainText);
    error->setFont(t.font(12));
    error->setWordWrap(true);
    error->setFixedWidth(t.px(360));
    QPalette ep = error->palette();
    ep.setColor(QPalette::WindowText, t.scheme().error);
    error->setPalette(ep);
    error->hide();
    col->addWidget(error);
    auto [cancel, add] = addDialogButtons(col, box, QStringLiteral("Отмена"), QStringLiteral("Добавить"));
    cancel->setObjectName(QStringLiteral("link.cancel"));
    add->setObjectName(QStringLiteral("link.add"));
    // Shared by the button and the Enter key. An address that messageLink rejects leaves the
    // dialog open with a hint, so the dialog closes with a value only when there is a link.
    auto save = [&d, field, error] {
      if (auto url = messageLink(field->text())) {
        d.close(*url);
      } else {
        error->setText(QStringLiteral("Введи адрес сайта, например ") + kExample);
        error->show();
      }
    };
    // box is the context object of these connections, so they end with the dialog's content, and
    // the captured pointers are not used after it.
    QObject::connect(cancel, &QPushButton::clicked, box, [&d] { d.close(); });
    QObject::connect(add, &QPushButton::clicked, box, save);
    QObject::connect(field, &QLineEdit::returnPressed, box, save);
    field->setFocus(Qt::OtherFocusReason);
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // The saved positions mean something only in the text they were taken from, so any change to it
  // drops the link.
  if (!answer || !context || !ctl || ctl->text() != value.text) co_return;
  // Starts from the current value and restores only the selection, so the rest of the controller's
  // state isn't rolled back to the copy. link() gets no range, so the selection must be set before
  // the call.
  TextValue v = ctl->value();
  v.base = value.base;
  v.extent = value.extent;
  ctl->setValue(v);
  ctl->link(answer->toString());
  // Checked again because handlers that run during setValue() and link() could have destroyed the
  // field.
  if (context) context->setFocus(Qt::OtherFocusReason);
}

// Does nothing if the field is not a QPlainTextEdit or has no overlay host. Both checks come
// before the menu is created, which has no parent until the host receives it.
void showTextFormatMenu(QWidget* field, RichMessageController& controller, QPoint global) {
  auto* edit = qobject_cast<QPlainTextEdit*>(field);
  if (!edit) return;
  OverlayHost* host = OverlayHost::of(field);
  if (!host) return;
  host->push(new DesktopFormatMenu(edit, controller, global));
}

}  // namespace pelk
