#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "appearance/chat_style.h"

namespace pelk {

// The message fonts that come with the program: registered from the resource bundle on
// first use, each file once per process.
struct ChatFonts {
  static QList<ChatFont> available();
  static QString label(ChatFont font);
  // Empty for the fonts that have no files (roboto and system).
  static QStringList weights(ChatFont font);
  static QString assetPath(ChatFont font, const QString& weight);

  // Starts or joins the loading of every weight; ends when all have ended, loaded or not.
  static QCoro::Task<void> ensure(ChatFont font);
  // Starts or joins the loading of one weight. A failure logs one line and is tried again
  // at the next request.
  static QCoro::Task<void> load(ChatFont font, QString weight);
  // Starts the loading of a font's files once per process without waiting for it; text that
  // needs the font rebuilds when the toolkit announces new fonts (QGuiApplication::fontDatabaseChanged).
  static void request(ChatFont font);
  // Counts the files registered so far: painted text that keeps its layout compares it.
  static int generation();

  // Reads a file's bytes (on a worker); tests count the reads through it.
  using Reader = std::function<std::optional<QByteArray>(const QString& path)>;
  static Reader& reader();
};

}  // namespace pelk
