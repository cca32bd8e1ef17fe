#pragma once
// One user's window showing a page of the look (wallpaper page, theme editor), with the home
// stack the page pops, for the appearance walks.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "chat_screen.h"
#include "look_shots.h"
#include "png_bytes.h"
#include "theme/theme.h"
#include "theme/animation.h"

namespace pelk::test {

struct LookPage {
  LookPage(ChatClient& who, const std::function<QWidget*(HomeController&)>& make, QSize size = {480, 900}) {
    session.c = who.client.get();
    providers.client = &session;
    auto prefs = who.prefs;
    providers.prefs = [prefs] { return prefs; };
    ChatClient* owner = &who;
    providers.media = [owner] { return owner->media.get(); };
    window.setProviders(&providers);
    window.resize(size);
    HomeController::provide(window.pages(), &home);
    page = make(home);
    window.setPage(page);
    window.show();
    QApplication::processEvents();
  }
  ~LookPage() { window.setPage(new QWidget); }

  template <class T = QWidget>
  T* shown(const QString& name) const {
    QApplication::processEvents();  // widgets added to a shown layout appear on the next turn
    for (auto* w : window.findChildren<T*>(name)) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  }
  void click(const QString& name) {
    if (auto* b = shown<QAbstractButton>(name)) {
      b->click();
      return;
    }
    ADD_FAILURE() << "no shown " << name.toStdString();
  }
  void shot(const QString& name) {
    QApplication::processEvents();
    QDir().mkpath(PELK_UI_SHOTS_DIR);
    const QString suffix = QStringLiteral("_%1_%2").arg(Theme::current().dark() ? "night" : "day").arg(int(Theme::current().scale() * 100));
    EXPECT_TRUE(window.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/look_") + name + suffix + QStringLiteral(".png")));
  }
  QString bar() const {
    auto* b = window.findChild<TransientBar*>();
    return b && b->isVisible() ? b->text() : QString();
  }

  Session session;
  Providers providers;
  RootWindow window;
  HomeController home;
  QWidget* page = nullptr;
};

// Alice and Bob with media, and motion stilled; Bob may have the chat open.
class LookClients : public TwoClients {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    TwoClients::SetUp();
    a->withMedia();
    b->withMedia();
  }
  void TearDown() override {
    page.reset();
    sb.reset();
    TwoClients::TearDown();
    Motion::setReduced(false);
  }
  Screen& openBob() {
    testing::runTask(b->chats->openThread(chat));
    sb = std::make_unique<Screen>(*b, chat);
    ChatClient* owner = b.get();
    sb->providers.media = [owner] { return owner->media.get(); };
    return *sb;
  }

  std::unique_ptr<LookPage> page;  // Alice's
  std::unique_ptr<Screen> sb;
};

}  // namespace pelk::test
