// The program as main() composes it, driven one command a line on standard input: the
// journeys' second (and first) user. Each command answers one line "@@ ok [value]" or
// "@@ fail <why>" on standard output once what it waits for is there.
//
//   register <username> <display name...>   sign-up through the page, up to the home
//   signin <username>                        sign-in through the page, up to the home
//   open-user <query> <user id>              search, the profile, "write": the chat opens
//   open-chat <chat id>                      a tap on the chat's row
//   send <text...>                           typed into the composer, Enter
//   wait-text <text...>                      the open chat shows a message with this text
//   delete <text...>                         the own message with this text: a right click on
//                                            its bubble, "Удалить у всех", the confirmation
//   wait-gone <text...>                      the open chat shows no message with this text
//   wait-unread <chat id> <n>                the chat list counts n unread in this chat
//   wait-status <ms> <text...>               the open chat's header status reads this
//   status                                   the open chat's header status
//   shot <name>                              the window as <name>_day.png and <name>_night.png
//   set-ring <value>                         the ring choice ("siren", "classic", ...)
//   set-ring-file <path>                     the user's own ring, picked through the file picker
//   call audio|video                         the header's call button: the call goes out
//   wait-phase <phase>                       the call reaches outgoing, incoming, active or ended
//   ring                                     the looping sound: "<bytes> <sha-256 hex>"
//   tap <label>                              the call screen's button with this label
//   media                                    the peer's pictures arrive: "<sound buffers> <frames>"
//                                            (sound only where the machine has a sound service)
//   wait-end <ms>                            the call ends within <ms>: "<ms it took> <end message>"
//   wait-record <status> [n]                 the open chat shows n (1) call records of this
//                                            outcome: the newest one's seconds
//   attach media|file <path>                 the attach sheet, the file picked, the caption
//                                            dialog's send: the attachment reaches the server
//   record <wav path> <ms>                   the record button held for <ms> with a microphone
//                                            that records this WAV: the voice note is sent
//   record-mic <ms>                          the record button held for <ms> from the press with
//                                            the system's microphone (PULSE_SERVER): the voice
//                                            note is sent, its stated seconds
//   wait-media photo|file|voice              the open chat holds such an attachment: its name
//   share-direct <path>                      the attach sheet's "Файл напрямую", the file
//                                            picked: the offer reaches the server
//   wait-direct                              the open chat shows a direct file's card: its name
//   no-lan                                   direct files go over the data channel alone (no LAN
//                                            address offered)
//   download-direct                          the newest direct file card's "Скачать": receiving
//                                            begins
//   pause-direct <percent>                   once that share of the newest direct file came, the
//                                            card's "Пауза": "<bytes received> <size>"
//   resume-direct                            the card's "Продолжить": receiving begins again
//   wait-direct-at <percent>                 that share of the newest direct file came:
//                                            "<bytes received> <size>"
//   wait-direct-text <ms> <text...>          the newest direct file's card reads this text
//                                            within ms: the ms it took
//   wait-direct-done                         the newest direct download ends: the sha-256 of the
//                                            saved file
//   ping                                     the most a 100 ms timer of the interface thread came
//                                            late by its own doing since the last ping, in ms
//                                            (what a busy machine explains left out)
//   open-photo                               a tap on the newest photo: the viewer shows it,
//                                            "<colour at a quarter> <colour at three quarters>"
//   close-photo                              Escape closes the viewer
//   open-file [name]                         the newest file card (or the one of this name)
//                                            tapped to save, then to open: the sha-256 of the
//                                            file handed to the system
//   file-error <name>                        the file card of this name tapped to save: the
//                                            text of the bar that tells why it was not saved
//   wait-copies <chat id> <n>                n attachments of the chat (open or not) have a
//                                            copy on another device, as the server lists them
//   clear-copies                             the temporary copies of media cleared, as the
//                                            storage settings do
//   clear-server <dd.MM.yyyy-dd.MM.yyyy>     "/clear" with the period in the open chat, its
//                                            confirmation's "Удалить копии с сервера", the
//                                            removal followed to its end: "<files> <without a
//                                            copy>" as the confirmation counts them
//   play-voice                               the newest voice note's play button: it plays,
//                                            "<duration ms>"
//   update-banner                            the update banner of the page shown: its title
//   dismiss-update                           the chat list's banner closed until the next version
//   no-update-banner                         the page shown has no update banner
//   set-look                                 night, and message text of 18
//   look                                     "<theme mode> <text size> <day|night shown>"
//   username                                 the sign-in page's username field
//   go-home                                  back to the chat list alone
//   background                               the window leaves the front
//   hide-window                              the window hides, as closing it to the tray does
//   window-shown                             the window shows again (another start raised it):
//                                            "visible" or "visible active"
//   wait-chat <chat id>                      this chat is open
//   logout                                   the session signs out
//   set-lock <code>                          the application lock's code-password
//   lock-screen                              the lock screen shows
//   unlock <code>                            the code typed on the lock screen: "opened", or
//                                            the screen's lines (wrong code, the wait)
//   unlock-after-wait <code>                 the same once a forced wait is over
//   play <path>                              a video file in the program's player: "playing"
//                                            once its first picture is drawn
//   scan <path>                              a picture read for QR codes: the first code's text
//   set-avatar <path>                        the own avatar from this file (a GIF: the animation)
//   set-cover <path>                         the own cover from this file (a GIF or a video moves)
//   set-style <frame> <picture...>           the own style: a built-in frame and one layer of
//                                            each picture, saved through the decoration store
//   motion on|off                            moving pictures allowed or not
//   layout lines|bubbles                     the chat's layout
//   open-card <user id>                      the user's mini profile card over the window
//   close-card                               Escape closes it
//   open-profile <user id>                   the user's profile page
//   moves <place> <user id>                  the place's picture of the user changes on screen:
//                                            list, header, feed (the row of the user's newest
//                                            message),
//                                            card-avatar, card-cover, profile-avatar, profile-cover
//   decor <place> <user id>                  the decoration the place draws: "<frame> <layers>"
//                                            (list, header, card, profile)
//   shots <name>                             the window day and night at 100 % and 150 %:
//                                            <name>_<day|night>_<100|150>.png
//   quit                                     the program ends
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "calls/call_manager.h"
#include "calls/rtc/gst_stack.h"
#include "calls/tone_player.h"
#include "data/prefs.h"
#include "media/mpv_video_output.h"
#include "media/qr_scanner.h"
#include "lock/lock_screen.h"
#include "lock/app_lock.h"
#include "notify/notifier.h"
#include "widgets/controls.h"
#include "settings/sound_choice.h"
#include "calls/call_controls.h"
#include "widgets/file_picker.h"
#include "widgets/avatar.h"
#include "profile/group_pictures.h"
#include "profile/mini_profile.h"
#include "profile/own_pictures.h"
#include "profile/profile_parts.h"
#include "state/decoration_store.h"
#include "data/picture_busy.h"
#include "home/chat_rows.h"
#include "providers/home_controller.h"

#include "app/workspace.h"
#include "appearance/appearance.h"
#include "chat/anchored_list.h"
#include "chat/chat_feed.h"
#include "chat/chat_view.h"
#include "chat/media_views/attachment_tiles.h"
#include "chat/media_views/photo_viewer.h"
#include "chat/p2p_file_card.h"
#include "chat/record_controls.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "media/voice_playback.h"
#include "platform/open_received.h"
#include "feed_bubbles.h"
#include "record_fakes.h"
#include "theme/theme.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"
#include "widgets/update_banner.h"
#include "home/chat_list_pane.h"
#include "p2p/file_transfers.h"
#include "pelk_v2/program.h"
#include "run_task.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "loop_watch.h"
#include "stdin_commands.h"
#include "theme/animation.h"
#include "widgets/element_list.h"
#include "chat/rich_text_field.h"

using namespace pelk;
using pelk::testing::waitUntil;

namespace {

constexpr int kWait = 60000;
constexpr const char* kPassword = "password1";

// Sounds are kept, not played: the journey asks which one loops.
class KeptTones final : public TonePlayer {
 public:
  void play(QByteArray bytes, double, bool loop) override { playing = loop ? std::optional(bytes) : std::nullopt; }
  QCoro::Task<void> stop() override {
    playing.reset();
    co_return;
  }
  std::optional<QByteArray> playing;
};

// Test sources in place of a microphone and a camera, and no loudspeaker.
rtc::GstStackOptions testSources() {
  rtc::GstStackOptions o;
  o.source = [](const QString& kind, const std::optional<QString>&) {
    if (kind == QLatin1String("audio")) return QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.5 freq=440");
    return QStringLiteral("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1");
  };
  o.output = [](const std::optional<QString>&) { return QStringLiteral("fakesink sync=false"); };
  o.devices = std::vector<rtc::Device>{{QStringLiteral("mic-1"), QStringLiteral("audioinput"), QStringLiteral("Микрофон")},
                                       {QStringLiteral("cam-1"), QStringLiteral("videoinput"), QStringLiteral("Камера")}};
  return o;
}

void answer(const QString& line) {
  std::printf("@@ %s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class Driver {
 public:
  Driver(Running& r, std::shared_ptr<KeptTones> tones) : _r(r), _tones(std::move(tones)) {
    FileOpener::setCurrent(&_opener);
  }
  ~Driver() { FileOpener::setCurrent(nullptr); }

  void run(const QList<QByteArray>& words) {
    if (words.isEmpty() || words.first().isEmpty()) return;
    const QString cmd = QString::fromUtf8(words.first());
    QStringList args;
    for (qsizetype i = 1; i < words.size(); ++i) args << QString::fromUtf8(words[i]);
    QString value;
    const QString failure = dispatch(cmd, args, value);
    answer(failure.isEmpty() ? (QStringLiteral("ok ") + value).trimmed() : QStringLiteral("fail ") + failure);
  }

 private:
  // An empty text when the command did what it says; `value` is what it answers.
  QString dispatch(const QString& cmd, const QStringList& args, QString& value) {
    if (cmd == QLatin1String("register") && args.size() >= 2) return enter(args[0], args.mid(1).join(' '), value);
    if (cmd == QLatin1String("signin") && args.size() == 1) return enter(args[0], QString(), value);
    if (cmd == QLatin1String("open-user") && args.size() == 2) return openUser(args[0], args[1].toLongLong(), value);
    if (cmd == QLatin1String("open-chat") && args.size() == 1) return openChat(args[0].toLongLong());
    if (cmd == QLatin1String("send") && !args.isEmpty()) return send(args.join(' '));
    if (cmd == QLatin1String("wait-text") && !args.isEmpty()) return waitText(args.join(' '));
    if (cmd == QLatin1String("delete") && !args.isEmpty()) return deleteOwn(args.join(' '));
    if (cmd == QLatin1String("wait-gone") && !args.isEmpty()) return waitText(args.join(' '), false);
    if (cmd == QLatin1String("wait-unread") && args.size() == 2) return waitUnread(args[0].toLongLong(), args[1].toLongLong(), value);
    if (cmd == QLatin1String("wait-status") && args.size() >= 2) return waitStatus(args[0].toInt(), args.mid(1).join(' '), value);
    if (cmd == QLatin1String("status")) {
      value = status();
      return {};
    }
    if (cmd == QLatin1String("shot") && args.size() == 1) return shot(args[0]);
    if (cmd == QLatin1String("set-ring") && args.size() == 1) {
      testing::runTask(client()->prefs().setRingSound(args[0]));
      return {};
    }
    if (cmd == QLatin1String("set-ring-file") && args.size() == 1) return setRingFile(args[0]);
    if (cmd == QLatin1String("call") && args.size() == 1) return call(args[0] == QLatin1String("video"));
    if (cmd == QLatin1String("wait-phase") && args.size() == 1) return waitPhase(args[0]);
    if (cmd == QLatin1String("ring")) return ring(value);
    if (cmd == QLatin1String("play") && args.size() == 1) return play(args[0], value);
    if (cmd == QLatin1String("scan") && args.size() == 1) return scan(args[0], value);
    if (cmd == QLatin1String("tap") && !args.isEmpty()) return tap(args.join(' '));
    if (cmd == QLatin1String("media")) return media(value);
    if (cmd == QLatin1String("wait-end") && args.size() == 1) return waitEnd(args[0].toInt(), value);
    if (cmd == QLatin1String("hold") && args.size() == 1) return hold(args[0].toInt());
    if (cmd == QLatin1String("call-mic")) return callMic(value);
    if (cmd == QLatin1String("records")) return records(value);
    if (cmd == QLatin1String("wait-record") && !args.isEmpty() && args.size() <= 2) {
      return waitRecord(args[0], args.size() == 2 ? args[1].toInt() : 1, value);
    }
    if (cmd == QLatin1String("set-lock") && args.size() == 1) {
      testing::runTask(_r.lock->setCode(args[0]));
      return {};
    }
    if (cmd == QLatin1String("lock-screen")) {
      return waitUntil([&] { return lockScreen() != nullptr; }, kWait) ? QString() : QStringLiteral("no lock screen");
    }
    if (cmd == QLatin1String("unlock") && args.size() == 1) return unlock(args[0], value);
    if (cmd == QLatin1String("unlock-after-wait") && args.size() == 1) {
      if (!waitUntil([&] { return _r.lock->waitLeftMs() == 0; }, kWait)) return QStringLiteral("still waiting");
      return unlock(args[0], value);
    }
    if (cmd == QLatin1String("attach") && args.size() == 2) return attach(args[0] == QLatin1String("media"), args[1], value);
    if (cmd == QLatin1String("record") && args.size() == 2) return record(args[0], args[1].toInt(), value);
    if (cmd == QLatin1String("record-mic") && args.size() == 1) return recordFromMicrophone(args[0].toInt(), value);
    if (cmd == QLatin1String("wait-media") && args.size() == 1) {
      ChatMessagePtr m;
      if (!waitUntil([&] { return (m = newest(args[0])) != nullptr; }, kWait)) return QStringLiteral("no ") + args[0];
      value = m->content->media()->name;
      return {};
    }
    if (cmd == QLatin1String("share-direct") && args.size() == 1) return shareDirect(args[0], value);
    if (cmd == QLatin1String("wait-direct")) return waitDirect(value);
    if (cmd == QLatin1String("no-lan")) {
      _r.transfers->lanAddresses = [] { return QStringList{}; };
      return {};
    }
    if (cmd == QLatin1String("download-direct")) return downloadDirect(QStringLiteral("p2p.download"));
    if (cmd == QLatin1String("pause-direct") && args.size() == 1) return pauseDirect(args[0].toInt(), value);
    if (cmd == QLatin1String("resume-direct")) return downloadDirect(QStringLiteral("p2p.resume"));
    if (cmd == QLatin1String("wait-direct-done")) return waitDirectDone(value);
    if (cmd == QLatin1String("wait-direct-at") && args.size() == 1) return reachDirect(args[0].toInt(), value);
    if (cmd == QLatin1String("wait-direct-text") && args.size() >= 2) {
      return waitDirectText(args[0].toInt(), args.mid(1).join(QLatin1Char(' ')), value);
    }
    if (cmd == QLatin1String("ping")) {
      value = QString::number(_watch.worstLateMs());
      _watch.reset();
      return {};
    }
    if (cmd == QLatin1String("open-photo")) return openPhoto(value);
    if (cmd == QLatin1String("close-photo")) return closePhoto();
    if (cmd == QLatin1String("open-file") && args.size() <= 1) return openFile(args.value(0), value);
    if (cmd == QLatin1String("file-error") && args.size() == 1) return fileError(args[0], value);
    if (cmd == QLatin1String("wait-copies") && args.size() == 2) return waitCopies(args[0].toLongLong(), args[1].toInt(), value);
    if (cmd == QLatin1String("clear-copies")) {
      if (!_r.transfers) return QStringLiteral("no transfers");
      testing::runTask(_r.transfers->clearMediaCache());
      return {};
    }
    if (cmd == QLatin1String("clear-server") && args.size() == 1) return clearServer(args[0], value);
    if (cmd == QLatin1String("play-voice")) return playVoice(value);
    if (cmd == QLatin1String("update-banner")) {
      UpdateBanner* banner = nullptr;
      if (!waitUntil([&] { return (banner = visible<UpdateBanner>(QStringLiteral("update.banner"))) != nullptr; }, kWait)) {
        return QStringLiteral("no update banner on ") + page();
      }
      auto* title = banner->findChild<QLabel*>(QStringLiteral("update.title"));
      value = title ? title->text() : QString();
      return {};
    }
    if (cmd == QLatin1String("dismiss-update")) {
      return click(QStringLiteral("update.dismiss")) ? QString() : QStringLiteral("no close button");
    }
    if (cmd == QLatin1String("no-update-banner")) {
      const bool gone = waitUntil([&] { return !visible<UpdateBanner>(QStringLiteral("update.banner")); }, kWait);
      return gone ? QString() : QStringLiteral("the banner stays");
    }
    if (cmd == QLatin1String("set-look")) {
      Appearance* look = _r.providers.appearance();
      if (!look || !client()) return QStringLiteral("no appearance");
      client()->setThemeMode(ThemeMode::dark);
      look->setTextSize(18);
      return {};
    }
    if (cmd == QLatin1String("look")) return lookNow(value);
    if (cmd == QLatin1String("username")) {
      QLineEdit* e = nullptr;
      if (!waitUntil([&] { return (e = visible<QLineEdit>(QStringLiteral("auth.username"))) != nullptr; }, kWait)) {
        return QStringLiteral("no sign-in page");
      }
      value = e->text();
      return {};
    }
    if (cmd == QLatin1String("go-home")) {
      if (PelkWorkspace* ws = workspace()) ws->controller().home();
      return waitUntil([&] { return !chat(); }, kWait) ? QString() : QStringLiteral("a chat stays open");
    }
    if (cmd == QLatin1String("background")) {
      _r.notifier->lifecycleChanged(Notifier::Lifecycle::inactive);
      return {};
    }
    if (cmd == QLatin1String("hide-window")) {
      window().hide();
      return window().isVisible() ? QStringLiteral("still shown") : QString();
    }
    if (cmd == QLatin1String("window-shown")) {
      if (!waitUntil([&] { return window().isVisible() && !window().isMinimized(); }, kWait)) return QStringLiteral("hidden");
      value = window().isActiveWindow() ? QStringLiteral("visible active") : QStringLiteral("visible");
      return {};
    }
    if (cmd == QLatin1String("wait-chat") && args.size() == 1) {
      const qint64 id = args[0].toLongLong();
      return waitUntil([&] { return chat() && chat()->chatId() == id; }, kWait) ? QString() : QStringLiteral("not open");
    }
    if (cmd == QLatin1String("logout")) {
      testing::runTask(client()->logout());
      return waitUntil([&] { return page() == QLatin1String("authPage"); }, kWait) ? QString() : QStringLiteral("still signed in");
    }
    if (cmd == QLatin1String("set-avatar") && args.size() == 1) return setPicture(false, args[0]);
    if (cmd == QLatin1String("set-cover") && args.size() == 1) return setPicture(true, args[0]);
    if (cmd == QLatin1String("set-style") && args.size() >= 1) return setStyle(args[0], args.mid(1));
    if (cmd == QLatin1String("motion") && args.size() == 1) {
      Motion::setReduced(args[0] != QLatin1String("on"));
      return {};
    }
    if (cmd == QLatin1String("layout") && args.size() == 1) {
      Appearance* look = _r.providers.appearance();
      if (!look) return QStringLiteral("no appearance");
      ChatStyle style = look->chatStyle();
      style.layout = args[0] == QLatin1String("lines") ? ChatLayout::lines : ChatLayout::bubbles;
      look->setChatStyle(style);
      return {};
    }
    if (cmd == QLatin1String("open-card") && args.size() == 1) return openCard(args[0].toLongLong());
    if (cmd == QLatin1String("close-card")) {
      MiniProfileCard* card = visible<MiniProfileCard>(QString());
      if (!card) return QStringLiteral("no card");
      QTest::keyClick(card, Qt::Key_Escape);
      return waitUntil([&] { return !visible<MiniProfileCard>(QString()); }, kWait) ? QString() : QStringLiteral("the card stays");
    }
    if (cmd == QLatin1String("open-profile") && args.size() == 1) return openProfile(args[0].toLongLong());
    if (cmd == QLatin1String("moves") && args.size() == 2) return moves(args[0], args[1].toLongLong());
    if (cmd == QLatin1String("decor") && args.size() == 2) return decor(args[0], args[1].toLongLong(), value);
    if (cmd == QLatin1String("shots") && args.size() == 1) return shot(args[0], {1.0, 1.5});
    if (cmd == QLatin1String("quit")) {
      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
      return {};
    }
    return QStringLiteral("unknown command ") + cmd;
  }

  QWidget& window() { return _r.window; }
  QString page() { return _r.window.page() ? _r.window.page()->objectName() : QString(); }
  PelkClient* client() { return _r.session.get(); }
  PelkWorkspace* workspace() { return qobject_cast<PelkWorkspace*>(_r.window.page()); }
  template <typename W = QWidget>
  W* visible(const QString& name) {
    for (W* w : window().findChildren<W*>(name))
      if (w->isVisibleTo(&window())) return w;
    return nullptr;
  }
  bool click(const QString& name) {
    QAbstractButton* b = nullptr;
    if (!waitUntil([&] { return (b = visible<QAbstractButton>(name)) != nullptr && b->isEnabled(); }, kWait)) return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
  }
  bool type(const QString& name, const QString& text) {
    QLineEdit* e = nullptr;
    if (!waitUntil([&] { return (e = visible<QLineEdit>(name)) != nullptr; }, kWait)) return false;
    e->clear();
    for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, e, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    return true;
  }
  ChatView* chat() {
    PelkWorkspace* ws = workspace();
    if (!ws) return nullptr;
    for (ChatView* v : ws->findChildren<ChatView*>())
      if (v->isVisible()) return v;
    return nullptr;
  }

  QString enter(const QString& username, const QString& displayName, QString& value) {
    if (!waitUntil([&] { return page() == QLatin1String("authPage"); }, kWait)) return QStringLiteral("no sign-in page: ") + page();
    const bool registering = !displayName.isEmpty();
    if (registering && !click(QStringLiteral("auth.link"))) return QStringLiteral("no link to registration");
    if (!type(QStringLiteral("auth.username"), username)) return QStringLiteral("no username field");
    if (registering && !type(QStringLiteral("auth.name"), displayName)) return QStringLiteral("no name field");
    if (!type(QStringLiteral("auth.password"), QString::fromLatin1(kPassword))) return QStringLiteral("no password field");
    if (registering && !type(QStringLiteral("auth.repeat"), QString::fromLatin1(kPassword))) return QStringLiteral("no repeat field");
    if (!click(QStringLiteral("auth.submit"))) return QStringLiteral("no submit");
    const bool home = waitUntil(
        [&] { return page() == QLatin1String("home") && client() && client()->e2e().ready() && workspace(); }, kWait * 2);
    if (!home) {
      auto* error = visible<QLabel>(QStringLiteral("auth.error"));
      return QStringLiteral("not signed in: ") + (error ? error->text() : page());
    }
    value = QString::number(client()->ownId());
    return {};
  }

  QString openUser(const QString& query, qint64 userId, QString& value) {
    PelkWorkspace* ws = workspace();
    if (!ws) return QStringLiteral("no home");
    ChatListPane* pane = ws->pane();
    pane->searchEdit()->clear();
    QTest::keyClicks(pane->searchEdit(), query);
    const QString key = QStringLiteral("found.user.") + QString::number(userId);
    int found = -1;
    if (!waitUntil([&] { return (found = pane->results()->indexOf(key)) >= 0; }, kWait)) return QStringLiteral("not found");
    QTest::mouseClick(pane->results(), Qt::LeftButton, {}, pane->results()->rectOf(found).center());
    if (!click(QStringLiteral("profile.write"))) return QStringLiteral("no write button");
    ChatView* view = nullptr;
    if (!waitUntil([&] { return (view = chat()) != nullptr && view->facts().chat.has_value(); }, kWait)) {
      return QStringLiteral("no chat");
    }
    value = QString::number(view->chatId());
    return {};
  }

  QString openChat(qint64 chatId) {
    PelkWorkspace* ws = workspace();
    if (!ws) return QStringLiteral("no home");
    ChatListPane* pane = ws->pane();
    const QString key = QStringLiteral("chat.") + QString::number(chatId);
    int row = -1;
    if (!waitUntil([&] { return (row = pane->list()->indexOf(key)) >= 0; }, kWait)) return QStringLiteral("no row");
    QTest::mouseClick(pane->list(), Qt::LeftButton, {}, pane->list()->rectOf(row).center());
    if (!waitUntil([&] { return chat() && chat()->chatId() == chatId; }, kWait)) return QStringLiteral("chat not open");
    return {};
  }

  QString send(const QString& text) {
    ChatView* view = chat();
    if (!view) return QStringLiteral("no chat open");
    RichTextField* field = nullptr;
    if (!waitUntil([&] { return (field = view->findChild<RichTextField*>(QStringLiteral("composer.field"))) != nullptr; }, kWait)) {
      return QStringLiteral("no composer");
    }
    field->setFocus();
    // Key by key with the text each gives (keyClicks knows only Latin keys).
    for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    QTest::keyClick(field, Qt::Key_Return);
    const qint64 chatId = view->chatId();
    auto* chats = dynamic_cast<ChatsModel*>(client()->chats());
    const bool sent = waitUntil([&] { return hasMessage(*chats, chatId, text, true); }, kWait);
    return sent ? QString() : QStringLiteral("not sent");
  }

  static bool hasMessage(ChatsModel& chats, qint64 chatId, const QString& text, bool sentOnly) {
    for (const auto& m : chats.thread(chatId).messages) {
      if (m->content && m->content->text() == text && (!sentOnly || m->id != 0)) return true;
    }
    return false;
  }

  // Until the open chat shows a sent message with this text, or (not shown) none, sent or not.
  QString waitText(const QString& text, bool shown = true) {
    ChatView* view = chat();
    if (!view) return QStringLiteral("no chat open");
    auto* chats = dynamic_cast<ChatsModel*>(client()->chats());
    const qint64 chatId = view->chatId();
    auto reached = [&] { return shown ? hasMessage(*chats, chatId, text, true) : !hasMessage(*chats, chatId, text, false); };
    if (waitUntil(reached, kWait)) return {};
    return shown ? QStringLiteral("no message") : QStringLiteral("still there");
  }

  QString deleteOwn(const QString& text) {
    ChatView* view = chat();
    if (!view || !view->list()) return QStringLiteral("no chat open");
    auto* chats = dynamic_cast<ChatsModel*>(client()->chats());
    ChatMessagePtr target;
    for (const auto& m : chats->thread(view->chatId()).messages) {
      if (m->id != 0 && m->senderId == client()->ownId() && m->content && m->content->text() == text) target = m;
    }
    if (!target) return QStringLiteral("no own message");
    // The bubble's middle, in the list's coordinates.
    const auto index = view->feed().indexOfMessage(target->id);
    MessageBubble* bubble = index ? test::bubbleOfRow(view->feed(), *index) : nullptr;
    if (!bubble) return QStringLiteral("no bubble");
    const auto at = test::pointOfMessage(view->feed(), *view->list(), target->id, bubble->bubbleRect().center());
    if (!at) return QStringLiteral("no row");
    QTest::mouseClick(view->list(), Qt::RightButton, {}, *at);
    if (!click(QStringLiteral("menu.delete"))) return QStringLiteral("no menu entry");
    if (!click(QStringLiteral("dialog.yes"))) return QStringLiteral("no confirmation");
    return waitUntil([&] { return target->deleted; }, kWait) ? QString() : QStringLiteral("not deleted");
  }

  QString waitUnread(qint64 chatId, qint64 count, QString& value) {
    auto* chats = dynamic_cast<ChatsModel*>(client()->chats());
    auto unread = [&] {
      const auto c = chats->byId(chatId);
      return c ? c->unread : -1;
    };
    const bool seen = waitUntil([&] { return unread() == count; }, kWait);
    value = QString::number(unread());
    return seen ? QString() : QStringLiteral("unread is ") + value;
  }

  QString status() {
    ChatView* view = chat();
    auto* label = view ? view->findChild<QLabel*>(QStringLiteral("chat.status")) : nullptr;
    return label ? label->text() : QString();
  }

  QString waitStatus(int ms, const QString& text, QString& value) {
    const bool seen = waitUntil([&] { return status() == text; }, ms);
    value = status();
    return seen ? QString() : QStringLiteral("status is ") + value;
  }

  // The player opens on first use, as a video message's does.
  QString play(const QString& path, QString& value) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("no file");
    try {
      MpvPlayer player(MpvPlayer::videoOptions());
      player.setMuted(true);
      player.videoOutput()->setSize(QSize(160, 90));
      player.openBytes(file.readAll());
      if (!waitUntil([&] { return player.videoOutput()->frames() > 0; }, kWait)) return QStringLiteral("no picture");
    } catch (const std::exception& e) {
      return errorText(e);
    }
    value = QStringLiteral("playing");
    return {};
  }

  QString scan(const QString& path, QString& value) {
    PictureQrScanner scanner(path);
    std::optional<QString> text;
    QString failure;
    QObject::connect(&scanner, &QrScanner::captured, [&](const QList<QrCode>& codes) {
      text = codes.isEmpty() ? QString() : codes.first().text.value_or(QString());
    });
    QObject::connect(&scanner, &QrScanner::failed, [&](const QrScanError& e) { failure = e.message.value_or(e.code); });
    scanner.start();
    if (!waitUntil([&] { return text || !failure.isEmpty(); }, kWait)) return QStringLiteral("no answer");
    if (!failure.isEmpty()) return failure;
    value = *text;
    return {};
  }

  // The window day and night at each scale, named <name>_<look>.png, or with the scale's
  // percent after the look when there are several.
  QString shot(const QString& name, const std::vector<double>& scales = {1.0}) {
    const QString dir = qEnvironmentVariable("PELK_JOURNEY_SHOTS");
    if (dir.isEmpty() || !client()) return QStringLiteral("no shots folder");
    QDir().mkpath(dir);
    const ThemeMode mode = client()->themeMode();
    bool saved = true;
    for (const auto& [look, night] : {std::pair{"day", false}, std::pair{"night", true}}) {
      for (const double scale : scales) {
        client()->setThemeMode(night ? ThemeMode::dark : ThemeMode::light);
        Theme::current().setScale(scale);
        testing::spin(scales.size() > 1 ? 300 : 100);
        QString file = name + QLatin1Char('_') + QLatin1String(look);
        if (scales.size() > 1) file += QLatin1Char('_') + QString::number(qRound(scale * 100));
        saved = window().grab().save(QDir(dir).filePath(file + QStringLiteral(".png"))) && saved;
      }
    }
    Theme::current().setScale(1);
    client()->setThemeMode(mode);
    return saved ? QString() : QStringLiteral("not saved");
  }


  // The own avatar or cover from a file, through the profile's picture change.
  QString setPicture(bool cover, const QString& path) {
    PelkWorkspace* ws = workspace();
    if (!ws || !client() || !client()->me()) return QStringLiteral("no home");
    const UserPublic before = client()->me()->user;
    auto& chooser = groupPictureFile();
    const auto kept = chooser;
    chooser = [path](QWidget*, const QString&) { return path; };
    testing::runTask(cover ? changeCover(ws, 3.0) : changeAvatar(ws, true));
    chooser = kept;
    PictureBusy& busy = client()->pictureBusy();
    const bool done = waitUntil(
        [&] {
          const UserPublic& me = client()->me()->user;
          return !busy.target() && (cover ? me.cover != before.cover : me.avatar != before.avatar);
        },
        kWait);
    if (busy.message()) return *busy.message();
    return done ? QString() : QStringLiteral("not changed");
  }

  // A built-in frame and one layer of each picture around the avatar, as the style page saves it.
  QString setStyle(const QString& frame, const QStringList& pictures) {
    if (!client() || !client()->me()) return QStringLiteral("no account");
    DecorationStore store(*client(), _r.media);
    ProfileStyle style = DecorationStore::styleOf(client(), client()->me()->user);
    style.frame = frame;
    style.layers.clear();
    for (int i = 0; i < pictures.size(); ++i) {
      QFile file(pictures[i]);
      if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("no file ") + pictures[i];
      const QString mime = pictures[i].endsWith(QLatin1String(".gif")) ? QStringLiteral("image/gif") : QStringLiteral("image/png");
      ProfileLayer layer;
      layer.file = testing::runTask(store.add(file.readAll(), mime));
      // Alternately upper left behind the picture and lower right in front of it.
      layer.x = i % 2 ? 0.55 : -0.55;
      layer.y = i % 2 ? 0.5 : -0.5;
      layer.scale = 0.5;
      layer.behind = i % 2 == 0;
      style.layers.push_back(layer);
    }
    if (!testing::runTask(store.save(style))) return QStringLiteral("the server keeps no style");
    const bool sent = waitUntil(
        [&] {
          const auto& kept = client()->me()->user.style;
          return kept && kept->frame == frame && kept->layers.size() == size_t(pictures.size());
        },
        kWait);
    return sent ? QString() : QStringLiteral("the style did not reach the server");
  }

  MiniProfileCard* card(qint64 userId) {
    for (MiniProfileCard* c : window().findChildren<MiniProfileCard*>())
      if (c->isVisibleTo(&window()) && c->user().id == userId) return c;
    return nullptr;
  }
  ProfileHeader* profileHeader(qint64 userId) {
    for (ProfileHeader* h : window().findChildren<ProfileHeader*>())
      if (h->isVisibleTo(&window()) && h->user().id == userId) return h;
    return nullptr;
  }

  QString openCard(qint64 userId) {
    QWidget* from = chat() ? static_cast<QWidget*>(chat()) : workspace();
    if (!from || !_r.providers.profileCards) return QStringLiteral("no home");
    _r.providers.profileCards->showMiniProfile(from, userId, std::nullopt);
    return waitUntil([&] { return card(userId) != nullptr; }, kWait) ? QString() : QStringLiteral("no card");
  }

  QString openProfile(qint64 userId) {
    PelkWorkspace* ws = workspace();
    if (!ws) return QStringLiteral("no home");
    ws->controller().open(ProfilePage{userId}, true);
    return waitUntil([&] { return profileHeader(userId) != nullptr; }, kWait) ? QString() : QStringLiteral("no profile");
  }

  // The chat list's row of the user's chat and its index.
  std::pair<const ChatRowElement*, int> listRow(qint64 userId) {
    ElementList* list = workspace() ? workspace()->pane()->list() : nullptr;
    for (int i = 0; list && i < list->count(); ++i) {
      const auto* row = dynamic_cast<const ChatRowElement*>(list->at(i).get());
      if (row && row->data().avatar.kind == AvatarKind::user && row->data().avatar.id == userId) return {row, i};
    }
    return {nullptr, -1};
  }

  // Where a place shows the user's picture, in the window's coordinates; empty when it does not.
  QRect placeRect(const QString& place, qint64 userId) {
    auto inWindow = [this](const QWidget* w, QRect r) { return r.translated(w->mapTo(&window(), QPoint())); };
    if (place == QLatin1String("list")) {
      const auto [row, index] = listRow(userId);
      if (!row) return {};
      ElementList* list = workspace()->pane()->list();
      return inWindow(list, ChatRowElement::avatarBox(list->rectOf(index), false).toAlignedRect());
    }
    if (place == QLatin1String("header")) {
      auto* face = chat() ? chat()->findChild<Avatar*>(QStringLiteral("chat.avatar")) : nullptr;
      return face && face->isVisible() && face->spec().id == userId ? inWindow(face, face->rect()) : QRect();
    }
    if (place == QLatin1String("feed")) {
      // The row of the user's newest message, the author's avatar in it.
      ChatView* view = chat();
      auto* feed = view ? view->findChild<AnchoredList*>(QStringLiteral("chat.feed")) : nullptr;
      auto* chats = client() ? dynamic_cast<ChatsModel*>(client()->chats()) : nullptr;
      if (!feed || !feed->isVisible() || !chats) return {};
      qint64 newest = 0;
      for (const auto& m : chats->thread(view->chatId()).messages)
        if (m->senderId == userId) newest = std::max(newest, m->id);
      const std::optional<int> index = view->feed().indexOfMessage(newest);
      const std::optional<QRect> row = index ? feed->rowRect(*index) : std::nullopt;
      return row ? inWindow(feed, row->intersected(feed->rect())) : QRect();
    }
    // Covers: their upper right part, away from the avatar.
    auto coverCorner = [](const QWidget* w) { return QRect(w->width() * 2 / 3, 0, w->width() / 3, Theme::current().px(40)); };
    if (place.startsWith(QLatin1String("card-"))) {
      MiniProfileCard* c = card(userId);
      if (!c) return {};
      return inWindow(c, place == QLatin1String("card-avatar") ? c->avatarRect() : coverCorner(c));
    }
    if (place.startsWith(QLatin1String("profile-"))) {
      ProfileHeader* h = profileHeader(userId);
      if (!h) return {};
      return inWindow(h, place == QLatin1String("profile-avatar") ? h->avatarRect() : coverCorner(h));
    }
    return {};
  }

  // The place's picture changes between two looks at it.
  QString moves(const QString& place, qint64 userId) {
    QRect r;
    if (!waitUntil([&] { return !(r = placeRect(place, userId)).isEmpty(); }, kWait)) return QStringLiteral("not shown");
    testing::spin(200);
    const QImage first = window().grab(placeRect(place, userId)).toImage();
    const bool changed = waitUntil([&] { return window().grab(placeRect(place, userId)).toImage() != first; }, 20000);
    return changed ? QString() : QStringLiteral("still");
  }

  // The decoration a place draws: "<frame> <layers>".
  QString decor(const QString& place, qint64 userId, QString& value) {
    std::optional<ProfileStyle> style;
    const bool shown = waitUntil(
        [&] {
          if (place == QLatin1String("list")) {
            if (const auto* row = listRow(userId).first) style = row->data().style;
          } else if (place == QLatin1String("header")) {
            auto* face = chat() ? chat()->findChild<Avatar*>(QStringLiteral("chat.avatar")) : nullptr;
            if (face && face->spec().id == userId) style = face->face().style;
          } else if (place == QLatin1String("card")) {
            if (MiniProfileCard* c = card(userId)) style = c->findChild<Avatar*>()->face().style;
          } else if (place == QLatin1String("profile")) {
            if (ProfileHeader* h = profileHeader(userId)) style = h->findChild<Avatar*>()->face().style;
          }
          return style && style->frame;
        },
        kWait);
    if (!shown) return QStringLiteral("no decoration");
    value = QStringLiteral("%1 %2").arg(style->frame.value_or(QStringLiteral("-"))).arg(style->layers.size());
    return {};
  }

  QString setRingFile(const QString& path) {
    _picker.answers = {{path}};
    auto picking = pickStoredSound(&window(), QStringLiteral("Мелодия звонка"), _r.providers.wallpapers());
    const std::optional<StoredSound> stored = testing::runTask(std::move(picking));
    if (!stored) return QStringLiteral("not stored");
    testing::runTask(client()->prefs().setRingSound(stored->value));
    return {};
  }

  QString call(bool video) {
    if (!click(video ? QStringLiteral("chat.video") : QStringLiteral("chat.call"))) return QStringLiteral("no call button");
    return waitPhase(QStringLiteral("outgoing"));
  }

  static QString phaseName(CallPhase p) {
    switch (p) {
      case CallPhase::outgoing: return QStringLiteral("outgoing");
      case CallPhase::incoming: return QStringLiteral("incoming");
      case CallPhase::connecting: return QStringLiteral("connecting");
      case CallPhase::active: return QStringLiteral("active");
      case CallPhase::ended: return QStringLiteral("ended");
    }
    return {};
  }
  QString phase() {
    const CallSessionPtr& s = _r.calls->current();
    return s ? phaseName(s->phase) : QStringLiteral("ended");
  }
  QString waitPhase(const QString& want) {
    return waitUntil([&] { return phase() == want; }, kWait) ? QString() : QStringLiteral("phase is ") + phase();
  }

  QString ring(QString& value) {
    if (!waitUntil([&] { return _tones->playing.has_value(); }, kWait)) return QStringLiteral("nothing rings");
    value = QString::number(_tones->playing->size()) + QLatin1Char(' ') +
            QString::fromLatin1(QCryptographicHash::hash(*_tones->playing, QCryptographicHash::Sha256).toHex());
    return {};
  }

  QString tap(const QString& label) {
    CallButton* button = nullptr;
    const bool shown = waitUntil(
        [&] {
          for (CallButton* b : window().findChildren<CallButton*>()) {
            if (b->spec().label == label && b->isVisibleTo(&window())) button = b;
          }
          return button != nullptr;
        },
        kWait);
    if (!shown) return QStringLiteral("no button ") + label;
    QTest::mouseClick(button, Qt::LeftButton);
    return {};
  }

  QString media(QString& value) {
    auto track = [this](const char* kind) -> std::shared_ptr<rtc::GstTrackView> {
      auto* renderer = dynamic_cast<rtc::GstRenderer*>(&_r.calls->remoteRenderer());
      auto stream = renderer ? renderer->source() : nullptr;
      return std::dynamic_pointer_cast<rtc::GstTrackView>(stream ? stream->firstOf(QString::fromLatin1(kind)) : nullptr);
    };
    const bool flowing = waitUntil(
        [&] {
          auto video = track("video");
          return video && video->buffers() > 20;
        },
        kWait);
    auto audio = track("audio"), video = track("video");
    value = QStringLiteral("%1 %2").arg(audio ? audio->buffers() : 0).arg(video ? video->buffers() : 0);
    return flowing ? QString() : QStringLiteral("no media: ") + value;
  }

  // The end message is read while the ended call is still shown.
  QString waitEnd(int ms, QString& value) {
    QElapsedTimer clock;
    clock.start();
    std::optional<QString> message;
    const bool ended = waitUntil(
        [&] {
          const CallSessionPtr& s = _r.calls->current();
          if (s && s->phase == CallPhase::ended) message = s->endMessage.value_or(QString());
          return message.has_value() || !s;
        },
        ms);
    if (!ended) return QStringLiteral("phase is ") + phase();
    if (!message) return QStringLiteral("no call");
    value = QString::number(clock.elapsed()) + QLatin1Char(' ') + *message;
    return {};
  }

  // The call stays active for `ms`.
  QString hold(int ms) {
    const bool stopped = waitUntil([&] { return phase() != QLatin1String("active"); }, ms);
    if (!stopped) return {};
    const CallSessionPtr& s = _r.calls->current();
    return QStringLiteral("phase is ") + phase() + QLatin1Char(' ') + (s ? s->endMessage.value_or(QString()) : QString());
  }

  // Once the microphone opened or failed: "mic <id>" while one sends, else "none <why>".
  QString callMic(QString& value) {
    const CallSessionPtr s = _r.calls->current();
    if (!s) return QStringLiteral("no call");
    if (!waitUntil([&] { return !s->micStarting; }, kWait)) return QStringLiteral("the microphone still opens");
    value = s->audioTrack ? QStringLiteral("mic ") + s->micId.value_or(QString())
                          : QStringLiteral("none ") + s->micNotice.value_or(QString());
    return {};
  }

  // The open chat's call records in order: "status:seconds", ":callee" for one a callee wrote.
  QString records(QString& value) {
    ChatView* view = chat();
    if (!view) return QStringLiteral("no chat open");
    QStringList out;
    for (const auto& m : dynamic_cast<ChatsModel*>(client()->chats())->thread(view->chatId()).messages) {
      const auto c = m->content ? m->content->call() : std::nullopt;
      if (c) out << c->status + QLatin1Char(':') + QString::number(c->dur) + (c->callee ? QStringLiteral(":callee") : QString());
    }
    value = out.join(QLatin1Char(' '));
    return {};
  }

  QString waitRecord(const QString& status, int count, QString& value) {
    ChatView* view = chat();
    if (!view) return QStringLiteral("no chat open");
    auto* chats = dynamic_cast<ChatsModel*>(client()->chats());
    const qint64 chatId = view->chatId();
    const bool seen = waitUntil(
        [&] {
          int n = 0;
          for (const auto& m : chats->thread(chatId).messages) {
            if (!m->content || !m->content->call() || m->content->call()->status != status) continue;
            ++n;
            value = QString::number(m->content->call()->dur);
          }
          return n >= count;
        },
        kWait);
    return seen ? QString() : QStringLiteral("no call record");
  }


  // The newest message of the open chat with an attachment of this type, once the server has it.
  ChatMessagePtr newest(const QString& type) {
    ChatView* view = chat();
    auto* chats = client() ? dynamic_cast<ChatsModel*>(client()->chats()) : nullptr;
    if (!view || !chats) return nullptr;
    ChatMessagePtr found;
    for (const auto& m : chats->thread(view->chatId()).messages) {
      if (m->id == 0 || !m->content || !m->content->media() || m->content->type() != type) continue;
      if (!found || m->id > found->id) found = m;
    }
    return found;
  }
  qint64 newestId(const QString& type) {
    const ChatMessagePtr m = newest(type);
    return m ? m->id : 0;
  }
  // The lowest shown tile of this kind in the open chat.
  template <typename Tile>
  Tile* lowest() {
    ChatView* view = chat();
    if (!view) return nullptr;
    Tile* found = nullptr;
    for (Tile* t : view->findChildren<Tile*>()) {
      if (!t->isVisibleTo(&window())) continue;
      if (!found || t->mapTo(&window(), QPoint()).y() > found->mapTo(&window(), QPoint()).y()) found = t;
    }
    return found;
  }

  QString attach(bool media, const QString& path, QString& value) {
    if (!chat()) return QStringLiteral("no chat open");
    const QString type = media ? QStringLiteral("photo") : QStringLiteral("file");
    const qint64 before = newestId(type);
    _picker.answers = {{path}};
    if (!click(QStringLiteral("composer.attach"))) return QStringLiteral("no attach button");
    BottomSheet* sheet = nullptr;
    if (!waitUntil([&] { return (sheet = visible<BottomSheet>(QStringLiteral("composer.attachSheet"))) != nullptr; }, kWait)) {
      return QStringLiteral("no attach sheet");
    }
    const QRect row = sheet->rows()->rowRect(media ? QStringLiteral("Фото или видео") : QStringLiteral("Файл"));
    if (row.isEmpty()) return QStringLiteral("no such entry");
    QTest::mouseClick(sheet->rows(), Qt::LeftButton, {}, row.center());
    if (!click(QStringLiteral("caption.send"))) return QStringLiteral("no caption dialog");
    ChatMessagePtr sent;
    if (!waitUntil([&] { return (sent = newest(type)) != nullptr && sent->id > before; }, kWait)) return QStringLiteral("not sent");
    value = sent->content->media()->name;
    return {};
  }

  // The newest direct file offered in the open chat, once the server has it.
  ChatMessagePtr newestDirect() {
    ChatView* view = chat();
    auto* chats = client() ? dynamic_cast<ChatsModel*>(client()->chats()) : nullptr;
    if (!view || !chats) return nullptr;
    ChatMessagePtr found;
    for (const auto& m : chats->thread(view->chatId()).messages) {
      if (m->id == 0 || !m->content || !m->content->p2p()) continue;
      if (!found || m->id > found->id) found = m;
    }
    return found;
  }

  QString shareDirect(const QString& path, QString& value) {
    if (!chat()) return QStringLiteral("no chat open");
    const ChatMessagePtr earlier = newestDirect();
    _picker.answers = {{path}};
    if (!click(QStringLiteral("composer.attach"))) return QStringLiteral("no attach button");
    BottomSheet* sheet = nullptr;
    if (!waitUntil([&] { return (sheet = visible<BottomSheet>(QStringLiteral("composer.attachSheet"))) != nullptr; }, kWait)) {
      return QStringLiteral("no attach sheet");
    }
    const QRect row = sheet->rows()->rowRect(QStringLiteral("Файл напрямую"));
    if (row.isEmpty()) return QStringLiteral("no such entry");
    QTest::mouseClick(sheet->rows(), Qt::LeftButton, {}, row.center());
    ChatMessagePtr sent;
    const bool offered = waitUntil(
        [&] { return (sent = newestDirect()) != nullptr && (!earlier || sent->id > earlier->id); }, kWait);
    if (!offered) return QStringLiteral("not offered");
    value = sent->content->p2p()->name;
    return {};
  }

  QString waitDirect(QString& value) {
    P2pFileCard* card = nullptr;
    if (!waitUntil([&] { return (card = lowest<P2pFileCard>()) != nullptr; }, kWait)) return QStringLiteral("no direct file card");
    const auto file = card->message() && card->message()->content ? card->message()->content->p2p() : std::nullopt;
    value = file ? file->name : QString();
    return {};
  }

  // The download state of the newest direct file in the open chat.
  DownloadState* directState() {
    const ChatMessagePtr m = newestDirect();
    if (!m || !_r.transfers) return nullptr;
    return &_r.transfers->stateOf(m->chatId, m->senderId, *m->content->p2p());
  }

  // The card's button `name`, then receiving.
  QString downloadDirect(const QString& name) {
    if (!directState()) return QStringLiteral("no direct file");
    if (!click(name)) return QStringLiteral("no such button: ") + name;
    const bool receiving = waitUntil([&] {
      DownloadState* s = directState();
      return s && (s->status == DownloadStatus::receiving || s->status == DownloadStatus::done);
    }, kWait);
    return receiving ? QString() : QStringLiteral("not receiving");
  }

  QString reachDirect(int percent, QString& value) {
    const ChatMessagePtr m = newestDirect();
    if (!m) return QStringLiteral("no direct file");
    const qint64 size = m->content->p2p()->size;
    const bool reached = waitUntil([&] {
      DownloadState* s = directState();
      return s && (s->received * 100 >= size * percent || s->status == DownloadStatus::done);
    }, kWait);
    if (!reached) return QStringLiteral("did not reach it");
    if (directState()->status == DownloadStatus::done) return QStringLiteral("done before it");
    value = QStringLiteral("%1 %2").arg(directState()->received).arg(size);
    return {};
  }

  QString waitDirectText(int ms, const QString& text, QString& value) {
    QElapsedTimer took;
    took.start();
    const bool shown = waitUntil([&] {
      auto* card = lowest<P2pFileCard>();
      if (!card) return false;
      for (auto* label : card->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().contains(text)) return true;
      }
      return false;
    }, ms);
    if (!shown) return QStringLiteral("the card does not read it");
    value = QString::number(took.elapsed());
    return {};
  }

  QString pauseDirect(int percent, QString& value) {
    QString reached;
    if (const QString why = reachDirect(percent, reached); !why.isEmpty()) {
      return why == QLatin1String("done before it") ? QStringLiteral("done before the pause") : why;
    }
    const qint64 size = newestDirect()->content->p2p()->size;
    if (!click(QStringLiteral("p2p.pause"))) return QStringLiteral("no pause button");
    if (!waitUntil([&] { return directState()->status == DownloadStatus::paused; }, kWait)) return QStringLiteral("not paused");
    value = QStringLiteral("%1 %2").arg(directState()->received).arg(size);
    return {};
  }

  QString waitDirectDone(QString& value) {
    const bool ended = waitUntil([&] {
      DownloadState* s = directState();
      return s && (s->status == DownloadStatus::done || s->status == DownloadStatus::failed);
    }, kWait * 2);
    DownloadState* s = directState();
    if (!s) return QStringLiteral("not ended");
    if (!ended) return QStringLiteral("not ended: status %1 %2").arg(int(s->status)).arg(s->message.value_or(QString()));
    if (s->status != DownloadStatus::done || !s->savedPath) return QStringLiteral("failed: ") + s->message.value_or(QString());
    QFile f(*s->savedPath);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("no saved file");
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    value = QString::fromLatin1(h.result().toHex());
    return {};
  }

  QString record(const QString& wavPath, int ms, QString& value) {
    QFile wav(wavPath);
    if (!wav.open(QIODevice::ReadOnly)) return QStringLiteral("no such file");
    _mic.voiceBytes = wav.readAll();
    return holdRecordButton(ms, false, value);
  }

  // The scripted microphone steps aside for this one note.
  QString recordFromMicrophone(int ms, QString& value) {
    RecordDevices& d = RecordDevices::current();
    const auto microphone = std::exchange(d.microphone, nullptr);
    const auto guard = std::exchange(d.guard, nullptr);
    const QString failure = holdRecordButton(ms, true, value);
    d.microphone = microphone;
    d.guard = guard;
    return failure;
  }

  // Holds the record button for ms of the recording clock, or for ms from the press
  // (fromPress), lets it go and waits for the note to be sent: its stated seconds.
  QString holdRecordButton(int ms, bool fromPress, QString& value) {
    ChatView* view = chat();
    if (!view) return QStringLiteral("no chat open");
    RecordButton* button = nullptr;
    if (!waitUntil([&] { return (button = visible<RecordButton>(QStringLiteral("record.button"))) != nullptr; }, kWait)) {
      return QStringLiteral("no record button");
    }
    const qint64 before = newestId(QStringLiteral("voice"));
    const QPoint centre = button->rect().center();
    RecordSession& session = recordSessionOf(*view);
    QElapsedTimer pressed;
    pressed.start();
    QTest::mousePress(button, Qt::LeftButton, {}, centre);
    const bool held = waitUntil(
        [&] {
          return session.phase() == RecPhase::recording &&
                 (fromPress ? pressed.elapsed() : session.elapsed().count()) >= ms;
        },
        kWait);
    QTest::mouseRelease(button, Qt::LeftButton, {}, centre);
    if (!held) return QStringLiteral("the microphone did not record");
    ChatMessagePtr sent;
    const bool done = waitUntil(
        [&] { return (sent = newest(QStringLiteral("voice"))) != nullptr && sent->id > before; }, kWait);
    if (!done) return QStringLiteral("not sent");
    value = QString::number(sent->content->media()->dur.value_or(0), 'f', 3);
    return {};
  }

  PhotoViewer* viewer() { return visible<PhotoViewer>(QString()); }

  QString openPhoto(QString& value) {
    PhotoAttachment* tile = nullptr;
    if (!waitUntil([&] { return (tile = lowest<PhotoAttachment>()) != nullptr && tile->pictureShown(); }, kWait)) {
      return QStringLiteral("no photo shown");
    }
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    PhotoViewer* shown = nullptr;
    if (!waitUntil([&] { return (shown = viewer()) != nullptr && !shown->pictureRect().isEmpty(); }, kWait)) {
      return QStringLiteral("no viewer");
    }
    testing::spin(50);
    const QImage image = shown->grab().toImage();
    const QRectF pic = shown->pictureRect();
    const double k = double(image.width()) / shown->width();
    auto colourAt = [&](double fx) {
      return image.pixelColor(QPointF((pic.left() + pic.width() * fx) * k, pic.center().y() * k).toPoint()).name();
    };
    value = colourAt(0.25) + QLatin1Char(' ') + colourAt(0.75);
    return {};
  }

  QString closePhoto() {
    PhotoViewer* shown = viewer();
    if (!shown) return QStringLiteral("no viewer");
    QTest::keyClick(shown, Qt::Key_Escape);
    return waitUntil([&] { return viewer() == nullptr; }, kWait) ? QString() : QStringLiteral("the viewer stays");
  }

  // The shown file card of the attachment with this name, or the lowest one when the name is empty.
  FileAttachment* fileCard(const QString& name) {
    if (name.isEmpty()) return lowest<FileAttachment>();
    for (FileAttachment* c : chat() ? chat()->findChildren<FileAttachment*>() : QList<FileAttachment*>()) {
      if (c->isVisibleTo(&window()) && c->ref().name == name) return c;
    }
    return nullptr;
  }

  QString openFile(const QString& name, QString& value) {
    const ChatMessagePtr message = newest(QStringLiteral("file"));
    FileAttachment* card = nullptr;
    if (!message || !waitUntil([&] { return (card = fileCard(name)) != nullptr; }, kWait)) return QStringLiteral("no file card");
    const QString id = name.isEmpty() ? message->content->media()->id : card->ref().id;
    // The first tap saves the file, the next opens the saved copy.
    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
    if (!waitUntil([&] { return _r.media && _r.media->downloads()->known(id); }, kWait)) return QStringLiteral("not saved");
    const qsizetype opened = _opener.opened.size();
    // Until its finished download has let go of it a tap on the card does nothing: tap again
    // until the saved copy opens.
    QElapsedTimer clock;
    clock.start();
    while (_opener.opened.size() == opened && clock.elapsed() < kWait) {
      if ((card = fileCard(name)) != nullptr && !card->opening()) {
        QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
      }
      waitUntil([&] { return _opener.opened.size() > opened; }, 2000);
    }
    if (_opener.opened.size() == opened) return QStringLiteral("not opened");
    QFile file(_opener.opened.last());
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("the saved copy is missing");
    value = sha256Of(file.readAll());
    return {};
  }

  QString fileError(const QString& name, QString& value) {
    FileAttachment* card = nullptr;
    if (!waitUntil([&] { return (card = fileCard(name)) != nullptr; }, kWait)) return QStringLiteral("no file card");
    for (auto* bar : window().findChildren<TransientBar*>()) delete bar;
    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
    TransientBar* bar = nullptr;
    if (!waitUntil([&] { return (bar = window().findChild<TransientBar*>()) != nullptr; }, kWait * 3)) {
      return _r.media && _r.media->downloads()->known(card->ref().id) ? QStringLiteral("saved") : QStringLiteral("no bar");
    }
    value = bar->text();
    return {};
  }

  QString waitCopies(qint64 chatId, int count, QString& value) {
    auto* chats = client() ? dynamic_cast<ChatsModel*>(client()->chats()) : nullptr;
    if (!chats) return QStringLiteral("no chats");
    int held = 0;
    const bool reached = waitUntil(
        [&] {
          held = 0;
          // The requests turn the event loop, which may change the thread: its ids first.
          QStringList ids;
          for (const auto& m : chats->thread(chatId).messages) {
            if (m->id != 0 && m->content && m->content->media()) ids << m->content->media()->id;
          }
          for (const QString& id : ids) {
            try {
              const J sources = testing::runTask(
                  client()->api().get(QStringLiteral("/api/media/") + id + QStringLiteral("/sources")));
              if (!sources.objList("sources").empty()) ++held;
            } catch (const std::exception&) {
            }
          }
          if (held >= count) return true;
          testing::spin(500);
          return false;
        },
        kWait);
    value = QString::number(held);
    return reached ? QString() : QStringLiteral("copies of %1").arg(held);
  }

  QString clearServer(const QString& period, QString& value) {
    ChatView* view = chat();
    if (!view) return QStringLiteral("no chat open");
    RichTextField* field = view->findChild<RichTextField*>(QStringLiteral("composer.field"));
    if (!field) return QStringLiteral("no composer");
    field->setFocus();
    for (const QChar ch : QStringLiteral("/clear ") + period) {
      QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
    QTest::keyClick(field, Qt::Key_Return);
    QLabel* text = nullptr;
    if (!waitUntil([&] { return (text = visible<QLabel>(QStringLiteral("dialog.text"))) != nullptr; }, kWait)) {
      return QStringLiteral("no confirmation");
    }
    static const QRegularExpression counts(QStringLiteral("(\\d+) файлов · .*У (\\d+) файлов нет"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const auto m = counts.match(text->text());
    if (!m.hasMatch()) return QStringLiteral("the dialog reads: ") + text->text();
    value = m.captured(1) + QLatin1Char(' ') + m.captured(2);
    if (!click(QStringLiteral("dialog.yes"))) return QStringLiteral("no confirm button");
    const bool done = waitUntil(
        [&] {
          auto* progress = visible<QWidget>(QStringLiteral("clear.progress"));
          auto* title = progress ? progress->findChild<QLabel*>(QStringLiteral("dialog.title")) : nullptr;
          return title && title->text() == QStringLiteral("Очистка завершена");
        },
        kWait);
    if (!done) return QStringLiteral("the removal did not end");
    return click(QStringLiteral("clear.close")) ? QString() : QStringLiteral("no close button");
  }

  QString playVoice(QString& value) {
    VoiceAttachment* row = nullptr;
    if (!waitUntil([&] { return (row = lowest<VoiceAttachment>()) != nullptr; }, kWait)) return QStringLiteral("no voice note");
    VoicePlayback* voice = _r.providers.voicePlayback();
    if (!voice) return QStringLiteral("no player");
    QTest::mouseClick(row, Qt::LeftButton, {}, row->buttonRect().center().toPoint());
    const bool playing = waitUntil([&] { return voice->playing() && voice->positionMs() > 0; }, kWait);
    if (!playing) return QStringLiteral("does not play: ") + voice->error().value_or(QString());
    value = QString::number(voice->durationMs());
    return {};
  }

  QString lookNow(QString& value) {
    Appearance* look = _r.providers.appearance();
    if (!client() || !look) return QStringLiteral("no appearance");
    const ThemeMode mode = client()->themeMode();
    const QString name = mode == ThemeMode::dark ? QStringLiteral("dark") : mode == ThemeMode::light ? QStringLiteral("light") : QStringLiteral("system");
    value = QStringLiteral("%1 %2 %3")
                .arg(name)
                .arg(look->chatStyle().textSize)
                .arg(Theme::current().dark() ? QStringLiteral("night") : QStringLiteral("day"));
    return {};
  }

  LockScreen* lockScreen() {
    for (LockScreen* s : window().findChildren<LockScreen*>())
      if (s->isVisibleTo(&window())) return s;
    return nullptr;
  }

  QString unlock(const QString& code, QString& value) {
    LockScreen* screen = nullptr;
    if (!waitUntil([&] { return (screen = lockScreen()) != nullptr && screen->field()->isEnabled(); }, kWait)) {
      return QStringLiteral("no lock screen to type in");
    }
    QLineEdit* edit = screen->field()->edit();
    edit->setFocus();
    QTest::keyClicks(edit, code);
    QTest::keyClick(edit, Qt::Key_Return);
    QPointer<LockScreen> shown(screen);
    if (!waitUntil([&] { return !shown || !shown->busy(); }, kWait)) return QStringLiteral("the check does not end");
    if (_r.lock->locked() && shown) {
      QStringList lines;
      for (QLabel* l : shown->findChildren<QLabel*>())
        if (l->isVisibleTo(shown) && !l->text().isEmpty()) lines << l->text();
      value = lines.join(QLatin1Char('|'));
      return {};
    }
    value = QStringLiteral("opened");
    return {};
  }

  Running& _r;
  std::shared_ptr<KeptTones> _tones;
  // Files are picked from the journey's answers and handed to nobody when opened.
  FakeFilePicker _picker;
  FakeFileOpener _opener;
  // How late the interface thread answers.
  testing::LoopWatch _watch{0};
  // The microphone records the WAV a journey gives.
  QTemporaryDir _recordings;
  test::DeviceScript _mic;
  test::ScopedDevices _devices{_mic, _recordings.path()};
};

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  QApplication app(argc, argv);
  // Pictures of settled screens: no motion between states.
  Motion::setReduced(true);
  auto tones = std::make_shared<KeptTones>();
  // Release lists signed with the journey's key.
  const QByteArray releaseKey = QByteArray::fromBase64(qgetenv("PELK_JOURNEY_RELEASE_KEY"));
  // With a sound server of the journey's own, sound goes through it: its microphone or none.
  const bool sound = qEnvironmentVariableIsSet("PULSE_SERVER");
  std::unique_ptr<Running> program =
      startPelk({}, Devices{rtc::openGstStack(sound ? rtc::GstStackOptions{} : testSources()), tones, releaseKey});
  Driver driver(*program, tones);
  auto input = testing::readStdinCommands([&driver](const QList<QByteArray>& words) { driver.run(words); });
  answer(QStringLiteral("ok started"));
  const int code = app.exec();
  input.reset();
  finishPelk(*program);
  program.reset();
  return code;
}
