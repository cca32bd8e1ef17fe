#include "widgets/confirm_open.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

QCoro::Task<bool> askOpenFile(QWidget* from, QString name) {
  if (!from) co_return false;
  const QString text = QStringLiteral("«%1» может запустить программу на этом компьютере. "
                                      "Открывайте, только если доверяете отправителю.")
                           .arg(withoutDirectionControls(name));
  auto dialog = showPelkDialog(from, [text](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(12));
    auto* head = new QLabel(QStringLiteral("Открыть файл?"), box);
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
    auto* yes = new QPushButton(QStringLiteral("Открыть"), box);
    yes->setObjectName(QStringLiteral("dialog.yes"));
    yes->setFlat(true);
    row->addWidget(no);
    row->addWidget(yes);
    col->addLayout(row);
    no->setDefault(true);
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(yes, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  co_return answer && answer->toBool();
}

ConfirmOpen confirmOpenIn(QWidget* from) {
  QPointer<QWidget> where(from);
  return [where](QString path) -> QCoro::Task<bool> {
    if (!where) co_return false;
    auto asked = askOpenFile(where, QFileInfo(path).fileName());
    const bool yes = co_await asked;
    co_return yes;
  };
}

}  // namespace pelk
