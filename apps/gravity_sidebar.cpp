#include "apps/gravity_sidebar.h"

#include <re2/re2.h>

#include "base/utf8.h"
#include "capture/ax_driver.h"
#include "capture/controls.h"

namespace apps {

using capture::Atom;
using capture::attrValue;
using capture::Item;
using capture::Node;

namespace {

constexpr std::string_view kShowMoreText = "显示更多会话";

struct SidebarWalk {
  const std::string& bundle;
  const std::string& hostID;
  std::string openConv;
  GravitySidebarRead& out;
  std::string project;
  const Node* expand = nullptr;
  int links = 0, mores = 0;

  void append(Item it) {
    out.uidCount[it.Attrs["uid"]]++;
    out.rows.push_back(std::move(it));
  }

  void close() {
    if (!project.empty()) {
      if (links > 0 || mores > 0) {
        out.openProjects.insert(project);
      } else if (expand) {
        Item it;
        it.Text = "展开 " + project + " 会话";
        it.Group = project;
        it.ref = expand->i;
        it.Attrs = {{"sidebar", "1"},
                    {"collapsed", "1"},
                    {"uid", capture::buttonID({"ag-project-expand", bundle, hostID, project})}};
        append(std::move(it));
      }
    }
    project.clear();
    expand = nullptr;
    links = mores = 0;
  }

  void visit(const Node& n) {
    if (n.Role == "AXWebArea" || n.hidden()) return;
    std::string label = n.label();
    if (n.Role == "AXHeading") {
      std::string level = gravityTrim(n.Value);
      if (level == "1" || level == "2") {
        close();
      } else if (level == "3" && !label.empty() && label != "Projects") {
        close();
        project = label;
        expand = gravityProjectHeadingButton(&n, label);
      }
    } else if (n.Role == "AXLink" && !n.Disabled && !label.empty()) {
      std::string id = gravityConvID(n.Destination);
      if (!id.empty()) {
        if (!project.empty()) ++links;
        if (auto at = out.rowByConv.find(id); at != out.rowByConv.end()) {
          Item& row = out.rows[at->second];
          if (row.Group.empty() && !project.empty()) row.Group = project;
        } else {
          Item it;
          it.Text = label;
          it.Group = project;
          it.ref = n.i;
          it.Attrs = {{"sidebar", "1"}, {"uid", capture::buttonID({"ag-conv", bundle, hostID, id})}};
          if (!openConv.empty() && id == openConv) it.Attrs["on"] = "1";
          out.rowByConv[id] = out.rows.size();
          append(std::move(it));
        }
      }
    } else if (n.Role == "AXButton" && !n.Disabled && !project.empty() && &n != expand &&
               isGravityShowMoreLabel(label)) {
      std::string t = gravityTrim(label);
      Item it;
      it.Text = (t == "显示更多" || t == kShowMoreText) ? std::string(kShowMoreText)
                                                           : std::string(kShowMoreText) + " (" + t + ")";
      it.Group = project;
      it.ref = n.i;
      it.Attrs = {{"sidebar", "1"},
                  {"more", "1"},
                  {"uid", capture::buttonID({"ag-project-more", bundle, hostID, project, label})}};
      append(std::move(it));
      ++mores;
    }
    for (const Node* k : n.kids) visit(*k);
  }
};

void headingButtons(const Node& n, std::string_view project, const Node*& match, const Node*& other, int& others) {
  for (const Node* k : n.kids) {
    if (k->Role == "AXWebArea" || k->hidden()) continue;
    if (k->Role == "AXButton" && !k->Disabled) {
      if (gravityFoldEq(k->label(), project)) {
        if (!match) match = k;
      } else {
        ++others;
        other = k;
      }
      continue;
    }
    headingButtons(*k, project, match, other, others);
  }
}

const Atom* threadsList(const std::vector<Atom>& atoms) {
  for (const Atom& a : atoms)
    if (a.Name == "threads" && a.Kind == "list") return &a;
  return nullptr;
}

int projectRows(const Atom* list, const std::string& project) {
  if (!list) return 0;
  int n = 0;
  for (const Item& it : list->Items)
    if (it.Group == project && attrValue(it.Attrs, "collapsed") != "1" && attrValue(it.Attrs, "more") != "1") ++n;
  return n;
}

// Exactly one → it; several → the only one with on; else none.
const Item* choose(const std::vector<const Item*>& rows) {
  if (rows.size() == 1) return rows[0];
  if (rows.size() < 2) return nullptr;
  const Item* on = nullptr;
  for (const Item* it : rows) {
    if (attrValue(it->Attrs, "on") != "1") continue;
    if (on) return nullptr;
    on = it;
  }
  return on;
}

}  // namespace

std::vector<Item> gravitySidebarItemsFromNode(capture::AXDriver& d, const Node* host, const Node* sidebar,
                                              GravityServices& services) {
  if (!host || !sidebar) return {};
  GravitySidebarRead read;
  SidebarWalk w{d.Bundle, host->ID, gravityConvID(host->Destination), read};
  w.visit(*sidebar);
  w.close();
  services.mergeCatalog(d, *host, read);
  for (Item& it : read.rows) {
    auto c = read.uidCount.find(std::string(attrValue(it.Attrs, "uid")));
    if (c != read.uidCount.end() && c->second > 1) it.Attrs["disabled"] = "1";
  }
  return std::move(read.rows);
}

const Node* gravityProjectHeadingButton(const Node* heading, std::string_view project) {
  if (!heading) return nullptr;
  const Node *match = nullptr, *other = nullptr;
  int others = 0;
  headingButtons(*heading, project, match, other, others);
  if (match) return match;
  return others == 1 ? other : nullptr;
}

bool isGravityShowMoreLabel(std::string_view label) {
  static const RE2 re(R"((?i)^show\s+\d+\s+more$)");
  std::string t = gravityTrim(label);
  if (t.empty()) return false;
  return RE2::FullMatch(t, re) || t.starts_with("显示更多");
}

GravityMatch matchGravityPaneToSidebar(const std::vector<Item>& rows, const std::vector<Node>& nodes,
                                       const GravityPane& pane) {
  std::string project = stripGravityBreadcrumbPrefix(pane.project, "Project:");
  std::string title = stripGravityBreadcrumbPrefix(pane.title, "Conversation:");
  if (title.empty() || rows.empty()) return {};
  std::vector<const Item*> titled, full;
  for (const Item& it : rows) {
    if (attrValue(it.Attrs, "collapsed") == "1" || attrValue(it.Attrs, "more") == "1" ||
        attrValue(it.Attrs, "uid").empty())
      continue;
    if (!gravityFoldEq(base::utf8::trimSpace(it.Text), title)) continue;
    titled.push_back(&it);
    if (!project.empty() && !it.Group.empty() && gravityFoldEq(base::utf8::trimSpace(it.Group), project)) full.push_back(&it);
  }
  const Item* got = nullptr;
  if (full.size() == 1) got = full[0];
  else if (full.size() > 1) got = choose(full);
  if (!got) got = choose(titled);
  if (!got) return {};
  GravityMatch m;
  m.convID = gravityTrim(attrValue(got->Attrs, "convId"));
  if (m.convID.empty() && got->ref >= 0 && static_cast<size_t>(got->ref) < nodes.size())
    m.convID = gravityConvID(nodes[static_cast<size_t>(got->ref)].Destination);
  m.uid = std::string(attrValue(got->Attrs, "uid"));
  m.group = got->Group;
  m.text = got->Text;
  return m;
}

bool gravitySidebarActionDone(const std::vector<Atom>& before, const std::vector<Atom>& after, const Item& pressed) {
  const Atom* a = threadsList(after);
  if (!a) return false;
  const Atom* b = threadsList(before);
  std::string_view uid = attrValue(pressed.Attrs, "uid");
  if (attrValue(pressed.Attrs, "collapsed") == "1") {
    bool still = false;
    for (const Item& it : a->Items)
      if (attrValue(it.Attrs, "uid") == uid && attrValue(it.Attrs, "collapsed") == "1") still = true;
    if (!still) return true;
    int nowRows = projectRows(a, pressed.Group);
    if (!b) return nowRows > 0;
    return projectRows(b, pressed.Group) < nowRows;
  }
  if (attrValue(pressed.Attrs, "more") == "1") {
    if (projectRows(b, pressed.Group) < projectRows(a, pressed.Group)) return true;
    for (const Item& it : a->Items)
      if (attrValue(it.Attrs, "uid") == uid && attrValue(it.Attrs, "more") == "1" && it.Text == pressed.Text)
        return false;
    return true;
  }
  return false;
}

}  // namespace apps
