#include "app/workspace.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace pelk {

namespace {

// The circle with the discussion icon.
class WelcomeBadge : public QWidget {
 public:
  explicit WelcomeBadge(QWidget* parent) : QWidget(parent) {
    onThemeChanged(this, [this] {
      const int s = Theme::current().px(104);
      setFixedSize(s, s);
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(tone::withAlpha(t.scheme().primaryContainer, 0.4));
    p.drawEllipse(rect());
    const int icon = t.px(48);
    p.drawPixmap((width() - icon) / 2, (height() - icon) / 2,
                 drawIcon(IconKind::chat, t.scheme().primary, icon, devicePixelRatioF()));
  }
};

}  // namespace

PelkWorkspace::PelkWorkspace(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home"));
  auto* column = new QVBoxLayout(this);
  auto* badge = new WelcomeBadge(this);
  auto* title = new QLabel(QStringLiteral("Место для ваших разговоров"), this);
  auto* text = new QLabel(QStringLiteral("Откройте переписку слева или найдите человека по имени."), this);
  auto* lockRow = new QHBoxLayout;
  auto* lockIcon = new QLabel(this);
  auto* lockText = new QLabel(QStringLiteral("Сообщения видны только участникам"), this);
  for (QLabel* l : {title, text, lockText}) {
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter);
  }
  lockRow->addStretch(1);
  lockRow->addWidget(lockIcon);
  lockRow->addWidget(lockText);
  lockRow->addStretch(1);
  auto* g1 = new QWidget(this);
  auto* g2 = new QWidget(this);
  auto* g3 = new QWidget(this);
  column->addStretch(1);
  column->addWidget(badge, 0, Qt::AlignHCenter);
  column->addWidget(g1);
  column->addWidget(title);
  column->addWidget(g2);
  column->addWidget(text);
  column->addWidget(g3);
  column->addLayout(lockRow);
  column->addStretch(1);
  onThemeChanged(this, [=] {
    const auto& t = Theme::current();
    g1->setFixedHeight(t.px(30));
    g2->setFixedHeight(t.px(14));
    g3->setFixedHeight(t.px(36));
    lockRow->setSpacing(t.px(8));
    title->setFont(t.font(28, QFont::Bold));
    text->setFont(t.font(15));
    lockText->setFont(t.font(12));
    lockIcon->setPixmap(drawIcon(IconKind::lock, t.scheme().onSurfaceVariant, t.px(14), devicePixelRatioF()));
    setLabelColor(title, t.scheme().onSurface);
    setLabelColor(text, t.scheme().onSurfaceVariant);
    setLabelColor(lockText, t.scheme().onSurfaceVariant);
    update();
  });
}

void PelkWorkspace::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().surface);
}

}  // namespace pelk
