#pragma once
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace pelk {

// A screen or window that can be shared.
struct DesktopSource {
  QString id;    // "screen:N" or "window:0x…"
  QString name;
  QString type;  // "screen" or "window"
  QImage thumbnail;
};

// Where a source's pictures are taken from: a whole screen of an X display, or one window.
struct DesktopTarget {
  QByteArray display;  // opens on `screen`
  int screen = 0;
  quint32 window = 0;  // 0: the whole screen
};

// The desktop a call can share.
class DesktopCapture {
 public:
  virtual ~DesktopCapture() = default;
  // Whether there is a desktop to share here.
  virtual bool available() const = 0;
  // Screens first, then the windows; thumbnails fitted into `thumbnail` on black.
  virtual std::vector<DesktopSource> sources(QSize thumbnail) const = 0;
  // The target of a listed id (none for an id that is not one or names nothing now);
  // no id: the first screen.
  virtual std::optional<DesktopTarget> target(const std::optional<QString>& id) const = 0;
  // Whether the target still shows (its window was not closed or hidden).
  virtual bool shows(const DesktopTarget& target) const = 0;
};

// Xlib errors (of a shared window that closed while a capture reads it) are ignored instead
// of ending the process. Process-wide; the interface's own X connection ignores them too.
void tolerateX11Errors();

// The X11 display `display` (empty: $DISPLAY). Not available in a Wayland session, where
// an X display shows only the programs that run on it.
std::unique_ptr<DesktopCapture> createX11DesktopCapture(QByteArray display = {});

}  // namespace pelk
