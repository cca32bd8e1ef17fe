#include "calls/rtc/stack.h"
#include "errors.h"
#include "log.h"

namespace pelk::rtc {

namespace {

// A build without a media stack: every call ends at its start.
class MissingStack final : public Stack {
 public:
  QCoro::Task<PeerConnectionPtr> createPeerConnection(Json) override { throw missing(); }
  StreamPtr createLocalStream(const QString&) override { return nullptr; }
  QCoro::Task<StreamPtr> getUserMedia(Json) override { throw missing(); }
  QCoro::Task<StreamPtr> getDisplayMedia(Json) override { throw missing(); }
  QCoro::Task<std::vector<Device>> devices() override { co_return std::vector<Device>{}; }
  QCoro::Task<std::vector<ScreenSource>> screenSources(QSize) override { co_return std::vector<ScreenSource>{}; }
  QCoro::Task<void> selectAudioInput(QString) override { co_return; }
  QCoro::Task<void> selectAudioOutput(QString) override { co_return; }
  std::unique_ptr<Renderer> createRenderer() override { return std::make_unique<NoRenderer>(); }
  bool canShareScreen() const override { return false; }
  bool picksScreenSource() const override { return false; }

 private:
  struct NoRenderer final : Renderer {
    QCoro::Task<void> initialize() override { co_return; }
    void setSource(StreamPtr, std::optional<QString>) override {}
    void dispose() override {}
  };
  static StateError missing() { return StateError(QStringLiteral("медиа-стек не собран")); }
};

}  // namespace

std::shared_ptr<Stack> createStack() { return std::make_shared<MissingStack>(); }

}  // namespace pelk::rtc
