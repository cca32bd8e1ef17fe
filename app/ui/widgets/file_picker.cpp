#include "widgets/file_picker.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHash>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QTreeView>
#include <array>

#include "data/prefs.h"
#include "media/media_ref.h"
#include "spawn.h"
#include "theme/theme.h"

namespace pelk {

namespace {

FilePicker* gReplaced = nullptr;
std::array<QString, 2> gLast;  // the folder of the last pick in this run, per purpose
std::function<std::shared_ptr<Prefs>()> gPrefs;

FilePicker& current() {
  static FilePicker dialog;
  return gReplaced ? *gReplaced : dialog;
}

QString standardFolder(QStandardPaths::StandardLocation location) {
  const QString dir = QStandardPaths::writableLocation(location);
  return !dir.isEmpty() && QFileInfo(dir).isDir() ? dir : QString();
}

QString purposeName(PickFrom start) {
  return start == PickFrom::pictures ? QStringLiteral("pictures") : QStringLiteral("files");
}

std::shared_ptr<Prefs> prefs() { return gPrefs ? gPrefs() : nullptr; }

// The columns of the dialog's file list.
enum Column { kName, kSize, kType, kDate };

const QLocale& russian() {
  static const QLocale ru(QLocale::Russian, QLocale::Russia);
  return ru;
}

QString dateText(const QDateTime& at) { return russian().toString(at, QLocale::ShortFormat); }

// A type as the file model names it, in Russian: a file's type comes from the type database
// in the program's language, but Qt names folders, drives, links and what it cannot tell in
// English, and the database's generic type has no other name where the language is missing.
QString typeText(const QString& type) {
  static const QHash<QString, QString> russianOf = {
      {QStringLiteral("Folder"), QStringLiteral("Папка")},     {QStringLiteral("Drive"), QStringLiteral("Диск")},
      {QStringLiteral("Shortcut"), QStringLiteral("Ярлык")},   {QStringLiteral("Unknown"), QStringLiteral("Неизвестно")},
      {QStringLiteral("unknown"), QStringLiteral("Неизвестно")},
  };
  return russianOf.value(type, type);
}

// The file list's sizes, types and dates in Russian: the file model writes them in the
// system's locale and Qt's own English, whatever the program's language is.
class RussianColumns : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (files && role == Qt::DisplayRole && index.column() != kName) {
      const QModelIndex source = mapToSource(index);
      if (index.column() == kDate) return dateText(files->lastModified(source));
      if (index.column() == kType) return typeText(files->type(source));
      if (index.column() == kSize && !files->isDir(source)) return formatBytes(files->size(source));
    }
    return QIdentityProxyModel::data(index, role);
  }
};

// Qt's dialog with its columns as wide as their longest texts in its font, and itself as wide
// as its side bar and those columns (it measures the side bar once it is laid out).
class PickerDialog : public QFileDialog {
 public:
  PickerDialog(QWidget* parent, const QString& title, const QString& folder, const QString& filter)
      : QFileDialog(parent, title, folder, filter) {
    setLocale(russian());
    // Its colours are the application's; its text takes the interface's size and scale.
    setFont(Theme::current().font(14));
    prepare();
  }

  QTreeView* list() const { return findChild<QTreeView*>(QStringLiteral("treeView")); }
  int columnsWidth() const {
    QTreeView* tree = list();
    if (!tree) return 0;
    int sum = 0;
    for (int c = 0; c < tree->header()->count(); ++c) sum += tree->header()->sectionSize(c);
    return sum;
  }

 protected:
  void showEvent(QShowEvent* e) override {
    QFileDialog::showEvent(e);
    // The system's own dialog, if any, shows in place of these widgets.
    if (!_prepared && !prepare()) return;
    QTreeView* tree = list();
    // The list shows every column whole, with room for its scroll bar; within the screen.
    const int bar = tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tree);
    const int missing = columnsWidth() + bar - tree->viewport()->width();
    if (missing <= 0) return;
    QRect frame = geometry();
    const QScreen* screen = this->screen();
    const int room = screen ? screen->availableGeometry().width() - (frameGeometry().width() - width()) : frame.width() + missing;
    const int wide = std::min(frame.width() + missing, std::max(room, frame.width()));
    frame.setLeft(frame.left() - (wide - frame.width()) / 2);
    frame.setWidth(wide);
    if (screen) frame.moveLeft(std::max(frame.left(), screen->availableGeometry().left()));
    setGeometry(frame);
  }

 private:
  // The Russian columns and the sizes; false while the dialog has no widgets of its own yet.
  bool prepare() {
    if (!list()) return false;
    _prepared = true;
    setProxyModel(new RussianColumns(this));
    fitColumns();
    const Theme& t = Theme::current();
    resize(std::max(width(), t.px(720)), std::max(height(), t.px(480)));
    return true;
  }
  void fitColumns() {
    QTreeView* tree = list();
    const Theme& t = Theme::current();
    QHeaderView* header = tree->header();
    const QFontMetrics cells(tree->font()), heads(header->font());
    QStyle* style = tree->style();
    // A cell's text margins on both sides, and a heading's sort mark beside its label.
    const int cellPad = 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1) + t.px(12);
    const int headPad = 2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) +
                        style->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header) + t.px(12);
    auto fit = [&](int column, const QStringList& samples, int least) {
      int w = heads.horizontalAdvance(header->model()->headerData(column, Qt::Horizontal).toString()) + headPad;
      for (const QString& s : samples) w = std::max(w, cells.horizontalAdvance(s) + cellPad);
      header->resizeSection(column, std::max(w, least));
    };
    QStringList sizes;
    for (qint64 below : {qint64(1) << 10, qint64(1) << 20, qint64(1) << 30, qint64(10) << 40}) sizes << formatBytes(below - 1);
    QStringList dates;
    for (int hour : {0, 23}) dates << dateText(QDateTime(QDate(2026, 12, 28), QTime(hour, 59)));
    fit(kName, {}, t.px(240));
    fit(kSize, sizes, 0);
    fit(kType, {QStringLiteral("Изображение JPEG"), typeText(QStringLiteral("Folder")), typeText(QStringLiteral("unknown"))}, 0);
    fit(kDate, dates, 0);
  }

  bool _prepared = false;
};

}  // namespace

QStringList FilePicker::ask(QWidget* from, const Ask& a) {
  QPointer<QFileDialog> dialog = new PickerDialog(from ? from->window() : nullptr, a.title, a.folder, a.filter);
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
    const QString folder = a.mode == Mode::folder ? first.absoluteFilePath() : first.absolutePath();
    gLast[size_t(start)] = folder;
    if (auto kept = prefs()) spawn(kept->setPickerFolder(purposeName(start), folder), QStringLiteral("папка выбора файлов"));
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
  QString last = gLast[size_t(start)];
  if (auto kept = prefs(); last.isEmpty() && kept) last = kept->pickerFolder(purposeName(start)).value_or(QString());
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  if (start == PickFrom::pictures) {
    const QString pictures = standardFolder(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty()) return pictures;
  }
  return QDir::homePath();
}

void FilePicker::usePrefs(std::function<std::shared_ptr<Prefs>()> prefs) { gPrefs = std::move(prefs); }

void FilePicker::replace(FilePicker* picker) {
  gReplaced = picker;
  gLast = {};
}

QStringList FakeFilePicker::ask(QWidget*, const Ask& a) {
  asked.append(a);
  return answers.isEmpty() ? QStringList() : answers.takeFirst();
}

}  // namespace pelk
