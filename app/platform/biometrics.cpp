#include "platform/biometrics.h"

namespace pelk {
namespace {

class NoBiometrics final : public Biometrics {
 public:
  QCoro::Task<std::optional<QString>> available() override { co_return std::nullopt; }
  QCoro::Task<bool> verify(QString) override { co_return false; }
  QCoro::Task<std::optional<QString>> enroll() override { co_return std::nullopt; }
};

}  // namespace

std::shared_ptr<Biometrics> Biometrics::system() { return std::make_shared<NoBiometrics>(); }

}  // namespace pelk
