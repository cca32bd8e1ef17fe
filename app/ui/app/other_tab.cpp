/*
 * Shows a notice with one button that tries to take over the profile. A click starts openHere,
 * which awaits the acquire callback and then either emits granted or makes the button usable
 * again. Sizes, fonts and colours are set in the theme callback, not while the layout is built.
 */
#include "app/other_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "spawn.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/logo.h"

namespace pelk {

OtherTabPage::OtherTabPage(Acquire acquire, QWidget* parent) : QWidget(parent), _acquire(std::move(acquire)) {
  setObjectName(QStringLiteral("otherTab"));
  auto* outer = new QVBoxLayout(this);
  auto* column = new QWidget(this);
  auto* layout = new QVBoxLayout(column);
  auto* logo = new PelkLogo(88, column);
  auto* title = new QLabel(kTitle, column);
  title->setObjectName(QStringLiteral("otherTab.title"));
  auto* text = new QLabel(kText, column);
  text->setObjectName(QStringLiteral("otherTab.text"));
  _button = new FilledButton(kButton, column);
  _button->setObjectName(QStringLiteral("otherTab.open"));
  for (QLabel* l : {title, text}) {
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter);
  }
  // Empty widgets serve as gaps because the theme callback can reset their height when the scale
  // changes.
  auto* gap1 = new QWidget(column);
  auto* gap2 = new QWidget(column);
  auto* gap3 = new QWidget(column);
  layout->addWidget(logo, 0, Qt::AlignHCenter);
  layout->addWidget(gap1);
  layout->addWidget(title);
  layout->addWidget(gap2);
  layout->addWidget(text);
  layout->addWidget(gap3);
  layout->addWidget(_button);
  // The column takes up to its maximum width; the stretches centre it.
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // The large factor gives the column nearly all the width until its maximum stops it: with a 420
  // px maximum, a 500 px row leaves 40 px on each side.
  row->addWidget(column, 1000);
  row->addStretch(1);
  outer->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);
  connect(_button, &QPushButton::clicked, this, [this] { spawn(openHere(), QStringLiteral("вкладка")); });
  // The local pointers are captured by value, since the callback can run long after the
  // constructor has returned.
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    column->setMaximumWidth(t.px(420));
    layout->setContentsMargins(t.px(24), t.px(24), t.px(24), t.px(24));
    gap1->setFixedHeight(t.px(24));
    gap2->setFixedHeight(t.px(10));
    gap3->setFixedHeight(t.px(24));
    title->setFont(t.font(20, QFont::Medium));
    text->setFont(t.font(14));
    setLabelColor(title, t.scheme().onSurface);
    setLabelColor(text, t.colors().muted);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, t.scheme().surface);
    setPalette(pal);
    setAutoFillBackground(true);
  });
}

QCoro::Task<void> OtherTabPage::openHere() {
  // A second call while a request is pending ends here, so one request runs at a time.
  if (_busy) co_return;
  _busy = true;
  _button->setEnabled(false);
  // The page may be deleted during the wait, so this guarded pointer is checked before any member
  // is used.
  QPointer<OtherTabPage> self(this);
  auto asked = _acquire();
  const bool ok = co_await std::move(asked);
  if (!self) co_return;
  // On success _busy stays set and the button disabled, so granted is not emitted twice.
  if (ok) {
    emit granted();
    co_return;
  }
  // Still held elsewhere: the user may try again later.
  _busy = false;
  _button->setEnabled(true);
}

}  // namespace pelk
