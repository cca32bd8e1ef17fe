#pragma once
// What the chat list benchmarks share: Alice signed in to a test server, her direct chats with one
// last message each, and the workspace's chat list pane in a 1280 x 800 root window.
#include <QApplication>

#include "app/root_window.h"
#include "app/workspace.h"
#include "bench_stats.h"
#include "chats_fixture.h"
#include "home/chat_list_pane.h"
#include "notify/notifier.h"
#include "pelk_v2/client_adapters.h"
#include "providers/providers.h"
#include "state/chat_folders_model.h"
#include "widgets/element_list.h"

namespace pelk::test {

// Registers Alice with a folders model and waits for her chat list; false if it never loads.
inline bool signInAlice(ChatClient& a, const testserver::TestServer& server) {
  a.client->setFolders(std::make_unique<ChatFoldersModel>(*a.client));
  pelk::testing::runTask(a.client->registerAccount(server.baseUrl().toString(), QStringLiteral("alice"),
                                                   QStringLiteral("Alice"), QStringLiteral("correct horse battery")));
  return pelk::testing::waitUntil([&] { return a.chats->loaded(); }, 30000);
}

// The i-th direct chat with `peer`, its last message sent by the peer i minutes before `now`.
inline ChatDto directChat(int i, const UserPublic& peer, qint64 lastId, qint64 now) {
  ChatDto chat;
  chat.id = 100000 + i;
  chat.kind = QStringLiteral("direct");
  chat.peer = peer;
  MessageDto last;
  last.id = lastId;
  last.chatId = chat.id;
  last.senderId = peer.id;
  last.createdAt = now - qint64(i) * 60000;
  chat.lastMessage = last;
  return chat;
}

// The program's window over the session with the workspace shown and the pane refreshed.
class ChatListWindow {
 public:
  explicit ChatListWindow(ChatClient& a, MediaService* media = nullptr)
      : calls_(quietCallDeps()), notifier_(a.client.get(), calls_, NotifierDeps::quiet()) {
    session_.attach(a.client.get());
    providers_.client = &session_;
    providers_.notifier = &notifier_;
    providers_.prefs = [&a] { return a.prefs; };
    if (media) providers_.media = [media] { return media; };
    window_.setProviders(&providers_);
    window_.resize(1280, 800);
    window_.show();
    workspace_ = new PelkWorkspace;
    window_.setPage(workspace_);
    QApplication::processEvents();
    pane()->refreshNow();
  }
  ~ChatListWindow() { window_.setPage(new QWidget); }

  ChatListPane* pane() const { return workspace_->pane(); }
  ElementList* list() const { return pane()->list(); }

 private:
  ClientAdapter session_;
  CallManager calls_;
  Notifier notifier_;
  Providers providers_;
  RootWindow window_;
  PelkWorkspace* workspace_ = nullptr;
};

}  // namespace pelk::test
