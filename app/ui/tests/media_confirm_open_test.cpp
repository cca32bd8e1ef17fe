// The in-window question before a received program or script opens.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "run_task.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/confirm_open.h"
#include "widgets/overlays.h"

using namespace pelk;
using pelk::testing::waitUntil;

namespace {

// A bare top-level widget with an overlay host laid over its whole area, enough for a dialog to
// appear in. The host is a child of root, so Qt deletes it with root; root has to stay declared
// first because the host is built on it.
struct Window {
  QWidget root;
  OverlayHost* host;
  Window() : host(new OverlayHost(&root)) {
    root.resize(520, 420);
    host->setGeometry(root.rect());
    root.show();
  }
  // Looks only at visible buttons, so one left in the tree by a closed dialog does not count. A
  // null result therefore also serves as the sign that the question has gone.
  QPushButton* button(const char* name) const {
    for (auto* b : root.findChildren<QPushButton*>(QString::fromLatin1(name))) {
      if (b->isVisible()) return b;
    }
    return nullptr;
  }
};

// Puts the fake in place as the process-wide opener, so tests read the paths from its list. The
// destructor body runs before the member is destroyed, so the global pointer is cleared while the
// fake still exists.
struct ConfirmOpener {
  FakeFileOpener fake;
  ConfirmOpener() { FileOpener::setCurrent(&fake); }
  ~ConfirmOpener() { FileOpener::setCurrent(nullptr); }
};

// Each variant asks afresh, as a dialog is built in the look of its moment.
void shots(Window& w, const QString& name) {
  QDir().mkpath(PELK_UI_SHOTS_DIR);
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      QApplication::processEvents();
      auto asked = askOpenFile(&w.root, QString::fromUtf8("invoice\u202Efdp.sh"));
      EXPECT_TRUE(waitUntil([&] { return w.button("dialog.yes") != nullptr; }));
      QApplication::processEvents();
      // Dark at 1.5 with the name confirm_open gives confirm_open_night_150.png.
      EXPECT_TRUE(w.root.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/%1_%2_%3.png")
                                    .arg(name, dark ? QStringLiteral("night") : QStringLiteral("day"))
                                    .arg(int(scale * 100))));
      w.host->closeTop();
      EXPECT_FALSE(pelk::testing::runTask(std::move(asked)));
      // Without this wait the next round could find the old button and photograph the previous
      // look.
      EXPECT_TRUE(waitUntil([&] { return w.button("dialog.yes") == nullptr; }));
    }
  }
  // The theme is shared by the whole process, so later tests need it back at light and 100 %.
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

}  // namespace

TEST(ConfirmOpen, AScriptOpensOnlyAfterOpen) {
  Motion::setReduced(true);
  ConfirmOpener opener;
  QTemporaryDir dir;
  // The name reads as a PDF only because of a right-to-left override.
  const QString path = dir.filePath(QString::fromUtf8("invoice\u202Efdp.sh"));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\necho hi\n");
  }
  Window w;
  shots(w, QStringLiteral("confirm_open"));
  // "No" goes first: the empty list checked in the "yes" round then also proves that the refusal
  // opened nothing.
  for (const char* answer : {"dialog.no", "dialog.yes"}) {
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
      auto opening = openReceived(path, QStringLiteral("application/x-shellscript"), confirmOpenIn(&w.root));
      co_await opening;
      done = true;
    };
    auto task = run();
    ASSERT_TRUE(waitUntil([&] { return w.button(answer) != nullptr; }));
    auto labels = w.root.findChildren<QLabel*>(QStringLiteral("dialog.title"));
    ASSERT_FALSE(labels.isEmpty());
    // The last label is the newest dialog's, as earlier ones may still be in the tree.
    EXPECT_EQ(labels.last()->text(), "Открыть файл?");
    const auto texts = w.root.findChildren<QLabel*>(QStringLiteral("dialog.text"));
    // The override character between "invoice" and "fdp" is missing from the text shown, so the
    // real .sh ending stays readable.
    EXPECT_EQ(texts.last()->text(), "«invoicefdp.sh» может запустить программу на этом компьютере. "
                                     "Открывайте, только если доверяете отправителю.");
    EXPECT_EQ(w.button("dialog.yes")->text(), "Открыть");
    EXPECT_EQ(w.button("dialog.no")->text(), "Отмена");
    EXPECT_TRUE(opener.fake.opened.isEmpty());
    w.button(answer)->click();
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }
  // One entry from two rounds, and with the path unaltered: the override is dropped only for
  // display.
  EXPECT_EQ(opener.fake.opened, QStringList{path});
  // Escape answers no.
  bool done = false;
  // With an empty MIME type the question still has to come up, here for a name ending in .sh.
  auto run = [&]() -> QCoro::Task<void> {
    auto opening = openReceived(path, QString(), confirmOpenIn(&w.root));
    co_await opening;
    done = true;
  };
  auto task = run();
  ASSERT_TRUE(waitUntil([&] { return w.button("dialog.yes") != nullptr; }));
  EXPECT_TRUE(w.host->closeTop());
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The single entry is the one from the "yes" round.
  EXPECT_EQ(opener.fake.opened.size(), 1);
  Motion::setReduced(false);
}

TEST(ConfirmOpen, AGoneWindowAnswersNo) {
  ConfirmOpener opener;
  // Declared outside the block so that it outlives the window it asks in; the call must then
  // finish with false instead of waiting for an answer.
  ConfirmOpen confirm;
  {
    Window w;
    confirm = confirmOpenIn(&w.root);
  }
  EXPECT_FALSE(pelk::testing::runTask(confirm(QStringLiteral("/tmp/x.sh"))));
}
