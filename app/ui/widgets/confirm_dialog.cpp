#include "widgets/confirm_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

QCoro::Task<bool> askConfirmation(QWidget* from, QString title, QString text, QString yes, bool destructive,
                                  bool noIsDefault) {
  auto dialog = showPelkDialog(from, [title, text, yes, destructive, noIsDefault](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(12));
    auto* head = new QLabel(title, box);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setFont(t.font(20, QFont::Medium));
    head->setTextFormat(Qt::PlainText);
    auto* body = new QLabel(text, box);
    body->setObjectName(QStringLiteral("dialog.text"));
    body->setWordWrap(true);
    body->setFont(t.font(14));
    body->setTextFormat(Qt::PlainText);
    col->addWidget(head);
    col->addWidget(body);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* no = new QPushButton(QStringLiteral("Отмена"), box);
    no->setObjectName(QStringLiteral("dialog.no"));
    no->setFlat(true);
    auto* ok = new QPushButton(yes, box);
    ok->setObjectName(QStringLiteral("dialog.yes"));
    ok->setFlat(true);
    if (destructive) {
      QPalette pal = ok->palette();
      pal.setColor(QPalette::ButtonText, t.scheme().error);
      ok->setPalette(pal);
    }
    row->addWidget(no);
    row->addWidget(ok);
    col->addLayout(row);
    if (noIsDefault) no->setDefault(true);
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(ok, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  co_return answer && answer->toBool();
}

}  // namespace pelk
