/*
 * Asks before a file is opened, either directly by name or through a callback that takes a path.
 * The callback cuts the path down to its file name and passes it to the same question, which has
 * no as its default button.
 */
#include "widgets/confirm_open.h"

#include <QFileInfo>
#include <QPointer>

#include "widgets/confirm_dialog.h"

namespace pelk {

QCoro::Task<bool> askOpenFile(QWidget* from, QString name) {
  if (!from) co_return false;
  const QString text = QStringLiteral("«%1» может запустить программу на этом компьютере. "
                                      "Открывайте, только если доверяете отправителю.")
                           .arg(withoutDirectionControls(name));
  auto asked = askConfirmation(from, QStringLiteral("Открыть файл?"), text, QStringLiteral("Открыть"), false, true);
  const bool answer = co_await asked;
  co_return answer;
}

ConfirmOpen confirmOpenIn(QWidget* from) {
  // The callback can outlive the widget; QPointer turns null when the widget is deleted, and the
  // callback then answers no.
  QPointer<QWidget> where(from);
  return [where](QString path) -> QCoro::Task<bool> {
    if (!where) co_return false;
    auto asked = askOpenFile(where, QFileInfo(path).fileName());
    const bool yes = co_await asked;
    co_return yes;
  };
}

}  // namespace pelk
