/*
 * Loads the message fonts that have files and registers them with Qt, sharing one attempt per file
 * between callers. ensure splits a font into weights, and load turns each into a resource path and
 * looks it up in the map behind files(). The first caller for a path puts a completion there and
 * spawns register_, while later callers wait on the same one. A successful entry stays in the map,
 * so the file is not read again.
 */
#include "appearance/chat_fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QHash>

#include "awaitables.h"
#include "crypto_worker.h"
#include "log.h"
#include "spawn.h"

namespace pelk {

namespace {

struct FontFiles {
  const char* stem;
  QStringList weights;
};

FontFiles filesOf(ChatFont font) {
  const QStringList three{QStringLiteral("Regular"), QStringLiteral("Medium"), QStringLiteral("Bold")};
  switch (font) {
    case ChatFont::inter: return {"Inter", three};
    case ChatFont::ptSans: return {"PTSans", {QStringLiteral("Regular"), QStringLiteral("Bold")}};
    case ChatFont::nunito: return {"Nunito", three};
    case ChatFont::lora: return {"Lora", three};
    case ChatFont::mono: return {"JetBrainsMono", three};
    case ChatFont::roboto:
    case ChatFont::system: break;
  }
  // roboto and system end here. The null stem makes assetPath return an empty string, and the
  // empty weight list gives ensure nothing to wait for.
  return {nullptr, {}};
}

int registered = 0;

QHash<QString, std::shared_ptr<Completion>>& files() {
  static QHash<QString, std::shared_ptr<Completion>> map;
  return map;
}

// The path and the completion are taken by value, so they live in the coroutine while the worker
// reads. An exception from the reader becomes an error text, so waiters are released on failure
// too.
QCoro::Task<void> register_(QString path, std::shared_ptr<Completion> done) {
  ChatFonts::Reader read = ChatFonts::reader();
  auto job = [read, path] { return read(path); };
  auto task = onWorker(std::move(job));
  QString error;
  try {
    const std::optional<QByteArray> bytes = co_await task;
    if (!bytes) error = QStringLiteral("файла нет");
    else if (QFontDatabase::addApplicationFontFromData(*bytes) < 0) error = QStringLiteral("шрифт не принят");
    else ++registered;
  } catch (const std::exception& e) {
    error = errorText(e);
  }
  if (!error.isEmpty()) {
    // The entry goes before complete() wakes the waiters, so one that calls load again starts a
    // new read instead of joining the failed one. The comparison keeps an entry that belongs to
    // another attempt.
    if (files().value(path) == done) files().remove(path);
    debugLog(QStringLiteral("шрифт ") + path, error);
  }
  done->complete();
}

}  // namespace

QList<ChatFont> ChatFonts::available() {
  return {ChatFont::roboto, ChatFont::system, ChatFont::inter, ChatFont::ptSans,
          ChatFont::nunito, ChatFont::lora,   ChatFont::mono};
}

QString ChatFonts::label(ChatFont font) {
  return font == ChatFont::system ? QStringLiteral("Системный") : ChatStyle{.font = font}.fontFamily();
}

QStringList ChatFonts::weights(ChatFont font) { return filesOf(font).weights; }

QString ChatFonts::assetPath(ChatFont font, const QString& weight) {
  const FontFiles f = filesOf(font);
  if (!f.stem) return {};
  return QStringLiteral(":/assets/fonts/extra/%1-%2.ttf").arg(QLatin1String(f.stem), weight);
}

ChatFonts::Reader& ChatFonts::reader() {
  static Reader read = [](const QString& path) -> std::optional<QByteArray> {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
  };
  return read;
}

QCoro::Task<void> ChatFonts::load(ChatFont font, QString weight) {
  const QString path = assetPath(font, weight);
  if (path.isEmpty()) co_return;
  std::shared_ptr<Completion> done = files().value(path);
  if (!done) {
    done = Completion::make();
    // Stored before register_ is spawned, so a load of the same path during the read finds it.
    files().insert(path, done);
    spawn(register_(path, done), QStringLiteral("шрифт"));
  }
  auto wait = done->wait();
  co_await wait;
}

void ChatFonts::request(ChatFont font) {
  static unsigned asked = 0;
  // One bit per enum value: inter is 2, so its bit is 1 << 2 = 4.
  const unsigned bit = 1u << unsigned(font);
  if (asked & bit) return;
  asked |= bit;
  spawn(ensure(font), QStringLiteral("шрифт"));
}

int ChatFonts::generation() { return registered; }

QCoro::Task<void> ChatFonts::ensure(ChatFont font) {
  // QCoro tasks start when they are created, so the first loop sets all weights going side by side
  // and the second only waits for them.
  std::vector<QCoro::Task<void>> loads;
  for (const QString& w : weights(font)) loads.push_back(load(font, w));
  for (auto& task : loads) co_await task;
}

}  // namespace pelk
