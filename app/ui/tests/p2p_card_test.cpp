// The card of a file offered device to device, in the chats of two real clients on the test
// server: every state's texts and buttons, the remaining time and speed, a whole walk where
// A offers a file from the composer and B downloads it over the LAN link, and a link that
// falls silent on virtual time.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QHostAddress>
#include <deque>
#include <gtest/gtest.h>

#include "providers/runtime_scope.h"
#include "fixed_runtime.h"
#include "chat/composer_media.h"
#include "chat/message_bubble.h"
#include "chat/p2p_file_card.h"
#include "chat_screen.h"
#include "e2e_engine.h"
#include "media/media_ref.h"
#include "p2p/file_transfers.h"
#include "pelk_v2/engine_transfers.h"
#include "platform/wake_lock.h"
#include "run_task.h"
#include "spawn.h"
#include "theme/animation.h"
#include "virtual_time.h"
#include "widgets/menus.h"

using namespace pelk;
using namespace pelk::test;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

using Status = P2pTransfers::Status;
constexpr qint64 kMiB = 1048576;

// States set by the test, for the table of what the card shows.
class ScriptedTransfers final : public P2pTransfers {
 public:
  std::map<QString, Download> states;
  std::map<QString, std::vector<Upload>> shares;
  QStringList calls;

  Download stateOf(const ChatMessage& message) override { return states[message.content->p2p()->id]; }
  QCoro::Task<void> startDownload(ChatMessagePtr message, bool) override {
    calls << QStringLiteral("start ") + message->content->p2p()->id;
    co_return;
  }
  QCoro::Task<void> pause(ChatMessagePtr message) override {
    calls << QStringLiteral("pause ") + message->content->p2p()->id;
    co_return;
  }
  QCoro::Task<void> cancel(ChatMessagePtr message) override {
    calls << QStringLiteral("cancel ") + message->content->p2p()->id;
    co_return;
  }
  bool sharing(const QString& id) const override { return shares.count(id) > 0; }
  std::vector<Upload> uploads(const QString& id) const override {
    auto it = shares.find(id);
    return it == shares.end() ? std::vector<Upload>{} : it->second;
  }
  QCoro::Task<void> stopSharing(QString id) override {
    calls << QStringLiteral("stop ") + id;
    co_return;
  }
  QCoro::Task<bool> shareFile(qint64, std::optional<qint64>) override { co_return false; }
};

// Reads a transfer through the real channel and holds what comes after some bytes, so the
// test can press pause while the download is still receiving; release() lets more through.
// The end of the real channel passes at once, held bytes or not.
class HoldingChannel final : public TransferChannel {
 public:
  HoldingChannel(std::shared_ptr<TransferChannel> inner, qint64 holdAfter)
      : _inner(std::move(inner)), _gate(std::make_shared<Gate>()) {
    _gate->limit = holdAfter;
    MessageStream* in = &_inner->messages();
    MessageStream* out = &_out;
    auto gate = _gate;
    _out.onFlow = [in](bool flowing) { flowing ? in->resume() : in->pause(); };
    _out.onCancel = [in] { in->cancel(); };
    in->listen(
        [out, gate](ChannelMessage m) {
          gate->held.push_back(std::move(m));
          gate->pass(*out);
        },
        [out] { out->close(); });
  }
  void release(qint64 more) {
    _gate->limit += more;
    _gate->pass(_out);
  }
  MessageStream& messages() override { return _out; }
  QCoro::Task<void> sendText(QString text) override { return _inner->sendText(std::move(text)); }
  QCoro::Task<void> sendBytes(QByteArray bytes) override { return _inner->sendBytes(std::move(bytes)); }
  void close() override {
    _out.close();
    _inner->close();
  }

 private:
  struct Gate {
    qint64 limit = 0;
    qint64 bytes = 0;
    std::deque<ChannelMessage> held;
    void pass(MessageStream& out) {
      while (!held.empty() && bytes < limit && !out.isClosed()) {
        bytes += held.front().bytes.size();
        out.add(std::move(held.front()));
        held.pop_front();
      }
    }
  };
  std::shared_ptr<TransferChannel> _inner;
  std::shared_ptr<Gate> _gate;
  MessageStream _out;
};

class P2pCards : public TwoClients {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    oldElements = FeedElements::use(bubbleElements());
    TwoClients::SetUp();
    ASSERT_TRUE(files.isValid());
    a->withMedia();
    b->withMedia();
    for (const char* side : {"a", "b"}) QDir().mkpath(files.filePath(QString::fromLatin1(side)));
    runTask(a->prefs->setDownloadFolder(files.filePath(QStringLiteral("a"))));
    runTask(b->prefs->setDownloadFolder(files.filePath(QStringLiteral("b"))));
    openBoth();
  }
  void TearDown() override {
    screens.clear();
    views.clear();
    engines.clear();
    TwoClients::TearDown();
    FeedElements::use(oldElements);
    Motion::setReduced(false);
  }
  Screen& open(ChatClient& who, P2pTransfers* transfers, QSize size = {440, 720}) {
    auto s = std::make_unique<Screen>(who, chat, size);
    s->providers.media = [&who] { return who.media.get(); };
    s->providers.runtime = &scope;
    s->providers.transfers = transfers;
    EXPECT_TRUE(waitUntil([&] { return who.chats->thread(chat).loaded; }));
    QApplication::processEvents();
    screens.push_back(std::move(s));
    return *screens.back();
  }
  FileTransfers& engine(ChatClient& c) {
    auto t = std::make_unique<FileTransfers>();
    t->lanAddresses = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
    t->lanDialable = [](const QHostAddress&) { return true; };
    t->setWakeLock(std::make_unique<FakeWakeLock>());
    t->attach(c.client.get(), c.chats, c.media.get());
    engines.push_back(std::move(t));
    views.push_back(std::make_unique<EngineTransfers>(*engines.back()));
    return *engines.back();
  }
  // An offer sent by A straight through the chats model, as from the device `dev`.
  P2pFileInfo offer(const QString& id, qint64 dev, const QString& name = QStringLiteral("отчёт за квартал.pdf")) {
    P2pFileInfo info{id, name, 5 * kMiB + 321, QStringLiteral("application/pdf"), dev};
    runTask(a->chats->sendP2p(chat, info.toJson()));
    return info;
  }
  static P2pFileCard* cardOf(Screen& s, const QString& id) {
    for (auto* c : s.window.findChildren<P2pFileCard*>()) {
      if (c->isVisible() && c->message() && c->message()->content && c->message()->content->p2p() &&
          c->message()->content->p2p()->id == id)
        return c;
    }
    return nullptr;
  }
  // The card's shown texts and buttons, in order.
  static QStringList texts(P2pFileCard* card) {
    QStringList out;
    for (auto* l : card->findChildren<QLabel*>()) {
      if (l->isVisibleTo(card)) out << l->text();
    }
    return out;
  }
  static QStringList buttons(P2pFileCard* card) {
    QStringList out;
    for (auto* b : card->findChildren<QPushButton*>()) {
      if (b->isVisibleTo(card)) out << b->text();
    }
    return out;
  }
  // Shown widgets of that name (a rebuilt card's old content lingers hidden until deleted).
  static int shownCount(P2pFileCard* card, const QString& name) {
    int n = 0;
    for (auto* w : card->findChildren<QWidget*>(name)) n += w->isVisibleTo(card) ? 1 : 0;
    return n;
  }
  static QPushButton* button(P2pFileCard* card, const QString& name) {
    for (auto* b : card->findChildren<QPushButton*>(name)) {
      if (b->isVisibleTo(card)) return b;
    }
    return nullptr;
  }
  void shots(Screen& s, const QString& name) {
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        QApplication::processEvents();
        QApplication::processEvents();
        s.shot(QStringLiteral("p2p_") + name);
      }
    }
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    QApplication::processEvents();
  }

  FeedElements oldElements;
  FixedRuntime source;
  RuntimeScope scope{&source};
  QTemporaryDir files;
  ScriptedTransfers scriptedA, scriptedB;  // outlive the screens that show them
  std::vector<std::unique_ptr<FileTransfers>> engines;
  std::vector<std::unique_ptr<EngineTransfers>> views;
  std::vector<std::unique_ptr<Screen>> screens;
};

QByteArray fileSha(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result();
}

}  // namespace

TEST(P2pCardText, RemainingTimeAndSpeed) {
  const struct {
    qint64 seconds;
    const char* text;
  } etas[] = {{0, "меньше минуты"}, {59, "меньше минуты"}, {61, "1 мин"}, {3599, "59 мин"}, {3600, "1 ч"}, {3725, "1 ч 2 мин"}};
  for (const auto& row : etas) EXPECT_EQ(P2pFileCard::eta(row.seconds), QString::fromUtf8(row.text)) << row.seconds;

  const struct {
    double speed;
    std::optional<qint64> eta;
    bool lan;
    const char* line;
  } lines[] = {
      {0.6, std::nullopt, false, "1.0 МБ из 4.0 МБ"},
      {1.4, std::nullopt, false, "1.0 МБ из 4.0 МБ · 1 Б/с"},
      {2.5 * kMiB, 61, true, "1.0 МБ из 4.0 МБ · 2.5 МБ/с · осталось 1 мин · по локальной сети"},
  };
  for (const auto& row : lines) {
    P2pTransfers::Download s;
    s.status = Status::receiving;
    s.received = kMiB;
    s.speed = row.speed;
    s.eta = row.eta;
    s.lan = row.lan;
    EXPECT_EQ(P2pFileCard::receivingLine(s, 4 * kMiB), QString::fromUtf8(row.line)) << row.speed;
  }
}

// Each state on B's side (another user) and A's (the sender: this device or another one).
TEST_F(P2pCards, EveryStateShowsItsTextsAndButtons) {
  const qint64 aDevice = a->client->e2e().engine()->deviceId();
  const auto here = offer(QStringLiteral("f-here"), aDevice);
  const auto other = offer(QStringLiteral("f-other"), aDevice + 1000, QStringLiteral("видео с отпуска.mp4"));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() >= 2; }, 20000));

  ScriptedTransfers& bView = scriptedB;
  ScriptedTransfers& aView = scriptedA;
  Screen& sb = open(*b, &bView);
  Screen& sa = open(*a, &aView);
  ASSERT_TRUE(waitUntil([&] { return cardOf(sb, here.id) && cardOf(sa, here.id) && cardOf(sa, other.id); }));

  // On the offering device: sharing with two uploads, then stopped.
  aView.shares[here.id] = {{3 * kMiB, here.size, 3 * kMiB, 0}, {kMiB, here.size, kMiB / 2, kMiB / 2}};
  emit aView.changed();
  P2pFileCard* mine = cardOf(sa, here.id);
  ASSERT_TRUE(mine->sharesHere());
  EXPECT_EQ(texts(mine), (QStringList{"Раздаётся с этого устройства — пока Pelk запущен", "Передано 3.0 МБ из 5.0 МБ",
                                      "Передано 1.0 МБ из 5.0 МБ", "По сети: 512 КБ · сжатие сэкономило 512 КБ"}));
  EXPECT_EQ(buttons(mine), QStringList{"Остановить раздачу"});
  EXPECT_EQ(shownCount(mine, QStringLiteral("p2p.bar")), 2);
  // The other device's offer shows the download view for its own sender.
  EXPECT_EQ(texts(cardOf(sa, other.id)), QStringList{"Раздаётся с другого вашего устройства"});
  EXPECT_EQ(buttons(cardOf(sa, other.id)), QStringList{"Скачать сюда"});
  shots(sa, QStringLiteral("sharing"));
  button(mine, QStringLiteral("p2p.stop"))->click();
  ASSERT_TRUE(waitUntil([&] { return aView.calls.contains(QStringLiteral("stop f-here")); }));
  aView.shares.clear();
  emit aView.changed();
  EXPECT_EQ(texts(cardOf(sa, here.id)), QStringList{"Раздача остановлена"});
  EXPECT_TRUE(buttons(cardOf(sa, here.id)).isEmpty());
  shots(sa, QStringLiteral("sharing_stopped_and_own_idle"));

  // On B: the download view by status.
  const auto state = [](Status st, qint64 received, std::optional<QString> message = {}) {
    P2pTransfers::Download d;
    d.status = st;
    d.received = received;
    d.message = std::move(message);
    return d;
  };
  auto receiving = state(Status::receiving, 2 * kMiB);
  receiving.speed = 1.5 * kMiB;
  receiving.eta = 2;
  receiving.lan = true;
  receiving.wireBytes = kMiB;
  receiving.savedBytes = kMiB;
  auto done = state(Status::done, here.size);
  done.savedPath = files.filePath(QStringLiteral("b/отчёт за квартал.pdf"));
  done.savedBytes = 2 * kMiB;
  auto browserDone = state(Status::done, here.size);

  const struct Row {
    const char* shot;
    P2pTransfers::Download state;
    QStringList texts;
    QStringList buttons;
    QString click, call;
  } rows[] = {
      {"idle", state(Status::idle, 0), {}, {"Скачать"}, "p2p.download", "start"},
      {"connecting", state(Status::connecting, 0), {"Соединяюсь с отправителем…"}, {"Отмена"}, "p2p.cancel", "cancel"},
      {nullptr, state(Status::connecting, kMiB, QStringLiteral("Связь прервалась — продолжаю…")),
       {"Связь прервалась — продолжаю…"}, {"Отмена"}, {}, {}},
      {"waiting", state(Status::waiting, 0), {"Отправитель не в сети"}, {"Попробовать сейчас", "Отмена"}, "p2p.retry", "start"},
      {"receiving",
       receiving,
       {"2.0 МБ из 5.0 МБ · 1.5 МБ/с · осталось меньше минуты · по локальной сети",
        "По сети: 1.0 МБ · сжатие сэкономило 1.0 МБ"},
       {"Пауза", "Отмена"},
       "p2p.pause",
       "pause"},
      {"paused", state(Status::paused, 2 * kMiB), {"Пауза: 2.0 МБ из 5.0 МБ"}, {"Продолжить", "Отмена"}, "p2p.resume", "start"},
      {nullptr, state(Status::paused, 2 * kMiB, QStringLiteral("Связь прервалась. Нажмите «Продолжить»")),
       {"Связь прервалась. Нажмите «Продолжить»"}, {"Продолжить", "Отмена"}, {}, {}},
      {"done", done, {"Скачано", "Сжатие сэкономило 2.0 МБ"}, {"Открыть", "Показать в папке"}, "p2p.open", "start"},
      {nullptr, browserDone, {"Скачано — браузер сохранил файл в «Загрузки»"}, {}, {}, {}},
      {"failed", state(Status::failed, 0), {"Не скачалось"}, {"Скачать заново"}, "p2p.again", "start"},
      {nullptr, state(Status::failed, 0, QStringLiteral("Устройства, с которого раздавался файл, больше нет — попросите отправить заново")),
       {"Устройства, с которого раздавался файл, больше нет — попросите отправить заново"}, {"Скачать заново"}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.texts.join('|').toStdString());
    bView.states[here.id] = row.state;
    emit bView.changed();
    P2pFileCard* card = cardOf(sb, here.id);
    ASSERT_TRUE(card);
    EXPECT_FALSE(card->sharesHere());
    EXPECT_EQ(texts(card), row.texts);
    EXPECT_EQ(buttons(card), row.buttons);
    const bool barShown = shownCount(card, QStringLiteral("p2p.bar")) > 0;
    const bool barWanted = row.state.status == Status::receiving || row.state.status == Status::paused ||
                           ((row.state.status == Status::connecting || row.state.status == Status::waiting) && row.state.received > 0);
    EXPECT_EQ(barShown, barWanted);
    EXPECT_EQ(shownCount(card, QStringLiteral("p2p.spinner")) > 0, row.state.status == Status::connecting);
    if (!row.click.isEmpty()) {
      bView.calls.clear();
      button(card, row.click)->click();
      ASSERT_TRUE(waitUntil([&] { return !bView.calls.isEmpty(); }));
      EXPECT_EQ(bView.calls.front(), row.call + QStringLiteral(" ") + here.id);
    }
    if (row.shot) shots(sb, QString::fromLatin1(row.shot));
  }
  // The failed text is in the error colour.
  bView.states[here.id] = state(Status::failed, 0);
  emit bView.changed();
  QLabel* failed = nullptr;
  for (auto* l : cardOf(sb, here.id)->findChildren<QLabel*>(QStringLiteral("p2p.status"))) {
    if (l->isVisibleTo(cardOf(sb, here.id))) failed = l;
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->palette().color(QPalette::WindowText), Theme::current().scheme().error);
}

// A offers a file from the composer; B downloads it over the LAN link, pauses and goes on,
// and sees every state on its card; A's card shows the upload and then stops sharing.
TEST_F(P2pCards, AFileOfferedFromTheComposerIsDownloadedByTheOtherSide) {
  FileTransfers& ta = engine(*a);
  FileTransfers& tb = engine(*b);
  P2pTransfers* va = views[0].get();
  P2pTransfers* vb = views[1].get();
  QByteArray content(40 * kMiB, Qt::Uninitialized);
  QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
  const QString path = files.filePath(QStringLiteral("a/архив.bin"));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  ta.chooseFile = [path](QString) -> QCoro::Task<QString> { co_return path; };
  // The first run holds at 20 MiB until the test pauses it.
  int runs = 0;
  tb.receiveFilter = [&runs](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    if (runs++ > 0) return inner;
    return std::make_shared<HoldingChannel>(std::move(inner), 20 * kMiB);
  };

  Screen& sa = open(*a, va);
  Screen& sb = open(*b, vb);
  spawn(showAttachMenu(sa.page, chat, true, std::nullopt), QStringLiteral("вложение"));
  BottomSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = sa.window.findChild<BottomSheet*>(QStringLiteral("composer.attachSheet"))); }));
  sheet->close(QStringLiteral("p2p"));

  QString id;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : b->chats->thread(chat).messages) {
      if (m->content && m->content->p2p()) id = m->content->p2p()->id;
    }
    return !id.isEmpty() && cardOf(sb, id) && cardOf(sa, id);
  }, 20000));
  EXPECT_TRUE(ta.sharing(id));
  EXPECT_EQ(texts(cardOf(sa, id)), QStringList{"Раздаётся с этого устройства — пока Pelk запущен"});
  EXPECT_EQ(buttons(cardOf(sb, id)), QStringList{"Скачать"});

  // Every rebuild of B's card is recorded after the card has rebuilt.
  QStringList seen;
  QObject::connect(vb, &P2pTransfers::changed, &sb.window, [&] {
    if (P2pFileCard* c = cardOf(sb, id)) {
      const QStringList t = texts(c);
      if (!t.isEmpty() && (seen.isEmpty() || seen.back() != t.front())) seen << t.front();
    }
  });
  // A's card shows the running upload.
  bool uploadShown = false;
  QObject::connect(va, &P2pTransfers::changed, &sa.window, [&] {
    if (P2pFileCard* c = cardOf(sa, id)) uploadShown = uploadShown || texts(c).join('|').contains(QStringLiteral("Передано "));
  });

  button(cardOf(sb, id), QStringLiteral("p2p.download"))->click();
  ASSERT_TRUE(waitUntil([&] { return tb.stateOf(cardOf(sb, id)->message()->chatId, cardOf(sb, id)->message()->senderId,
                             *cardOf(sb, id)->message()->content->p2p()).received > 16 * kMiB; }, 60000));
  ASSERT_TRUE(waitUntil([&] { return button(cardOf(sb, id), QStringLiteral("p2p.pause")) != nullptr; }));
  button(cardOf(sb, id), QStringLiteral("p2p.pause"))->click();
  ASSERT_TRUE(waitUntil([&] { return buttons(cardOf(sb, id)).contains(QStringLiteral("Продолжить")); }, 20000));
  EXPECT_TRUE(texts(cardOf(sb, id)).front().startsWith(QStringLiteral("Пауза: ")));
  shots(sb, QStringLiteral("walk_paused"));

  button(cardOf(sb, id), QStringLiteral("p2p.resume"))->click();
  ASSERT_TRUE(waitUntil([&] { return buttons(cardOf(sb, id)).contains(QStringLiteral("Показать в папке")); }, 60000));
  EXPECT_EQ(texts(cardOf(sb, id)).front(), QStringLiteral("Скачано"));
  const auto& done = tb.stateOf(cardOf(sb, id)->message()->chatId, cardOf(sb, id)->message()->senderId,
                             *cardOf(sb, id)->message()->content->p2p());
  ASSERT_TRUE(done.savedPath);
  EXPECT_EQ(fileSha(*done.savedPath), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
  shots(sb, QStringLiteral("walk_done"));

  // B saw the connecting, receiving (over the LAN link), paused and done rows in that order.
  auto at = [&](auto pred) {
    for (int i = 0; i < seen.size(); ++i) {
      if (pred(seen[i])) return i;
    }
    return -1;
  };
  const int connecting = at([](const QString& t) { return t == QStringLiteral("Соединяюсь с отправителем…"); });
  const int receiving = at([](const QString& t) { return t.contains(QStringLiteral(" · по локальной сети")); });
  const int paused = at([](const QString& t) { return t.startsWith(QStringLiteral("Пауза: ")); });
  const int finished = at([](const QString& t) { return t == QStringLiteral("Скачано"); });
  EXPECT_TRUE(connecting >= 0 && connecting < receiving && receiving < paused && paused < finished) << seen.join('|').toStdString();
  EXPECT_TRUE(uploadShown);

  // A stops sharing; its card says so and B's later start is refused.
  button(cardOf(sa, id), QStringLiteral("p2p.stop"))->click();
  ASSERT_TRUE(waitUntil([&] { return texts(cardOf(sa, id)) == QStringList{"Раздача остановлена"}; }));
  EXPECT_FALSE(ta.sharing(id));
}

// A signs out and in again on this computer, as a new device: its earlier direct files can
// never come from the device that offered them. The one still on disk offers to be shared
// again (and B downloads the new offer); the one deleted only says sharing stopped.
TEST_F(P2pCards, AfterSigningInAgainAFileStillHereIsSharedAgain) {
  FileTransfers& ta = engine(*a);
  FileTransfers& tb = engine(*b);
  QByteArray content(3 * kMiB + 17, Qt::Uninitialized);
  QRandomGenerator(5).fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
  const auto offerFile = [&](const QString& name) {
    const QString path = files.filePath(QStringLiteral("a/") + name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    runTask(ta.sharePicked(chat, PickedShare{path, name, content.size(), QStringLiteral("application/pdf")}));
    return std::pair(ta.shares().back().id, path);
  };
  const auto [kept, keptPath] = offerFile(QStringLiteral("договор.pdf"));
  const auto [gone, gonePath] = offerFile(QStringLiteral("черновик.pdf"));
  const qint64 before = a->client->e2e().engine()->deviceId();

  runTask(a->client->logout(true));
  ASSERT_FALSE(runTask(a->client->login(url(), QStringLiteral("alice"), kPassword)).has_value());
  a->waitReady();
  ASSERT_NE(a->client->e2e().engine()->deviceId(), before);
  ASSERT_TRUE(QFile::remove(gonePath));
  runTask(a->chats->openThread(chat));
  Screen& sa = open(*a, views[0].get());
  ASSERT_TRUE(waitUntil([&] {
    return cardOf(sa, kept) && cardOf(sa, gone) && buttons(cardOf(sa, kept)) == QStringList{"Раздать снова"};
  }, 30000));
  EXPECT_EQ(texts(cardOf(sa, kept)), QStringList{"Раздача остановлена"});
  EXPECT_EQ(texts(cardOf(sa, gone)), QStringList{"Раздача остановлена"});
  EXPECT_TRUE(buttons(cardOf(sa, gone)).isEmpty());
  EXPECT_FALSE(cardOf(sa, kept)->sharesHere());
  shots(sa, QStringLiteral("earlier_shares"));

  button(cardOf(sa, kept), QStringLiteral("p2p.shareAgain"))->click();
  ChatMessagePtr again;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : b->chats->thread(chat).messages) {
      const auto file = m->content ? m->content->p2p() : std::nullopt;
      if (file && file->name == QStringLiteral("договор.pdf") && file->id != kept) again = m;
    }
    return again && cardOf(sa, again->content->p2p()->id);
  }, 30000));
  EXPECT_TRUE(cardOf(sa, again->content->p2p()->id)->sharesHere());
  EXPECT_TRUE(waitUntil([&] { return buttons(cardOf(sa, kept)).isEmpty(); }));
  EXPECT_EQ(texts(cardOf(sa, kept)), QStringList{"Раздача остановлена"});
  shots(sa, QStringLiteral("shared_again"));

  runTask(tb.startDownload(again, false));
  const auto& s = tb.stateOf(again->chatId, again->senderId, *again->content->p2p());
  ASSERT_TRUE(waitUntil([&] { return s.status == DownloadStatus::done || s.status == DownloadStatus::failed; }, 60000));
  ASSERT_EQ(s.status, DownloadStatus::done) << s.message.value_or(QString()).toStdString();
  EXPECT_EQ(fileSha(*s.savedPath), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
}

namespace {

// The cards on virtual time, so a link can stay silent for seconds.
class TimedCards : public VirtualClock, public P2pCards {
 protected:
  void SetUp() override {
    P2pCards::SetUp();
    if (HasFatalFailure()) return;
    pa.watch(*a, &owner);
    pb.watch(*b, &owner);
  }
  // Moves virtual time a second at a time, letting the network answer in between.
  void advance(qint64 ms) {
    advanceAnswered(clock, ms, [&] { return pa.answered(*a) && pb.answered(*b); }, 5);
  }
  // A shares an 8 MiB file and B, on its open chat, starts downloading it; B's first run hands
  // on `hold` bytes, then what the test releases through the gate (set once it starts).
  struct Held {
    QString id;
    std::shared_ptr<HoldingChannel> gate;
    Screen* screen = nullptr;
    const DownloadState* state = nullptr;
    // The first line of B's card.
    QString line() const {
      P2pFileCard* card = cardOf(*screen, id);
      return card && !texts(card).isEmpty() ? texts(card).front() : QString();
    }
  };
  std::shared_ptr<Held> holdDownload(const QString& name, qint64 hold, quint32 seed) {
    FileTransfers& ta = engine(*a);
    FileTransfers& tb = engine(*b);
    const qint64 size = 8 * kMiB;
    QByteArray content(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
    const QString path = files.filePath(QStringLiteral("a/") + name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    runTask(ta.sharePicked(chat, PickedShare{path, name, size, QStringLiteral("application/octet-stream")}));
    auto out = std::make_shared<Held>();
    out->id = ta.shares().back().id;
    std::weak_ptr<Held> weak = out;
    tb.receiveFilter = [weak, hold](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
      auto held = weak.lock();
      if (!held || held->gate) return inner;
      held->gate = std::make_shared<HoldingChannel>(std::move(inner), hold);
      return held->gate;
    };
    out->screen = &open(*b, views[1].get());
    EXPECT_TRUE(waitUntil([&] { return cardOf(*out->screen, out->id) != nullptr; }, 20000));
    const ChatMessagePtr message = cardOf(*out->screen, out->id)->message();
    out->state = &tb.stateOf(message->chatId, message->senderId, *message->content->p2p());
    button(cardOf(*out->screen, out->id), QStringLiteral("p2p.download"))->click();
    return out;
  }
  QObject owner;
  PongCount pa, pb;
};

}  // namespace

// The sender's side falls silent mid-download: for three seconds the speed and the remaining
// time stay (a slow link's pieces come that far apart), then every second counts as a second
// without bytes, the speed falls and the remaining time goes; after 45 s of silence the link is
// given up as broken and tried again.
TEST_F(TimedCards, ASilentLinkShowsAFallingSpeedAndNoRemainingTime) {
  const auto held = holdDownload(QStringLiteral("выгрузка.bin"), kMiB, 11);
  Screen& sb = *held->screen;
  const DownloadState& s = *held->state;
  const auto line = [&] { return held->line(); };
  ASSERT_TRUE(waitUntil([&] { return s.status == DownloadStatus::receiving && s.received >= kMiB; }, 30000));
  const qint64 start = clock.nowMs();  // the speed tick counts whole seconds from here
  // Half a second first, so each later second's notification lands inside the step.
  advance(500);
  // Bytes flow at about 1 MiB a second for three seconds.
  for (int second = 2; second <= 4; ++second) {
    advance(1000);
    held->gate->release(kMiB);
    ASSERT_TRUE(waitUntil([&] { return s.received >= second * kMiB - 128 * 1024; }, 30000)) << s.received;
  }
  const qint64 lastBytes = clock.nowMs();
  advance(1000);
  EXPECT_GT(s.speed, 0.8 * kMiB);
  EXPECT_LT(s.speed, 1.25 * kMiB);
  ASSERT_TRUE(s.eta());
  EXPECT_TRUE(line().contains(QStringLiteral("/с · осталось меньше минуты"))) << line().toStdString();
  shots(sb, QStringLiteral("receiving_live"));

  const qint64 received = s.received;
  const double steady = s.speed;
  double before = s.speed;
  int stalledSeconds = 0;
  for (int second = 1; second <= 8; ++second) {
    SCOPED_TRACE(second);
    advance(1000);
    const qint64 lastTick = start + (clock.nowMs() - start) / 1000 * 1000;
    const bool stalled = lastTick - lastBytes > SpeedMeter::kStallMs;
    EXPECT_EQ(s.status, DownloadStatus::receiving);
    EXPECT_EQ(s.received, received);
    if (!stalled) {
      EXPECT_EQ(s.speed, steady);
      EXPECT_TRUE(s.eta());
      EXPECT_TRUE(line().contains(QStringLiteral(" · осталось "))) << line().toStdString();
      continue;
    }
    // The first such tick also counts what came after the last sample.
    if (++stalledSeconds == 1) {
      EXPECT_LT(s.speed, before);
    } else {
      EXPECT_NEAR(s.speed, 0.7 * before, 1e-6 * before);
    }
    EXPECT_FALSE(s.eta());
    EXPECT_EQ(line(), formatBytes(received) + QStringLiteral(" из 8.0 МБ · ") + formatBytes(std::llround(s.speed)) +
                          QStringLiteral("/с · по локальной сети"));
    if (stalledSeconds == 2) shots(sb, QStringLiteral("receiving_stalled"));
    before = s.speed;
  }
  EXPECT_GE(stalledSeconds, 5);
  EXPECT_LT(s.speed, 0.2 * kMiB);

  // Forty-five seconds without a byte: the link is given up and tried again, as before.
  for (int second = 0; second < 60 && s.status == DownloadStatus::receiving; ++second) advance(1000);
  ASSERT_TRUE(waitUntil([&] { return line() == QStringLiteral("Связь прервалась — продолжаю…"); }, 30000))
      << line().toStdString();
  EXPECT_FALSE(s.eta());
  button(cardOf(sb, held->id), QStringLiteral("p2p.cancel"))->click();
  ASSERT_TRUE(waitUntil([&] { return s.status == DownloadStatus::idle; }, 30000));
  engines[1]->receiveFilter = nullptr;
}

// A link slower than a piece a second: 256 KiB every 1.5 s reads a steady speed near 170 KiB/s,
// and the remaining time stays on the card between the pieces.
TEST_F(TimedCards, ASlowLinkShowsASteadySpeedAndARemainingTimeThatStays) {
  const auto held = holdDownload(QStringLiteral("медленно.bin"), 0, 13);
  Screen& sb = *held->screen;
  const DownloadState& s = *held->state;
  const auto line = [&] { return held->line(); };
  ASSERT_TRUE(waitUntil([&] { return s.status == DownloadStatus::receiving; }, 30000));
  const qint64 piece = 256 * 1024;
  const double expected = double(piece) / 1.5;
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    for (int half = 0; half < 3; ++half) {
      advance(500);
      if (n == 1) continue;  // no sample before the first piece
      EXPECT_NEAR(s.speed, expected, 0.02 * expected);
      ASSERT_TRUE(s.eta());
      EXPECT_TRUE(line().contains(formatBytes(std::llround(s.speed)) + QStringLiteral("/с · осталось ")))
          << line().toStdString();
    }
    held->gate->release(piece);
    ASSERT_TRUE(waitUntil([&] { return s.received >= n * piece; }, 30000)) << s.received;
  }
  shots(sb, QStringLiteral("receiving_slow"));
  // "Отмена" brings the card back to "Скачать", with no "Продолжить" on the way.
  bool resumeShown = false;
  QObject watcher;
  QObject::connect(engines[1].get(), &FileTransfers::changed, &watcher, [&] {
    resumeShown = resumeShown || s.status == DownloadStatus::paused;
  });
  button(cardOf(sb, held->id), QStringLiteral("p2p.cancel"))->click();
  ASSERT_TRUE(waitUntil([&] { return s.status == DownloadStatus::idle; }, 30000));
  ASSERT_TRUE(waitUntil([&] { return button(cardOf(sb, held->id), QStringLiteral("p2p.download")) != nullptr; }));
  EXPECT_EQ(button(cardOf(sb, held->id), QStringLiteral("p2p.download"))->text(), QStringLiteral("Скачать"));
  EXPECT_FALSE(resumeShown);
  engines[1]->receiveFilter = nullptr;
}
