#pragma once
// Alice's window on the workspace with one settings page open, Bob beside her on the server.
#include <QAbstractButton>
#include <QApplication>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>

#include "home_fixture.h"
#include "settings/settings_view.h"

namespace pelk::test {

class SettingsFixture : public HomeFixture {
 protected:
  SettingsView* open(SettingsSection section) {
    ws->controller().open(SettingsPage{section}, true);
    SettingsView* view = nullptr;
    EXPECT_TRUE(testing::waitUntil([&] {
      view = window.findChild<SettingsView*>();
      // The page's card is shown by a queued event after it is added: wait for it, so that
      // the sections have read their values.
      return view && view->isVisible() && view->body() && view->body()->isVisible();
    }));
    return view;
  }
  template <typename T = QWidget>
  T* child(const QString& name) const {
    return window.findChild<T*>(name);
  }
  // The visible widgets whose names start with `prefix`.
  QList<QWidget*> named(const QString& prefix) const {
    QList<QWidget*> out;
    for (QWidget* w : window.findChildren<QWidget*>(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix))))
      if (w->isVisible()) out << w;
    return out;
  }
  // Clicks go through the window at the widget's place: scroll it into view first.
  void click(QWidget* w) {
    ASSERT_TRUE(w);
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
      if (auto* scroll = qobject_cast<QScrollArea*>(p)) scroll->ensureWidgetVisible(w, 0, 0);
    QApplication::processEvents();
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
  }
  // Answers the open question with its yes (or no) button.
  void answer(bool yes) {
    QWidget* button = nullptr;
    const QString name = yes ? QStringLiteral("dialog.yes") : QStringLiteral("dialog.no");
    ASSERT_TRUE(testing::waitUntil([&] { return (button = window.findChild<QWidget*>(name)) && button->isVisible(); }));
    click(button);
  }
};

}  // namespace pelk::test
