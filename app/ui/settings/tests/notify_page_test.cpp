// The notifications page on Alice's window: the switches write the notifier's settings, the
// sound rows choose built-in tones or files of her own, and keyword alarms are made for the
// people she writes to; a message of Bob's then meets her rule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTest>

#include "calls/tones.h"
#include "notify/alarm_rules.h"
#include "notify/sounds.h"
#include "settings/notify_section.h"
#include "widgets/settings_rows.h"
#include "settings/sound_choice.h"
#include "settings_fixture.h"
#include "sound_fakes.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// Gives each test a data folder of its own and connects the notifier to Alice's client. A test
// calls page() first, which keeps the open view; in() then searches that view, while dialogChild()
// and dialogOpen() search the whole window, since dialogs lie above the page. storedFiles() and
// prefs() show what the page really left behind.
class NotifyPage : public test::SettingsFixture {
 protected:
  void SetUp() override {
    // The picture store lives under the data folder: a folder of this test.
    _oldData = qgetenv("XDG_DATA_HOME");
    // Has to come before the base SetUp, so that whatever it builds already finds its data folder
    // inside this test's directory.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    SettingsFixture::SetUp();
    if (HasFatalFailure()) return;
    // The notifier reads the settings through the call manager's client.
    calls->attach(a->client.get());
  }
  void TearDown() override {
    SettingsFixture::TearDown();
    // Put back last, so the base teardown still works with the folder of the test.
    qputenv("XDG_DATA_HOME", _oldData);
  }
  // Replaces the view that in() searches. Call it before the first in(), and again after the page
  // has been closed, because the old pointer then names a page that is gone.
  SettingsView* page() {
    view = open(SettingsSection::notifications);
    return view;
  }
  template <typename T = QWidget>
  T* in(const QString& name) const {
    // Gives null both before page() has been called and for an unknown name, so it can be polled.
    // It does not check that the widget is visible.
    return view ? view->findChild<T*>(name) : nullptr;
  }
  // Widgets of the open dialog (it sits on the window's overlay layer).
  template <typename T = QWidget>
  T* dialogChild(const QString& name) {
    // Filled by the predicate on each poll. On a timeout the failure is recorded and the last
    // match is returned, which may be null or a hidden widget.
    T* out = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (out = window.findChild<T*>(name)) && out->isVisible(); })) << name.toStdString();
    return out;
  }
  // Looks once without waiting, unlike dialogChild(). A dialog that is gone and one that is only
  // hidden both count as closed.
  bool dialogOpen(const QString& name) {
    QWidget* w = window.findChild<QWidget*>(name);
    return w && w->isVisible();
  }
  QStringList storedFiles() const {
    // Reads the folder itself, so a sound file that no setting mentions any more is still counted.
    // The tests use this to find leftovers.
    return QDir(WallpaperStore::defaultFolder()).entryList(QDir::Files);
  }
  Prefs& prefs() { return *a->prefs; }
  std::shared_ptr<WallpaperStore> store() { return providers.wallpapers(); }

  QTemporaryDir data;
  SettingsView* view = nullptr;

 private:
  QByteArray _oldData;
};

TEST_F(NotifyPage, SwitchesWriteTheNotifierSettings) {
  page();
  auto* permission = in<SettingsRow>(QStringLiteral("notify.permission"));
  ASSERT_TRUE(permission);
  EXPECT_EQ(permission->text(), QStringLiteral("Включить уведомления"));
  EXPECT_EQ(permission->subtitle(), QStringLiteral("Система спросит разрешение"));
  shots(QStringLiteral("notify"), QStringLiteral("page"));
  // Granted: the page begins with the messages switch.
  click(permission);
  ASSERT_TRUE(waitUntil([&] { return notifier->permission() == NotifyPermission::granted; }));
  EXPECT_FALSE(permission->isVisible());

  auto* messages = in<SettingsRow>(QStringLiteral("notify.messages"));
  auto* preview = in<SettingsRow>(QStringLiteral("notify.preview"));
  auto* sound = in<SettingsRow>(QStringLiteral("notify.sound"));
  auto* tray = in<SettingsRow>(QStringLiteral("notify.tray"));
  // All four switches start on, so the first click on each one turns it off.
  for (SettingsRow* row : {messages, preview, sound, tray}) {
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isChecked()) << row->text().toStdString();
  }
  click(messages);
  // Read without waiting: both the preference and the notifier must have the new value by the time
  // the click returns. Only the dependent row further down is awaited.
  EXPECT_FALSE(prefs().notifyMessages());
  EXPECT_FALSE(notifier->messages());
  EXPECT_FALSE(messages->isChecked());
  // The text switch stays in view but cannot be changed without message notifications.
  EXPECT_TRUE(preview->isVisible());
  // The notifier tells its listeners once the preference is written.
  EXPECT_TRUE(waitUntil([&] { return !preview->isEnabled(); }));
  // A click on the disabled row must change nothing. The same click turns the preview off later,
  // once the messages are on again.
  click(preview);
  EXPECT_TRUE(prefs().notifyPreview());
  shots(QStringLiteral("notify"), QStringLiteral("messages_off"));

  click(sound);
  click(tray);
  EXPECT_FALSE(prefs().notifySound());
  EXPECT_FALSE(prefs().closeToTray());
  click(messages);
  EXPECT_TRUE(waitUntil([&] { return preview->isEnabled(); }));
  click(preview);
  EXPECT_FALSE(prefs().notifyPreview());

  // A fresh page reads the stored values.
  ws->controller().pop();
  // Builds a second view, so the checks below read what was stored and not the state of the old
  // rows.
  page();
  EXPECT_TRUE(in<SettingsRow>(QStringLiteral("notify.messages"))->isChecked());
  EXPECT_FALSE(in<SettingsRow>(QStringLiteral("notify.preview"))->isChecked());
  EXPECT_FALSE(in<SettingsRow>(QStringLiteral("notify.sound"))->isChecked());
  EXPECT_FALSE(in<SettingsRow>(QStringLiteral("notify.tray"))->isChecked());
}

TEST_F(NotifyPage, RingSoundFromTheTableOrAFileAndTheStoreKeepsOnlyWhatIsChosen) {
  // Takes the place of the sound player and the file chooser: plays collects what was played with
  // its volume, and picks hands out the queued files in order and notes the titles and extensions
  // it was asked for. It has to exist before a sound is chosen.
  test::SoundFakes fakes;
  // A message key stored as the ring sound reads as the ring default.
  runTask(prefs().setRingSound(QStringLiteral("bell")));
  page();
  auto* ring = in<SettingsRow>(QStringLiteral("sounds.ring"));
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->subtitle(), QStringLiteral("Мелодия Pelk"));
  EXPECT_EQ(in<SettingsRow>(QStringLiteral("sounds.message"))->subtitle(), QStringLiteral("Динь-динь"));

  click(ring);
  auto* melody = dialogChild<QAbstractButton>(QStringLiteral("sounds.choice:melody"));
  EXPECT_TRUE(melody->isChecked());
  shots(QStringLiteral("notify"), QStringLiteral("ring_dialog"));
  click(dialogChild(QStringLiteral("sounds.choice:digital")));
  ASSERT_TRUE(waitUntil([&] { return !fakes.plays->plays.empty(); }));
  EXPECT_TRUE(fakes.plays->plays.back().first == CallTones::digital());
  // A choice is played as soon as it is tapped, before it is confirmed. Sounds for the ring play
  // at 0.7; the alarm test expects 1.0 for a siren file.
  EXPECT_EQ(fakes.plays->plays.back().second, 0.7);
  // The choice is looked up again on each poll, so the check holds even if the dialog rebuilds its
  // list after a tap.
  ASSERT_TRUE(waitUntil([&] { return dialogChild<QAbstractButton>(QStringLiteral("sounds.choice:digital"))->isChecked(); }));
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return prefs().ringSound() == QStringLiteral("digital"); }));
  ASSERT_TRUE(waitUntil([&] { return ring->subtitle() == QStringLiteral("Цифровой"); }));

  // Two files in a row keep only the second; cancelling drops it and keeps the old choice.
  fakes.picks->files = {{QStringLiteral("first.mp3"), "ID3 first"}, {QStringLiteral("my|ring.ogg"), "OggS second"}};
  // The last dialog must have closed before the next one opens, or the lookups below could find
  // widgets of the old one.
  ASSERT_TRUE(waitUntil([&] { return !dialogOpen(QStringLiteral("sounds.dialog")); }));
  click(ring);
  click(dialogChild(QStringLiteral("sounds.file")));
  ASSERT_TRUE(waitUntil([&] { return window.findChild<QWidget*>(QStringLiteral("sounds.choice:custom")); }));
  EXPECT_EQ(fakes.picks->titles.back(), QStringLiteral("Мелодия звонка"));
  EXPECT_EQ(fakes.picks->extensions.back(), (QStringList{"mp3", "ogg", "oga", "opus", "wav", "m4a", "aac"}));
  ASSERT_TRUE(waitUntil([&] { return fakes.plays->plays.back().first == "ID3 first"; }));
  // The file is stored as soon as it is picked, before anything is confirmed, so the dialog has to
  // clean up whatever does not become the choice.
  EXPECT_EQ(storedFiles().size(), 1);
  click(dialogChild(QStringLiteral("sounds.file")));
  ASSERT_TRUE(waitUntil([&] { return fakes.plays->plays.back().first == "OggS second"; }));
  // The second file is saved before the first is removed, so the folder may briefly hold two; that
  // is why the count is awaited.
  ASSERT_TRUE(waitUntil([&] { return storedFiles().size() == 1; }));
  auto* custom = dialogChild<QAbstractButton>(QStringLiteral("sounds.choice:custom"));
  // The picked name was "my|ring.ogg" and is shown with a space where the bar stood. The button is
  // searched for again each time, because the second file may have brought a new one.
  ASSERT_TRUE(waitUntil([&] {
    custom = window.findChild<QAbstractButton*>(QStringLiteral("sounds.choice:custom"));
    return custom && custom->text() == QStringLiteral("my ring.ogg") && custom->isChecked();
  }));
  EXPECT_FALSE(dialogChild<QAbstractButton>(QStringLiteral("sounds.choice:digital"))->isChecked());
  shots(QStringLiteral("notify"), QStringLiteral("ring_custom"));
  answer(false);
  // Cancelling removes the picked file, and the preference stays "digital" because a pick alone
  // never writes it.
  ASSERT_TRUE(waitUntil([&] { return storedFiles().isEmpty(); }));
  EXPECT_EQ(prefs().ringSound(), QStringLiteral("digital"));

  // A file confirmed becomes the ring sound; a built-in one confirmed later removes it.
  fakes.picks->files = {{QStringLiteral("звонок.wav"), "RIFF mine"}};
  ASSERT_TRUE(waitUntil([&] { return !dialogOpen(QStringLiteral("sounds.dialog")); }));
  click(ring);
  click(dialogChild(QStringLiteral("sounds.file")));
  ASSERT_TRUE(waitUntil([&] { return window.findChild<QWidget*>(QStringLiteral("sounds.choice:custom")); }));
  answer(true);
  // Sounds::file gives a value only for a choice that names a stored file, so this turns true when
  // the new choice has replaced "digital".
  ASSERT_TRUE(waitUntil([&] { return Sounds::file(prefs().ringSound()).has_value(); }));
  const QString name = Sounds::file(prefs().ringSound())->name;
  ASSERT_TRUE(waitUntil([&] { return ring->subtitle() == QStringLiteral("Свой: звонок.wav"); }));
  // The store keeps the bytes under a name of its own; the name the user knows lives in the choice
  // and is what the row shows.
  EXPECT_EQ(runTask(store()->load(name)), QByteArray("RIFF mine"));
  EXPECT_EQ(runTask(Sounds::resolve(store(), prefs().ringSound(), true)).mime, QStringLiteral("audio/wav"));

  // Confirming without a change keeps the file.
  ASSERT_TRUE(waitUntil([&] { return !dialogOpen(QStringLiteral("sounds.dialog")); }));
  click(ring);
  EXPECT_TRUE(dialogChild<QAbstractButton>(QStringLiteral("sounds.choice:custom"))->isChecked());
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return !dialogOpen(QStringLiteral("sounds.dialog")); }));
  // There is no event to wait for when nothing should happen, so a wrongly started removal is
  // given a moment to run before the files are counted.
  pelk::testing::spin(50);
  EXPECT_EQ(storedFiles().size(), 1);
  EXPECT_EQ(Sounds::file(prefs().ringSound())->name, name);

  click(ring);
  click(dialogChild(QStringLiteral("sounds.choice:soft")));
  answer(true);
  // Both parts are awaited together: the file may go only once the setting no longer names it, so
  // the two do not change at the same moment.
  ASSERT_TRUE(waitUntil([&] { return prefs().ringSound() == QStringLiteral("soft") && storedFiles().isEmpty(); }));
  // The row reads the choice again once the old file is gone.
  EXPECT_TRUE(waitUntil([&] { return ring->subtitle() == QStringLiteral("Мягкий"); }));
}

TEST_F(NotifyPage, MessageSoundRefusesLargeFilesAndFollowsTheTheme) {
  test::SoundFakes fakes;
  page();
  auto* message = in<SettingsRow>(QStringLiteral("sounds.message"));
  // The content is only four bytes; the third value, one above kMaxSoundBytes, is what makes the
  // file count as too large.
  fakes.picks->files = {{QStringLiteral("long.wav"), "RIFF", kMaxSoundBytes + 1}};
  click(message);
  EXPECT_TRUE(dialogChild<QAbstractButton>(QStringLiteral("sounds.choice:ding"))->isChecked());
  click(dialogChild(QStringLiteral("sounds.file")));
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Свой звук — до 3 МБ")); }));
  EXPECT_EQ(fakes.picks->titles.back(), QStringLiteral("Звук сообщения"));
  // After a refusal neither the dialog nor the folder keeps a trace of the file, and the dialog
  // stays open for another choice.
  EXPECT_FALSE(window.findChild<QWidget*>(QStringLiteral("sounds.choice:custom")));
  EXPECT_TRUE(storedFiles().isEmpty());
  clearBars();

  // The dialog takes the night colours while it is open.
  Theme::current().apply(PelkTheme::dark(), false);
  // Lets the colour change reach the open dialog before its title is read.
  QApplication::processEvents();
  auto* title = dialogChild<QLabel>(QStringLiteral("sounds.dialog.title"));
  EXPECT_EQ(title->palette().color(QPalette::WindowText), Theme::current().scheme().onSurface);
  // The theme belongs to the whole process, so the light one is put back; otherwise the dark
  // colours would stay on for the tests that follow.
  Theme::current().apply(PelkTheme::light(), false);
  QApplication::processEvents();

  click(dialogChild(QStringLiteral("sounds.choice:bell")));
  ASSERT_TRUE(waitUntil([&] { return !fakes.plays->plays.empty(); }));
  EXPECT_TRUE(fakes.plays->plays.back().first == CallTones::bell());
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return prefs().messageSound() == QStringLiteral("bell"); }));
  ASSERT_TRUE(waitUntil([&] { return message->subtitle() == QStringLiteral("Колокольчик"); }));
}

// ---- keyword alarms

class AlarmPage : public NotifyPage {
 protected:
  QString bobName() {
    // Follows the page's own naming: the display name if the direct chat has a peer with one, and
    // otherwise the plain "bob". Before the first chat there is no peer at all.
    auto chat = a->chats->directWith(b->id());
    return chat && chat->peer && !chat->peer->displayName.isEmpty() ? chat->peer->displayName : QStringLiteral("bob");
  }
  QList<AlarmRule> rules() { return decodeAlarmRules(prefs().alarmRules()); }
};

TEST_F(AlarmPage, AliceSetsASirenForBobAndHisMessageMeetsIt) {
  test::SoundFakes fakes;
  page();
  // Nobody to choose before the first direct chat.
  auto* add = in<SettingsRow>(QStringLiteral("alarms.add"));
  ASSERT_TRUE(add);
  ASSERT_TRUE(waitUntil([&] { return in(QStringLiteral("alarms.nobody"))->isVisible(); }));
  EXPECT_FALSE(add->isEnabled());
  shots(QStringLiteral("notify"), QStringLiteral("alarms_nobody"));

  // The page is already open here, so the add row must follow the new chat without being built
  // again.
  const qint64 chat = openChatWithBob();
  ASSERT_TRUE(waitUntil([&] { return add->isEnabled(); }));
  EXPECT_FALSE(in(QStringLiteral("alarms.nobody"))->isVisible());

  click(add);
  // The only person is chosen already; "Готово" waits for a keyword.
  auto* bob = dialogChild<QAbstractButton>(QStringLiteral("alarms.person:") + QString::number(b->id()));
  EXPECT_TRUE(bob->isChecked());
  EXPECT_EQ(bob->text(), bobName());
  auto* done = dialogChild<QAbstractButton>(QStringLiteral("dialog.yes"));
  EXPECT_FALSE(done->isEnabled());
  auto* keyword = dialogChild<QLineEdit>(QStringLiteral("alarms.keyword"));
  ASSERT_TRUE(waitUntil([&] { return keyword->hasFocus(); }));
  {
    // The field's fill keeps to the dialog's side margins instead of running to its edges.
    QWidget* field = keyword->parentWidget();
    // grab() returns device pixels while the layout counts in logical ones, so the x positions
    // below are multiplied by the ratio; mid comes from the image and needs no scaling.
    const QImage look = field->grab().toImage();
    const double dpr = look.devicePixelRatio();
    const int mid = int(look.height() / 2);
    // Makes the two probes meaningful: with a margin wider than 4, x = 2 lies inside the margin
    // and must not have the fill colour, while four pixels past the margin lies inside the field
    // and must have it.
    ASSERT_GT(field->contentsRect().left(), 4);
    const QColor fill = Theme::current().scheme().surfaceLow;
    EXPECT_NE(look.pixelColor(int(2 * dpr), mid).rgb(), fill.rgb());
    EXPECT_EQ(look.pixelColor(int((field->contentsRect().left() + 4) * dpr), mid).rgb(), fill.rgb());
  }
  // Spaces alone do not count as a keyword, so the button stays disabled.
  QTest::keyClicks(keyword, QStringLiteral("   "));
  EXPECT_FALSE(done->isEnabled());
  keyword->clear();
  // The spaces around the word are there on purpose: the stored rule further down must hold
  // "Пожар" without them.
  keyword->insert(QStringLiteral(" Пожар "));  // key clicks only know Latin keys
  EXPECT_TRUE(done->isEnabled());

  // A file of her own, then back to the siren: the file goes when the rule is stored.
  fakes.picks->files = {{QStringLiteral("тревога.mp3"), "ID3 alarm"}};
  click(dialogChild(QStringLiteral("alarms.file")));
  ASSERT_TRUE(waitUntil([&] {
    // The row is found anew on each poll, since choosing a sound may replace it. Its text has the
    // prefix for an own file, and its subtitle is the bare file name.
    auto* s = window.findChild<SettingsRow*>(QStringLiteral("alarms.sound"));
    return s && s->text() == QStringLiteral("Свой: тревога.mp3") && s->subtitle() == QStringLiteral("тревога.mp3");
  }));
  EXPECT_EQ(fakes.picks->titles.back(), QStringLiteral("Звук сирены"));
  ASSERT_TRUE(waitUntil([&] { return !fakes.plays->plays.empty() && fakes.plays->plays.back().first == "ID3 alarm"; }));
  // An alarm is tried at full volume, unlike the 0.7 used for the ring sounds.
  EXPECT_EQ(fakes.plays->plays.back().second, 1.0);
  EXPECT_EQ(storedFiles().size(), 1);
  shots(QStringLiteral("notify"), QStringLiteral("alarm_dialog"));
  click(dialogChild(QStringLiteral("alarms.siren")));
  ASSERT_TRUE(waitUntil([&] { return fakes.plays->plays.back().first == CallTones::siren(); }));
  ASSERT_TRUE(waitUntil([&] {
    auto* s = window.findChild<SettingsRow*>(QStringLiteral("alarms.sound"));
    return s && s->isVisible() && s->text() == QStringLiteral("Сирена") && s->subtitle() == QStringLiteral("Синтезированная сирена");
  }));
  click(dialogChild(QStringLiteral("dialog.yes")));
  // Waits for the rule and the empty folder together: the picked file is dropped once the rule
  // with the siren has been stored.
  ASSERT_TRUE(waitUntil([&] { return rules().size() == 1 && storedFiles().isEmpty(); }));
  // A siren is stored as no sound at all. The keyword has lost its spaces, and the server is part
  // of the rule, since an id means a person only on one server.
  EXPECT_EQ(rules().front(), (AlarmRule{a->client->server(), b->id(), QStringLiteral("Пожар"), std::nullopt}));
  SettingsRow* row = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (row = in<SettingsRow>(QStringLiteral("alarms.rule:0"))) && row->isVisible(); }));
  EXPECT_EQ(row->text(), bobName() + QStringLiteral(" — Пожар"));
  EXPECT_EQ(row->subtitle(), QStringLiteral("Сирена"));
  shots(QStringLiteral("notify"), QStringLiteral("alarms"));

  // Bob writes; the message Alice receives meets her rule.
  std::optional<AlarmRule> hit;
  QObject listening;  // the connection ends with this scope
  QObject::connect(a->chats, &ChatsModel::incoming, &listening, [&](ChatMessagePtr m) {
    // A message may come without content, so that is checked before its text is read. The rules
    // are decoded at the moment of arrival, as they stand then.
    if (m->content) hit = alarmHit(rules(), a->client->server(), m->senderId, m->content->text());
  });
  // The keyword is "Пожар" and the message says "ПОЖАРИЩЕ": the rule has to match regardless of
  // case and inside a longer word.
  runTask(b->chats->sendText(chat, QStringLiteral("Тут ПОЖАРИЩЕ!")));
  // The wait has a limit of its own, since the message has to travel from Bob's client to Alice's.
  ASSERT_TRUE(waitUntil([&] { return hit.has_value(); }, 30000));
  EXPECT_EQ(hit->keyword, QStringLiteral("Пожар"));

  // A second rule with a file keeps the file; cancelling a dialog leaves no picked file.
  fakes.picks->files = {{QStringLiteral("a.ogg"), "OggS a"}, {QStringLiteral("b.ogg"), "OggS b"}};
  click(add);
  dialogChild<QLineEdit>(QStringLiteral("alarms.keyword"))->insert(QStringLiteral("срочно"));
  click(dialogChild(QStringLiteral("alarms.file")));
  // The first rule uses the siren and owns no file, so this one file is "a.ogg". Picking "b.ogg"
  // replaces it and the count stays at one.
  ASSERT_TRUE(waitUntil([&] { return storedFiles().size() == 1; }));
  click(dialogChild(QStringLiteral("alarms.file")));
  ASSERT_TRUE(waitUntil([&] { return fakes.plays->plays.back().first == "OggS b"; }));
  EXPECT_EQ(storedFiles().size(), 1);
  click(dialogChild(QStringLiteral("dialog.yes")));
  ASSERT_TRUE(waitUntil([&] { return rules().size() == 2; }));
  EXPECT_EQ(Sounds::label(rules()[1].sound, false), QStringLiteral("Свой: b.ogg"));
  EXPECT_EQ(runTask(store()->load(Sounds::file(rules()[1].sound)->name)), QByteArray("OggS b"));
  ASSERT_TRUE(waitUntil([&] {
    auto* r = in<SettingsRow>(QStringLiteral("alarms.rule:1"));
    return r && r->subtitle() == QStringLiteral("Свой: b.ogg");
  }));

  fakes.picks->files = {{QStringLiteral("c.ogg"), "OggS c"}};
  ASSERT_TRUE(waitUntil([&] { return !dialogOpen(QStringLiteral("alarms.dialog")); }));
  click(add);
  click(dialogChild(QStringLiteral("alarms.file")));
  // Two files now: "b.ogg", which the second rule owns, and "c.ogg", which is only picked.
  // Cancelling must remove the second of them and leave the first.
  ASSERT_TRUE(waitUntil([&] { return storedFiles().size() == 2; }));
  answer(false);
  ASSERT_TRUE(waitUntil([&] { return storedFiles().size() == 1; }));
  EXPECT_EQ(rules().size(), 2);
}

TEST_F(AlarmPage, RowsNameOtherServersAndDeletingKeepsASharedSound) {
  openChatWithBob();
  // Saved straight into the store and then named by two rules, so deleting one of them must not
  // take the file from the other.
  const QString file = runTask(store()->save("OggS shared", QStringLiteral("audio/ogg")));
  const QString sound = Sounds::fileChoice(file, QStringLiteral("audio/ogg"), QStringLiteral("общий.ogg"));
  const QString here = a->client->server();
  // Each rule tries another way of naming a row. A trailing slash still means this server, so
  // Bob's name is shown; id 999 has no known person and is shown as a number; another server is
  // shown by its lowercase host without the port; text that is not an address becomes "Другой
  // сервер". A missing sound and "siren" read the same.
  runTask(prefs().setAlarmRules(encodeAlarmRules({
      {here + QStringLiteral("/"), b->id(), QStringLiteral("раз"), sound},
      {here, b->id(), QStringLiteral("два"), sound},
      {here, 999, QStringLiteral("три"), std::nullopt},
      {QStringLiteral("https://Other.Example:8443/"), b->id(), QStringLiteral("четыре"), QStringLiteral("bell")},
      {QStringLiteral("not a server"), b->id(), QStringLiteral("пять"), QStringLiteral("siren")},
  })));
  page();
  const QStringList want{bobName() + QStringLiteral(" — раз"), bobName() + QStringLiteral(" — два"),
                         QStringLiteral("Человек 999 — три"), QStringLiteral("other.example — четыре"),
                         QStringLiteral("Другой сервер — пять")};
  const QStringList subtitles{QStringLiteral("Свой: общий.ogg"), QStringLiteral("Свой: общий.ogg"), QStringLiteral("Сирена"),
                              QStringLiteral("Колокольчик"), QStringLiteral("Сирена")};
  // The last of the five rows is awaited, so the loop can then take each row without waiting.
  ASSERT_TRUE(waitUntil([&] { return in(QStringLiteral("alarms.rule:4")); }));
  for (int i = 0; i < want.size(); ++i) {
    auto* row = in<SettingsRow>(QStringLiteral("alarms.rule:") + QString::number(i));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(), want[i]);
    EXPECT_EQ(row->subtitle(), subtitles[i]);
  }
  // Takes the number of rules that should remain. Row 0 is looked up on each call because the rows
  // are renumbered after a deletion. An ASSERT in here leaves only the lambda.
  auto deleteFirst = [&](int left) {
    auto* row = in<SettingsRow>(QStringLiteral("alarms.rule:0"));
    ASSERT_TRUE(row);
    click(row->findChild<QWidget*>(QStringLiteral("alarms.delete")));
    ASSERT_TRUE(waitUntil([&] { return rules().size() == left; }));
  };
  deleteFirst(4);
  // Gives a mistaken removal time to happen; the second rule still names the file, so it must
  // still load.
  pelk::testing::spin(50);
  EXPECT_EQ(runTask(store()->load(file)), QByteArray("OggS shared"));
  // The rule is gone from the preferences before the rows have necessarily followed. Without this
  // wait the next call could click the row of the rule already deleted.
  ASSERT_TRUE(waitUntil([&] { return in<SettingsRow>(QStringLiteral("alarms.rule:0")) &&
                                     in<SettingsRow>(QStringLiteral("alarms.rule:0"))->text() == want[1]; }));
  deleteFirst(3);
  // No rule names the file after the second deletion, so it is removed; load() then gives an empty
  // result.
  ASSERT_TRUE(waitUntil([&] { return !runTask(store()->load(file)); }));
  EXPECT_EQ(rules().front().keyword, QStringLiteral("три"));
  // Two deletes in a row, the second before the first is stored: both go.
  for (const QString& shown : {want[2], want[3]}) {
    auto* row = in<SettingsRow>(QStringLiteral("alarms.rule:0"));
    ASSERT_TRUE(row);
    // Checked without waiting: the click before must already have moved the next rule into row 0,
    // even though its own deletion is not stored yet.
    ASSERT_EQ(row->text(), shown);
    click(row->findChild<QWidget*>(QStringLiteral("alarms.delete")));
  }
  // Three rules less two leave one. If the second deletion started from the list as last stored,
  // it would bring back the rule that the first one removed.
  ASSERT_TRUE(waitUntil([&] { return rules().size() == 1; }));
  EXPECT_EQ(rules().front().keyword, QStringLiteral("пять"));
}

TEST_F(AlarmPage, TheTwentyFirstRuleIsRefused) {
  test::SoundFakes fakes;
  openChatWithBob();
  QList<AlarmRule> twenty;
  // Fills the list exactly to the limit, with the keywords "0" to "19", so the next rule would be
  // the first one too many.
  for (int i = 0; i < kMaxAlarmRules; ++i) twenty << AlarmRule{a->client->server(), b->id(), QString::number(i), std::nullopt};
  runTask(prefs().setAlarmRules(encodeAlarmRules(twenty)));
  page();
  auto* add = in<SettingsRow>(QStringLiteral("alarms.add"));
  // The row stays enabled with a full list; the refusal comes on the click, as a message instead
  // of the dialog.
  ASSERT_TRUE(waitUntil([&] { return add->isEnabled(); }));
  click(add);
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Не больше 20 правил")); }));
  EXPECT_FALSE(dialogOpen(QStringLiteral("alarms.dialog")));
  EXPECT_EQ(rules().size(), kMaxAlarmRules);
}

}  // namespace
