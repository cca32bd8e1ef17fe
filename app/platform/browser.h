#pragma once
#include <QUrl>

namespace pelk {

// Opens web addresses in the user's browser.
class Browser {
 public:
  virtual ~Browser() = default;
  // False when the system could not hand the address over.
  virtual bool open(const QUrl& url) = 0;

  // The browser the program uses; the desktop's own unless a test set another.
  static Browser& current();
  static void setCurrent(Browser* browser);  // nullptr restores the desktop's
};

// The desktop's default browser.
class DesktopBrowser final : public Browser {
 public:
  bool open(const QUrl& url) override;
};

// Records what was opened and answers as told.
class FakeBrowser final : public Browser {
 public:
  bool open(const QUrl& url) override {
    opened.append(url);
    return works;
  }
  QList<QUrl> opened;
  bool works = true;
};

}  // namespace pelk
