#include "menubar/core/vdisplay_desktop.h"

#include <algorithm>

#include "base/files.h"

namespace kelvane {

namespace json = base::json;

namespace {

base::Result<Rect> rectOf(const json::Object& o, std::string_view key) {
  auto a = json::getArray(o, key);
  if (!a) return std::unexpected(a.error());
  if (!*a) return Rect{};
  if ((*a)->size() != 4) return base::fail(std::string(key) + ": want [x, y, width, height]");
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    auto d = json::asDouble((**a)[i], key);
    if (!d) return std::unexpected(d.error());
    v[i] = *d;
  }
  return Rect{v[0], v[1], v[2], v[3]};
}

base::Result<FakeDesktop::Window> parseWindow(const json::Object& o) {
  FakeDesktop::Window w;
  auto n = json::getUint(o, "number");
  auto t = json::getString(o, "title");
  auto f = rectOf(o, "frame");
  auto role = json::getString(o, "role", "AXWindow");
  if (!n || !t || !f || !role) return base::fail("window: bad number, title, frame or role");
  w.number = static_cast<uint32_t>(*n);
  w.title = *t;
  w.frame = *f;
  w.role = *role;
  if (const auto* s = json::find(o, "subrole")) w.subrole = s->is_string() ? std::optional<std::string>(std::string(s->as_string())) : std::nullopt;
  w.minimized = json::getBool(o, "minimized").value_or(false);
  w.fullscreen = json::getBool(o, "fullscreen").value_or(false);
  w.fixed = json::getBool(o, "fixed").value_or(false);
  w.listed = json::getBool(o, "listed", true).value_or(true);
  if (const auto* s = json::find(o, "listName")) w.listName = s->is_string() ? std::string(s->as_string()) : "";
  return w;
}

base::Result<std::vector<FakeDesktop::MenuItem>> itemsOf(const json::Object& o) {
  std::vector<FakeDesktop::MenuItem> out;
  auto arr = json::getArray(o, "items");
  if (!arr) return std::unexpected(arr.error());
  if (!*arr) return out;
  for (const auto& v : **arr) {
    auto io = json::asObject(v, "item");
    if (!io) return std::unexpected(io.error());
    FakeDesktop::MenuItem it;
    it.title = json::getString(**io, "title").value_or("");
    it.enabled = json::getBool(**io, "enabled", true).value_or(true);
    if (const auto* k = json::find(**io, "key"); k && k->is_string()) it.key = std::string(k->as_string());
    if (const auto* m = json::find(**io, "mods"); m && m->is_number()) it.mods = m->to_number<double>();
    if (const auto* f = json::find(**io, "focuses"); f && f->is_int64()) it.focuses = static_cast<int>(f->as_int64());
    it.delayMs = json::getInt(**io, "delay").value_or(0);
    if (auto s = json::getObject(**io, "spawns"); s && *s) it.spawns = **s;
    auto sub = itemsOf(**io);
    if (!sub) return std::unexpected(sub.error());
    it.items = std::move(*sub);
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<FakeDesktop>> FakeDesktop::fromJSON(Scheduler& s, std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto root = json::asObject(*v, "scene");
  if (!root) return std::unexpected(root.error());
  auto d = std::make_unique<FakeDesktop>(s);
  d->isTrusted = json::getBool(**root, "trusted", true).value_or(true);
  d->windowNumbers = json::getBool(**root, "windowNumbers", true).value_or(true);
  auto apps = json::getArray(**root, "apps");
  if (!apps || !*apps) return base::fail("scene: no apps");
  for (const auto& av : **apps) {
    auto ao = json::asObject(av, "app");
    if (!ao) return std::unexpected(ao.error());
    const auto& o = **ao;
    App a;
    a.info.bundleID = json::getString(o, "bundle").value_or("");
    a.info.name = json::getString(o, "name").value_or("");
    a.info.pid = static_cast<int32_t>(json::getInt(o, "pid").value_or(0));
    a.info.hidden = json::getBool(o, "hidden").value_or(false);
    a.info.regular = json::getBool(o, "regular", true).value_or(true);
    if (const auto* l = json::find(o, "launch"); l && l->is_number()) a.info.launchDateMs = l->to_number<int64_t>();
    a.running = json::getBool(o, "running", true).value_or(true);
    if (auto ws = json::getArray(o, "windows"); ws && *ws)
      for (const auto& wv : **ws) {
        auto wo = json::asObject(wv, "window");
        if (!wo) return std::unexpected(wo.error());
        auto w = parseWindow(**wo);
        if (!w) return std::unexpected(w.error());
        a.windows.push_back(std::move(*w));
      }
    if (const auto* f = json::find(o, "focused"); f && f->is_int64()) a.focused = static_cast<int>(f->as_int64());
    if (const auto* m = json::find(o, "main"); m && m->is_int64()) a.main = static_cast<int>(m->as_int64());
    if (auto ms = json::getArray(o, "menus"); ms && *ms)
      for (const auto& mv : **ms) {
        auto mo = json::asObject(mv, "menu");
        if (!mo) return std::unexpected(mo.error());
        Menu m;
        m.title = json::getString(**mo, "title").value_or("");
        auto items = itemsOf(**mo);
        if (!items) return std::unexpected(items.error());
        m.items = std::move(*items);
        a.menus.push_back(std::move(m));
      }
    d->apps.push_back(std::move(a));
  }
  return d;
}

base::Result<std::unique_ptr<FakeDesktop>> FakeDesktop::fromFile(Scheduler& s, const std::string& path) {
  auto text = base::files::readBounded(path, 1 << 20);
  if (!text) return std::unexpected(text.error());
  return fromJSON(s, *text);
}

FakeDesktop::App* FakeDesktop::app(const std::string& bundle) {
  for (auto& a : apps)
    if (a.info.bundleID == bundle) return &a;
  return nullptr;
}

FakeDesktop::Window* FakeDesktop::window(const std::string& bundle, uint32_t number) {
  if (auto* a = app(bundle))
    for (auto& w : a->windows)
      if (w.number == number && !w.closed) return &w;
  return nullptr;
}

void FakeDesktop::quit(const std::string& bundle) {
  if (auto* a = app(bundle)) a->running = false;
}

void FakeDesktop::close(const std::string& bundle, uint32_t number) {
  if (auto* w = window(bundle, number)) w->closed = true;
}

AXElem FakeDesktop::node(Node n) {
  std::string key = std::to_string(n.kind) + ":" + std::to_string(n.app) + ":" + std::to_string(n.index);
  for (size_t p : n.path) key += "." + std::to_string(p);
  if (auto it = keys_.find(key); it != keys_.end()) return it->second;
  AXElem e = next_++;
  keys_[key] = e;
  nodes_[e] = std::move(n);
  return e;
}

AXElem FakeDesktop::windowElem(size_t a, size_t i) { return node({Node::windowNode, a, i, {}}); }

FakeDesktop::App* FakeDesktop::appOf(const Node& n) {
  if (n.app >= apps.size() || !apps[n.app].running) return nullptr;
  return &apps[n.app];
}

FakeDesktop::Window* FakeDesktop::windowOf(const Node& n) {
  auto* a = appOf(n);
  if (!a || n.kind != Node::windowNode || n.index >= a->windows.size() || a->windows[n.index].closed) return nullptr;
  return &a->windows[n.index];
}

std::vector<FakeDesktop::MenuItem>* FakeDesktop::itemsUnder(const Node& n) {
  auto* a = appOf(n);
  if (!a || n.index >= a->menus.size()) return nullptr;
  auto* items = &a->menus[n.index].items;
  for (size_t p : n.path) {
    if (p >= items->size()) return nullptr;
    items = &(*items)[p].items;
  }
  return items;
}

FakeDesktop::MenuItem* FakeDesktop::itemOf(const Node& n) {
  if (n.path.empty()) return nullptr;
  Node parent = n;
  parent.path.pop_back();
  auto* items = itemsUnder(parent);
  if (!items || n.path.back() >= items->size()) return nullptr;
  return &(*items)[n.path.back()];
}

bool FakeDesktop::trusted() {
  ++axCalls;
  return isTrusted;
}

AXElem FakeDesktop::application(int32_t pid) {
  ++axCalls;
  for (size_t i = 0; i < apps.size(); ++i)
    if (apps[i].info.pid == pid && apps[i].running) return node({Node::appNode, i, 0, {}});
  return node({Node::appNode, apps.size() + static_cast<size_t>(std::max(pid, 0)), 0, {}});
}

AXValue FakeDesktop::attribute(AXElem e, std::string_view name) {
  ++axCalls;
  auto it = nodes_.find(e);
  if (it == nodes_.end()) return {};
  const Node n = it->second;
  auto* a = appOf(n);
  if (!a) return {};
  switch (n.kind) {
    case Node::appNode: {
      auto live = [&](std::optional<int> i) -> AXValue {
        if (!i || *i < 0 || static_cast<size_t>(*i) >= a->windows.size() || a->windows[*i].closed) return {};
        return windowElem(n.app, static_cast<size_t>(*i));
      };
      if (name == "AXFocusedWindow") return live(a->focused);
      if (name == "AXMainWindow") return live(a->main);
      if (name == "AXWindows") {
        std::vector<AXElem> out;
        for (size_t i = 0; i < a->windows.size(); ++i)
          if (!a->windows[i].closed) out.push_back(windowElem(n.app, i));
        return out;
      }
      if (name == "AXMenuBar" && !a->menus.empty()) return node({Node::menuBar, n.app, 0, {}});
      return {};
    }
    case Node::windowNode: {
      auto* w = windowOf(n);
      if (!w) return {};
      if (name == "AXRole") return w->role;
      if (name == "AXSubrole") return w->subrole ? AXValue(*w->subrole) : AXValue{};
      if (name == "AXTitle") return w->title;
      if (name == "AXPosition") return Point{w->frame.x, w->frame.y};
      if (name == "AXSize") return Size{w->frame.width, w->frame.height};
      if (name == "AXMinimized") return w->minimized;
      if (name == "AXFullScreen") return w->fullscreen;
      return {};
    }
    case Node::menuBar:
      if (name == "AXChildren") {
        std::vector<AXElem> out;
        for (size_t i = 0; i < a->menus.size(); ++i) out.push_back(node({Node::menuBarItem, n.app, i, {}}));
        return out;
      }
      return {};
    case Node::menuBarItem:
      if (name == "AXTitle") return a->menus[n.index].title;
      if (name == "AXRole") return std::string("AXMenuBarItem");
      if (name == "AXChildren") return std::vector<AXElem>{node({Node::menu, n.app, n.index, {}})};
      return {};
    case Node::menu: {
      if (name == "AXRole") return std::string("AXMenu");
      if (name != "AXChildren") return {};
      auto* items = itemsUnder(n);
      if (!items) return {};
      std::vector<AXElem> out;
      for (size_t i = 0; i < items->size(); ++i) {
        Node c = n;
        c.kind = Node::menuItem;
        c.path.push_back(i);
        out.push_back(node(std::move(c)));
      }
      return out;
    }
    case Node::menuItem: {
      auto* it2 = itemOf(n);
      if (!it2) return {};
      if (name == "AXRole") return std::string("AXMenuItem");
      if (name == "AXTitle") return it2->title;
      if (name == "AXEnabled") return it2->enabled;
      if (name == "AXMenuItemCmdChar") return it2->key ? AXValue(*it2->key) : AXValue{};
      if (name == "AXMenuItemCmdModifiers") return it2->mods ? AXValue(*it2->mods) : AXValue{};
      if (name == "AXChildren" && !it2->items.empty()) {
        Node m = n;
        m.kind = Node::menu;
        return std::vector<AXElem>{node(std::move(m))};
      }
      return {};
    }
  }
  return {};
}

bool FakeDesktop::setAttribute(AXElem e, std::string_view name, const AXValue& v) {
  ++axCalls;
  auto it = nodes_.find(e);
  if (it == nodes_.end()) return false;
  auto* w = windowOf(it->second);
  if (!w) return false;
  std::string who = apps[it->second.app].info.bundleID + "#" + std::to_string(w->number);
  if (name == "AXMinimized") {
    if (auto* b = std::get_if<bool>(&v)) w->minimized = *b;
    axLog.push_back("set " + who + " AXMinimized");
    return true;
  }
  if (w->fixed) return false;
  if (auto* p = std::get_if<Point>(&v); p && name == "AXPosition") {
    w->frame.x = p->x;
    w->frame.y = p->y;
  } else if (auto* s = std::get_if<Size>(&v); s && name == "AXSize") {
    w->frame.width = s->width;
    w->frame.height = s->height;
  } else {
    return false;
  }
  axLog.push_back("set " + who + " " + std::string(name));
  return true;
}

void FakeDesktop::spawn(size_t ai, const json::Object& window) {
  if (ai >= apps.size() || !apps[ai].running) return;
  auto w = parseWindow(window);
  if (!w) return;
  auto& a = apps[ai];
  if (w->number == 0 && json::find(window, "number") == nullptr) {
    uint32_t top = 0;
    for (const auto& x : a.windows) top = std::max(top, x.number);
    w->number = top + 1;
  }
  a.windows.push_back(std::move(*w));
  a.focused = static_cast<int>(a.windows.size() - 1);
}

bool FakeDesktop::perform(AXElem e, std::string_view action) {
  ++axCalls;
  auto it = nodes_.find(e);
  if (it == nodes_.end() || action != "AXPress") return false;
  auto* item = itemOf(it->second);
  if (!item || !item->enabled) return false;
  axLog.push_back("press " + item->title);
  size_t ai = it->second.app;
  if (item->focuses) apps[ai].focused = *item->focuses;
  if (item->spawns) {
    auto next = *item->spawns;
    sched_.postAfter(item->delayMs, [this, ai, next] { spawn(ai, next); });
  }
  return true;
}

bool FakeDesktop::equal(AXElem a, AXElem b) {
  ++axCalls;
  return a == b;
}

bool FakeDesktop::hasWindowNumberFunction() {
  ++axCalls;
  return windowNumbers;
}

std::optional<uint32_t> FakeDesktop::windowNumber(AXElem e) {
  ++axCalls;
  auto it = nodes_.find(e);
  if (it == nodes_.end() || !windowNumbers) return std::nullopt;
  auto* w = windowOf(it->second);
  if (!w || w->number == 0) return std::nullopt;
  return w->number;
}

std::optional<std::vector<WindowListEntry>> FakeDesktop::windowList() {
  ++axCalls;
  std::vector<WindowListEntry> out;
  for (const auto& a : apps) {
    if (!a.running) continue;
    for (const auto& w : a.windows)
      if (!w.closed && w.listed && w.number)
        out.push_back({a.info.pid, 0, w.number, w.frame, w.listName ? *w.listName : w.title});
  }
  return out;
}

std::vector<DesktopApp> FakeDesktop::running() {
  std::vector<DesktopApp> out;
  for (const auto& a : apps)
    if (a.running) out.push_back(a.info);
  return out;
}

void FakeDesktop::unhide(int32_t pid) {
  for (auto& a : apps)
    if (a.info.pid == pid) a.info.hidden = false;
}

bool FakeDesktop::installed(const std::string& b) { return app(b) != nullptr; }

base::Result<DesktopApp> FakeDesktop::launch(const std::string& b) {
  auto* a = app(b);
  if (!a) return base::fail("本机未找到应用（" + b + "）。");
  if (!a->running) {
    a->running = true;
    if (!a->info.launchDateMs) a->info.launchDateMs = sched_.nowMs();
  }
  return a->info;
}

}  // namespace kelvane
