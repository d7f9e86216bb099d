/*
 * Reads which threads row the page marks as current and turns that into attributes, identities and
 * checks. Rows point at nodes by index through ref, so atoms and nodes must belong to the same
 * scan. bindActivityMounts leaves an activityMount on a row, codexPageContext reads it, and
 * bindCurrentPage folds it into the uid and erases it, so code that needs the mount has to run
 * before bindCurrentPage. pageOpened and selectedChatRow later rely on the "on" mark that
 * bindCurrentPage wrote.
 */
#include "apps/chat_selection.h"

#include <algorithm>
#include <array>

#include "apps/chat_labels.h"
#include "apps/chat_vocab.h"
#include "base/utf8.h"
#include "capture/ax_driver.h"
#include "capture/controls.h"

namespace apps {

using capture::AXDriver;
using capture::Atom;
using capture::Attrs;
using capture::Item;
using capture::Node;
using capture::attrValue;
using capture::buttonID;

namespace {

// Compared with a host that is already lowercased, so entries must be lowercase. A port stays part
// of the host: "localhost:80" does not match.
constexpr std::array<std::string_view, 5> kCodexHosts = {"-", "app", "codex", "chatgpt", "localhost"};

// The pointer aims into the vector and lasts only as long as its elements stay put. A negative or
// too large ref gives null, which callers treat as a row without a node.
const Node* nodeAt(const std::vector<Node>& nodes, int ref) {
  if (ref < 0 || static_cast<size_t>(ref) >= nodes.size()) return nullptr;
  return &nodes[static_cast<size_t>(ref)];
}

bool pageApp(std::string_view app) { return app == "codex" || app == "claude" || app == "grok" || app == "grokweb"; }

// The single row whose node the app marks current, or null.
const Item* currentRow(const std::vector<Node>& nodes, const Atom& threads) {
  const Item* cur = nullptr;
  for (const Item& it : threads.Items) {
    const Node* n = nodeAt(nodes, it.ref);
    if (!n || !n->CurrentPage) continue;
    // Two marked rows are ambiguous, so neither counts as current.
    if (cur) return nullptr;
    cur = &it;
  }
  return cur;
}

const Atom* findAtom(const AtomsByName& atoms, std::string_view name) {
  auto it = atoms.find(std::string(name));
  return it == atoms.end() ? nullptr : &it->second;
}

// The one row with the uid, when it passes match; null otherwise.
template <class Match>
const Item* rowByUID(const Atom* threads, std::string_view uid, Match match) {
  // Without this check an empty uid would match rows that carry none.
  if (!threads || uid.empty()) return nullptr;
  const Item* first = nullptr;
  for (const Item& it : threads->Items) {
    if (attrValue(it.Attrs, "uid") != uid) continue;
    // A repeated uid rejects both rows before match is asked, even if match would accept just one
    // of them.
    if (first) return nullptr;
    first = &it;
  }
  return first && match(*first) ? first : nullptr;
}

}  // namespace

void bindCurrentPage(std::string_view app, const std::vector<Node>& nodes, std::vector<Atom>& atoms) {
  if (!pageApp(app)) return;
  Atom* threads = nullptr;
  Atom* title = nullptr;
  for (Atom& a : atoms) {
    if (a.Name == chat::kThreads) threads = &a;
    if (a.Name == chat::kTitle) title = &a;
  }
  // The rev is extended further down, so a list without one is left untouched, old "on" marks
  // included.
  if (!threads || threads->Kind != "list" || attrValue(threads->Attrs, "rev").empty()) return;
  // Set even when no current row turns up: selectedChatRow skips lists without this mark.
  threads->Attrs["selection"] = std::string(chat::kSelectionPage);
  for (Item& it : threads->Items) {
    it.Attrs.erase("on");
    if (app == "codex") {
      auto mount = it.Attrs.find("activityMount");
      if (mount != it.Attrs.end()) {
        // Two rows with equal uids but different mounts get different ids here. Erasing the mount
        // keeps a second pass from folding it in again; a row without a uid just loses its mount.
        if (auto uid = it.Attrs.find("uid"); uid != it.Attrs.end() && !uid->second.empty())
          uid->second = buttonID({uid->second, mount->second});
        it.Attrs.erase("activityMount");
      }
    }
  }
  const Item* cur = currentRow(nodes, *threads);
  if (!cur) return;
  // cur is const but points into Items, so its distance from data() is the index of the same row
  // in the mutable list.
  Item& row = threads->Items[static_cast<size_t>(cur - threads->Items.data())];
  std::string uid(attrValue(row.Attrs, "uid"));
  if (uid.empty() || row.Text.empty()) return;
  row.Attrs["on"] = "1";
  // Moving to another row changes the rev even if the rows stay the same. The old rev is an input,
  // so a second call on the same atoms changes it once more.
  threads->Attrs["rev"] = buttonID({attrValue(threads->Attrs, "rev"), "current", uid, row.Group, row.Text});
  if (title && title->Kind == "text") {
    title->Value = row.Text;
  } else if (!title) {
    Atom t;
    t.Name = std::string(chat::kTitle);
    t.Kind = "text";
    t.Value = row.Text;
    t.ref = -1;
    // This may reallocate atoms and leave threads, title and row dangling, so it has to stay the
    // last step.
    atoms.push_back(std::move(t));
  }
}

bool isCodexAppURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || base::utf8::lower(url.substr(0, colon)) != "app") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  size_t slash = rest.find_first_of("/?#");
  std::string host = base::utf8::lower(rest.substr(0, slash));
  if (std::find(kCodexHosts.begin(), kCodexHosts.end(), host) == kCodexHosts.end()) return false;
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() || path == "/" || path == "/index.html" || path.starts_with("/c/") || path.starts_with("/t/") ||
         path.starts_with("/threads/");
}

std::string codexPageContext(std::string_view bundle, std::string_view app, const Node& area,
                             const std::vector<Node>& nodes, const Atom* threads,
                             const std::vector<std::string>& bindingParts) {
  if (bundle != "com.openai.codex" || app != "codex" || !threads || !isCodexAppURL(area.Destination)) return "";
  // A row without a node could be the current one, so a single such row voids the context.
  for (const Item& it : threads->Items)
    if (!nodeAt(nodes, it.ref)) return "";
  const Item* cur = currentRow(nodes, *threads);
  // Areas are compared by address, so area must be an element of this same nodes vector.
  if (!cur || cur->Text.empty() || webAreaOf(*nodeAt(nodes, cur->ref)) != &area) return "";
  // Group and text make up the identity below, and a twin row would share it.
  for (const Item& it : threads->Items)
    if (&it != cur && it.Text == cur->Text && it.Group == cur->Group) return "";
  std::string binding = buttonID(bindingParts);
  if (!cur->Group.empty()) return buttonID({"codex-page", binding, cur->Group, cur->Text});
  std::string_view mount = attrValue(cur->Attrs, "activityMount");
  if (!mount.empty()) return buttonID({"codex-activity", binding, mount});
  return "";
}

void bindActivityMounts(const std::vector<Node>& nodes, Atom& threads, std::string_view scope) {
  // Counts each DomID per web area, so two areas may reuse an id. It is filled at most once, when
  // the first row gets as far as needing it.
  std::map<std::pair<const Node*, std::string>, int> domCount;
  bool counted = false;
  for (Item& it : threads.Items) {
    if (!it.Attrs.contains("activitySection")) continue;
    const Node* n = nodeAt(nodes, it.ref);
    if (!n) continue;
    // Dropped before the checks, so a row that fails them does not keep a mount from an earlier
    // scan.
    it.Attrs.erase("activityMount");
    const Node* area = webAreaOf(*n);
    if (!area || n->Role != "AXButton" || collapsed(*n) || n->Disabled || it.Text.empty() || n->label() != it.Text)
      continue;
    int texts = 0;
    std::string dom;
    for (const Node* g : n->kids) {
      if (g->Role != "AXGroup" || g->Subrole != "AXApplicationGroup" || collapsed(*g)) continue;
      for (const Node* t : g->kids)
        if (t->Role == "AXStaticText" && !collapsed(*t) && t->text() == it.Text) {
          ++texts;
          dom = g->DomID;
        }
    }
    if (texts != 1 || dom.empty()) continue;
    if (!counted) {
      for (const Node& x : nodes)
        if (!x.DomID.empty()) ++domCount[{webAreaOf(x), x.DomID}];
      counted = true;
    }
    if (domCount[{area, dom}] != 1) continue;
    it.Attrs["activityMount"] = buttonID({"codex-title", scope, area->Destination, dom, it.Text});
  }
}

bool pageOpened(const AtomsByName& before, const AtomsByName& after, std::string_view text, std::string_view group,
                const Attrs& attrs) {
  const Atom* threads = findAtom(after, chat::kThreads);
  std::string_view uid = attrValue(attrs, "uid");
  const Item* row =
      rowByUID(threads, uid, [&](const Item& it) { return it.Text == text && it.Group == group; });
  // A catalog row may show another title once opened, so uid and group are enough as long as some
  // text is there.
  if (!row && attrValue(attrs, "catalog") == "1")
    row = rowByUID(threads, uid, [&](const Item& it) { return it.Group == group && !it.Text.empty(); });
  if (!row || attrValue(row->Attrs, "on") != "1") return false;
  const Atom* was = findAtom(before, chat::kDraft);
  if (!was) return true;
  const Atom* now = findAtom(after, chat::kDraft);
  std::string_view wasBinding = attrValue(was->Attrs, "binding");
  // A draft that had a binding must now have a different one: "b1" to "b2" passes, "b1" to "b1" or
  // to none does not. The context must change as well.
  if (!wasBinding.empty()) {
    if (!now) return false;
    std::string_view nowBinding = attrValue(now->Attrs, "binding");
    if (nowBinding.empty() || nowBinding == wasBinding) return false;
  }
  if (!now || attrValue(now->Attrs, "context").empty()) return false;
  return attrValue(now->Attrs, "context") != attrValue(was->Attrs, "context");
}

base::Result<int> selectedChatRow(const AXDriver& d, int areaIndex) {
  if (areaIndex < 0 || !pageApp(d.app)) return -1;
  const std::vector<Node> none;
  const std::vector<Node>& nodes = d.dump ? d.dump->Nodes : none;
  const Node* area = nodeAt(nodes, areaIndex);
  bool seen = false;
  for (const Atom& a : d.atoms) {
    if (a.Name != chat::kThreads || attrValue(a.Attrs, "selection") != chat::kSelectionPage) continue;
    for (const Item& it : a.Items) {
      bool on = attrValue(it.Attrs, "on") == "1";
      const Node* n = nodeAt(nodes, it.ref);
      if (!n) {
        // The marked row lost its node, so the page can no longer be matched to it. Unmarked rows
        // without a node are skipped.
        if (on) return base::fail(base::movedError());
        continue;
      }
      if (!n->CurrentPage && !on) continue;
      if (seen || !n->CurrentPage || !on || webAreaOf(*n) != area) return base::fail(base::movedError());
      seen = true;
      return n->i;
    }
  }
  return -1;
}

}  // namespace apps
