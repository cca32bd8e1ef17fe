#pragma once
#include <QString>
#include <exception>
#include <string>

namespace pelk {

// Base of the program's own errors: one Russian (or machine) message.
class PelkError : public std::exception {
 public:
  explicit PelkError(QString message) : _message(std::move(message)), _utf8(_message.toStdString()) {}
  const QString& message() const noexcept { return _message; }
  const char* what() const noexcept override { return _utf8.c_str(); }

 private:
  QString _message;
  std::string _utf8;
};

// Malformed input: JSON, base64, a wire model.
class FormatError : public PelkError {
 public:
  using PelkError::PelkError;
};

// An operation that the current state does not allow ("Нет соединения с сервером").
class StateError : public PelkError {
 public:
  using PelkError::PelkError;
};

// Text of any exception, for logs and for "prefix: error" lines.
inline QString errorText(const std::exception& e) {
  if (auto p = dynamic_cast<const PelkError*>(&e)) return p->message();
  return QString::fromUtf8(e.what());
}

}  // namespace pelk
