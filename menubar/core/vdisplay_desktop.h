#pragma once
// A desktop scene for the virtual display: applications with their windows and menu trees,
// read from JSON, answering the accessibility calls (each one counted) and the app registry.
//   {"trusted": true, "windowNumbers": true,
//    "apps": [{"bundle": "com.openai.codex", "name": "Codex", "pid": 101, "launch": 1700000000000,
//              "running": true, "hidden": false, "regular": true,
//              "windows": [{"number": 11, "title": "Chat", "frame": [100, 100, 800, 600],
//                           "subrole": "AXStandardWindow", "role": "AXWindow", "minimized": false,
//                           "fullscreen": false, "fixed": false, "listed": true, "listName": "Chat"}],
//              "focused": 0, "main": 0,
//              "menus": [{"title": "File", "items": [{"title": "New Window", "enabled": true,
//                         "key": "N", "mods": 0, "items": [...], "focuses": 0, "delay": 0,
//                         "spawns": {"title": "Codex 2", "frame": [0, 0, 900, 600]}}]}]}]}
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "menubar/core/vdisplay_seams.h"

namespace kelvane {

class FakeDesktop final : public Accessibility, public AppRegistry {
 public:
  struct Window {
    uint32_t number = 0;
    std::string title;
    Rect frame;
    std::string role = "AXWindow";
    std::optional<std::string> subrole = "AXStandardWindow";
    bool minimized = false, fullscreen = false, fixed = false, listed = true, closed = false;
    std::optional<std::string> listName;  // absent: the title
    AXElem elem = 0;
  };
  struct MenuItem {
    std::string title;
    bool enabled = true;
    std::optional<std::string> key;
    std::optional<double> mods;
    std::vector<MenuItem> items;  // a submenu
    std::optional<base::json::Object> spawns;
    std::optional<int> focuses;
    int64_t delayMs = 0;
  };
  struct Menu {
    std::string title;
    std::vector<MenuItem> items;
  };
  struct App {
    DesktopApp info;
    bool running = true;
    std::vector<Window> windows;
    std::optional<int> focused, main;
    std::vector<Menu> menus;
  };

  explicit FakeDesktop(Scheduler& s) : sched_(s) {}
  static base::Result<std::unique_ptr<FakeDesktop>> fromJSON(Scheduler& s, std::string_view text);
  static base::Result<std::unique_ptr<FakeDesktop>> fromFile(Scheduler& s, const std::string& path);

  bool isTrusted = true;
  bool windowNumbers = true;
  std::vector<App> apps;
  // Every accessibility call, and every call that changed a window.
  int axCalls = 0;
  std::vector<std::string> axLog;  // "set <bundle>#<n> AXPosition (x,y)", "press <title>"

  App* app(const std::string& bundle);
  Window* window(const std::string& bundle, uint32_t number);
  void quit(const std::string& bundle);
  void close(const std::string& bundle, uint32_t number);

  // Accessibility
  bool trusted() override;
  AXElem application(int32_t pid) override;
  AXValue attribute(AXElem e, std::string_view name) override;
  bool setAttribute(AXElem e, std::string_view name, const AXValue& v) override;
  bool perform(AXElem e, std::string_view action) override;
  bool equal(AXElem a, AXElem b) override;
  bool hasWindowNumberFunction() override;
  std::optional<uint32_t> windowNumber(AXElem e) override;
  std::optional<std::vector<WindowListEntry>> windowList() override;

  // AppRegistry
  std::vector<DesktopApp> running() override;
  void unhide(int32_t pid) override;
  bool installed(const std::string& bundleID) override;
  base::Result<DesktopApp> launch(const std::string& bundleID) override;

 private:
  // What an element stands for.
  struct Node {
    enum Kind { appNode, windowNode, menuBar, menuBarItem, menu, menuItem } kind;
    size_t app = 0;
    size_t index = 0;               // window index or menu index
    std::vector<size_t> path;       // item path inside the menu
  };
  AXElem node(Node n);
  App* appOf(const Node& n);
  Window* windowOf(const Node& n);
  MenuItem* itemOf(const Node& n);
  std::vector<MenuItem>* itemsUnder(const Node& n);
  void spawn(size_t appIndex, const base::json::Object& window);
  AXElem windowElem(size_t app, size_t index);

  Scheduler& sched_;
  std::map<AXElem, Node> nodes_;
  std::map<std::string, AXElem> keys_;
  AXElem next_ = 1;
};

}  // namespace kelvane
