#include "widgets/file_picker.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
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

// As the locale writes a size, with the Russian units it lacks ("20,00 МиБ").
QString sizeText(qint64 bytes) {
  static const char16_t* const units[] = {u"КиБ", u"МиБ", u"ГиБ", u"ТиБ", u"ПиБ"};
  if (bytes < 1024) return russian().toString(bytes) + QStringLiteral(" Б");
  double value = double(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return russian().toString(value, 'f', 2) + u' ' + QString::fromUtf16(units[unit]);
}
QString dateText(const QDateTime& at) { return russian().toString(at, QLocale::ShortFormat); }

// The file list's sizes and dates in Russian: the file model writes them in the system's
// locale, whatever the program's is.
class RussianColumns : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (files && role == Qt::DisplayRole && (index.column() == kSize || index.column() == kDate)) {
      const QModelIndex source = mapToSource(index);
      if (index.column() == kDate) return dateText(files->lastModified(source));
      if (!files->isDir(source)) return sizeText(files->size(source));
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
    for (qint64 unit = 1; unit <= (qint64(1) << 40); unit <<= 10) sizes << sizeText(unit * 1000 - 1) << sizeText(unit * 999);
    QStringList dates;
    for (int hour : {0, 23}) dates << dateText(QDateTime(QDate(2026, 12, 28), QTime(hour, 59)));
    fit(kName, {}, t.px(240));
    fit(kSize, sizes, 0);
    fit(kType, {QStringLiteral("Изображение JPEG"), QStringLiteral("Папка")}, 0);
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
