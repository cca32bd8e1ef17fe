#include "widgets/file_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>

#include "theme/theme.h"

namespace pelk {

namespace {

FilePicker* gReplaced = nullptr;
QString gLast;  // the folder of the last pick in this run

FilePicker& current() {
  static FilePicker dialog;
  return gReplaced ? *gReplaced : dialog;
}

QString standardFolder(QStandardPaths::StandardLocation location) {
  const QString dir = QStandardPaths::writableLocation(location);
  return !dir.isEmpty() && QFileInfo(dir).isDir() ? dir : QString();
}

}  // namespace

QStringList FilePicker::ask(QWidget* from, const Ask& a) {
  QPointer<QFileDialog> dialog = new QFileDialog(from ? from->window() : nullptr, a.title, a.folder, a.filter);
  // Its colours are the application's; its text takes the interface's size and scale.
  dialog->setFont(Theme::current().font(14));
  switch (a.mode) {
    case Mode::openOne: dialog->setFileMode(QFileDialog::ExistingFile); break;
    case Mode::openMany: dialog->setFileMode(QFileDialog::ExistingFiles); break;
    case Mode::save:
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      dialog->setFileMode(QFileDialog::AnyFile);
      if (!a.name.isEmpty()) dialog->selectFile(QDir(a.folder).filePath(a.name));
      break;
    case Mode::folder:
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly);
      break;
  }
  const bool accepted = dialog->exec() == QDialog::Accepted;
  // The window that asked may have gone while the dialog was open, and the dialog with it.
  if (!dialog) return {};
  const QStringList chosen = accepted ? dialog->selectedFiles() : QStringList();
  delete dialog;
  return chosen;
}

QStringList FilePicker::run(QWidget* from, Ask a, PickFrom start) {
  a.folder = startFolder(start);
  const QStringList chosen = current().ask(from, a);
  if (!chosen.isEmpty()) {
    const QFileInfo first(chosen.first());
    gLast = a.mode == Mode::folder ? first.absoluteFilePath() : first.absolutePath();
  }
  return chosen;
}

QString FilePicker::openFile(QWidget* from, const QString& title, const QString& filter, PickFrom start) {
  const QStringList chosen = run(from, {Mode::openOne, title, filter, {}, {}}, start);
  return chosen.isEmpty() ? QString() : chosen.first();
}

QStringList FilePicker::openFiles(QWidget* from, const QString& title, const QString& filter, PickFrom start) {
  return run(from, {Mode::openMany, title, filter, {}, {}}, start);
}

QString FilePicker::saveFile(QWidget* from, const QString& title, const QString& name, const QString& filter,
                             PickFrom start) {
  const QStringList chosen = run(from, {Mode::save, title, filter, {}, name}, start);
  return chosen.isEmpty() ? QString() : chosen.first();
}

QString FilePicker::folder(QWidget* from, const QString& title, PickFrom start) {
  const QStringList chosen = run(from, {Mode::folder, title, {}, {}, {}}, start);
  return chosen.isEmpty() ? QString() : chosen.first();
}

QString FilePicker::startFolder(PickFrom start) {
  if (!gLast.isEmpty() && QFileInfo(gLast).isDir()) return gLast;
  if (start == PickFrom::pictures) {
    const QString pictures = standardFolder(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty()) return pictures;
  }
  return QDir::homePath();
}

void FilePicker::replace(FilePicker* picker) {
  gReplaced = picker;
  gLast.clear();
}

QStringList FakeFilePicker::ask(QWidget*, const Ask& a) {
  asked.append(a);
  return answers.isEmpty() ? QStringList() : answers.takeFirst();
}

}  // namespace pelk
