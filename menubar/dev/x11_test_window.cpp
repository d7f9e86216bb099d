// kelvane-testwin: one X11 window of our own for the desktop tests.
//   kelvane-testwin --class C [--instance I] [--title T] [--size WxH] [--pos X,Y] [--color RRGGBB]
//                   [--type normal|dock] [--iconic]
// Prints "window <id>" once the window is mapped and lives until its standard input closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fputs("usage: kelvane-testwin --class C [--instance I] [--title T] [--size WxH] [--pos X,Y] [--color RRGGBB]\n"
             "                       [--type normal|dock] [--iconic]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cls, instance, title = "window", type = "normal";
  int w = 400, h = 300, x = 0, y = 0;
  uint32_t color = 0x3366cc;
  bool iconic = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--iconic") iconic = true;
    else if (!(v = next())) return usage();
    else if (a == "--class") cls = v;
    else if (a == "--instance") instance = v;
    else if (a == "--title") title = v;
    else if (a == "--type") type = v;
    else if (a == "--size" && std::sscanf(v, "%dx%d", &w, &h) == 2) {}
    else if (a == "--pos" && std::sscanf(v, "%d,%d", &x, &y) == 2) {}
    else if (a == "--color") color = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
    else return usage();
  }
  if (cls.empty()) return usage();
  if (instance.empty()) instance = cls;

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) return 1;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  xcb_ewmh_connection_t ewmh;
  if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) return 1;

  xcb_window_t win = xcb_generate_id(c);
  uint32_t values[] = {color, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  std::string wmClass = instance + '\0' + cls + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(wmClass.size()), wmClass.data());
  xcb_ewmh_set_wm_name(&ewmh, win, static_cast<uint32_t>(title.size()), title.data());
  xcb_ewmh_set_wm_pid(&ewmh, win, static_cast<uint32_t>(::getpid()));
  xcb_atom_t kind = type == "dock" ? ewmh._NET_WM_WINDOW_TYPE_DOCK : ewmh._NET_WM_WINDOW_TYPE_NORMAL;
  xcb_ewmh_set_wm_window_type(&ewmh, win, 1, &kind);
  // A position the window manager keeps (program-specified position and size hints).
  uint32_t hints[18] = {};
  hints[0] = (1u << 2) | (1u << 3);  // PPosition | PSize
  hints[1] = static_cast<uint32_t>(x);
  hints[2] = static_cast<uint32_t>(y);
  hints[3] = static_cast<uint32_t>(w);
  hints[4] = static_cast<uint32_t>(h);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  xcb_map_window(c, win);
  xcb_flush(c);

  bool announced = false;
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      uint8_t t = e->response_type & 0x7f;
      if (t == XCB_MAP_NOTIFY && !announced) {
        announced = true;
        if (iconic) {
          // Minimise through the window manager (WM_CHANGE_STATE, IconicState).
          xcb_intern_atom_reply_t* a =
              xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 15, "WM_CHANGE_STATE"), nullptr);
          xcb_client_message_event_t m{};
          m.response_type = XCB_CLIENT_MESSAGE;
          m.format = 32;
          m.window = win;
          m.type = a ? a->atom : 0;
          m.data.data32[0] = 3;
          std::free(a);
          xcb_send_event(c, 0, screen->root,
                         XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                         reinterpret_cast<const char*>(&m));
          xcb_flush(c);
        }
        std::printf("window %u\n", win);
        std::fflush(stdout);
      }
      std::free(e);
    }
    if (xcb_connection_has_error(c)) return 1;
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char b;
      if (::read(0, &b, 1) <= 0) break;
    }
  }
  xcb_ewmh_connection_wipe(&ewmh);
  xcb_disconnect(c);
  return 0;
}
