#include "capture/classifier.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "capture/actions.h"
#include "capture/predicates.h"
#include "wire/slug.h"
#include "capture/time_label.h"

namespace capture {

namespace {

constexpr size_t kNameTexts = 2;
constexpr double kAlignedMaxPoints = 3;
constexpr size_t kListMinAligned = 3;
constexpr size_t kListMinMembers = 2;

std::string classJoinTexts(const Node& n, size_t count) {
  std::vector<std::string> ts;
  n.texts(count, ts);
  std::string out;
  for (const std::string& t : ts) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

bool classOnValue(std::string_view v) { return v == "1" || v == "true"; }

bool classAligned(const std::vector<Node*>& members) {
  for (const Node* m : members)
    if (m->Frame.size() != 4) return false;
  double x = members[0]->Frame[0], y = members[0]->Frame[1];
  bool sameX = std::all_of(members.begin(), members.end(),
                           [&](const Node* m) { return std::abs(m->Frame[0] - x) < kAlignedMaxPoints; });
  bool sameY = std::all_of(members.begin(), members.end(),
                           [&](const Node* m) { return std::abs(m->Frame[1] - y) < kAlignedMaxPoints; });
  return sameX || sameY;
}

std::string classTrimColons(std::string t) {
  constexpr std::string_view kFull = "：";
  for (;;) {
    if (std::string_view(t).ends_with(kFull)) t.resize(t.size() - kFull.size());
    else if (!t.empty() && t.back() == ':') t.pop_back();
    else return t;
  }
}

bool classSkipped(const Node& n) {
  return n.used || n.hidden() || n.Role == "AXMenuBar" || n.Subrole == "AXSecureTextField" ||
         windowButtonSubroles.has(n.Subrole);
}

}  // namespace

std::string dropCounts(std::string_view name) {
  std::string out;
  bool any = false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t at = name.find('_', start);
    std::string_view part = name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    start = at == std::string_view::npos ? name.size() + 1 : at + 1;
    bool digits = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) continue;
    if (any) out += '_';
    out.append(part);
    any = true;
  }
  return any ? out : std::string(name);
}

classifier::classifier(Dump& d, Namer& n) : dump(d), namer(n) {}

Classified ClassifyWith(Dump& dump, Namer& namer) {
  classifier c(dump, namer);
  return c.run();
}

Classified classifier::run() {
  for (const Node& n : dump.Nodes)
    if (n.Role == "AXWindow")
      if (std::string l = n.label(); !l.empty()) windowTitles.insert(std::move(l));
  for (Node& n : dump.Nodes)
    if (!n.parent) visit(n);
  settle();
  for (const auto& [region, at] : regionLists) {
    Atom& a = atoms[static_cast<size_t>(at)];
    if (a.Items.size() == 1) {
      a.Kind = "text";
      a.Value = std::move(a.Items[0].Text);
      a.Items.clear();
    } else if (a.Items.size() > kListMaxItems) {
      a.Items.erase(a.Items.begin(), a.Items.end() - static_cast<std::ptrdiff_t>(kListMaxItems));
    }
  }
  Classified out;
  std::vector<char> inMenuBar(dump.Nodes.size(), 0);
  for (const Node& n : dump.Nodes) {
    bool menu = n.Role == "AXMenuBar" || (n.parent && inMenuBar[static_cast<size_t>(n.parent->i)]);
    inMenuBar[static_cast<size_t>(n.i)] = menu;
    if (menu || n.hidden() || n.Role == "AXWindow" || n.Subrole == "AXSecureTextField" ||
        windowButtonSubroles.has(n.Subrole))
      continue;
    if (!n.kids.empty() && !n.pressable() && !fillRoles.has(n.Role)) continue;
    if (n.text().empty()) continue;
    ++out.visible;
    if (n.used) ++out.covered;
  }
  markOff();
  out.atoms = std::move(atoms);
  return out;
}

void classifier::markOff() {
  for (Atom& a : atoms)
    for (Item& it : a.Items)
      for (const auto& [label, idx] : it.acts)
        if (idx >= 0 && static_cast<size_t>(idx) < dump.Nodes.size() && dump.Nodes[static_cast<size_t>(idx)].Disabled)
          it.off[label] = true;
}

void classifier::visit(Node& n) {
  if (classSkipped(n)) return;
  const std::string& role = n.Role;
  if (role == "AXWindow") {
    std::string l = n.label();
    if (!l.empty() && n.Subrole != "AXUnknown") add("text", n, "window", l, {});
  } else if (fillRoles.has(role)) {
    std::string value = n.Value;
    if (base::utf8::trimSpace(value) == n.label()) value.clear();
    while (!value.empty() && value.back() == '\n') value.pop_back();
    add("fill", n, n.label(), value, {});
    n.mark();
    return;
  } else if (toggleRoles.has(role)) {
    std::vector<Item> items(2);
    items[0].Text = "off";
    items[1].Text = "on";
    items[0].ref = items[1].ref = n.i;
    add("pick", n, classJoinTexts(n, kNameTexts), classOnValue(n.Value) ? "on" : "off", std::move(items));
    n.mark();
    return;
  } else if (menuButtonRoles.has(role)) {
    std::string t = classJoinTexts(n, kNameTexts);
    std::string l = n.label();
    add("press", n, l.empty() ? t : l, t, {});
    n.mark();
    return;
  }

  segments(n);

  std::vector<Node*> choices;
  for (Node* k : n.kids)
    if (choiceRoles.has(k->Role) && !k->hidden()) choices.push_back(k);
  if (choices.size() >= 2) {
    std::vector<Item> items;
    std::string value;
    for (Node* k : choices) {
      Item it;
      std::vector<std::string> ts;
      k->texts(1, ts);
      if (!ts.empty()) it.Text = ts[0];
      it.ref = k->i;
      if (classOnValue(k->Value)) value = it.Text;
      items.push_back(std::move(it));
      k->mark();
    }
    add("pick", n, n.stable(), value, std::move(items));
  }

  bool speakers = std::any_of(n.kids.begin(), n.kids.end(), [](Node* k) { return speakerRow(*k); });
  std::vector<std::pair<std::string, std::vector<Node*>>> groups;
  for (Node* k : n.kids) {
    if (k->used || k->hidden() || fillRoles.has(k->Role) || textRoles.has(k->Role) || k->Role == "AXButton" ||
        windowButtonSubroles.has(k->Subrole))
      continue;
    std::vector<std::string> ts;
    k->texts(1, ts);
    if (ts.empty() || k->hasFill()) continue;
    if (!speakers && (k->hasList() || k->convo())) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == k->Role; });
    if (g == groups.end()) groups.push_back({k->Role, {k}});
    else g->second.push_back(k);
  }
  for (auto& [groupRole, members] : groups) {
    bool list = false;
    if (rowRoles.has(groupRole)) list = members.size() >= kListMinMembers;
    else if (members.size() >= kListMinAligned) list = classAligned(members);
    if (!list) {
      if (role == "AXMenu" || role == "AXList") {
        list = true;
      } else if (members.size() >= kListMinMembers) {
        list = std::all_of(members.begin(), members.end(), [](Node* m) { return !peekSection(*m).first.empty(); });
      }
    }
    if (list) listGroup(n, members);
  }

  if (!n.used && (buttonRoles.has(role) || (n.pressable() && n.leafLike()))) {
    std::string l = n.label();
    std::string text = l.empty() ? classJoinTexts(n, kNameTexts) : l;
    add("press", n, text, text, {});
    n.mark();
    return;
  }

  std::vector<Node*> run;
  for (Node* k : n.kids) {
    if (!k->used && !k->hidden() && textRoles.has(k->Role) && k->kids.size() <= 1) {
      std::string t = k->text();
      if (!t.empty()) {
        std::string l = k->label();
        if (k->Role != "AXHeading") {
          if (!l.empty() && !k->Value.empty() && l != base::utf8::trimSpace(k->Value)) {
            flushRun(run);
            add("text", *k, l, t, {});
            k->mark();
          } else {
            run.push_back(k);
          }
          continue;
        }
        flushRun(run);
        std::string region = wire::slug(nearOf(*k));
        if (!region.empty()) {
          regionHeadings[region] = classTrimColons(t);
          k->mark();
        } else {
          add("text", *k, t, t, {});
          k->mark();
        }
        continue;
      }
    }
    flushRun(run);
    visit(*k);
  }
  flushRun(run);
}

void classifier::listGroup(Node& n, const std::vector<Node*>& members) {
  sectionItems.clear();
  bool chat = chatRows(members);
  std::vector<Item> items = rows(members, "");
  std::string nameText = n.stable();
  if (nameText.empty()) {
    std::string h = n.header();
    if (!h.empty() && !windowTitles.contains(h)) nameText = h + "_列表";
  }
  if (nameText.empty()) nameText = nearOf(n);
  if (nameText.empty() && chat) nameText = "对话";
  if (items.size() > kListMaxItems) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kListMaxItems));
  int at = add("list", n, nameText, "", std::move(items));
  if (at >= 0) {
    std::vector<Item> own = std::move(atoms[static_cast<size_t>(at)].Items);
    singleActs(own);
    atoms[static_cast<size_t>(at)].Items = std::move(own);
  }
  sectionLists(n);
}

void classifier::flushRun(std::vector<Node*>& run) {
  if (run.empty()) return;
  std::string value;
  for (Node* k : run) {
    if (!value.empty()) value += '\n';
    value += k->text();
    k->mark();
  }
  Node& first = *run.front();
  run.clear();
  add("text", first, "", value, {});
}

int classifier::add(std::string_view kind, Node& node, std::string_view nameText, std::string_view value,
                    std::vector<Item> items) {
  std::string region = wire::slug(nearOf(node));
  if (kind == "text" && nameText.empty() && !region.empty()) {
    Item it;
    it.Text = clip(value, kRegionTextMaxChars);
    if (auto h = regionHeadings.find(region); h != regionHeadings.end()) it.Group = h->second;
    it.ref = -1;
    if (auto r = regionLists.find(region); r != regionLists.end()) {
      Atom& list = atoms[static_cast<size_t>(r->second)];
      if (isTime(it.Text) && !list.Items.empty()) {
        Item& prev = list.Items.back();
        if (!prev.Attrs.contains("time") && prev.Group == it.Group) {
          if (auto a = timeAttrs(it.Text)) prev.Attrs = std::move(*a);
          return -1;
        }
      }
      list.Items.push_back(std::move(it));
      return -1;
    }
    regionLists[region] = static_cast<int>(atoms.size());
    Atom a;
    a.Kind = "list";
    a.Name = name("list", node, region + "_文字").first;
    a.Items.push_back(std::move(it));
    a.ref = node.i;
    a.Attrs["from"] = node.Role + ":near";
    atoms.push_back(std::move(a));
    records.push_back(last);
    return static_cast<int>(atoms.size() - 1);
  }
  auto [nm, how] = name(kind, node, nameText);
  Atom a;
  a.Name = std::move(nm);
  a.Kind = std::string(kind);
  a.Value = clip(value, kAtomValueMaxChars);
  a.Items = std::move(items);
  a.ref = node.i;
  a.Attrs["from"] = node.Role + ":" + how;
  if (node.Disabled && kind != "text" && kind != "list") a.Attrs["disabled"] = "1";
  atoms.push_back(std::move(a));
  records.push_back(last);
  return static_cast<int>(atoms.size() - 1);
}

std::pair<std::string, std::string> classifier::name(std::string_view kind, const Node& node,
                                                     std::string_view nameText) {
  std::string how = "label";
  std::string base = windowTitles.contains(nameText) ? std::string() : dropCounts(wire::slug(nameText));
  std::string region = wire::slug(nearOf(node));
  if (base.empty()) {
    for (const std::string* id : {&node.ID, &node.DomID})
      if (!id->empty() && !volatileID(*id)) {
        base = wire::slug(*id);
        how = "id";
        break;
      }
  }
  if (base.empty()) {
    std::string n = dropCounts(region);
    if (!n.empty()) {
      base = n + "_" + std::string(kind);
      how = "near";
    }
  }
  if (base.empty()) how = "pos";
  std::string wanted = base;
  size_t lead = wanted.find_first_not_of("+-.");
  wanted = lead == std::string::npos ? std::string() : wanted.substr(lead);
  if (wanted.empty() || wanted == "_") wanted = std::string(kind);
  std::string role = node.Role;
  std::string key = std::string(kind) + "|" + role + "|" + wanted + "|" + region;
  std::string bareRole = std::string_view(role).starts_with("AX") ? role.substr(2) : role;
  std::vector<std::string> parts;
  if (how != "near") parts.push_back(region);
  parts.push_back(bareRole);
  std::string stored = namer.get(key, wanted);
  int n = ++keyCount[key];
  if (n > 1) {
    key += "#" + std::to_string(n);
    wanted = stored + "_" + std::to_string(n);
    stored = namer.get(key, wanted);
    parts.clear();
  }
  last = {key, wanted, std::move(parts)};
  return {stored, how};
}

void classifier::settle() {
  std::set<std::string> used;
  for (const Atom& a : atoms) used.insert(a.Name);
  std::map<std::string, std::string> owner;
  for (size_t k = 0; k < atoms.size(); ++k) {
    const std::string& n = atoms[k].Name;
    const std::string& key = records[k].key;
    auto t = namer.taken.find(n);
    if (t != namer.taken.end() && t->second == key) owner[n] = key;
    else owner.try_emplace(n, key);
  }
  for (size_t k = 0; k < atoms.size(); ++k) {
    if (owner[atoms[k].Name] == records[k].key) continue;
    const record& r = records[k];
    atoms[k].Name = namer.split(r.key, r.wanted, r.parts, [&](const std::string& s) { return used.contains(s); });
    used.insert(atoms[k].Name);
  }
}

}  // namespace capture
