#pragma once
#include <QString>
#include <functional>

#include "errors.h"

// The message of the program's error that fn raises, or "" when it raises none.
inline QString messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const pelk::PelkError& e) {
    return e.message();
  }
  return {};
}
