// Whole journeys of two users, each in a program of their own, through the real start-up.
#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include "calls/tones.h"
#include "journey_fixture.h"
#include "run_task.h"
#include "media/qr_scanner.h"
#include "media/tests/test_clips.h"
#include "notify/sounds.h"
#include "sound_server.h"

using namespace pelk;

namespace {

using Journey = test::JourneyFixture;

// What the program's "ring" answers for these bytes.
QString ringOf(const QByteArray& bytes) {
  return QString::number(bytes.size()) + QLatin1Char(' ') +
         QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

// Alice and Bob register, Alice finds Bob and writes, Bob answers; each sees the other on line
// and, once Bob has quit, when he was last seen.
TEST_F(Journey, RegisterFindWriteAndPresence) {
  meet(QStringLiteral("j"), QStringLiteral("Привет, Боб!"));
  if (HasFatalFailure()) return;
  bob->ok(QStringLiteral("send Привет, Алиса!"));
  alice->ok(QStringLiteral("wait-text Привет, Алиса!"));
  alice->ok(QStringLiteral("wait-status 60000 в сети"));
  bob->ok(QStringLiteral("wait-status 60000 в сети"));
  alice->ok(QStringLiteral("shot journey1_alice_chat"));
  bob->ok(QStringLiteral("shot journey1_bob_chat"));

  ASSERT_TRUE(bob->quit());
  alice->ok(QStringLiteral("wait-status 60000 был(а) только что"));
  alice->ok(QStringLiteral("shot journey1_alice_bob_left"));
  alice->ok(QStringLiteral("wait-status 120000 был(а) 1 минуту назад"));
}

// Alice calls Bob with sound and pictures from test sources: Bob's program rings with the ring
// he chose (the siren, then his own file), he answers, both receive the other's media, Alice
// hangs up and both are back in the chat with its record. A logout during a call ends it.
TEST_F(Journey, CallRingsAnswersCarriesMediaAndEnds) {
  meet(QStringLiteral("c"), QStringLiteral("Позвоню?"));
  if (HasFatalFailure()) return;

  // The siren rings.
  bob->ok(QStringLiteral("set-ring siren"));
  alice->ok(QStringLiteral("call video"));
  bob->ok(QStringLiteral("wait-phase incoming"));
  EXPECT_EQ(bob->ok(QStringLiteral("ring")), ringOf(Sounds::builtIn(Sounds::kSiren)));
  bob->ok(QStringLiteral("shot journey3_bob_ringing"));
  bob->ok(QStringLiteral("tap Отклонить"));
  alice->ok(QStringLiteral("wait-phase ended"));

  // His own file rings; he answers and both sides receive the other's media.
  const QString own = root.filePath(QStringLiteral("own-ring.wav"));
  const QByteArray ownBytes = CallTones::wav({{660, 0.4}, {0, 0.2}, {880, 0.4}});
  QFile file(own);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(ownBytes) == ownBytes.size());
  file.close();
  bob->ok(QStringLiteral("set-ring-file ") + own);
  alice->ok(QStringLiteral("call video"));
  bob->ok(QStringLiteral("wait-phase incoming"));
  EXPECT_EQ(bob->ok(QStringLiteral("ring")), ringOf(ownBytes));
  bob->ok(QStringLiteral("tap Ответить"));
  alice->ok(QStringLiteral("wait-phase active"));
  bob->ok(QStringLiteral("wait-phase active"));
  alice->ok(QStringLiteral("media"));
  bob->ok(QStringLiteral("media"));
  alice->ok(QStringLiteral("shot journey3_alice_in_call"));
  bob->ok(QStringLiteral("shot journey3_bob_in_call"));
  alice->ok(QStringLiteral("tap Завершить"));
  alice->ok(QStringLiteral("wait-phase ended"));
  bob->ok(QStringLiteral("wait-phase ended"));
  alice->ok(QStringLiteral("wait-record ended"));
  bob->ok(QStringLiteral("wait-record ended"));
  alice->ok(QStringLiteral("shot journey3_alice_after_call"));

  // A logout in the middle of a call ends it on both sides.
  alice->ok(QStringLiteral("call audio"));
  bob->ok(QStringLiteral("wait-phase incoming"));
  bob->ok(QStringLiteral("tap Ответить"));
  alice->ok(QStringLiteral("wait-phase active"));
  bob->ok(QStringLiteral("logout"));
  bob->ok(QStringLiteral("wait-phase ended"));
  alice->ok(QStringLiteral("wait-phase ended"));
}

// Bob signs out and in again, so his program is a device Alice's running program has never
// met: her call from the chat's header rings there at once, and he answers.
TEST_F(Journey, ACallRingsOnTheDeviceThePeerSignedInWithAgain) {
  meet(QStringLiteral("d"), QStringLiteral("Сейчас выйду и зайду"));
  if (HasFatalFailure()) return;
  bob->ok(QStringLiteral("logout"));
  bob->ok(QStringLiteral("signin bob_d"));
  alice->ok(QStringLiteral("call audio"));
  bob->ok(QStringLiteral("wait-phase incoming"));
  bob->ok(QStringLiteral("shot journey8_bob_ringing_again"));
  bob->ok(QStringLiteral("tap Ответить"));
  alice->ok(QStringLiteral("wait-phase active"));
  bob->ok(QStringLiteral("wait-phase active"));
  alice->ok(QStringLiteral("tap Завершить"));
  bob->ok(QStringLiteral("wait-phase ended"));
  alice->ok(QStringLiteral("wait-record ended"));
}

// Playback and QR reading open their modules the first time they are used: after a call, Alice's
// program plays a video and reads a QR code.
TEST_F(Journey, AfterACallPlaysAVideoAndScansACode) {
  meet(QStringLiteral("q"), QStringLiteral("Видео и код"));
  if (HasFatalFailure()) return;
  alice->ok(QStringLiteral("call audio"));
  bob->ok(QStringLiteral("wait-phase incoming"));
  bob->ok(QStringLiteral("tap Ответить"));
  alice->ok(QStringLiteral("wait-phase active"));
  alice->ok(QStringLiteral("tap Завершить"));
  bob->ok(QStringLiteral("wait-phase ended"));

  const QString clip = root.filePath(QStringLiteral("clip.mp4"));
  QFile video(clip);
  ASSERT_TRUE(video.open(QIODevice::WriteOnly));
  video.write(pelk::testing::makeClip(pelk::testing::twoColours(320, 180), 1.0));
  video.close();
  EXPECT_EQ(alice->ok(QStringLiteral("play ") + clip), QStringLiteral("playing"));

  const QString link = QStringLiteral("https://pelk.example/u/bob_q");
  const QImage code = encodeQrCode(link);
  ASSERT_FALSE(code.isNull());
  QImage picture(code.width() * 8 + 64, code.height() * 8 + 64, QImage::Format_RGB32);
  picture.fill(Qt::white);
  QPainter(&picture).drawImage(QPoint(32, 32), code.scaled(code.width() * 8, code.height() * 8));
  const QString path = root.filePath(QStringLiteral("code.png"));
  ASSERT_TRUE(picture.save(path));
  EXPECT_EQ(alice->ok(QStringLiteral("scan ") + path), link);
}

// The application lock: a code set before a restart locks the program after it; wrong codes
// are refused, the fifth starts a 30 s wait, and the right code opens once it is over.
TEST_F(Journey, LockAsksForTheCodeAfterARestart) {
  alice = program(QStringLiteral("alice"));
  ASSERT_TRUE(alice->started);
  alice->ok(QStringLiteral("register alice_l Алиса"));
  alice->ok(QStringLiteral("set-lock 1357"));
  ASSERT_TRUE(alice->quit());

  // Without a secret service the session is not kept: Alice signs in again.
  alice = program(QStringLiteral("alice"));
  ASSERT_TRUE(alice->started);
  alice->ok(QStringLiteral("signin alice_l"));
  alice->ok(QStringLiteral("lock-screen"));
  alice->ok(QStringLiteral("shot journey6_locked"));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(alice->ok(QStringLiteral("unlock 0000")).contains(QStringLiteral("Неверный код-пароль"))) << i;
  }
  const QString fifth = alice->ok(QStringLiteral("unlock 0000"));
  EXPECT_TRUE(fifth.contains(QStringLiteral("Слишком много попыток — подождите"))) << fifth.toStdString();
  alice->ok(QStringLiteral("shot journey6_waiting"));
  EXPECT_EQ(alice->ok(QStringLiteral("unlock-after-wait 1357")), QStringLiteral("opened"));
}

// Alice sends a photo, a file and a voice note recorded from her microphone; Bob sees all
// three in their chat, opens the photo and the file and plays the voice note.
TEST_F(Journey, PhotoFileAndVoiceNoteArriveOpenAndPlay) {
  meet(QStringLiteral("m"), QStringLiteral("Смотри, что у меня есть"));
  if (HasFatalFailure()) return;
  const QString photo = write(QStringLiteral("beach.png"), test::twoColourPicture());
  QByteArray notes;
  for (int i = 0; i < 400; ++i) notes += "Строка " + QByteArray::number(i) + " списка покупок\n";
  const QString notesPath = write(QStringLiteral("notes.txt"), notes);
  // Two seconds of two tones, as the microphone hears them.
  const QString voice = write(QStringLiteral("voice.wav"), CallTones::wav({{440, 1.0}, {660, 1.0}}));

  EXPECT_EQ(alice->ok(QStringLiteral("attach media ") + photo), QStringLiteral("beach.jpg"));
  EXPECT_EQ(alice->ok(QStringLiteral("attach file ") + notesPath), QStringLiteral("notes.txt"));
  EXPECT_GE(alice->ok(QStringLiteral("record ") + voice + QStringLiteral(" 2000")).toDouble(), 2.0);
  alice->ok(QStringLiteral("shot journey2_alice_sent"));

  EXPECT_EQ(bob->ok(QStringLiteral("wait-media photo")), QStringLiteral("beach.jpg"));
  EXPECT_EQ(bob->ok(QStringLiteral("wait-media file")), QStringLiteral("notes.txt"));
  bob->ok(QStringLiteral("wait-media voice"));
  bob->ok(QStringLiteral("shot journey2_bob_received"));

  // The viewer shows the picture: red on the left, blue on the right.
  EXPECT_TRUE(test::showsTwoColours(bob->ok(QStringLiteral("open-photo"))));
  bob->ok(QStringLiteral("shot journey2_bob_photo"));
  bob->ok(QStringLiteral("close-photo"));

  // The file is saved, then opened: the very bytes Alice picked.
  EXPECT_EQ(bob->ok(QStringLiteral("open-file")),
            QString::fromLatin1(QCryptographicHash::hash(notes, QCryptographicHash::Sha256).toHex()));
  bob->ok(QStringLiteral("shot journey2_bob_file_saved"));

  // The voice note plays: the player runs over the recording's two seconds.
  EXPECT_NEAR(bob->ok(QStringLiteral("play-voice")).toDouble(), 2000.0, 100.0);
  bob->ok(QStringLiteral("shot journey2_bob_playing"));
}

// Alice holds the record button for 4 s with her real microphone (a sound server whose
// microphone plays a tone); Bob gets a note of that sound's length and his player agrees.
TEST_F(Journey, AVoiceNoteFromTheMicrophoneArrivesWithItsLength) {
  pelk::testing::SoundServer sound;
  const QString why = sound.start({.microphone = true, .toneHz = 440});
  if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  sound.useInThisProcess();  // the programs inherit it
  meet(QStringLiteral("v"), QStringLiteral("Скажу голосом"));
  if (HasFatalFailure()) return;

  const double stated = alice->ok(QStringLiteral("record-mic 4000")).toDouble();
  EXPECT_GE(stated, 3.5);
  bob->ok(QStringLiteral("wait-media voice"));
  EXPECT_NEAR(bob->ok(QStringLiteral("play-voice")).toDouble(), stated * 1000, 200.0);
  bob->ok(QStringLiteral("shot journey_voice_mic_bob_playing"));
}

// A release the server lists, signed with the key the program trusts: the banner offers it
// on the sign-in page, on the chat list until it is closed there, and on the sign-in page
// again once signed out.
TEST_F(Journey, AReleaseIsOfferedOnTheSignInPageAndTheChatList) {
  publishRelease(QStringLiteral("2.1.0"));
  const QString offer = QStringLiteral("Вышла версия 2.1.0");
  alice = program(QStringLiteral("alice"));
  ASSERT_TRUE(alice->started);
  EXPECT_EQ(alice->ok(QStringLiteral("update-banner")), offer);
  alice->ok(QStringLiteral("shot journey5_sign_in"));

  alice->ok(QStringLiteral("register alice_u Алиса"));
  EXPECT_EQ(alice->ok(QStringLiteral("update-banner")), offer);
  alice->ok(QStringLiteral("shot journey5_chat_list"));
  alice->ok(QStringLiteral("dismiss-update"));
  alice->ok(QStringLiteral("no-update-banner"));

  alice->ok(QStringLiteral("logout"));
  EXPECT_EQ(alice->ok(QStringLiteral("update-banner")), offer);
  alice->ok(QStringLiteral("shot journey5_signed_out"));
}

// Both programs and the server stop and start again on the same folders: the account's name,
// the chat with its history and the chosen look come back. Without a secret service the
// session is not kept, so each signs in again; then they write on.
TEST_F(Journey, EverythingComesBackAfterARestartOfBothProgramsAndTheServer) {
  meet(QStringLiteral("r"), QStringLiteral("До перезапуска"));
  if (HasFatalFailure()) return;
  bob->ok(QStringLiteral("send Ответ до перезапуска"));
  alice->ok(QStringLiteral("wait-text Ответ до перезапуска"));
  alice->ok(QStringLiteral("set-look"));
  const QString look = QStringLiteral("dark 18 night");
  EXPECT_EQ(alice->ok(QStringLiteral("look")), look);
  alice->ok(QStringLiteral("shot journey7_before"));

  ASSERT_TRUE(alice->quit());
  ASSERT_TRUE(bob->quit());
  const quint16 port = server.port();
  server.stop();
  ASSERT_TRUE(server.start(serverData(), releases(), port)) << "pelk-test-server did not start again";

  alice = program(QStringLiteral("alice"));
  bob = program(QStringLiteral("bob"));
  ASSERT_TRUE(alice->started && bob->started);
  EXPECT_EQ(alice->ok(QStringLiteral("username")), QStringLiteral("alice_r"));
  EXPECT_EQ(alice->ok(QStringLiteral("look")), look);
  alice->ok(QStringLiteral("shot journey7_restarted"));
  alice->ok(QStringLiteral("signin alice_r"));
  bob->ok(QStringLiteral("signin bob_r"));

  alice->ok(QStringLiteral("open-chat ") + chat);
  alice->ok(QStringLiteral("wait-text До перезапуска"));
  alice->ok(QStringLiteral("wait-text Ответ до перезапуска"));
  EXPECT_EQ(alice->ok(QStringLiteral("look")), look);
  alice->ok(QStringLiteral("shot journey7_history"));
  bob->ok(QStringLiteral("open-chat ") + chat);
  bob->ok(QStringLiteral("wait-text До перезапуска"));
  alice->ok(QStringLiteral("send После перезапуска"));
  bob->ok(QStringLiteral("wait-text После перезапуска"));
  bob->ok(QStringLiteral("shot journey7_bob_after"));
}

// Alice deletes a message for everyone from its menu: it leaves both open chats, and a
// deleted message Bob had not read leaves his unread count.
TEST_F(Journey, AMessageDeletedForEveryoneLeavesBothSides) {
  meet(QStringLiteral("x"), QStringLiteral("Сейчас будет лишнее"));
  if (HasFatalFailure()) return;
  alice->ok(QStringLiteral("send Лишнее слово"));
  bob->ok(QStringLiteral("wait-text Лишнее слово"));
  alice->ok(QStringLiteral("delete Лишнее слово"));
  alice->ok(QStringLiteral("wait-gone Лишнее слово"));
  bob->ok(QStringLiteral("wait-gone Лишнее слово"));
  bob->ok(QStringLiteral("shot journey9_bob_after_delete"));

  bob->ok(QStringLiteral("go-home"));
  alice->ok(QStringLiteral("send Останется"));
  alice->ok(QStringLiteral("send Передумала"));
  EXPECT_EQ(bob->ok(QStringLiteral("wait-unread ") + chat + QStringLiteral(" 2")), QStringLiteral("2"));
  alice->ok(QStringLiteral("delete Передумала"));
  EXPECT_EQ(bob->ok(QStringLiteral("wait-unread ") + chat + QStringLiteral(" 1")), QStringLiteral("1"));
  bob->ok(QStringLiteral("open-chat ") + chat);
  bob->ok(QStringLiteral("wait-text Останется"));
  bob->ok(QStringLiteral("wait-gone Передумала"));
}

// A chat that holds a direct file's card, open on both sides, and the programs quit cleanly;
// so does one that opened the chat again after a new start.
TEST_F(Journey, QuittingAfterADirectFileCardEndsCleanly) {
  meet(QStringLiteral("d"), QStringLiteral("Лови файл"));
  if (HasFatalFailure()) return;
  const QString file = write(QStringLiteral("notes.txt"), QByteArray(64 * 1024, 'p'));
  EXPECT_EQ(alice->ok(QStringLiteral("share-direct ") + file), QStringLiteral("notes.txt"));
  EXPECT_EQ(bob->ok(QStringLiteral("wait-direct")), QStringLiteral("notes.txt"));
  EXPECT_EQ(alice->ok(QStringLiteral("wait-direct")), QStringLiteral("notes.txt"));
  EXPECT_TRUE(bob->quit());

  bob = program(QStringLiteral("bob"));
  ASSERT_TRUE(bob->started);
  bob->ok(QStringLiteral("signin bob_d"));
  bob->ok(QStringLiteral("open-chat ") + chat);
  EXPECT_EQ(bob->ok(QStringLiteral("wait-direct")), QStringLiteral("notes.txt"));
  EXPECT_TRUE(bob->quit());
  EXPECT_TRUE(alice->quit());
}

// Bob downloads Alice's direct file over the data channel and pauses it five times, in the
// middle and near the end: Alice's program keeps answering its driver at once, its interface
// thread never a second late, and each "Продолжить" goes on; the saved file is identical.
TEST_F(Journey, ADirectDownloadPausedNearTheEndLeavesTheSenderAnsweringAndResumesWhole) {
  meet(QStringLiteral("p"), QStringLiteral("Большой файл"));
  if (HasFatalFailure()) return;
  alice->ok(QStringLiteral("no-lan"));
  bob->ok(QStringLiteral("no-lan"));
  QByteArray bytes(64 * 1024 * 1024 + 321, Qt::Uninitialized);
  QRandomGenerator gen(77);
  gen.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  const QString file = write(QStringLiteral("big.bin"), bytes);
  EXPECT_EQ(alice->ok(QStringLiteral("share-direct ") + file), QStringLiteral("big.bin"));
  EXPECT_EQ(bob->ok(QStringLiteral("wait-direct")), QStringLiteral("big.bin"));

  alice->ok(QStringLiteral("ping"));
  bob->ok(QStringLiteral("download-direct"));
  for (const int percent : {30, 55, 80, 90, 95}) {
    SCOPED_TRACE(percent);
    const QString paused = bob->ok(QStringLiteral("pause-direct %1").arg(percent));
    ASSERT_FALSE(paused.isEmpty());
    // The sender answers at once, again and again, while its side of the link comes down;
    // from the pause on, its interface thread is never a second late.
    QElapsedTimer clock;
    clock.start();
    for (bool first = true; clock.elapsed() < 3000; first = false) {
      QElapsedTimer asked;
      asked.start();
      const QString late = alice->ok(QStringLiteral("ping"), 5000);
      EXPECT_LT(asked.elapsed(), 2000);
      if (!first) {
        EXPECT_LT(late.toLongLong(), 1000);
      }
      pelk::testing::spin(200);
    }
    if (percent == 95) bob->ok(QStringLiteral("shot journey10_bob_paused"));
    bob->ok(QStringLiteral("resume-direct"));
  }
  const QString got = bob->ok(QStringLiteral("wait-direct-done"), 180000);
  EXPECT_EQ(got, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
  EXPECT_TRUE(bob->quit());
  EXPECT_TRUE(alice->quit());
}

// Alice quits while Bob downloads her direct file: Bob's card says at once that she is away,
// and when she starts again (the same profile) the download goes on by itself to an
// identical file.
TEST_F(Journey, ADirectDownloadWhoseSenderQuitsWaitsAndGoesOnWhenSheIsBack) {
  // Programs keep their sessions in it and come back signed in on the same device.
  pelk::testing::KeyringDaemon keyring;
  if (const QString why = keyring.start(bus.address); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  meet(QStringLiteral("q"), QStringLiteral("Держи файл"));
  if (HasFatalFailure()) return;
  alice->ok(QStringLiteral("no-lan"));
  bob->ok(QStringLiteral("no-lan"));
  QByteArray bytes(64 * 1024 * 1024 + 123, Qt::Uninitialized);
  QRandomGenerator gen(78);
  gen.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  const QString file = write(QStringLiteral("away.bin"), bytes);
  EXPECT_EQ(alice->ok(QStringLiteral("share-direct ") + file), QStringLiteral("away.bin"));
  EXPECT_EQ(bob->ok(QStringLiteral("wait-direct")), QStringLiteral("away.bin"));

  bob->ok(QStringLiteral("download-direct"));
  ASSERT_FALSE(bob->ok(QStringLiteral("wait-direct-at 30")).isEmpty());
  ASSERT_TRUE(alice->quit());
  const QString took = bob->ok(QStringLiteral("wait-direct-text 5000 Отправитель сейчас не в сети"));
  EXPECT_FALSE(took.isEmpty());
  bob->ok(QStringLiteral("shot journey11_bob_sender_away"));

  // Her session was kept: she comes back signed in, on the same device.
  alice = program(QStringLiteral("alice"));
  ASSERT_TRUE(alice->started);
  const QString got = bob->ok(QStringLiteral("wait-direct-done"), 180000);
  EXPECT_EQ(got, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
  EXPECT_TRUE(bob->quit());
  EXPECT_TRUE(alice->quit());
}
