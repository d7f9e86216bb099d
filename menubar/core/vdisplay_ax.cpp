#include "menubar/core/vdisplay_ax.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace kelvane::VirtualWindowAX {

namespace {

constexpr std::string_view kPriorityMenus[] = {"file", "文件", "shell", "window", "窗口"};
constexpr std::string_view kExactTitles[] = {"new window", "新建窗口", "打开新的窗口", "打开新窗口", "new empty window",
                                             "新建空白窗口", "new browser window", "新建浏览器窗口", "new os window"};
constexpr std::string_view kPrefixes[] = {"new window", "新建窗口"};
constexpr std::string_view kExclusions[] = {"private", "incognito", "inprivate", "无痕", "隐私", "tab",
                                            "标签", "file", "文件", "chat", "对话", "conversation",
                                            "会话", "profile", "配置文件", "workspace", "工作区"};

template <class R>
bool contains(const R& list, std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<AXElem> elemAttr(Accessibility& ax, AXElem e, std::string_view name) {
  auto v = ax.attribute(e, name);
  if (auto* p = std::get_if<AXElem>(&v); p && *p) return *p;
  return std::nullopt;
}

std::optional<std::vector<AXElem>> elemsAttr(Accessibility& ax, AXElem e, std::string_view name) {
  auto v = ax.attribute(e, name);
  if (auto* p = std::get_if<std::vector<AXElem>>(&v)) return *p;
  return std::nullopt;
}

// Enabled unless it reads false.
bool enabled(Accessibility& ax, AXElem e) { return boolAttr(ax, e, "AXEnabled") != std::optional<bool>(false); }

AXElem resolveMenuItem(Accessibility& ax, AXElem item) {
  auto kids = elemsAttr(ax, item, "AXChildren");
  if (!kids) return item;
  for (AXElem k : *kids) {
    if (stringAttr(ax, k, "AXRole") != "AXMenu") continue;
    for (AXElem i : elemsAttr(ax, k, "AXChildren").value_or(std::vector<AXElem>{}))
      if (stringAttr(ax, i, "AXRole") == "AXMenuItem" && enabled(ax, i) && !stringAttr(ax, i, "AXTitle").value_or("").empty())
        return i;
    return item;
  }
  return item;
}

std::optional<AXElem> scanMenu(Accessibility& ax, AXElem m, std::optional<AXElem>& fallback) {
  auto kids = elemsAttr(ax, m, "AXChildren");
  if (!kids) return std::nullopt;
  for (AXElem c : *kids) {
    auto role = stringAttr(ax, c, "AXRole");
    if (role == "AXMenu") {
      if (auto r = scanMenu(ax, c, fallback)) return r;
    } else if (role == "AXMenuItem") {
      std::string title = lower(trimmed(stringAttr(ax, c, "AXTitle").value_or("")));
      if (!enabled(ax, c)) continue;
      if (contains(kExactTitles, title)) return resolveMenuItem(ax, c);
      if (!fallback && std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](auto p) { return title.starts_with(p); }) &&
          std::none_of(std::begin(kExclusions), std::end(kExclusions),
                       [&](auto x) { return title.find(x) != std::string::npos; }))
        fallback = resolveMenuItem(ax, c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stringAttr(Accessibility& ax, AXElem e, std::string_view name) {
  auto v = ax.attribute(e, name);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

std::optional<bool> boolAttr(Accessibility& ax, AXElem e, std::string_view name) {
  auto v = ax.attribute(e, name);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* d = std::get_if<double>(&v)) return *d != 0;
  return std::nullopt;
}

std::optional<Rect> windowFrame(Accessibility& ax, AXElem e) {
  auto pos = ax.attribute(e, "AXPosition");
  auto size = ax.attribute(e, "AXSize");
  auto* p = std::get_if<Point>(&pos);
  auto* s = std::get_if<Size>(&size);
  if (!p || !s) return std::nullopt;
  Rect r{p->x, p->y, s->width, s->height};
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
    return std::nullopt;
  return r;
}

bool isStandardMovableWindow(Accessibility& ax, AXElem e) {
  if (stringAttr(ax, e, "AXRole") != "AXWindow") return false;
  auto sub = stringAttr(ax, e, "AXSubrole");
  if (sub && !sub->empty() && *sub != "AXStandardWindow" && *sub != "AXDialog") return false;
  auto f = windowFrame(ax, e);
  return f && f->width >= 120 && f->height >= 120;
}

std::vector<AXElem> standardWindows(Accessibility& ax, int32_t pid) {
  AXElem app = ax.application(pid);
  std::vector<AXElem> out;
  auto take = [&](AXElem w) {
    if (!isStandardMovableWindow(ax, w)) return;
    for (AXElem o : out)
      if (ax.equal(o, w)) return;
    out.push_back(w);
  };
  if (auto f = elemAttr(ax, app, "AXFocusedWindow")) take(*f);
  if (auto m = elemAttr(ax, app, "AXMainWindow")) take(*m);
  if (auto ws = elemsAttr(ax, app, "AXWindows"))
    for (AXElem w : *ws) take(w);
  return out;
}

uint32_t windowID(Accessibility& ax, AXElem e, int32_t pid) {
  if (ax.hasWindowNumberFunction())
    if (auto n = ax.windowNumber(e); n && *n) return *n;
  auto frame = windowFrame(ax, e);
  if (!frame) return 0;
  auto list = ax.windowList();
  if (!list) return 0;
  std::string title = stringAttr(ax, e, "AXTitle").value_or("");
  uint32_t best = 0;
  double bestDistance = 0;
  for (const auto& w : *list) {
    if (w.ownerPID != pid || w.layer != 0 || w.number == 0 || !w.bounds) continue;
    std::string name = w.name.value_or("");
    double d = std::abs(w.bounds->x - frame->x) + std::abs(w.bounds->y - frame->y) +
               std::abs(w.bounds->width - frame->width) + std::abs(w.bounds->height - frame->height);
    if (d <= 4 && !title.empty() && (name == title || title.starts_with(name))) return w.number;
    if (d <= 12 && (best == 0 || d < bestDistance)) {
      best = w.number;
      bestDistance = d;
    }
  }
  return best;
}

std::optional<Rect> moveFrame(Accessibility& ax, Scheduler& s, AXElem e, const Rect& t) {
  if (boolAttr(ax, e, "AXMinimized") == true) {
    ax.setAttribute(e, "AXMinimized", false);
    s.sleep(120);
  }
  for (int i = 0; i < 2; ++i) {
    ax.setAttribute(e, "AXPosition", Point{t.x, t.y});
    ax.setAttribute(e, "AXSize", Size{t.width, t.height});
  }
  s.sleep(80);
  return windowFrame(ax, e);
}

std::optional<AXElem> findNewWindowMenuItem(Accessibility& ax, int32_t pid, const std::string& bundleID) {
  auto bar = elemAttr(ax, ax.application(pid), "AXMenuBar");
  if (!bar) return std::nullopt;
  auto items = elemsAttr(ax, *bar, "AXChildren");
  if (!items) return std::nullopt;
  std::vector<std::pair<AXElem, std::string>> ordered;
  for (AXElem i : *items) ordered.emplace_back(i, lower(stringAttr(ax, i, "AXTitle").value_or("")));
  std::stable_partition(ordered.begin(), ordered.end(), [](const auto& p) { return contains(kPriorityMenus, p.second); });
  std::optional<AXElem> fallback;
  for (const auto& [item, title] : ordered) {
    if (title == "apple" || title.empty()) continue;
    if (auto r = scanMenu(ax, item, fallback)) return r;
  }
  if (fallback) return fallback;
  if (bundleID == "com.apple.Terminal") {
    for (const auto& [item, title] : ordered)
      for (AXElem c : elemsAttr(ax, item, "AXChildren").value_or(std::vector<AXElem>{}))
        for (AXElem g : elemsAttr(ax, c, "AXChildren").value_or(std::vector<AXElem>{})) {
          auto ch = stringAttr(ax, g, "AXMenuItemCmdChar");
          auto mods = ax.attribute(g, "AXMenuItemCmdModifiers");
          auto* m = std::get_if<double>(&mods);
          if (ch && (*ch == "N" || *ch == "n") && m && static_cast<long long>(*m) == 0 && enabled(ax, g)) return g;
        }
  }
  return std::nullopt;
}

std::optional<WindowGrant> makeWindowGrant(const std::string& bundleID, const DesktopApp& app, uint32_t w,
                                           const std::string& title) {
  if (w == 0 || !app.launchDateMs) return std::nullopt;
  std::string name = app.name.empty() ? bundleID : app.name;
  WindowGrant g;
  g.bundle = bundleID;
  g.id = std::to_string(app.pid) + ":" + std::to_string(w) + ":" + std::to_string(*app.launchDateMs);
  g.title = name + " · " + (title.empty() ? name : title) + "  #" + std::to_string(w);
  return g;
}

}  // namespace kelvane::VirtualWindowAX
