/*
 * Talks to the X server through xcb and its EWMH helpers: lists the managed windows, reads and
 * changes the active one, and copies a window's picture into RGBA. One connection, opened once and
 * owned by the desktop object, serves all requests. Each query waits for its reply, so results
 * describe the moment of the call and a window may vanish between two of them. The pictures can
 * then be resized and encoded as PNG without the server.
 */
#include "menubar/core/x11_desktop.h"

#include <png.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvane {

// Owns the connection and the EWMH atoms. The atoms are wiped only once they were fully set up,
// and before the disconnect. Early returns in connect rely on this destructor to close a
// connection that was opened but not usable.
struct X11Desktop::Conn {
  xcb_connection_t* conn = nullptr;
  int screenNumber = 0;
  xcb_screen_t* screen = nullptr;
  xcb_ewmh_connection_t ewmh{};
  bool ewmhReady = false;

  ~Conn() {
    if (ewmhReady) xcb_ewmh_connection_wipe(&ewmh);
    if (conn) xcb_disconnect(conn);
  }
};

X11Desktop::X11Desktop(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
X11Desktop::~X11Desktop() = default;

base::Result<std::unique_ptr<X11Desktop>> X11Desktop::connect(const std::string& display) {
  auto c = std::make_unique<Conn>();
  c->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &c->screenNumber);
  // xcb_connect hands back a connection object even when it fails, so the error state has to be
  // asked for separately.
  if (!c->conn || xcb_connection_has_error(c->conn)) return base::fail("无法连接 X 显示服务");
  const xcb_setup_t* setup = xcb_get_setup(c->conn);
  auto it = xcb_setup_roots_iterator(setup);
  // The display string may name a screen other than the first. The iterator is stepped to it, and
  // running out of screens counts as a failed connection.
  for (int i = 0; i < c->screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return base::fail("无法连接 X 显示服务");
  c->screen = it.data;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c->conn, &c->ewmh);
  if (!cookies || !xcb_ewmh_init_atoms_replies(&c->ewmh, cookies, nullptr)) return base::fail("无法读取窗口管理器信息");
  c->ewmhReady = true;
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(c)));
}

bool X11Desktop::managed() {
  // A running EWMH window manager announces itself with a check window on the root; no property,
  // or window 0, means there is none.
  xcb_window_t wm = 0;
  return xcb_ewmh_get_supporting_wm_check_reply(&c_->ewmh,
                                                 xcb_ewmh_get_supporting_wm_check(&c_->ewmh, c_->screen->root), &wm,
                                                 nullptr) &&
         wm != 0;
}

namespace {

bool hasAtom(const xcb_ewmh_get_atoms_reply_t& r, xcb_atom_t a) {
  return std::find(r.atoms, r.atoms + r.atoms_len, a) != r.atoms + r.atoms_len;
}

// The length limit counts 32-bit units, so at most 4096 bytes are read. The string is built with
// an explicit length and keeps embedded NUL bytes, which the class lookup in clients depends on. A
// missing property gives an empty string.
std::string textProperty(xcb_connection_t* conn, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  auto* r = xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, prop, type, 0, 1024), nullptr);
  if (!r) return "";
  std::string out(static_cast<const char*>(xcb_get_property_value(r)),
                  static_cast<size_t>(xcb_get_property_value_length(r)));
  std::free(r);
  return out;
}

}  // namespace

std::vector<X11Window> X11Desktop::clients() {
  std::vector<X11Window> out;
  xcb_ewmh_get_windows_reply_t list;
  if (!xcb_ewmh_get_client_list_reply(&c_->ewmh, xcb_ewmh_get_client_list(&c_->ewmh, c_->screenNumber), &list,
                                      nullptr))
    return out;
  xcb_connection_t* conn = c_->conn;
  // Each lookup below may fail on its own, for instance because the window has just closed. Its
  // fields then keep their defaults and the window is still listed.
  for (uint32_t i = 0; i < list.windows_len; ++i) {
    xcb_window_t w = list.windows[i];
    X11Window win;
    win.id = w;
    uint32_t pid = 0;
    if (xcb_ewmh_get_wm_pid_reply(&c_->ewmh, xcb_ewmh_get_wm_pid(&c_->ewmh, w), &pid, nullptr))
      win.pid = static_cast<int32_t>(pid);
    std::string wmClass = textProperty(conn, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    // The property holds two strings, each ended by NUL: "code\0Code\0" gives instance "code" and
    // class "Code". Without a NUL the whole text is the instance and the class stays empty.
    size_t nul = wmClass.find('\0');
    win.instance = wmClass.substr(0, nul);
    if (nul != std::string::npos) {
      std::string rest = wmClass.substr(nul + 1);
      win.cls = rest.substr(0, rest.find('\0'));
    }
    xcb_ewmh_get_utf8_strings_reply_t name;
    if (xcb_ewmh_get_wm_name_reply(&c_->ewmh, xcb_ewmh_get_wm_name(&c_->ewmh, w), &name, nullptr)) {
      win.title.assign(name.strings, name.strings_len);
      xcb_ewmh_get_utf8_strings_reply_wipe(&name);
    } else {
      // Older clients set only the plain WM_NAME, so it serves when the UTF-8 name is absent.
      win.title = textProperty(conn, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    }
    xcb_ewmh_get_atoms_reply_t atoms;
    if (xcb_ewmh_get_wm_state_reply(&c_->ewmh, xcb_ewmh_get_wm_state(&c_->ewmh, w), &atoms, nullptr)) {
      win.hidden = hasAtom(atoms, c_->ewmh._NET_WM_STATE_HIDDEN);
      xcb_ewmh_get_atoms_reply_wipe(&atoms);
    }
    if (xcb_ewmh_get_wm_window_type_reply(&c_->ewmh, xcb_ewmh_get_wm_window_type(&c_->ewmh, w), &atoms, nullptr)) {
      // Only the first type is looked at, since the list is in the client's order of preference.
      // An empty list counts as normal.
      win.normal = atoms.atoms_len == 0 || atoms.atoms[0] == c_->ewmh._NET_WM_WINDOW_TYPE_NORMAL;
      xcb_ewmh_get_atoms_reply_wipe(&atoms);
    }
    if (auto* a = xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr)) {
      win.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
    }
    if (auto* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr)) {
      win.width = g->width;
      win.height = g->height;
      std::free(g);
      // The geometry's own position is relative to the parent, which is often a frame added by the
      // window manager. Translating the window's (0, 0) to the root gives its place on the screen.
      if (auto* t = xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, w, c_->screen->root, 0, 0),
                                                    nullptr)) {
        win.x = t->dst_x;
        win.y = t->dst_y;
        std::free(t);
      }
    }
    out.push_back(std::move(win));
  }
  xcb_ewmh_get_windows_reply_wipe(&list);
  return out;
}

std::optional<uint32_t> X11Desktop::activeWindow() {
  xcb_window_t w = 0;
  if (!xcb_ewmh_get_active_window_reply(&c_->ewmh, xcb_ewmh_get_active_window(&c_->ewmh, c_->screenNumber), &w,
                                        nullptr) ||
      w == 0)
    return std::nullopt;
  return w;
}

void X11Desktop::activate(uint32_t window) {
  // Source 2: a pager acting for the user, which window managers obey without focus stealing
  // prevention.
  xcb_ewmh_request_change_active_window(&c_->ewmh, c_->screenNumber, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                        XCB_CURRENT_TIME, XCB_NONE);
  // No reply is awaited here, so without the flush the request could stay in the output buffer.
  xcb_flush(c_->conn);
}

base::Result<RgbaImage> X11Desktop::capture(uint32_t window) {
  xcb_connection_t* conn = c_->conn;
  // The size is needed first because the image request must name its rectangle. A missing reply is
  // taken to mean that the window has gone.
  auto* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
  if (!g) return base::fail("窗口已关闭");
  int w = g->width, h = g->height, depth = g->depth;
  std::free(g);
  xcb_generic_error_t* err = nullptr;
  auto* img = xcb_get_image_reply(
      conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<uint16_t>(w),
                          static_cast<uint16_t>(h), ~0u),
      &err);
  if (!img) {
    std::free(err);
    return base::fail("无法获取窗口画面");
  }
  const uint8_t* data = xcb_get_image_data(img);
  int length = xcb_get_image_data_length(img);
  RgbaImage out;
  // The copy below reads four bytes per pixel without further checks, so the reply must hold that
  // many: 100 by 50 pixels need 20000 bytes.
  if ((depth != 24 && depth != 32) || length < w * h * 4) {
    std::free(img);
    return base::fail("窗口画面格式不受支持");
  }
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // 32 bits per pixel, blue first on little-endian servers.
  for (size_t i = 0, n = static_cast<size_t>(w) * static_cast<size_t>(h); i < n; ++i) {
    out.pixels[4 * i] = data[4 * i + 2];
    out.pixels[4 * i + 1] = data[4 * i + 1];
    out.pixels[4 * i + 2] = data[4 * i];
    // The fourth byte carries no meaning at depth 24, so every pixel is made opaque.
    out.pixels[4 * i + 3] = 255;
  }
  // The data pointer refers into this reply, so it can be freed only after the copy.
  std::free(img);
  return out;
}

// Bilinear scaling: each target pixel blends the four source pixels around its centre. Target
// sides are raised to at least 1. An empty source returns a zeroed picture early, because there
// would be no pixel to clamp to.
RgbaImage scaled(const RgbaImage& src, int width, int height) {
  RgbaImage out;
  out.width = std::max(width, 1);
  out.height = std::max(height, 1);
  out.pixels.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, 0);
  if (src.width < 1 || src.height < 1) return out;
  double sx = static_cast<double>(src.width) / out.width, sy = static_cast<double>(src.height) / out.height;
  auto at = [&](int x, int y, int c) {
    x = std::clamp(x, 0, src.width - 1);
    y = std::clamp(y, 0, src.height - 1);
    return static_cast<double>(src.pixels[(static_cast<size_t>(y) * static_cast<size_t>(src.width) + static_cast<size_t>(x)) * 4 + static_cast<size_t>(c)]);
  };
  for (int y = 0; y < out.height; ++y) {
    // The halves align pixel centres. Shrinking 4 rows to 2 gives sy = 2, so row 0 maps to 0.5 and
    // averages source rows 0 and 1.
    double fy = (y + 0.5) * sy - 0.5;
    int y0 = static_cast<int>(std::floor(fy));
    double ty = fy - y0;
    for (int x = 0; x < out.width; ++x) {
      double fx = (x + 0.5) * sx - 0.5;
      // Floor matters for negative positions. Enlarging 2 columns to 4 maps column 0 to -0.25, so
      // x0 is -1 and tx is 0.75; both neighbours clamp to column 0. Truncation would give x0 = 0
      // and a negative weight.
      int x0 = static_cast<int>(std::floor(fx));
      double tx = fx - x0;
      for (int c = 0; c < 4; ++c) {
        double v = (at(x0, y0, c) * (1 - tx) + at(x0 + 1, y0, c) * tx) * (1 - ty) +
                   (at(x0, y0 + 1, c) * (1 - tx) + at(x0 + 1, y0 + 1, c) * tx) * ty;
        out.pixels[(static_cast<size_t>(y) * static_cast<size_t>(out.width) + static_cast<size_t>(x)) * 4 + static_cast<size_t>(c)] =
            static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return out;
}

// Encodes twice: the first call has no buffer and only reports the size, the second writes into a
// string of that size. The row stride of 0 tells libpng that rows are packed without gaps, so the
// pixels must hold width * height * 4 bytes.
base::Result<std::string> encodePNG(const RgbaImage& img) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(img.width);
  p.height = static_cast<png_uint_32>(img.height);
  p.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, img.pixels.data(), 0, nullptr))
    return base::fail("无法编码 PNG");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&p, out.data(), &size, 0, img.pixels.data(), 0, nullptr))
    return base::fail("无法编码 PNG");
  // The second call stores the number of bytes written in `size`, and the string is cut to it.
  out.resize(size);
  return out;
}

}  // namespace kelvane
