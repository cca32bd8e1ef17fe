/*
 * Checks how a stored sound choice, an optional string, becomes a parsed file record, a display
 * label and playable bytes. Parsing, labels and built-in tones are tested without a store. The
 * last test saves bytes in a store under a temporary folder, plays them through the choice string,
 * then removes them and expects the built-in tone for the same kind of event.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "calls/tones.h"
#include "notify/sounds.h"
#include "run_task.h"
#include "state/wallpaper_store.h"

using namespace pelk;
using pelk::testing::runTask;

TEST(Sounds, CustomFileValuesParseOnlyWhenWhole) {
  auto f = Sounds::file(Sounds::fileChoice("0123456789abcdef01234567.mp3", "audio/mpeg", "a|b.mp3"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "0123456789abcdef01234567.mp3");
  EXPECT_EQ(f->mime, "audio/mpeg");
  // The bar separates the fields, so fileChoice turns one inside a label into a space: "a|b.mp3"
  // comes back as "a b.mp3".
  EXPECT_EQ(f->label, "a b.mp3");
  // A label with "|" written by someone else keeps it.
  EXPECT_EQ(Sounds::file(QStringLiteral("file:n|audio/ogg|x|y"))->label, "x|y");
  // In order: empty name, missing label, nothing after the prefix, two built-in keys, and three
  // fields without the "file:" prefix.
  for (const char* bad : {"file:|audio/ogg|x", "file:n|audio/ogg", "file:", "bell", "siren", "n|m|l"})
    EXPECT_FALSE(Sounds::file(QString::fromUtf8(bad))) << bad;
  EXPECT_FALSE(Sounds::file(std::nullopt));
}

TEST(Sounds, LabelsFollowTheKind) {
  struct Case {
    std::optional<QString> value;
    // Some keys belong to one kind only: "soft" has its own label when ring is true, "bell" when
    // it is false, "siren" in both. Elsewhere the label is that of an unset value.
    bool ring;
    const char* label;
  } cases[] = {
      {std::nullopt, true, "Мелодия Pelk"},
      {std::nullopt, false, "Динь-динь"},
      {"siren", true, "Сирена"},
      {"siren", false, "Сирена"},
      {"soft", true, "Мягкий"},
      {"soft", false, "Динь-динь"},
      {"bell", false, "Колокольчик"},
      {"bell", true, "Мелодия Pelk"},
      {"file:n|audio/wav|мой.wav", true, "Свой: мой.wav"},
      {"file:|audio/wav|мой.wav", false, "Динь-динь"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Sounds::label(c.value, c.ring), QString::fromUtf8(c.label)) << c.value.value_or("null").toStdString();
}

TEST(Sounds, ResolvesBuiltInKeysByKind) {
  struct Case {
    std::optional<QString> value;
    bool ring;
    const QByteArray& tone;
  } cases[] = {
      {std::nullopt, false, CallTones::message()},
      {std::nullopt, true, CallTones::incoming()},
      {"siren", true, CallTones::siren()},
      {"siren", false, CallTones::siren()},
      {"drop", false, CallTones::drop()},
      {"drop", true, CallTones::incoming()},
      {"digital", true, CallTones::digital()},
      {"classic", false, CallTones::message()},
      {"file:|audio/wav|x", true, CallTones::incoming()},
      {"file:n|audio/wav", false, CallTones::message()},
  };
  for (const Case& c : cases) {
    // A null store is enough here, because both "file:" values fail to parse and fall back before
    // a store is needed.
    auto sound = runTask(Sounds::resolve(nullptr, c.value, c.ring));
    EXPECT_EQ(sound.mime, "audio/wav");
    EXPECT_TRUE(sound.bytes == c.tone) << c.value.value_or("null").toStdString() << ' ' << c.ring;
  }
  EXPECT_TRUE(Sounds::builtIn("ding") == CallTones::message());
  EXPECT_TRUE(Sounds::builtIn("nonsense") == CallTones::message());
}

TEST(Sounds, CustomFilesPlayFromTheStoreAndFallBackWhenGone) {
  QTemporaryDir dir;
  auto store = std::make_shared<WallpaperStore>(dir.path());
  const QByteArray bytes("OggS fake sound bytes");
  QString name = runTask(store->save(bytes, QStringLiteral("audio/ogg")));
  QString value = Sounds::fileChoice(name, QStringLiteral("audio/ogg"), QStringLiteral("тревога.ogg"));

  auto sound = runTask(Sounds::resolve(store, value, true));
  EXPECT_EQ(sound.bytes, bytes);
  EXPECT_EQ(sound.mime, "audio/ogg");

  runTask(store->remove(name));
  // The value still parses after the removal, so this fallback comes from the missing bytes, and
  // ring picks which default tone replaces them.
  sound = runTask(Sounds::resolve(store, value, true));
  EXPECT_TRUE(sound.bytes == CallTones::incoming());
  EXPECT_EQ(sound.mime, "audio/wav");
  sound = runTask(Sounds::resolve(store, value, false));
  EXPECT_TRUE(sound.bytes == CallTones::message());

  // A name that is no store name never reaches the disk.
  sound = runTask(Sounds::resolve(store, QStringLiteral("file:../prefs.json|audio/wav|x"), false));
  EXPECT_TRUE(sound.bytes == CallTones::message());
}
