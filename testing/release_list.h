#pragma once
// A release list as a server publishes it for the self-update: one package for this platform,
// with the list's signature under a release key.
#include <QCryptographicHash>
#include <QString>
#include <map>
#include <optional>

#include "identity.h"
#include "json.h"

namespace pelk::testing {

struct ReleaseList {
  QString version;
  QString title = QStringLiteral("Быстрее");
  std::optional<QString> notes{};       // left out of the list unless set
  QByteArray package = "zip";
  QString file = QStringLiteral("pelk.zip");
  std::optional<qint64> size{};         // the package's own unless set
  std::optional<std::string> sha256{};  // the package's own unless set

  QByteArray bytes() const {
    Json list{{"app", "pelk"}, {"version", version.toStdString()}, {"title", title.toStdString()}};
    if (notes) list["notes"] = notes->toStdString();
    list["linux"] = {{"file", file.toStdString()},
                     {"version", version.toStdString()},
                     {"size", size.value_or(package.size())},
                     {"sha256", sha256.value_or(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString())}};
    return QByteArray::fromStdString(list.dump(2));
  }
  // The list, its signature and the package, by the names the server gives them.
  std::map<QString, QByteArray> files(const SigningKeyPair& signer) const {
    const QByteArray list = bytes();
    return {{QStringLiteral("version.json"), list},
            {QStringLiteral("version.json.sig"), signer.sign(list).toBase64() + "\n"},
            {file, package}};
  }
};

}  // namespace pelk::testing
