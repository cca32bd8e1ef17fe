// The settings' page about the program on Alice's window: the server, the update block
// against the server's release folder, the server's parameters and leaving.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "release_list.h"
#include "server_releases.h"
#include "settings/about_section.h"
#include "widgets/settings_rows.h"
#include "settings/update_section.h"
#include "settings_fixture.h"
#include "widgets/overlays.h"

namespace pelk::test {
namespace {

using testing::runTask;
using testing::waitUntil;

class AboutPage : public SettingsFixture {
 protected:
  PelkClient& client() { return *a->client; }
  UpdateSection* section() const { return child<UpdateSection>(QStringLiteral("update.section")); }
  QString subtitle() const { return section()->subtitle(); }
  // The section's own buttons (the chat list's strip has buttons of the same names).
  QPushButton* button(const char* name) const { return section()->findChild<QPushButton*>(QLatin1String(name)); }
  void publish(const QString& version) {
    const pelk::testing::ReleaseList list{.version = version, .notes = QStringLiteral("- Темы")};
    for (auto& [name, bytes] : list.files(releaseKey)) server.area<testserver::ReleasesArea>().files[name] = bytes;
  }
};

TEST_F(AboutPage, ServerUpdateParametersAndLeaving) {
  open(SettingsSection::about);
  auto* serverRow = child<SettingsRow>(QStringLiteral("about.server"));
  ASSERT_TRUE(serverRow);
  EXPECT_TRUE(waitUntil([&] { return serverRow->text() == a->client->server(); }));
  EXPECT_EQ(subtitle(), QStringLiteral("Версия"));
  EXPECT_EQ(child<QLabel>(QStringLiteral("update.sectionTitle"))->text(), QStringLiteral("Pelk 2.0.11"));
  EXPECT_FALSE(button("update.notes")->isVisible());
  EXPECT_FALSE(button("update.action")->isVisible());
  EXPECT_TRUE(child<SettingsRow>(QStringLiteral("about.parameters"))->subtitle().startsWith(QStringLiteral("Настройки №")));
  shots(QStringLiteral("about"), QStringLiteral("page"));

  // A check from here shows why it failed.
  click(button("update.check"));
  ASSERT_TRUE(waitUntil([&] { return subtitle() == QStringLiteral("На сервере пока нет списка версий"); }));
  EXPECT_FALSE(button("update.action")->isVisible());

  // The running version: nothing to do, but the list's notes can be read.
  publish(QStringLiteral("2.0.11"));
  click(button("update.check"));
  ASSERT_TRUE(waitUntil([&] { return subtitle() == QStringLiteral("Установлена последняя версия"); }));
  EXPECT_TRUE(button("update.notes")->isVisible());
  EXPECT_FALSE(button("update.action")->isVisible());

  publish(QStringLiteral("2.1.0"));
  click(button("update.check"));
  ASSERT_TRUE(waitUntil([&] { return subtitle() == QStringLiteral("Быстрее"); }));
  ASSERT_TRUE(waitUntil([&] { return button("update.action")->isVisible(); }));
  EXPECT_EQ(button("update.action")->text(), QStringLiteral("Обновить"));
  shots(QStringLiteral("about"), QStringLiteral("update"));

  // The server's parameters are fetched again on request.
  click(child(QStringLiteral("about.refresh")));
  ASSERT_TRUE(waitUntil([&] {
    auto* bar = window.findChild<TransientBar*>();
    return bar && bar->text() == QStringLiteral("Параметры актуальны");
  }));

  // Leaving asks first; "Отмена" keeps the account.
  click(child(QStringLiteral("about.logout")));
  answer(false);
  QApplication::processEvents();
  EXPECT_EQ(client().status(), AuthStatus::loggedIn);
  click(child(QStringLiteral("about.logout")));
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return client().status() == AuthStatus::loggedOut; }));
}

}  // namespace
}  // namespace pelk::test
