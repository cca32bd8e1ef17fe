// The one file picker: where it opens, what it remembers in a run, every screen asking it, and
// Qt's dialog itself in Russian.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>

#include "appearance/wallpaper_controls.h"
#include "chat/media_views/photo_viewer.h"
#include "profile/group_pictures.h"
#include "profile/profile_qr.h"
#include "profile/decoration_editor.h"
#include "run_task.h"
#include "settings/media_section.h"
#include "shots_dir.h"
#include "stickers/sticker_panel.h"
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
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
  }
  QString pictures() const { return home.filePath("Pictures"); }

  QTemporaryDir home;
  QByteArray oldHome, oldConfig;
};

}  // namespace

TEST_F(FilePickerTest, OpensInPicturesOrHomeThenInTheLastFolderOfTheRun) {
  FakeFilePicker picker;
  EXPECT_EQ(FilePicker::openFile(nullptr, "Фото", {}, PickFrom::pictures), "");
  EXPECT_EQ(FilePicker::openFile(nullptr, "Файл", {}, PickFrom::home), "");
  ASSERT_EQ(picker.asked.size(), 2);
  EXPECT_EQ(picker.asked[0].folder, pictures());
  EXPECT_EQ(picker.asked[1].folder, QDir::homePath());
  EXPECT_EQ(picker.asked[1].folder, home.path());

  // A pick is remembered, for pictures and files alike; a cancel changes nothing.
  const QString doc = home.filePath("docs/report.pdf");
  picker.answers = {{doc}, {}};
  EXPECT_EQ(FilePicker::openFile(nullptr, "Файл", {}, PickFrom::home), doc);
  EXPECT_TRUE(FilePicker::openFiles(nullptr, "Фото", {}, PickFrom::pictures).isEmpty());
  EXPECT_EQ(picker.asked.last().folder, home.filePath("docs"));
  EXPECT_EQ(FilePicker::startFolder(PickFrom::pictures), home.filePath("docs"));

  // A chosen folder is itself the next start.
  picker.answers = {{pictures()}};
  EXPECT_EQ(FilePicker::folder(nullptr, "Папка", PickFrom::home), pictures());
  EXPECT_EQ(FilePicker::startFolder(PickFrom::home), pictures());

  // A remembered folder that went away gives way to the kind's own.
  picker.answers = {{home.filePath("gone/x.png")}};
  FilePicker::openFile(nullptr, "Фото", {}, PickFrom::pictures);
  EXPECT_EQ(FilePicker::startFolder(PickFrom::home), home.path());
  EXPECT_EQ(FilePicker::startFolder(PickFrom::pictures), pictures());
  // Without a Pictures folder pictures start at home too.
  ASSERT_TRUE(QDir(pictures()).removeRecursively());
  EXPECT_EQ(FilePicker::startFolder(PickFrom::pictures), home.path());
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
