// Writes the seed corpus of every fuzz target with the program's own writers:
//   fuzz_seeds <corpus folder>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "json.h"

namespace {

using Seeds = std::vector<QByteArray>;

void write(const QString& root, const QString& target, const Seeds& seeds) {
  QDir dir(root + "/" + target);
  dir.mkpath(".");
  for (size_t i = 0; i < seeds.size(); ++i) {
    QFile f(dir.filePath(QString("seed-%1").arg(i, 3, 10, QChar('0'))));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(seeds[i]);
  }
}

QByteArray dump(const pelk::Json& j) { return QByteArray::fromStdString(j.dump()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);
  write(root, "fuzz_json",
        {dump(pelk::ApiError(409, "devices", "Ошибка", pelk::Json{{"extra", {1, 2}}}).toJson()),
         R"({"a":[{"b":1}],"c":"QUJD","d":7.0,"e":null,"f":[1,2]})"});
  write(root, "fuzz_b64", {pelk::b64e("hello").toLatin1(), "-_8=", ""});
  return 0;
}
