#pragma once
#include <optional>

#include "providers/runtime_scope.h"

namespace pelk::test {

// A runtime configuration source that serves what the test puts in `cfg`.
class FixedRuntime : public RuntimeConfigSource {
 public:
  RuntimeConfig cfg = RuntimeConfig::empty();
  RuntimeConfig config() const override { return cfg; }
  std::optional<QString> notice() const override { return std::nullopt; }
  void dismissNotice() override {}
  QCoro::Task<void> refresh() override { co_return; }
};

}  // namespace pelk::test
