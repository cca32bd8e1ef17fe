#pragma once
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "errors.h"

namespace pelk {

// A named channel to a native host service: a method name and a map of arguments in,
// one value out. Layers that stand in for a host service implement it.
class NativeChannel {
 public:
  virtual ~NativeChannel() = default;
  // Fails with ChannelMissing when nothing answers the channel, ChannelError otherwise.
  virtual QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) = 0;
};

// A failure reported by the native side: a code and a message.
class ChannelError : public PelkError {
 public:
  ChannelError(QString code, QString message) : PelkError(std::move(message)), _code(std::move(code)) {}
  const QString& code() const noexcept { return _code; }

 private:
  QString _code;
};

// Nobody answers the channel or the method.
class ChannelMissing : public ChannelError {
 public:
  explicit ChannelMissing(const QString& what)
      : ChannelError(QStringLiteral("missing"), QStringLiteral("Нет обработчика: ") + what) {}
};

}  // namespace pelk
