#pragma once
#include <QByteArray>
#include <QStandardPaths>
#include <QColor>
#include <QRect>
#include <QString>
#include <cstring>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace pelk::testing {

// A private X server for one test: Xvfb picks a free display number and writes it to a pipe.
class XvfbServer {
 public:
  explicit XvfbServer(const QString& size = QStringLiteral("640x480x24")) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    int fds[2];
    if (xvfb.isEmpty() || pipe2(fds, O_CLOEXEC) != 0) return;
    const QByteArray program = xvfb.toLocal8Bit();
    const QByteArray screen = size.toLocal8Bit();
    const char* argv[] = {program.constData(), "-displayfd", "3", "-screen", "0", screen.constData(),
                          "-nolisten", "tcp", "-noreset", nullptr};
    _pid = fork();
    if (_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, even when it crashes
      dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      execv(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    close(fds[1]);
    if (_pid < 0) {
      _pid = 0;
      close(fds[0]);
      return;
    }
    QByteArray number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.isEmpty()) _display = ':' + number;
  }
  ~XvfbServer() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    waitpid(_pid, nullptr, 0);
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", or empty when no server started.
  const QByteArray& display() const { return _display; }

 private:
  pid_t _pid = 0;
  QByteArray _display;
};

// A window of one colour on an X display, shown until destroyed (or this object goes).
class XTestWindow {
 public:
  XTestWindow(const QByteArray& display, QRect rect, QColor colour, const QString& name = {}, bool shown = true)
      : _c(xcb_connect(display.constData(), nullptr)) {
    if (xcb_connection_has_error(_c)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_c)).data;
    _w = xcb_generate_id(_c);
    const uint32_t values[] = {colour.rgb() & 0xffffffu, 1};
    xcb_create_window(_c, XCB_COPY_FROM_PARENT, _w, screen->root, int16_t(rect.x()), int16_t(rect.y()), uint16_t(rect.width()),
                      uint16_t(rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (!name.isEmpty()) {
      const QByteArray n = name.toUtf8();
      const char* utf8 = "UTF8_STRING";
      const char* net = "_NET_WM_NAME";
      auto* type = xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 0, uint16_t(strlen(utf8)), utf8), nullptr);
      auto* prop = xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 0, uint16_t(strlen(net)), net), nullptr);
      xcb_change_property(_c, XCB_PROP_MODE_REPLACE, _w, prop->atom, type->atom, 8, uint32_t(n.size()), n.constData());
      free(type);
      free(prop);
    }
    if (shown) xcb_map_window(_c, _w);
    sync();
  }
  ~XTestWindow() { xcb_disconnect(_c); }
  XTestWindow(const XTestWindow&) = delete;
  XTestWindow& operator=(const XTestWindow&) = delete;

  uint32_t id() const { return _w; }
  QString sourceId() const { return QStringLiteral("window:0x") + QString::number(_w, 16); }
  void destroy() {
    xcb_destroy_window(_c, _w);
    sync();
  }

 private:
  // A round trip: everything asked before has been done by the server.
  void sync() { free(xcb_get_input_focus_reply(_c, xcb_get_input_focus(_c), nullptr)); }
  xcb_connection_t* _c;
  uint32_t _w = 0;
};

}  // namespace pelk::testing
