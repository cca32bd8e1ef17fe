/*
 * Lists X11 screens and windows with thumbnails, resolves a chosen id to a display name, screen
 * number and window, and tells whether that target can still be shown. The ids that sources()
 * builds are what target() parses, and the result of target() is what shows() takes. Each of these
 * calls opens its own connection and closes it on return, so the display name is the only state
 * kept between them. A window may vanish between any two requests, so a null reply is handled as
 * an ordinary outcome.
 */
#include "platform/desktop_capture.h"

#include <QPainter>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace pelk {

namespace {

// xcb hands replies over as malloc'd memory that the caller must free; a failed request yields
// null, so test the pointer before reading it.
template <typename R>
using Reply = std::unique_ptr<R, decltype(&std::free)>;
template <typename R>
Reply<R> owned(R* r) {
  return Reply<R>(r, &std::free);
}

class Connection {
 public:
  // A null name makes xcb read DISPLAY. A failed connect still returns an object, which is why
  // ok() asks for the error state and the destructor disconnects regardless.
  explicit Connection(const QByteArray& display) : _c(xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr)) {}
  ~Connection() { xcb_disconnect(_c); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return _c && !xcb_connection_has_error(_c); }
  xcb_connection_t* get() const { return _c; }

  // The pointers lead into setup data owned by the connection, so they must not outlive it.
  std::vector<xcb_screen_t*> screens() const {
    std::vector<xcb_screen_t*> out;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(_c)); it.rem; xcb_screen_next(&it)) out.push_back(it.data);
    return out;
  }

  xcb_atom_t atom(const char* name) const {
    // The 1 means "only if it exists": an atom nobody has interned comes back as NONE instead of
    // being created.
    auto r = owned(xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 1, uint16_t(strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  }

  QByteArray property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) const {
    if (name == XCB_ATOM_NONE) return {};
    // The length counts 32-bit units, so at most 262144 bytes are read and a longer value is cut.
    // A property of another type comes back with no bytes.
    auto r = owned(xcb_get_property_reply(_c, xcb_get_property(_c, 0, w, name, type, 0, 1 << 16), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(r.get())), xcb_get_property_value_length(r.get()));
  }

  QString windowName(xcb_window_t w) const {
    const QByteArray utf8 = property(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (!utf8.isEmpty()) return QString::fromUtf8(utf8);
    return QString::fromLatin1(property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING));
  }

  // The managed windows when a window manager lists them, else the root's viewable children.
  std::vector<xcb_window_t> windows(xcb_window_t root) const {
    std::vector<xcb_window_t> out;
    const QByteArray listed = property(root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (!listed.isEmpty()) {
      const auto* ids = reinterpret_cast<const xcb_window_t*>(listed.constData());
      // The ids are 32 bits each, so 12 bytes make three windows.
      out.assign(ids, ids + listed.size() / sizeof(xcb_window_t));
      return out;
    }
    auto tree = owned(xcb_query_tree_reply(_c, xcb_query_tree(_c, root), nullptr));
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      auto a = owned(xcb_get_window_attributes_reply(_c, xcb_get_window_attributes(_c, children[i]), nullptr));
      // Input-only windows have no pixels to capture, and a child destroyed since the tree query
      // has a null reply.
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) out.push_back(children[i]);
    }
    return out;
  }

  QSize size(xcb_drawable_t d) const {
    auto g = owned(xcb_get_geometry_reply(_c, xcb_get_geometry(_c, d), nullptr));
    return g ? QSize(g->width, g->height) : QSize();
  }

  // The drawable's picture; null when it has none to give (unmapped, or not 32-bit pixels).
  QImage grab(xcb_drawable_t d, QSize size) const {
    if (size.isEmpty() || xcb_get_setup(_c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return {};
    auto r = owned(xcb_get_image_reply(
        _c, xcb_get_image(_c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, 0, 0, uint16_t(size.width()), uint16_t(size.height()), ~0u),
        nullptr));
    // Requires exactly four bytes per pixel without row padding: 100x50 must give 20000 bytes, or
    // the QImage below would misread the buffer.
    if (!r || r->depth < 24 || xcb_get_image_data_length(r.get()) != size.width() * size.height() * 4) return {};
    // QImage only wraps the reply's memory, so copy() is needed before the reply is freed on
    // return.
    return QImage(xcb_get_image_data(r.get()), size.width(), size.height(), size.width() * 4, QImage::Format_RGB32).copy();
  }

 private:
  xcb_connection_t* _c;
};

// Scales into the box and centres on black: 1920x1080 in 320x240 becomes 320x180 drawn at y = 30.
// A null picture gives a plain black box.
QImage fitted(const QImage& picture, QSize box) {
  if (box.isEmpty()) return {};
  QImage out(box, QImage::Format_RGB32);
  out.fill(Qt::black);
  if (picture.isNull()) return out;
  const QImage scaled = picture.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPainter p(&out);
  p.drawImage((box.width() - scaled.width()) / 2, (box.height() - scaled.height()) / 2, scaled);
  return out;
}

// The display name that opens on screen `n`: "host:D.n".
QByteArray onScreen(QByteArray display, int n) {
  if (display.isEmpty()) display = qgetenv("DISPLAY");
  const qsizetype colon = display.lastIndexOf(':');
  // Searching after the colon keeps dots in the host name: "a.b:1.0" with n = 2 becomes "a.b:1.2".
  const qsizetype dot = display.indexOf('.', colon + 1);
  if (dot > colon) display.truncate(dot);
  return display + '.' + QByteArray::number(n);
}

QString windowId(xcb_window_t w) { return QStringLiteral("window:0x") + QString::number(w, 16); }

class X11DesktopCapture final : public DesktopCapture {
 public:
  explicit X11DesktopCapture(QByteArray display) : _display(std::move(display)) {}

  bool available() const override {
    // Only the default display is refused in a Wayland session; an explicitly given name is tried
    // anyway.
    if (_display.isEmpty() && (qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
                               !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))) {
      return false;
    }
    return Connection(_display).ok();
  }

  std::vector<DesktopSource> sources(QSize thumbnail) const override {
    std::vector<DesktopSource> out;
    Connection x(_display);
    if (!x.ok()) return out;
    const auto screens = x.screens();
    for (size_t i = 0; i < screens.size(); ++i) {
      const QSize size(screens[i]->width_in_pixels, screens[i]->height_in_pixels);
      // The id counts from 0 and the label from 1.
      out.push_back({QStringLiteral("screen:%1").arg(i), QStringLiteral("Экран %1").arg(i + 1), QStringLiteral("screen"),
                     fitted(x.grab(screens[i]->root, size), thumbnail)});
    }
    for (const auto* screen : screens) {
      for (xcb_window_t w : x.windows(screen->root)) {
        const QString name = x.windowName(w);
        const QSize size = x.size(w);
        if (name.isEmpty() || size.isEmpty()) continue;
        // A window whose pixels can't be read, such as a minimised one, is still listed, with a
        // black thumbnail.
        out.push_back({windowId(w), name, QStringLiteral("window"), fitted(x.grab(w, size), thumbnail)});
      }
    }
    return out;
  }

  std::optional<DesktopTarget> target(const std::optional<QString>& id) const override {
    Connection x(_display);
    if (!x.ok()) return std::nullopt;
    const int screens = int(x.screens().size());
    // No id means the first screen.
    const QString text = id.value_or(QStringLiteral("screen:0"));
    bool ok = false;
    if (text.startsWith(QLatin1String("screen:"))) {
      const int n = text.mid(7).toInt(&ok, 10);
      if (!ok || n < 0 || n >= screens) return std::nullopt;
      return DesktopTarget{onScreen(_display, n), n, 0};
    }
    if (text.startsWith(QLatin1String("window:0x"))) {
      const uint w = text.mid(9).toUInt(&ok, 16);
      if (!ok || w == 0 || x.size(w).isEmpty()) return std::nullopt;
      for (int n = 0; n < screens; ++n) {
        const auto listed = x.windows(x.screens()[n]->root);
        // The window must still be among those windows() lists for a screen; that search also
        // supplies the screen number.
        if (std::find(listed.begin(), listed.end(), w) != listed.end()) return DesktopTarget{onScreen(_display, n), n, w};
      }
    }
    return std::nullopt;
  }

  bool shows(const DesktopTarget& t) const override {
    Connection x(t.display);
    if (!x.ok()) return false;
    // Window 0 stands for a whole screen, for which a working connection is enough.
    if (!t.window) return true;
    auto a = owned(xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), t.window), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  }

 private:
  QByteArray _display;
};

}  // namespace

// Xlib's default handler ends the process on a protocol error. This replaces it process-wide, and
// the static makes later calls do nothing. The xcb requests above don't depend on it, as their
// errors arrive as null replies.
void tolerateX11Errors() {
  static const bool once = [] {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return true;
  }();
  (void)once;
}

std::unique_ptr<DesktopCapture> createX11DesktopCapture(QByteArray display) {
  return std::make_unique<X11DesktopCapture>(std::move(display));
}

}  // namespace pelk
