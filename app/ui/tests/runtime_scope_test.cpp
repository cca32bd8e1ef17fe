/*
 * Checks what RuntimeScope's static lookups return when all they are given is a widget. Without a
 * scope they answer with built-in defaults. In the other tests a scope sits on a fake source and
 * reaches the window through Providers, and values are read from the window or from a page inside
 * it. The source changes its fields first and signals afterwards, and the tests then look at the
 * values, the scope's own signal count and the height of the notice.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "providers/providers.h"
#include "app/root_window.h"
#include "providers/runtime_scope.h"
#include "run_task.h"

using namespace pelk;

namespace {

class FakeSource : public RuntimeConfigSource {
 public:
  RuntimeConfig cfg = RuntimeConfig::empty();
  std::optional<QString> shown;
  int refreshes = 0;
  RuntimeConfig config() const override { return cfg; }
  std::optional<QString> notice() const override { return shown; }
  void dismissNotice() override {
    shown.reset();
    emit changed();
  }
  QCoro::Task<void> refresh() override {
    ++refreshes;
    co_return;
  }
  // Both fields are set before the signal goes out, so a listener that reads config() and notice()
  // in response gets the new pair and not a mix of old and new.
  void announce(const char* json, std::optional<QString> notice) {
    cfg = RuntimeConfig::decode(QByteArray(json));
    shown = std::move(notice);
    emit changed();
  }
};

}  // namespace

TEST(RuntimeScope, DefaultsWithoutAScope) {
  QWidget loose;
  EXPECT_EQ(RuntimeScope::text(&loose, "searchHint"), "Найти человека или чат");
  EXPECT_EQ(RuntimeScope::text(&loose, "composerHint"), "Написать сообщение…");
  EXPECT_TRUE(RuntimeScope::flag(&loose, "formattingEnabled"));
  EXPECT_EQ(RuntimeScope::integer(&loose, "autoplayDelayMs"), 180);
  EXPECT_EQ(RuntimeScope::configOf(&loose).revision(), 0);
  EXPECT_EQ(RuntimeScope::retentionText(&loose),
            "больше 200 МБ — 5 сут., больше 500 МБ — 2 сут., больше 1,5 ГБ — 1 сут.");
}

TEST(RuntimeScope, FollowsTheServerAndHidesADismissedNotice) {
  FakeSource source;
  RuntimeScope scope(&source);
  RootWindow window;
  Providers providers;
  providers.runtime = &scope;
  window.setProviders(&providers);
  auto* page = new QWidget;
  window.setPage(page);
  QSignalSpy spy(&scope, &RuntimeScope::changed);
  source.announce(R"({"schema":1,"revision":3,"values":{"searchHint":"Кого ищем?"},"largeFileDays":[7,3,1]})",
                  QStringLiteral("Плановые работы в 3:00"));
  // The announcement changes the configuration and the notice together, yet the screens hear of it
  // once.
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(RuntimeScope::text(page, "searchHint"), "Кого ищем?");
  EXPECT_EQ(RuntimeScope::configOf(page).revision(), 3);
  // The three numbers of largeFileDays fill the three size steps in order, so 7, 3, 1 replaces the
  // default 5, 2, 1.
  EXPECT_EQ(RuntimeScope::retentionText(page),
            "больше 200 МБ — 7 сут., больше 500 МБ — 3 сут., больше 1,5 ГБ — 1 сут.");
  auto* notice = new ServerNotice(page);
  window.show();
  EXPECT_GT(notice->maximumHeight(), 0);
  emit source.changed();  // the same values: no change reaches the screens
  EXPECT_EQ(spy.count(), 1);
  source.dismissNotice();
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(notice->maximumHeight(), 0);
}

TEST(RuntimeScope, ConfigurationForANewerProgramKeepsDefaults) {
  FakeSource source;
  RuntimeScope scope(&source);
  RootWindow window;
  Providers providers;
  providers.runtime = &scope;
  window.setProviders(&providers);
  // The schema is known, but minVersion is above the running version, so the hint inside must not
  // take effect.
  source.announce(R"({"schema":1,"revision":4,"minVersion":"99.0.0","values":{"searchHint":"Кого ищем?"}})",
                  std::nullopt);
  EXPECT_EQ(RuntimeScope::text(&window, "searchHint"), "Найти человека или чат");
}
