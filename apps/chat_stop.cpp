/*
 * Finds the button that stops a running generation and ties it to the selected conversation.
 * generationStop() judges one node by its label, composerStop() chooses among candidate nodes by
 * their place in the tree relative to the composer, and bindStopPage() works on atoms, mixing the
 * selected row into the stop atom's rev. Where two answers are possible, the code returns none or
 * disables the stop.
 */
#include "apps/chat_stop.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "apps/chat_labels.h"
#include "apps/chat_vocab.h"
#include "base/utf8.h"
#include "capture/ax_driver.h"
#include "capture/controls.h"

namespace apps {

using capture::Atom;
using capture::Item;
using capture::Node;
using capture::attrValue;
using capture::buttonID;

namespace {

constexpr std::array<std::string_view, 19> kStopLabels = {
    "stop",          "stop output",      "stop response",     "stop streaming", "stop generating",
    "stop generation", "cancel response", "cancel generation", "cancel (^c)",    "cancel (⌃c)",
    "cancel (ctrl+c)", "停止",            "停止生成",          "停止输出",       "停止响应",
    "停止回答",      "停止回复",         "取消生成",          "取消回复"};
constexpr int kStopReachLevels = 10;

// Searches from the back, so the last atom of that name wins. The pointer leads into the vector
// and holds until the vector changes.
Atom* lastNamed(std::vector<Atom>& atoms, std::string_view name) {
  for (auto it = atoms.rbegin(); it != atoms.rend(); ++it)
    if (it->Name == name) return &*it;
  return nullptr;
}

}  // namespace

bool generationStop(const Node& n) {
  if (n.Role != "AXButton") return false;
  std::string l = base::utf8::lower(base::utf8::trimSpace(n.label()));
  return std::find(kStopLabels.begin(), kStopLabels.end(), l) != kStopLabels.end();
}

const Node* composerStop(const Node* composer, const Node* root, const Node* conversation,
                         const std::vector<const Node*>& candidates) {
  if (!composer) return nullptr;
  const Node* chosen = nullptr;
  for (const Node* c : candidates) {
    const Node* common = nullptr;
    for (const Node* p = c->parent; p; p = p->parent) {
      if (p == root || p == conversation || closedLevel(*p)) break;
      // Climbs from the candidate to the nearest ancestor that holds the composer but not the
      // conversation.
      if (!inside(*composer, *p)) continue;
      if (conversation && inside(*conversation, *p)) continue;
      common = p;
      break;
    }
    if (!common) continue;
    int levels = 0;
    // Counts the steps from the composer up to that ancestor: 1 when it is the composer's parent.
    // Ten steps are accepted, eleven are not.
    for (const Node* p = composer; p && p != common; p = p->parent) ++levels;
    if (levels > kStopReachLevels) continue;
    if (chosen) return nullptr;
    chosen = c;
  }
  return chosen;
}

void bindStopPage(std::vector<Atom>& atoms) {
  Atom* stop = lastNamed(atoms, chat::kStop);
  Atom* threads = lastNamed(atoms, chat::kThreads);
  if (!stop || !threads || attrValue(threads->Attrs, "selection") != chat::kSelectionPage) return;
  bool bound = false;
  for (const Item& it : threads->Items) {
    if (attrValue(it.Attrs, "on") != "1") continue;
    std::string_view uid = attrValue(it.Attrs, "uid");
    const Item* same = nullptr;
    int count = 0;
    for (const Item& o : threads->Items)
      if (!uid.empty() && attrValue(o.Attrs, "uid") == uid) {
        same = &o;
        ++count;
      }
    // The selected row must be identifiable: the threads atom is a list, the uid is set and occurs
    // once, and no second row is marked on. A second selected row disables the stop even though
    // the first has already changed rev.
    if (bound || threads->Kind != "list" || uid.empty() || count != 1 || same->Text != it.Text ||
        same->Group != it.Group) {
      stop->Attrs["disabled"] = "1";
      return;
    }
    stop->Attrs["rev"] = buttonID({attrValue(stop->Attrs, "rev"), uid, it.Group, it.Text});
    bound = true;
  }
}

}  // namespace apps
