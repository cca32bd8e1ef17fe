/*
 * Turns the stored string of a sound choice into a label to show or bytes to play. Labels and
 * playback split custom file values through the same parser and both fall back to the default of
 * the kind, so a stale value still gives a name and a tone. The choice tables and the tone table
 * are separate: a key added to a choice table without a tone row plays the message tone.
 */
#include "notify/sounds.h"

#include <array>

#include "calls/tones.h"
#include "state/wallpaper_store.h"

namespace pelk {

namespace {

const QString kFilePrefix = QStringLiteral("file:");
const QString kWav = QStringLiteral("audio/wav");

}  // namespace

std::span<const Sounds::Entry> Sounds::table(bool ring) {
  // Static storage keeps the returned span valid after the call. The first entry must stay the one
  // defaultKey() names, because label() falls back to it.
  static const std::array<Entry, 4> rings{{
      {QStringLiteral("melody"), QStringLiteral("Мелодия Pelk")},
      {QStringLiteral("classic"), QStringLiteral("Классический")},
      {QStringLiteral("soft"), QStringLiteral("Мягкий")},
      {QStringLiteral("digital"), QStringLiteral("Цифровой")},
  }};
  static const std::array<Entry, 4> messages{{
      {QStringLiteral("ding"), QStringLiteral("Динь-динь")},
      {QStringLiteral("drop"), QStringLiteral("Капля")},
      {QStringLiteral("bell"), QStringLiteral("Колокольчик")},
      {QStringLiteral("click"), QStringLiteral("Щелчок")},
  }};
  if (ring) return rings;
  return messages;
}

bool Sounds::inTable(const QString& key, bool ring) {
  for (const Entry& entry : table(ring))
    if (entry.key == key) return true;
  return false;
}

std::optional<Sounds::File> Sounds::file(const std::optional<QString>& value) {
  if (!value || !value->startsWith(kFilePrefix)) return std::nullopt;
  const QStringList parts = value->mid(kFilePrefix.size()).split(QLatin1Char('|'));
  if (parts.size() < 3 || parts[0].isEmpty()) return std::nullopt;
  // The label is joined again because it may itself hold the separator: "file:ab|audio/mpeg|x|y"
  // gives the label "x|y".
  return File{parts[0], parts[1], parts.mid(2).join(QLatin1Char('|'))};
}

QString Sounds::fileChoice(const QString& name, const QString& mime, const QString& fileName) {
  QString label = fileName;
  // Only the label is cleaned; a "|" in the name or the type would shift the fields that file()
  // reads back.
  label.replace(QLatin1Char('|'), QLatin1Char(' '));
  return kFilePrefix + name + QLatin1Char('|') + mime + QLatin1Char('|') + label;
}

QString Sounds::label(const std::optional<QString>& value, bool ring) {
  if (value == kSiren) return QStringLiteral("Сирена");
  if (auto custom = file(value)) return QStringLiteral("Свой: ") + custom->label;
  const auto entries = table(ring);
  for (const Entry& entry : entries)
    if (value == entry.key) return entry.label;
  return entries.front().label;
}

QCoro::Task<Sounds::Sound> Sounds::resolve(std::shared_ptr<WallpaperStore> store, std::optional<QString> value,
                                           bool ring) {
  QString key;
  if (auto custom = file(value)) {
    if (store) {
      std::optional<QByteArray> bytes = co_await store->load(custom->name);
      if (bytes) co_return Sound{std::move(*bytes), custom->mime};
    }
    // Reached without a store or when the load gives nothing.
    key = defaultKey(ring);
  } else if (value == kSiren) {
    key = kSiren;
  } else if (value && inTable(*value, ring)) {
    // A key counts only within its own kind: "bell" asked for as a ring fails this test and ends
    // as "melody".
    key = *value;
  } else {
    key = defaultKey(ring);
  }
  co_return Sound{builtIn(key), kWav};
}

const QByteArray& Sounds::builtIn(const QString& key) {
  using Tone = const QByteArray& (*)();
  static const std::array<std::pair<QString, Tone>, 8> tones{{
      {QStringLiteral("siren"), &CallTones::siren},
      {QStringLiteral("drop"), &CallTones::drop},
      {QStringLiteral("bell"), &CallTones::bell},
      {QStringLiteral("click"), &CallTones::click},
      {QStringLiteral("melody"), &CallTones::incoming},
      {QStringLiteral("classic"), &CallTones::classic},
      {QStringLiteral("soft"), &CallTones::soft},
      {QStringLiteral("digital"), &CallTones::digital},
  }};
  for (const auto& [name, tone] : tones)
    if (name == key) return tone();
  // "ding" has no row above and gets its tone here.
  return CallTones::message();
}

}  // namespace pelk
