#pragma once
#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include "crypto_error.h"

namespace pelk::test {

// What opening a message says when its tag does not match.
inline const QString kTagError = QStringLiteral("Не расшифровывается: другой ключ или данные повреждены");

inline QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

// Runs fn and gives the message of the PelkCryptoException it raised, or "" when it raised
// nothing of that kind.
template <typename F>
QString cryptoMessage(F&& fn) {
  try {
    fn();
  } catch (const PelkCryptoException& e) {
    return e.message();
  }
  return {};
}

}  // namespace pelk::test
