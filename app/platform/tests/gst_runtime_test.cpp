/*
 * Checks that GStreamer can be initialised repeatedly, that missing elements are reported by name,
 * and that work posted from another thread runs on the interface thread unless its context object
 * is gone.
 */
#include <QObject>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "platform/gst_runtime.h"
#include "run_task.h"

namespace pelk {
namespace {

TEST(GstRuntime, StartsOnceAndNamesOnlyMissingElements) {
  ASSERT_EQ(gst::initialize(), std::nullopt);
  EXPECT_EQ(gst::initialize(), std::nullopt);
  // Present and missing names alternate, so the comparison also requires the order asked to be
  // kept.
  const QStringList asked{QStringLiteral("fakesink"), QStringLiteral("pelk-no-such-element"),
                          QStringLiteral("webrtcbin"), QStringLiteral("pelk-other-missing")};
  EXPECT_EQ(gst::missingElements(asked),
            (QStringList{QStringLiteral("pelk-no-such-element"), QStringLiteral("pelk-other-missing")}));
}

TEST(GstRuntime, PostsFromAnotherThreadToTheInterfaceThread) {
  QThread* ran = nullptr;
  std::thread worker([&] { gst::postToInterface(nullptr, [&] { ran = QThread::currentThread(); }); });
  worker.join();
  ASSERT_TRUE(testing::waitUntil([&] { return ran != nullptr; }));
  EXPECT_EQ(ran, QThread::currentThread());
}

TEST(GstRuntime, ACallForADestroyedContextIsDropped) {
  auto context = std::make_unique<QObject>();
  std::atomic<int> dropped{0};
  bool later = false;
  std::thread worker([&] {
    gst::postToInterface(context.get(), [&] { ++dropped; });
  });
  worker.join();
  context.reset();
  QObject survivor;
  // Posted after the first call, so by the time this one has run, the first would have run too had
  // it not been dropped.
  gst::postToInterface(&survivor, [&] { later = true; });
  ASSERT_TRUE(testing::waitUntil([&] { return later; }));
  EXPECT_EQ(dropped, 0);
}

}  // namespace
}  // namespace pelk
