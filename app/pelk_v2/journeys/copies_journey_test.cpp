// Media the server no longer holds comes from the copy a member's device keeps.
#include <QCryptographicHash>
#include <QDate>
#include <QRandomGenerator>

#include "journey_fixture.h"

using namespace pelk;

namespace {

using Journey = test::JourneyFixture;

QByteArray noise(qint64 size, quint32 seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator gen(seed);
  gen.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return bytes;
}

QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

// Alice, the server's owner, sends Bob a photo and files below and above 32 MiB while he is on
// his chat list, and one more file whose copy her device no longer keeps; then she clears the
// server's copies of today. Bob opens each: the three come identical from her device's copies,
// and the fourth tells him that no copy is to be had.
TEST_F(Journey, FilesTheServerClearedComeFromTheSendersCopy) {
  meet(QStringLiteral("k"), QStringLiteral("Сейчас пришлю файлы"));
  if (HasFatalFailure()) return;
  bob->ok(QStringLiteral("go-home"));

  const QByteArray lost = noise(300 * 1024 + 7, 81);
  EXPECT_EQ(alice->ok(QStringLiteral("attach file ") + write(QStringLiteral("lost.bin"), lost)), QStringLiteral("lost.bin"));
  alice->ok(QStringLiteral("clear-copies"));

  const QByteArray small = noise(4 * 1024 * 1024 + 5, 82);
  const QByteArray big = noise(40 * 1024 * 1024 + 9, 83);
  EXPECT_EQ(alice->ok(QStringLiteral("attach media ") + write(QStringLiteral("beach.png"), test::twoColourPicture())),
            QStringLiteral("beach.jpg"));
  EXPECT_EQ(alice->ok(QStringLiteral("attach file ") + write(QStringLiteral("small.bin"), small)), QStringLiteral("small.bin"));
  EXPECT_EQ(alice->ok(QStringLiteral("attach file ") + write(QStringLiteral("big.bin"), big)), QStringLiteral("big.bin"));
  EXPECT_EQ(bob->ok(QStringLiteral("wait-copies ") + chat + QStringLiteral(" 3")), QStringLiteral("3"));

  // Four files of today on the server, one of them with no device's copy.
  const QString today = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"));
  EXPECT_EQ(alice->ok(QStringLiteral("clear-server ") + today + QLatin1Char('-') + today), QStringLiteral("4 1"));

  bob->ok(QStringLiteral("open-chat ") + chat);
  EXPECT_TRUE(test::showsTwoColours(bob->ok(QStringLiteral("open-photo"))));
  bob->ok(QStringLiteral("close-photo"));
  EXPECT_EQ(bob->ok(QStringLiteral("open-file small.bin")), sha256Of(small));
  EXPECT_EQ(bob->ok(QStringLiteral("open-file big.bin"), 400000), sha256Of(big));
  bob->ok(QStringLiteral("shot copies_bob_from_copies"));

  const QString why = bob->ok(QStringLiteral("file-error lost.bin"));
  EXPECT_TRUE(why.startsWith(QStringLiteral("Копии файла сейчас недоступны."))) << why.toStdString();
  bob->ok(QStringLiteral("shot copies_bob_no_copy"));
}
