/*
 * Checks JSON values and id keys, and turns a caught exception into a short reason, leaving its
 * what() text to the log line.
 */
#include "server_guard.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "errors.h"
#include "json.h"

namespace pelk::testserver {

namespace {
// A scalar counts 0 and each array or object adds one, so [] is 1 and [[1]] is 2.
int depthOf(const Json& v) {
  int deepest = 0;
  if (v.is_structured()) {
    for (const Json& item : v) deepest = std::max(deepest, depthOf(item));
    return deepest + 1;
  }
  return 0;
}
}  // namespace

// Both bounds are inclusive, and a value nested too deep is never serialized.
bool fitsStored(const Json& value) { return depthOf(value) <= kStoredDepth && value.dump().size() <= kStoredBytes; }

qint64 idKey(const std::string& key) {
  bool ok = false;
  const qint64 id = QByteArray::fromStdString(key).toLongLong(&ok);
  // An empty key, or a number past 64 bits, also lands here; the message quotes at most 40
  // characters.
  if (!ok) throw FormatError(QStringLiteral("ключ «%1» не номер").arg(QString::fromStdString(key).left(40)));
  return id;
}

QString refusal(const std::exception& e) {
  if (const auto* format = dynamic_cast<const FormatError*>(&e)) return format->message();
  if (dynamic_cast<const Json::type_error*>(&e)) return QStringLiteral("значение неверного типа");
  if (dynamic_cast<const Json::out_of_range*>(&e)) return QStringLiteral("нет нужного значения");
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e))
    return QStringLiteral("неверное число");
  return QStringLiteral("неверные данные");
}

void logRefusal(const QByteArray& what, const QString& why, const std::exception& e) {
  std::fprintf(stderr, "pelk-test-server: отказ: %s: %s (%s)\n", what.toStdString().c_str(), why.toUtf8().constData(),
               e.what());
  std::fflush(stderr);
}

}  // namespace pelk::testserver
