// The one file picker: where it opens, what it remembers in a run, every screen asking it, and
// Qt's dialog itself in Russian.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLibraryInfo>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>

#include "appearance/wallpaper_controls.h"
#include "data/prefs.h"
#include "media/media_ref.h"
#include "chat/media_views/photo_viewer.h"
#include "profile/group_pictures.h"
#include "profile/profile_qr.h"
#include "profile/decoration_editor.h"
#include "run_task.h"
#include "settings/media_section.h"
#include "shots_dir.h"
#include "stickers/sticker_panel.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "widgets/file_picker.h"

using namespace pelk;
using Mode = FilePicker::Mode;

namespace {

// A home of the test's own with a Pictures folder (or none).
class FilePickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    oldHome = qgetenv("HOME");
    oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
    ASSERT_TRUE(QDir(home.path()).mkpath("Pictures"));
    ASSERT_TRUE(QDir(home.path()).mkpath("docs"));
  }
  void TearDown() override {
    FilePicker::usePrefs(nullptr);
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
  }
  QString pictures() const { return home.filePath("Pictures"); }

  QTemporaryDir home;
  QByteArray oldHome, oldConfig;
};

}  // namespace

TEST_F(FilePickerTest, EachPurposeOpensInItsLastFolderElseInPicturesOrHome) {
  FakeFilePicker picker;
  EXPECT_EQ(FilePicker::openFile(nullptr, "Фото", {}, PickFrom::pictures), "");
  EXPECT_EQ(FilePicker::openFile(nullptr, "Файл", {}, PickFrom::home), "");
  ASSERT_EQ(picker.asked.size(), 2);
  EXPECT_EQ(picker.asked[0].folder, pictures());
  EXPECT_EQ(picker.asked[1].folder, QDir::homePath());
  EXPECT_EQ(picker.asked[1].folder, home.path());

  // A pick is remembered for its purpose only; a cancel changes nothing.
  const QString doc = home.filePath("docs/report.pdf");
  picker.answers = {{doc}, {}};
  EXPECT_EQ(FilePicker::openFile(nullptr, "Файл", {}, PickFrom::home), doc);
  EXPECT_TRUE(FilePicker::openFiles(nullptr, "Фото", {}, PickFrom::pictures).isEmpty());
  EXPECT_EQ(picker.asked.last().folder, pictures());
  EXPECT_EQ(FilePicker::startFolder(PickFrom::home), home.filePath("docs"));
  EXPECT_EQ(FilePicker::startFolder(PickFrom::pictures), pictures());

  // A chosen folder is itself the next start.
  picker.answers = {{pictures()}};
  EXPECT_EQ(FilePicker::folder(nullptr, "Папка", PickFrom::home), pictures());
  EXPECT_EQ(FilePicker::startFolder(PickFrom::home), pictures());

  // A remembered folder that went away gives way to the purpose's own.
  ASSERT_TRUE(QDir(home.path()).mkpath("gone"));
  picker.answers = {{home.filePath("gone/x.png")}};
  FilePicker::openFile(nullptr, "Фото", {}, PickFrom::pictures);
  EXPECT_EQ(FilePicker::startFolder(PickFrom::pictures), home.filePath("gone"));
  ASSERT_TRUE(QDir(home.filePath("gone")).removeRecursively());
  EXPECT_EQ(FilePicker::startFolder(PickFrom::pictures), pictures());
  // Without a Pictures folder pictures start at home too, as files do once theirs is gone.
  ASSERT_TRUE(QDir(pictures()).removeRecursively());
  EXPECT_EQ(FilePicker::startFolder(PickFrom::pictures), home.path());
  EXPECT_EQ(FilePicker::startFolder(PickFrom::home), home.path());
}

// Each purpose's last folder is kept in the preferences: a program started again (a new
// picker, the same preferences read from their file) opens where the last run picked.
TEST_F(FilePickerTest, TheLastFoldersOutliveARestart) {
  const QString store = home.filePath("prefs.json");
  ASSERT_TRUE(QDir(home.path()).mkpath("Pictures/holiday"));
  {
    auto prefs = std::make_shared<Prefs>(PrefStore::open(store));
    FilePicker::usePrefs([prefs] { return prefs; });
    FakeFilePicker picker;
    picker.answers = {{home.filePath("docs/report.pdf")}, {home.filePath("Pictures/holiday/sea.jpg")}};
    FilePicker::openFiles(nullptr, "Файл", {}, PickFrom::home);
    FilePicker::openFile(nullptr, "Фото или видео", {}, PickFrom::pictures);
    pelk::testing::runTask(prefs->store().flush());
  }
  auto prefs = std::make_shared<Prefs>(PrefStore::open(store));
  FilePicker::usePrefs([prefs] { return prefs; });
  FakeFilePicker picker;
  FilePicker::openFiles(nullptr, "Файл", {}, PickFrom::home);
  FilePicker::openFile(nullptr, "Фото или видео", {}, PickFrom::pictures);
  ASSERT_EQ(picker.asked.size(), 2);
  EXPECT_EQ(picker.asked[0].folder, home.filePath("docs"));
  EXPECT_EQ(picker.asked[1].folder, home.filePath("Pictures/holiday"));
  // Without preferences a new run knows nothing of the last.
  FilePicker::usePrefs(nullptr);
  FakeFilePicker fresh;
  EXPECT_EQ(FilePicker::startFolder(PickFrom::home), home.path());
}

// Every screen that asks for a file asks the one picker, pictures from Pictures.
TEST_F(FilePickerTest, ScreensAskTheOnePicker) {
  FakeFilePicker picker;
  struct Case {
    const char* site;
    std::function<void()> ask;
    Mode mode;
    QString folder;
    QString name;
  };
  const Case cases[] = {
      {"sticker", [] { stickerPictureFile()(nullptr, "Картинка для стикера"); }, Mode::openOne, pictures(), {}},
      {"group picture", [] { groupPictureFile()(nullptr, "Выбрать фото или видео"); }, Mode::openOne, pictures(), {}},
      {"wallpaper", [] { pelk::testing::runTask(wallpaperFilePicker()(nullptr, "Фото", {"png"})); }, Mode::openOne,
       pictures(), {}},
      {"decoration", [] { pelk::testing::runTask(decorationFilesPicker()(nullptr, {"png"})); }, Mode::openMany, pictures(), {}},
      {"photo viewer", [] { askSavePath(nullptr, "photo.jpg"); }, Mode::save, pictures(), "photo.jpg"},
      {"profile QR", [] { ProfileQrView::chooseSavePath()(nullptr, "qr.png"); }, Mode::save, pictures(), "qr.png"},
      {"download folder", [] { MediaSection::chooseDownloadFolder()(nullptr); }, Mode::folder, home.path(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    const qsizetype before = picker.asked.size();
    c.ask();
    ASSERT_EQ(picker.asked.size(), before + 1);
    EXPECT_EQ(picker.asked.last().mode, c.mode);
    EXPECT_EQ(picker.asked.last().folder, c.folder);
    EXPECT_EQ(picker.asked.last().name, c.name);
  }
}

// Qt's own dialog, with Qt's Russian texts loaded as the program loads them.
TEST_F(FilePickerTest, TheDialogSpeaksRussian) {
  QTranslator qt;
  ASSERT_TRUE(qt.load(QLocale(QLocale::Russian, QLocale::Russia), "qtbase", "_",
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      << "qt6-translations-l10n is missing";
  QCoreApplication::installTranslator(&qt);
  QStringList buttons;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialog->resize(760, 520);
    QApplication::processEvents();
    dialog->grab().save(pelk::testing::shotsDir("file_picker") + "/open_picture.png");
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) buttons << b->text();
    dialog->reject();
  });
  EXPECT_EQ(FilePicker::openFile(nullptr, "Фото или видео", "Картинки (*.png *.jpg)", PickFrom::pictures), "");
  QCoreApplication::removeTranslator(&qt);
  ASSERT_FALSE(buttons.isEmpty());
  EXPECT_TRUE(buttons.join(' ').contains("Отмена")) << buttons.join(' ').toStdString();
}

// Attach → Файл in Qt's own dialog: sizes as the direct-file card writes them, types and dates
// in the program's Russian, every column whole, and the dialog as wide as its columns need, day
// and night at 100 % and 150 %. It opens in the folder the preferences kept.
TEST_F(FilePickerTest, TheDialogShowsWholeColumnsInRussian) {
  QTranslator qt;
  ASSERT_TRUE(qt.load(QLocale(QLocale::Russian, QLocale::Russia), "qtbase", "_",
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
  QCoreApplication::installTranslator(&qt);
  // As the program sets it at start.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  const QDateTime when(QDate(2026, 12, 17), QTime(10, 30));
  ASSERT_TRUE(QDir(home.path()).mkpath("docs/Отпуск"));
  const std::pair<QString, qint64> files[] = {
      {"small.bin", qint64(20) << 20}, {"large.bin", qint64(200) << 20}, {"cover.jpg", 0}, {"note.xyzq", 0}};
  for (const auto& [name, bytes] : files) {
    QFile f(home.filePath("docs/" + name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    if (name == "cover.jpg") {
      QImage(8, 8, QImage::Format_RGB32).save(&f, "JPEG");
    } else if (name == "note.xyzq") {
      f.write(QByteArray("\x01\x02\x03\xff\xfe\x00\x80 of no known kind", 24));
    } else {
      ASSERT_TRUE(f.resize(bytes));  // sparse: nothing written
    }
    ASSERT_TRUE(f.flush());
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
  }
  auto prefs = std::make_shared<Prefs>(PrefStore::open(home.filePath("prefs.json")));
  pelk::testing::runTask(prefs->setPickerFolder("files", home.filePath("docs")));
  FilePicker::usePrefs([prefs] { return prefs; });

  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      const QString look = QStringLiteral("%1_%2").arg(dark ? "night" : "day").arg(int(scale * 100));
      SCOPED_TRACE(look.toStdString());
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      QMap<QString, QStringList> rows;  // name: size, type, date
      QStringList cut;                  // texts that do not fit their cells
      QString folder;
      int hiddenWidth = -1;             // of the columns, past the list's right edge
      QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        folder = dialog->directory().absolutePath();
        auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!tree) return dialog->reject();
        // The folder is read in the background.
        pelk::testing::waitUntil([&] {
          QAbstractItemModel* m = tree->model();
          int found = 0;
          for (int r = 0; r < m->rowCount(tree->rootIndex()); ++r) {
            // Each row once the model has read its type.
            found += !m->index(r, 2, tree->rootIndex()).data().toString().isEmpty();
          }
          return found == 5;
        });
        QApplication::processEvents();
        const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
        QAbstractItemModel* m = tree->model();
        for (int r = 0; r < m->rowCount(tree->rootIndex()); ++r) {
          const QString name = m->index(r, 0, tree->rootIndex()).data().toString();
          for (int c = 1; c < 4; ++c) {
            const QModelIndex cell = m->index(r, c, tree->rootIndex());
            const QString text = cell.data().toString();
            rows[name] << text;
            if (tree->fontMetrics().horizontalAdvance(text) + margin > tree->visualRect(cell).width()) cut << text;
          }
        }
        hiddenWidth = tree->horizontalScrollBar()->maximum();
        dialog->grab().save(pelk::testing::shotsDir("file_picker") + "/attach_file_" + look + ".png");
        dialog->reject();
      });
      EXPECT_TRUE(FilePicker::openFiles(nullptr, "Файл", {}, PickFrom::home).isEmpty());
      EXPECT_EQ(folder, home.filePath("docs"));
      ASSERT_EQ(rows.size(), 5);
      // The sizes of the direct-file card, from the same formatter.
      EXPECT_EQ(rows["small.bin"].value(0), QStringLiteral("20.0 МБ"));
      EXPECT_EQ(rows["large.bin"].value(0), QStringLiteral("200.0 МБ"));
      EXPECT_EQ(rows["large.bin"].value(0), formatBytes(qint64(200) << 20));
      EXPECT_EQ(rows["Отпуск"].value(0), QString());
      EXPECT_EQ(rows["Отпуск"].value(1), QStringLiteral("Папка"));
      EXPECT_EQ(rows["cover.jpg"].value(1), QStringLiteral("Изображение JPEG"));
      EXPECT_EQ(rows["note.xyzq"].value(1), QStringLiteral("Неизвестно"));
      EXPECT_EQ(rows["small.bin"].value(2), QStringLiteral("17.12.2026 10:30"));
      EXPECT_TRUE(cut.isEmpty()) << cut.join(" | ").toStdString();
      EXPECT_EQ(hiddenWidth, 0);
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
  QLocale::setDefault(before);
  QCoreApplication::removeTranslator(&qt);
}
