// kelvane itself on an X desktop with a tray: a private Xvfb with openbox and trayer, a relay on
// loopback, a login saved by kelvane-dev, the tray icon clicked with xdotool, and the program's
// trace (KELVANE_TRACE) read line by line.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QImage>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/e2e.h"
#include "base/process.h"
#include "base/testing.h"
#include "menubar/core/monitor.h"
#include "menubar/ui/qt/tray.h"

extern char** environ;

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using base::e2e::eventually;

const std::string kBin = std::getenv("ORVIK_BINARY_DIR") ? std::getenv("ORVIK_BINARY_DIR") : ".";
constexpr int kScreenWidth = 1280, kScreenHeight = 800;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  uint32_t id = 0;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

// One Xvfb server on a display it picks itself, openbox managing it and trayer holding the tray.
class Desk {
 public:
  // edge: where trayer's panel sits ("top", "bottom", "left", "right"); align: "left", "right", "center".
  explicit Desk(const std::string& edge = "top", const std::string& align = "right") {
    base::SpawnOptions o;
    o.pipeStdout = true;
    o.stderrToNull = true;
    std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
    auto x = base::spawn({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen}, o);
    if (!x) return;
    xvfb_ = std::move(*x);
    auto n = xvfb_.readLine(20s, 16);
    if (!n) return;
    display = ":" + *n;
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    base::SpawnOptions w;
    w.env = env();
    w.stderrToNull = true;
    auto wm = base::spawn({"openbox", "--sm-disable"}, w);
    if (!wm) return;
    wm_ = std::move(*wm);
    // The window manager first, so that it takes the tray's panel in like any other.
    if (!eventually([&] { return !text(root_, atom("_NET_SUPPORTING_WM_CHECK")).empty(); }, 20s)) {
      why_ = "openbox did not start";
      return;
    }
    auto t = base::spawn({"trayer", "--edge", edge, "--align", align, "--widthtype", "request", "--height", "32",
                          "--SetDockType", "true", "--expand", "false"},
                         w);
    if (!t) return;
    tray_ = std::move(*t);
    // The tray is there once trayer owns its selection (Qt docks then, or when it is told so).
    ready_ = eventually([&] { return selectionOwner("_NET_SYSTEM_TRAY_S0") != 0; }, 20s);
    if (!ready_)
      why_ = "trayer: " + std::string(tray_.running() ? "running" : "ended") + ", tray owner " +
             std::to_string(selectionOwner("_NET_SYSTEM_TRAY_S0"));
  }
  ~Desk() {
    if (conn_) xcb_disconnect(conn_);
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

  // This environment with the display, without a session bus (the tray is the X one) or Wayland.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string_view v(*p);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
          v.starts_with("QT_QPA_PLATFORM="))
        continue;
      e.emplace_back(v);
    }
    e.push_back("DISPLAY=" + display);
    e.push_back("QT_QPA_PLATFORM=xcb");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  uint32_t atom(const char* name) {
    auto* a = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, strlen(name), name), nullptr);
    uint32_t out = a ? a->atom : 0;
    free(a);
    return out;
  }
  std::string text(uint32_t window, uint32_t property) {
    auto* p = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string out = p ? std::string(static_cast<const char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p)) : "";
    free(p);
    return out;
  }
  uint32_t selectionOwner(const char* name) {
    auto* r = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atom(name)), nullptr);
    uint32_t owner = r ? r->owner : 0;
    free(r);
    return owner;
  }

  // The mapped windows named name that sit inside another window (the tray's icon is embedded),
  // or on the root when embedded is false; in root coordinates.
  std::vector<Rect> windows(const std::string& name, bool embedded) {
    std::vector<Rect> out;
    walk(root_, 0, name, embedded, out);
    return out;
  }

  bool click(int x, int y) {
    base::SpawnOptions o;
    o.env = env();
    auto r = base::run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, 20s, {}, 1 << 16, o);
    return r && r->status.ok();
  }

  // Keys typed into the window that has the focus, as xdotool names them.
  bool key(const std::string& keys) {
    base::SpawnOptions o;
    o.env = env();
    auto r = base::run({"xdotool", "key", keys}, 20s, {}, 1 << 16, o);
    return r && r->status.ok();
  }
  // A picture of a window (or "root") into a PNG file.
  bool picture(const std::string& window, const std::string& file) {
    base::SpawnOptions o;
    o.env = env();
    auto r = base::run({"import", "-window", window, file}, 30s, {}, 1 << 16, o);
    return r && r->status.ok();
  }

  std::string display;

 private:
  void walk(uint32_t w, int depth, const std::string& name, bool embedded, std::vector<Rect>& out) {
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
    if (!tree) return;
    int n = xcb_query_tree_children_length(tree);
    xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < n; ++i) {
      uint32_t c = kids[i];
      auto* attr = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, c), nullptr);
      bool mapped = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attr);
      if (!mapped) continue;
      std::string title = text(c, atom("_NET_WM_NAME"));
      if (title.empty()) title = text(c, XCB_ATOM_WM_NAME);
      if (title == name && (depth > 0) == embedded) {
        auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, c), nullptr);
        auto* t = xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, c, root_, 0, 0), nullptr);
        if (g && t) out.push_back({t->dst_x, t->dst_y, g->width, g->height, c});
        free(g);
        free(t);
      }
      walk(c, depth + 1, name, embedded, out);
    }
    free(tree);
  }

  base::Child xvfb_, wm_, tray_;
  xcb_connection_t* conn_ = nullptr;
  uint32_t root_ = 0;
  bool ready_ = false;
  std::string why_ = "Xvfb did not start";
};

// kelvane with its trace on standard output.
class App {
 public:
  App(const Desk& desk, const std::string& home, std::vector<std::string> args = {}) : home_(home) {
    base::SpawnOptions o;
    o.env = desk.env({"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
                      "XDG_RUNTIME_DIR=" + home + "/run", "KELVANE_TRACE=1", "KELVANE_NO_ANIMATIONS=1"});
    o.pipeStdout = true;
    o.stderrToNull = true;
    args.insert(args.begin(), kBin + "/kelvane");
    if (auto c = base::spawn(args, o)) child_ = std::move(*c);
  }
  ~App() {
    if (child_.pid() > 0 && child_.running()) {
      child_.signal(SIGTERM);
      (void)child_.wait(10s);
    }
  }
  // Reads trace lines until one holds text; false after the bound or at the end of the output.
  bool waitFor(const std::string& text, std::chrono::milliseconds bound = 60s) { return waitForCount(text, 1, bound); }
  // The same until n lines hold it.
  bool waitForCount(const std::string& text, int n, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (count(text) < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto line = child_.readLine(left, 1 << 16);
      if (!line) return false;
      lines_.push_back(*line);
    }
    return true;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool saw(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string trace() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }
  base::Child& child() { return child_; }

 private:
  std::string home_;
  base::Child child_;
  std::vector<std::string> lines_;
};

class TrayDesktop : public ::testing::Test {
 protected:
  base::testing::TempDir tmp;
  std::string home = tmp / "home";

  void SetUp() override {
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
  }
  // kelvane-dev in the same data folder as the app.
  std::string tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kBin + "/kelvane-dev");
    base::SpawnOptions opt;
    opt.env = base::e2e::childEnv(home, {"XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config"});
    auto r = base::run(args, 60s, input, 1 << 20, opt);
    return r ? std::to_string(r->status.code) + " " + r->out + r->err : std::string("not run");
  }
  // What the tray shows is the picture of symbol: its badge's colour covers much of it, the
  // other states' colours hardly any.
  void expectTrayPicture(Desk& desk, const Rect& icon, std::string_view symbol) {
    std::string file = tmp / ("icon-" + std::string(symbol) + ".png");
    std::filesystem::create_directories("shots");
    QImage shown;
    // The icon is drawn again a moment after the change is traced.
    bool matched = eventually([&] {
      if (!desk.picture(std::to_string(icon.id), file) || !shown.load(QString::fromStdString(file))) return false;
      return share(shown, trayBadgeColor(symbol)) >= 0.2;
    }, 30s);
    shown.save(QString::fromStdString("shots/tray-shown-" + std::string(symbol) + ".png"));
    EXPECT_TRUE(matched) << symbol << ": " << share(shown, trayBadgeColor(symbol));
    for (auto other : {kIdleSymbol, kSharingSymbol, kPausedSymbol}) {
      if (other == symbol) continue;
      EXPECT_LT(share(shown, trayBadgeColor(other)), 0.05) << symbol << " shows " << other;
    }
  }
  static double share(const QImage& img, QColor c) {
    if (img.isNull()) return 0;
    int near = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        QColor p = img.pixelColor(x, y);
        if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) <= 40) ++near;
      }
    return near / double(img.width() * img.height());
  }
  // Clicks the tray icon until the app traces text once more than before: a click that comes
  // while the tray is still taking the icon in, or moving it as its panel grows, is lost.
  bool clickFor(Desk& desk, App& app, const std::string& text) {
    int before = app.count(text);
    return eventually([&] {
      auto icon = trayIcon(desk);
      return icon && desk.click(icon->cx(), icon->cy()) && app.waitForCount(text, before + 1, 10s);
    }, 60s);
  }
  // The icon in the tray, once trayer has taken it in.
  std::optional<Rect> trayIcon(Desk& desk) {
    std::optional<Rect> icon;
    eventually([&] {
      auto w = desk.windows("Kelvane", true);
      if (w.size() == 1 && w[0].width > 0) icon = w[0];
      return icon.has_value();
    }, 30s);
    return icon;
  }
};

TEST_F(TrayDesktop, StartsInTheTrayWithTheSavedLoginRestored) {
  base::e2e::RelayProcess relay(tmp.path(), tmp / "relay-data", {}, {"-signup"});
  ASSERT_TRUE(relay.ready());
  std::string server = "http://127.0.0.1:" + std::to_string(relay.port());
  ASSERT_EQ(tool({"signup", server, "alice"}, "correct horse\n"), "0 account alice " + server + "\n");
  ASSERT_TRUE(tool({"pair", "studio"}).starts_with("0 paired studio "));

  Desk desk;
  ASSERT_TRUE(desk.ready()) << desk.why();
  App app(desk, home);
  ASSERT_TRUE(app.waitFor("kelvane: ready")) << app.trace();
  // Restored without a window: the shell is what the window would show.
  ASSERT_TRUE(app.waitFor("kelvane: shows shell")) << app.trace();
  EXPECT_FALSE(app.saw("main window shown")) << app.trace();
  auto icon = trayIcon(desk);
  ASSERT_TRUE(icon) << "no icon in the tray\n" << app.trace();
  ASSERT_TRUE(clickFor(desk, app, "kelvane: panel shows")) << app.trace();
  EXPECT_TRUE(app.saw("kelvane: panel shows studio · 未开启")) << app.trace();
  EXPECT_FALSE(app.saw("main window shown")) << app.trace();

  // The tray shows the idle picture; the pause from the window's menu turns it into the
  // paused one.
  EXPECT_TRUE(app.saw("kelvane: tray icon square.stack.3d.up.fill")) << app.trace();
  expectTrayPicture(desk, *icon, kIdleSymbol);
  ASSERT_TRUE(clickFor(desk, app, "kelvane: panel hidden")) << app.trace();
  App second(desk, home);
  ASSERT_TRUE(second.waitFor("another copy runs")) << second.trace();
  ASSERT_TRUE(app.waitFor("kelvane: main window shown")) << app.trace();
  // Typed once the window has the focus the window manager gives it.
  ASSERT_TRUE(eventually([&] { return desk.key("ctrl+alt+shift+p") && app.waitFor("tray icon hand.raised", 10s); }, 60s))
      << app.trace();
  expectTrayPicture(desk, *icon, kPausedSymbol);
}

// Each state's picture in the tray, from the fixtures of the three states.
TEST_F(TrayDesktop, TheTrayShowsEachStatesPicture) {
  const std::string fixtures = std::string(std::getenv("ORVIK_SOURCE_DIR") ? std::getenv("ORVIK_SOURCE_DIR") : "../../..") +
                               "/menubar/ui/fixtures/";
  Desk desk;
  ASSERT_TRUE(desk.ready()) << desk.why();
  for (auto [fixture, symbol] : {std::pair{"popover-ready.json", kIdleSymbol}, std::pair{"popover-running.json", kSharingSymbol},
                                 std::pair{"popover-paused.json", kPausedSymbol}}) {
    App app(desk, home, {"--fake-model", fixtures + fixture});
    ASSERT_TRUE(app.waitFor("kelvane: ready")) << fixture << "\n" << app.trace();
    EXPECT_TRUE(app.saw("kelvane: tray icon " + std::string(symbol))) << app.trace();
    auto icon = trayIcon(desk);
    ASSERT_TRUE(icon) << "no icon in the tray";
    expectTrayPicture(desk, *icon, symbol);
    app.child().signal(SIGTERM);
    ASSERT_TRUE(app.child().wait(30s));
    // The next copy finds the tray empty again.
    ASSERT_TRUE(eventually([&] { return desk.windows("Kelvane", true).empty(); }, 30s));
  }
}

// The panel lies whole on the screen and beside the icon wherever the tray is.
class TrayEdges : public TrayDesktop, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(TrayEdges, ThePanelIsWholeBesideTheIcon) {
  auto [edge, align] = GetParam();
  Desk desk(edge, align);
  ASSERT_TRUE(desk.ready()) << desk.why();
  App app(desk, home);
  ASSERT_TRUE(app.waitFor("kelvane: ready")) << app.trace();
  auto icon = trayIcon(desk);
  ASSERT_TRUE(icon) << "no icon in the tray";
  ASSERT_TRUE(clickFor(desk, app, "kelvane: panel shows")) << app.trace();
  icon = trayIcon(desk);  // where it is now
  ASSERT_TRUE(icon);
  // The window itself, as the X server has it.
  std::optional<Rect> shown;
  eventually([&] {
    for (const Rect& w : desk.windows("Kelvane", false))
      if (w.width >= 300) shown = w;
    return shown.has_value();
  }, 30s);
  ASSERT_TRUE(shown) << app.trace();
  std::string where = std::string(edge) + "/" + align + ": panel at " + std::to_string(shown->x) + "," +
                      std::to_string(shown->y) + " " + std::to_string(shown->width) + "x" + std::to_string(shown->height) +
                      ", icon at " + std::to_string(icon->x) + "," + std::to_string(icon->y) + "\n" + app.trace();
  EXPECT_GE(shown->x, 0) << where;
  EXPECT_GE(shown->y, 0) << where;
  EXPECT_LE(shown->x + shown->width, kScreenWidth) << where;
  EXPECT_LE(shown->y + shown->height, kScreenHeight) << where;
  bool overlaps = shown->x < icon->x + icon->width && icon->x < shown->x + shown->width &&
                  shown->y < icon->y + icon->height && icon->y < shown->y + shown->height;
  EXPECT_FALSE(overlaps) << where;
  // For people to look at: the screen with the panel on it (the root's picture leaves out
  // windows of another depth, the panel's).
  std::filesystem::create_directories("shots");
  std::string out = "shots/tray-panel-" + std::string(edge) + "-" + align + ".png";
  desk.picture("root", tmp / "root.png");
  desk.picture(std::to_string(shown->id), tmp / "panel.png");
  (void)base::run({"convert", tmp / "root.png", tmp / "panel.png", "-geometry",
                   "+" + std::to_string(shown->x) + "+" + std::to_string(shown->y), "-composite", out},
                  30s);
}

INSTANTIATE_TEST_SUITE_P(Edges, TrayEdges,
                         ::testing::Values(std::pair{"top", "right"}, std::pair{"top", "left"}, std::pair{"bottom", "right"},
                                           std::pair{"bottom", "left"}, std::pair{"left", "right"}, std::pair{"right", "left"}),
                         [](const auto& info) { return std::string(info.param.first) + "_" + info.param.second; });

}  // namespace
}  // namespace kelvane
