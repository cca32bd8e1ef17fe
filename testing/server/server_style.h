#pragma once
// What the server answers about profile styles. Tests reach it through
// server.area<StyleSupport>().
#include <functional>
#include <optional>

#include "json.h"

namespace pelk::testserver {

struct StyleSupport {
  // The answer of the capability request: none answers 404.
  std::optional<Json> capabilities = Json{{"decorations", 1}};
  // Applied to a profile style before it is kept (a server that changes what it is sent).
  std::function<void(Json&)> filter;
};

}  // namespace pelk::testserver
