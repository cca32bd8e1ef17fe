// The program as main() composes it wears its look in every window: menus, the open lists of
// drop-downs and tooltips follow the theme mode to night and back to day.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QToolTip>

#include "program_fixture.h"
#include "state/client.h"
#include "theme/theme.h"

using namespace pelk;

namespace {

using LookJourney = test::ProgramFixture;

TEST_F(LookJourney, MenusListsAndTooltipsFollowTheThemeMode) {
  seedUser(QStringLiteral("alice_look"), QStringLiteral("Алиса"));
  start();
  signIn(QStringLiteral("alice_look"));
  ASSERT_TRUE(home()) << error().toStdString();
  for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
    const bool dark = mode == ThemeMode::dark;
    SCOPED_TRACE(dark ? "night" : "day");
    session()->setThemeMode(mode);
    // The change cross-fades; the colours below are those it ends on.
    ASSERT_TRUE(pelk::testing::waitUntil([&] {
      return Theme::current().dark() == dark && Theme::current().data() == Theme::current().target();
    }));
    const SchemeColors& c = Theme::current().scheme();
    // A widget takes the palette of its class once polished, as before it is first shown.
    QMenu menu;
    menu.ensurePolished();
    EXPECT_EQ(menu.palette().color(QPalette::Base), c.surface);
    EXPECT_EQ(menu.palette().color(QPalette::Text), c.onSurface);
    EXPECT_EQ(menu.palette().color(QPalette::Highlight), Theme::current().colors().accent);
    QComboBox box;
    box.addItems({QStringLiteral("Закрепить"), QStringLiteral("Ничего")});
    box.show();
    box.showPopup();
    // The open list as drawn: beside the entry that is not chosen, the surface.
    QWidget* list = box.view()->window();
    ASSERT_TRUE(pelk::testing::waitUntil([&] { return list->isVisible(); }));
    const QRect row = box.view()->visualRect(box.model()->index(1, 0));
    const QPoint at(list->width() - 8, box.view()->viewport()->mapTo(list, row.center()).y());
    const QColor drawn = list->grab().toImage().pixelColor(at);
    EXPECT_LE(std::abs(drawn.red() - c.surface.red()) + std::abs(drawn.green() - c.surface.green()) +
                  std::abs(drawn.blue() - c.surface.blue()),
              12)
        << drawn.name().toStdString() << " " << c.surface.name().toStdString();
    box.hidePopup();
    box.hide();
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), c.surface);
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase), QColor(0x2B, 0x2E, 0x33));
  }
}

}  // namespace
