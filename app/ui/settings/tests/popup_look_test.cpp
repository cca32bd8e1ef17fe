// What no screen owns wears the look too: an open drop-down list, a field's context menu, a
// tooltip, the file dialog, and a dialog that is open while the look changes.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QScreen>
#include <QTranslator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QToolTip>

#include "settings_fixture.h"
#include "widgets/confirm_dialog.h"
#include "widgets/file_picker.h"

namespace pelk::test {
namespace {

using testing::waitUntil;

// One combination of theme and scale. The name ends up in picture file names and failure traces:
// {true, 1.5} gives "night_150". The percentage is cut to an int, not rounded, so a scale whose
// product falls just short of a whole number, such as 1.15, would read one lower (114).
struct Look {
  bool dark;
  double scale;
  QString name() const {
    return QStringLiteral("%1_%2").arg(dark ? QStringLiteral("night") : QStringLiteral("day")).arg(int(scale * 100));
  }
};

// Day, night, then day again: every pop-up follows the look there and back.
const Look kLooks[] = {{false, 1.0}, {true, 1.0}, {true, 1.5}, {false, 1.5}};

// Each channel may differ by up to 6, which absorbs small drawing differences: red 43 against 49
// passes, against 50 fails. Alpha is not compared.
bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 && std::abs(a.blue() - b.blue()) <= 6;
}

// Gives "#rrggbb" as a std::string, so a failed pixel check can print the colour it found.
std::string hex(QColor c) { return c.name().toStdString(); }

class PopupLook : public SettingsFixture {
 protected:
  // The base fixture is set up first. If the translation is not found the tests still run, with
  // Qt's texts untranslated; the checks compare texts the tests themselves pass in, not Qt's own.
  void SetUp() override {
    SettingsFixture::SetUp();
    // Qt's own texts in Russian, as the program loads them.
    if (qt.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(&qt);
  }
  void TearDown() override {
    QCoreApplication::removeTranslator(&qt);
    // A failed ASSERT leaves the test at once, so a list, menu or tip may still be up here. Hiding
    // it keeps it from the next test, where shownTip() or activeModalWidget() looks across the
    // whole application.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w != &window) w->hide();
    window.move(0, 0);
    SettingsFixture::TearDown();
  }
  // The window placed so that `w` stands in the middle of the screen: pop-ups open beside it as
  // on a desktop, not pushed back inside a screen smaller than the window.
  void centre(QWidget* w) {
    // The offset is measured inside the window, so the result does not depend on where the window
    // stands now. On an 800x600 screen the centre is (399, 299); a widget centred at (900, 300)
    // sends the window to (-501, -1). Negative positions are expected, and TearDown puts the
    // window back at (0, 0).
    const QPoint inWindow = w->mapTo(&window, w->rect().center());
    window.move(QGuiApplication::primaryScreen()->geometry().center() - inWindow);
    QApplication::processEvents();
  }
  // Switches the shared Theme, then lets pending events run so that widgets have repolished and
  // laid out before anything is measured. Call it before reveal() and centre(), since resizing
  // moves the widgets they rely on.
  void wear(const Look& look) {
    Theme::current().apply(look.dark ? PelkTheme::dark() : PelkTheme::light(), false);
    Theme::current().setScale(look.scale);
    window.resize(look.scale > 1 ? QSize(1600, 1000) : QSize(1280, 800));
    QApplication::processEvents();
  }
  const SchemeColors& scheme() const { return Theme::current().scheme(); }
  QColor accent() const { return Theme::current().colors().accent; }
  // The window with the pop-ups painted where they stand.
  void shot(const QString& name, const Look& look, const std::vector<QWidget*>& popups) {
    // Pop-ups are windows of their own, which window.grab() does not include, so each is grabbed
    // separately and drawn at its global offset from the window. Whatever reaches past the
    // window's edge is cut off. The painter has to end before the image is saved.
    QApplication::processEvents();
    QImage out = window.grab().toImage();
    QPainter p(&out);
    for (QWidget* w : popups) p.drawPixmap(w->mapToGlobal(QPoint()) - window.mapToGlobal(QPoint()), w->grab());
    p.end();
    QDir().mkpath(QStringLiteral(PELK_UI_SHOTS_DIR));
    EXPECT_TRUE(out.save(QStringLiteral(PELK_UI_SHOTS_DIR "/popup_") + name + u'_' + look.name() + QStringLiteral(".png")));
  }
  // Walks up through the parents, so nested scroll areas are each scrolled, the innermost first.
  static void reveal(QWidget* w) {
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
      if (auto* scroll = qobject_cast<QScrollArea*>(p)) scroll->ensureWidgetVisible(w, 0, 0);
    QApplication::processEvents();
  }
  // Renders the whole widget afresh on each call, so it sees the current state. The point is used
  // directly as an image pixel, which matches widget coordinates at a device pixel ratio of 1.
  static QColor pixel(QWidget* w, QPoint at) { return w->grab().toImage().pixelColor(at); }
  QTranslator qt;
  // Qt's tooltip class is private, hence the match by class name. Visibility is checked because a
  // hidden tip may still exist.
  QWidget* shownTip() const {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QTipLabel") && w->isVisible()) return w;
    return nullptr;
  }
};

TEST_F(PopupLook, DropDownMenuTooltipAndFileDialogFollowTheLookThereAndBack) {
  open(SettingsSection::media);
  auto* limit = child<QComboBox>(QStringLiteral("media.limit"));
  ASSERT_TRUE(limit);
  limit->setCurrentIndex(limit->findText(QStringLiteral("10 ГБ")));
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name().toStdString());
    wear(look);

    // The open list of a drop-down: the surface of the look, the chosen entry in the accent.
    reveal(limit);
    centre(limit);
    limit->showPopup();
    QWidget* list = limit->view()->window();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
    QApplication::processEvents();
    // Read on each pass, as the page is opened again further down and the box is a new lookup by
    // then. The comparison entry is row 0, or row 1 when row 0 is the chosen one, so the list
    // needs at least two entries.
    const int chosen = limit->currentIndex();
    const int other = chosen == 0 ? 1 : 0;
    limit->view()->setCurrentIndex(limit->model()->index(chosen, 0));
    QApplication::processEvents();
    // Beside each entry's text, at the list's right end.
    auto beside = [&](int row) {
      // visualRect() is in viewport coordinates while the picture is of the whole pop-up window,
      // so the row's middle is mapped across before it is sampled.
      const QRect r = limit->view()->visualRect(limit->model()->index(row, 0));
      const QPoint at = limit->view()->viewport()->mapTo(list, QPoint(0, r.center().y()));
      return pixel(list, QPoint(list->width() - 8, at.y()));
    };
    EXPECT_TRUE(near(beside(other), scheme().surface)) << hex(beside(other));
    EXPECT_TRUE(near(beside(chosen), accent())) << hex(beside(chosen));
    EXPECT_EQ(limit->view()->palette().color(QPalette::Text), scheme().onSurface);
    shot(QStringLiteral("dropdown"), look, {list});
    limit->hidePopup();

    // A field's context menu: the name field of the profile page.
    open(SettingsSection::profile);
    QLineEdit* field = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (field = child<QLineEdit>(QStringLiteral("profileEdit.name"))) && field->isVisible(); }));
    reveal(field);
    centre(field);
    // With text selected, Cut and Copy are enabled whatever the clipboard holds, which provides
    // the two usable entries needed below.
    field->selectAll();
    // The field owns its menu, and a page rebuilt meanwhile would take it along.
    QPointer<QMenu> menu = field->createStandardContextMenu();
    menu->popup(field->mapToGlobal(QPoint(field->width() / 3, field->height())));
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    QList<QAction*> usable;
    for (QAction* a : menu->actions())
      if (!a->isSeparator() && a->isEnabled()) usable << a;
    ASSERT_GE(usable.size(), 2);
    QAction* active = usable[0];
    QAction* plain = usable[1];
    menu->setActiveAction(active);
    QApplication::processEvents();
    const QRect on = menu->actionGeometry(active), off = menu->actionGeometry(plain);
    // Three pixels in from the entry's left edge lies ahead of its text, so the sample is
    // background.
    EXPECT_TRUE(near(pixel(menu, QPoint(on.left() + 3, on.center().y())), accent()))
        << hex(pixel(menu, QPoint(on.left() + 3, on.center().y())));
    EXPECT_TRUE(near(pixel(menu, QPoint(off.left() + 3, off.center().y())), scheme().surface))
        << hex(pixel(menu, QPoint(off.left() + 3, off.center().y())));
    EXPECT_EQ(menu->font().pixelSize(), Theme::current().px(14));
    shot(QStringLiteral("context_menu"), look, {menu.data()});
    delete menu;
    open(SettingsSection::media);
    // Leaving for the profile page may have destroyed the earlier box, so it is looked up again,
    // for the tooltip and for the next pass.
    limit = child<QComboBox>(QStringLiteral("media.limit"));
    ASSERT_TRUE(limit);
    reveal(limit);
    centre(limit);

    // A tooltip: dark with white text in the look's size, whatever the theme.
    QToolTip::showText(limit->mapToGlobal(QPoint(10, limit->height())), QStringLiteral("Сколько места занимают копии"), limit);
    QWidget* tip = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (tip = shownTip()) != nullptr; }));
    EXPECT_EQ(tip->palette().color(QPalette::ToolTipBase), QColor(0x2B, 0x2E, 0x33));
    EXPECT_EQ(tip->palette().color(QPalette::ToolTipText), QColor(Qt::white));
    EXPECT_EQ(tip->font().pixelSize(), Theme::current().px(13));
    EXPECT_TRUE(near(pixel(tip, QPoint(tip->width() / 2, 2)), QColor(0x2B, 0x2E, 0x33)))
        << hex(pixel(tip, QPoint(tip->width() / 2, 2)));
    shot(QStringLiteral("tooltip"), look, {tip});
    QToolTip::hideText();
    // Qt hides a tip after a short delay. Without this wait the next pass could find the old tip,
    // still in the previous look.
    ASSERT_TRUE(waitUntil([&] { return shownTip() == nullptr; }));

    // The file dialog the program asks through.
    QStringList seen;
    // Queued before ask(), which blocks in the dialog's own event loop; the callback runs inside
    // that loop. It captures locals by reference, so it has to finish within this pass.
    QTimer::singleShot(0, &window, [&] {
      waitUntil([&] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; });
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog) {
        dialog->resize(Theme::current().px(760), Theme::current().px(500));
        dialog->move(window.mapToGlobal(QPoint(Theme::current().px(200), Theme::current().px(120))));
      }
      if (!dialog) {
        ADD_FAILURE() << "no file dialog";
        // Some other modal window would keep ask() from returning, so it is closed and the test
        // fails instead of hanging.
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        return;
      }
      QApplication::processEvents();
      EXPECT_EQ(dialog->palette().color(QPalette::Window), scheme().surface);
      EXPECT_EQ(dialog->palette().color(QPalette::Base), scheme().surfaceLow);
      EXPECT_EQ(dialog->palette().color(QPalette::Text), scheme().onSurface);
      EXPECT_EQ(dialog->font().pixelSize(), Theme::current().px(14));
      EXPECT_TRUE(near(pixel(dialog, QPoint(2, dialog->height() - 2)), scheme().surface))
          << hex(pixel(dialog, QPoint(2, dialog->height() - 2)));
      shot(QStringLiteral("file_dialog"), look, {dialog});
      seen << dialog->windowTitle();
      // Comes last, because rejecting ends the dialog's loop and lets ask() return its empty
      // result.
      dialog->reject();
    });
    EXPECT_TRUE(FilePicker().ask(&window, {FilePicker::Mode::openOne, QStringLiteral("Выберите файл"), {}, QDir::tempPath(), {}})
                    .isEmpty());
    // Also proves that the callback reached its end exactly once; had it not run, the list would
    // be empty.
    EXPECT_EQ(seen, QStringList{QStringLiteral("Выберите файл")});
  }
}

TEST_F(PopupLook, AnOpenDialogTakesTheNewLooksColours) {
  open(SettingsSection::media);
  auto asking = askConfirmation(&window, QStringLiteral("Очистить кэш?"), QStringLiteral("Файлы скачаются снова, когда понадобятся."),
                                QStringLiteral("Очистить"), true);
  QLabel* title = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (title = child<QLabel>(QStringLiteral("dialog.title"))) && title->isVisible(); }));
  // Both labels are looked up once and kept across the looks, so the checks show the open dialog
  // being recoloured in place.
  auto* text = child<QLabel>(QStringLiteral("dialog.text"));
  // The colours of a look change while it is open (the sizes are the ones it was built at).
  for (const Look& look : {kLooks[0], kLooks[1], kLooks[0]}) {
    SCOPED_TRACE(look.name().toStdString());
    wear(look);
    EXPECT_EQ(title->palette().color(QPalette::WindowText), scheme().onSurface);
    EXPECT_EQ(text->palette().color(QPalette::WindowText), scheme().onSurfaceVariant);
    EXPECT_EQ(child<QWidget>(QStringLiteral("dialog.no"))->palette().color(QPalette::ButtonText), scheme().primary);
    EXPECT_EQ(child<QWidget>(QStringLiteral("dialog.yes"))->palette().color(QPalette::ButtonText), scheme().error);
    // The third pass has the same name as the first, so its picture replaces
    // popup_dialog_day_100.png.
    shot(QStringLiteral("dialog"), look, {});
  }
  // The answer has to precede runTask(), which waits for the task's result; declining makes that
  // result false.
  answer(false);
  EXPECT_FALSE(testing::runTask(std::move(asking)));
}

TEST_F(PopupLook, TheSwipeDropDownsOfTheAppearancePageAreStyled) {
  open(SettingsSection::appearance);
  auto* swipe = child<QComboBox>(QStringLiteral("appearance.swipeLeft.choice"));
  ASSERT_TRUE(swipe);
  // Both looks have scale 1.0, so this loop varies the theme alone.
  for (const Look& look : {kLooks[0], kLooks[1]}) {
    SCOPED_TRACE(look.name().toStdString());
    wear(look);
    reveal(swipe);
    centre(swipe);
    // The box on the card's tone, like every drop-down of the settings.
    EXPECT_EQ(swipe->palette().color(QPalette::Window), scheme().surfaceContainer);
    EXPECT_EQ(swipe->palette().color(QPalette::ButtonText), scheme().onSurface);
    EXPECT_EQ(swipe->font().pixelSize(), Theme::current().px(14));
    swipe->showPopup();
    QWidget* list = swipe->view()->window();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
    shot(QStringLiteral("swipe_dropdown"), look, {list});
    // Closed before the next pass changes the theme and moves the window under it.
    swipe->hidePopup();
  }
}

}  // namespace
}  // namespace pelk::test
