#include "capture/projection.h"

#include <map>

#include "base/shell_match.h"
#include "capture/actions.h"
#include "capture/pack.h"
#include "capture/predicates.h"
#include "wire/slug.h"

namespace capture {

namespace {

constexpr std::string_view kRegionRoles[] = {"AXList",    "AXMenu",    "AXSheet", "AXDialog",
                                             "AXPopover", "AXToolbar", "AXWebArea"};

bool projRegionRole(std::string_view role) {
  for (std::string_view r : kRegionRoles)
    if (r == role) return true;
  return false;
}

bool projShut(const Node& n) {
  return n.hidden() || windowButtonSubroles.has(n.Subrole) || n.Subrole == "AXSecureTextField" ||
         n.Role == "AXMenuBar";
}

const Node& projRoot(const Node& n) {
  const Node* r = &n;
  while (r->parent) r = r->parent;
  return *r;
}

std::vector<std::string_view> projKeys(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t at = list.find(',', start);
    out.push_back(list.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    start = at == std::string_view::npos ? list.size() + 1 : at + 1;
  }
  return out;
}

struct regVal {
  std::string scope;
  std::string ctx;
};
struct regFrame {
  int depth;
  regVal rv;
};
struct btnKey {
  std::string scope, ctx, role, lab;
  auto operator<=>(const btnKey&) const = default;
};
struct candEntry {
  int idx;
  btnKey k;
};

}  // namespace

std::pair<std::string, std::string> region(const Node& n) {
  std::string scope, path;
  for (const Node* a = &n; a; a = a->parent) {
    if (projRegionRole(a->Role)) {
      if (scope.empty()) scope = a->Role.substr(2);
      path += a->Role + ":" + a->label() + "\n";
    } else if (a->Role == "AXWindow") {
      path += a->label();
    }
  }
  if (scope.empty()) scope = "window";
  return {scope, path};
}

bool buttonCandidate(const Node& n) {
  if (!n.pressable() && !fillRoles.has(n.Role)) return false;
  for (const Node* a = &n; a; a = a->parent)
    if (projShut(*a)) return false;
  return true;
}

std::set<int> buttonRefs(const std::vector<Atom>& atoms) {
  std::set<int> refs;
  for (const Atom& a : atoms) {
    if (a.Kind == "press" || a.Kind == "fill") refs.insert(a.ref);
    for (const Item& it : a.Items) {
      refs.insert(it.ref);
      auto acts = it.Attrs.find("acts");
      if (acts == it.Attrs.end() || acts->second.empty()) continue;
      for (std::string_view key : projKeys(acts->second))
        for (const auto& [label, idx] : it.acts)
          if (actKey(label) == key) {
            refs.insert(idx);
            break;
          }
    }
  }
  return refs;
}

std::vector<Atom> bind(ButtonRegistry& registry, const Dump& dump, std::vector<Atom> atoms) {
  ButtonRegistry fresh;
  std::set<std::string> names;
  int count = static_cast<int>(dump.Nodes.size());
  for (Atom& a : atoms) {
    std::string original = a.Name;
    for (int n = 2; names.contains(a.Name); ++n) a.Name = original + "-" + std::to_string(n);
    names.insert(a.Name);
    if (a.ref < 0 || a.ref >= count) continue;
    const Node& node = dump.Nodes[static_cast<size_t>(a.ref)];
    auto [scope, path] = region(node);
    Attrs attrs = a.Attrs;
    attrs["role"] = node.Role;
    attrs["scope"] = scope;
    attrs["uid"] = buttonID({dump.Bundle, scope, node.Role, a.Name});
    if (a.Kind == "fill" || a.Kind == "press") {
      const Node& root = projRoot(node);
      attrs["context"] = buttonID({dump.Bundle, root.label(), root.ID});
    }
    std::string actions;
    if (a.Kind == "fill") actions = "set(text)";
    else if (a.Kind == "press") actions = "press()";
    else if (a.Kind == "pick") actions = "pick(index)";
    else if (a.Kind == "list") {
      bool open = false, act = false;
      for (const Item& it : a.Items) {
        if (it.ref >= 0) open = true;
        if (auto x = it.Attrs.find("acts"); x != it.Attrs.end() && !x->second.empty()) act = true;
      }
      if (open) actions = "open(index)";
      if (act) actions += actions.empty() ? "act(index:name)" : ",act(index:name)";
      const std::string& listUID = attrs["uid"];
      for (Item& it : a.Items) {
        if (it.ref < 0 || it.ref >= count) continue;
        const Node& in = dump.Nodes[static_cast<size_t>(it.ref)];
        std::string third = in.ID.empty() || volatileID(in.ID) ? it.Group + "|" + it.Text : in.ID;
        it.Attrs["role"] = in.Role;
        it.Attrs["uid"] = buttonID({listUID, in.Role, third});
      }
    }
    if (a.Kind == "text" || actions.empty()) {
      a.Attrs = std::move(attrs);
      continue;
    }
    attrs["actions"] = actions;
    if (!attrs.contains("state")) attrs["state"] = attrs.contains("disabled") ? "disabled" : "enabled";
    attrs.erase("rev");
    a.Attrs = std::move(attrs);
    std::string link;
    if (node.Role == "AXLink")
      for (const Node* w = &node; w; w = w->parent)
        if (w->Role == "AXWebArea") {
          link = buttonID({w->Destination, node.Destination});
          break;
        }
    std::string digest = buttonID({path, node.label(), node.ID, node.DomID, link, dump.WindowScope, a.Block("")});
    std::string rev = controlVersion(registry, a.Name, digest);
    fresh[a.Name] = {digest, rev};
    a.Attrs["rev"] = rev;
  }
  registry = std::move(fresh);
  return atoms;
}

std::vector<Atom> project(ButtonRegistry& registry, const Dump& dump, const Pack* pack, std::vector<Atom> atoms) {
  std::set<int> offered = buttonRefs(atoms);
  for (const Atom& a : atoms)
    for (const Item& it : a.Items)
      for (const auto& [label, idx] : it.acts) offered.insert(idx);

  std::vector<regFrame> stack;
  std::vector<char> shut(dump.Nodes.size(), 0);
  std::vector<int> possible;
  std::map<btnKey, int> counts;
  std::vector<candEntry> cands;
  for (const Node& n : dump.Nodes) {
    while (!stack.empty() && stack.back().depth >= n.Depth) stack.pop_back();
    regVal cur = stack.empty() ? regVal{"window", ""} : stack.back().rv;
    if (projRegionRole(n.Role)) {
      stack.push_back({n.Depth, {n.Role.substr(2), n.Role + ":" + n.label() + "\n" + cur.ctx}});
    } else if (n.Role == "AXWindow") {
      stack.push_back({n.Depth, {cur.scope, n.label() + cur.ctx}});
    }
    const regVal& own = stack.empty() ? cur : stack.back().rv;
    bool s = projShut(n) || (n.parent && shut[static_cast<size_t>(n.parent->i)]);
    shut[static_cast<size_t>(n.i)] = s;
    if (s || (!n.pressable() && !fillRoles.has(n.Role))) continue;
    possible.push_back(n.i);
    std::string label = n.label();
    btnKey key{own.scope, own.ctx, n.Role, label};
    ++counts[key];
    if (!offered.contains(n.i) && (buttonRoles.has(n.Role) || menuButtonRoles.has(n.Role)) && !label.empty())
      cands.push_back({n.i, std::move(key)});
  }
  for (const candEntry& c : cands) {
    if (counts[c.k] > 1 || hides(pack, wire::slug(c.k.lab))) continue;
    const Node& n = dump.Nodes[static_cast<size_t>(c.idx)];
    Atom a;
    a.Name = "control-" + buttonID({c.k.scope, c.k.ctx, c.k.role, c.k.lab});
    a.Kind = "press";
    a.Value = c.k.lab;
    a.ref = c.idx;
    a.Attrs = {{"risk", "confirm"}, {"recovered", "1"}, {"from", n.Role + ":label"}};
    if (n.Disabled) a.Attrs["disabled"] = "1";
    atoms.push_back(std::move(a));
  }
  atoms = Apply(pack, std::move(atoms));
  int count = static_cast<int>(dump.Nodes.size());
  if (pack)
    for (Atom& a : atoms) {
      auto m = pack->Menus.find(a.Name);
      if (m == pack->Menus.end() || a.Kind != "press" || a.ref < 0 || a.ref >= count) continue;
      const Node& root = projRoot(dump.Nodes[static_cast<size_t>(a.ref)]);
      a.Attrs["expanded"] = "0";
      for (const Node& n : dump.Nodes) {
        if (n.Role != m->second.first || !buttonCandidate(n) || &projRoot(n) != &root) continue;
        if (base::shellMatch(m->second.second, wire::slug(n.label()))) {
          a.Attrs["expanded"] = "1";
          break;
        }
      }
    }
  std::set<int> now = buttonRefs(atoms);
  int left = 0;
  for (int idx : possible)
    if (!now.contains(idx)) ++left;
  if (left > 0) {
    Atom note;
    note.Name = "remoteFallback";
    note.Kind = "text";
    note.ref = -1;
    note.Value = std::to_string(left) + " 个控件未单独映射，可查看窗口画面";
    note.Attrs["fallback"] = "video";
    atoms.push_back(std::move(note));
  }
  return capture::bind(registry, dump, std::move(atoms));
}

}  // namespace capture
