/*
 * Puts a test client into a real window without signing in: the session reports a logged-in user,
 * the providers hand it to the window, and a chat view driven by the home controller becomes the
 * page. Tests then find widgets by object name, click them and save pictures. The client is held
 * by a plain pointer, so the one passed in must outlive the screen.
 */
#pragma once
// One user's window showing a chat page, for the conversation and composer tests.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>

#include "providers/client_session.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "chat/chat_view.h"
#include "chats_fixture.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk::test {

struct Session : ClientSession {
  PelkClient* c = nullptr;
  AuthStatus status() const override { return AuthStatus::loggedIn; }
  PelkClient* client() const override { return c; }
};

struct Screen {
  Screen(ChatClient& who, qint64 chat, QSize size = {420, 720}) {
    session.c = who.client.get();
    providers.client = &session;
    auto prefs = who.prefs;
    providers.prefs = [prefs] { return prefs; };
    window.setProviders(&providers);
    window.resize(size);
    home.open(ChatPage{chat});
    page = new ChatView(chat, true, &home, window.pages());
    window.setPage(page);
    window.show();
  }
  // Members are destroyed in reverse order, home before window. The page points to home, so it is
  // replaced while home still exists.
  ~Screen() { window.setPage(new QWidget); }
  AnchoredList* list() const { return page->list(); }
  QString bar() const {
    auto* b = window.findChild<TransientBar*>();
    return b && b->isVisible() ? b->text() : QString();
  }
  void shot(const QString& name) {
    QApplication::processEvents();
    QDir().mkpath(PELK_UI_SHOTS_DIR);
    // For a dark theme at scale 1.5 this gives "_night_150", so pictures of different looks do not
    // overwrite each other.
    const QString suffix = QStringLiteral("_%1_%2").arg(Theme::current().dark() ? "night" : "day").arg(int(Theme::current().scale() * 100));
    EXPECT_TRUE(window.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/chat_") + name + suffix + QStringLiteral(".png")));
  }
  // The shown widget of that name: a closed menu or a redrawn body leaves hidden ones behind
  // until they are deleted.
  template <class T = QWidget>
  T* shown(const QString& name) const {
    for (T* w : window.findChildren<T*>(name)) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  }
  void click(const QString& name) {
    if (auto* b = shown<QAbstractButton>(name)) return b->click();
    ADD_FAILURE() << "no shown " << name.toStdString();
  }
  bool has(const QString& name) const { return shown(name) != nullptr; }

  Session session;
  Providers providers;
  RootWindow window;
  HomeController home;
  ChatView* page = nullptr;
};

}  // namespace pelk::test
