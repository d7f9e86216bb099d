/*
 * Turns the Antigravity web areas of a dump into chat atoms. gravityPanes collects the hosts,
 * walks each one, tries to build a pane around each conversation log heading, names the panes from
 * the address or the sidebar, and returns a status, a picker or the current conversation. The
 * choice lives in AXDriver::gravitySelection, which followGravitySidebar and clearGravitySidebar
 * edit and gravityCurrentPane resolves. Counts of keys and of panes per host must be complete
 * before names and rows are made. GravityProjection mostly forwards to the driver, but its Scan
 * reads the chat for an already settled pane.
 */
#include "apps/gravity_panes.h"

#include <algorithm>

#include "apps/chat_labels.h"
#include "apps/chat_stop.h"
#include "apps/chat_vocab.h"
#include "base/utf8.h"
#include "capture/ax_driver.h"
#include "capture/controls.h"
#include "capture/projection.h"

namespace apps {

using capture::Atom;
using capture::attrValue;
using capture::AXDriver;
using capture::Item;
using capture::Node;
using namespace chat;

namespace {

using namespace std::string_view_literals;

// Compared whole with a lower-cased label, so entries must be in lower case, and "Send now" does
// not match.
constexpr std::string_view kSendLabels[] = {"send", "submit", "发送", "send message", "发送消息"};

// What the walk finds in one host. The pointers lead into the node tree, so a scan must not
// outlive the dump. Hidden sidebars and buttons are left out, while breadcrumbs, logs and inputs
// are kept even when hidden.
struct HostScan {
  const Node* host = nullptr;
  std::vector<const Node*> breadcrumbs, logs, inputs, buttons;
  const Node* sidebar = nullptr;
  bool severalSidebars = false;
  bool nestedAreas = false;  // a web area inside the host's subtree
};

// One node of a host's subtree (never a nested web area).
void hostNode(const Node* k, HostScan& h) {
  // Only landmarks, headings and text areas need their label.
  bool landmark = k->Subrole == "AXLandmarkNavigation"sv;
  bool heading = !landmark && k->Role == "AXHeading"sv, area = !landmark && k->Role == "AXTextArea"sv;
  // A label that folds to the log heading's is at least as long in bytes as it is.
  constexpr size_t kLogHeadingBytes = std::string_view("Conversation Log").size();
  if (heading && k->Title.size() < kLogHeadingBytes && k->Desc.size() < kLogHeadingBytes) return;
  std::string label = landmark || heading || area ? k->label() : std::string();
  if (landmark && k->Role == "AXGroup"sv && !k->hidden() && gravityFoldEq(label, "Sidebar")) {
    if (!h.sidebar) h.sidebar = k;
    else h.severalSidebars = true;
  } else if (landmark && gravityFoldEq(label, "Breadcrumb")) {
    h.breadcrumbs.push_back(k);
  } else if (heading && gravityFoldEq(label, "Conversation Log")) {
    h.logs.push_back(k);
  } else if (area && gravityFoldEq(label, "Message input")) {
    h.inputs.push_back(k);
  } else if (k->Role == "AXButton"sv && !k->hidden()) {
    h.buttons.push_back(k);
  }
}

// The host's subtree in pre-order, nested web areas passed over: through the tree's own
// order when the host has its range there (one pass over contiguous nodes), else by its kids.
void walkHost(const Node& n, HostScan& h, const std::vector<Node>* nodes = nullptr) {
  // The range is used only if it fits the vector and the slot at n.i is this very node; any other
  // node goes by its kids.
  if (nodes && n.i >= 0 && n.end > n.i && static_cast<size_t>(n.end) <= nodes->size() &&
      &(*nodes)[static_cast<size_t>(n.i)] == &n) {
    for (size_t k = static_cast<size_t>(n.i) + 1; k < static_cast<size_t>(n.end);) {
      const Node& x = (*nodes)[k];
      if (x.Role == "AXWebArea"sv) {
        h.nestedAreas = true;
        // Jumps over the nested area's subtree: an area at 10 with end 25 continues at 25.
        k = x.end > x.i ? static_cast<size_t>(x.end) : k + 1;
        continue;
      }
      hostNode(&x, h);
      ++k;
    }
    return;
  }
  for (const Node* k : n.kids) {
    if (k->Role == "AXWebArea"sv) {
      h.nestedAreas = true;
      continue;
    }
    hostNode(k, h);
    walkHost(*k, h);
  }
}

// Returns the last match, so the pointer means "the only one" just when count is 1; the caller has
// to test the count first.
const Node* onlyInside(const std::vector<const Node*>& list, const Node& n, int& count) {
  const Node* got = nullptr;
  count = 0;
  for (const Node* x : list)
    if (gravityInside(n, *x)) {
      ++count;
      got = x;
    }
  return got;
}

// Takes the project from the first labelled link and the title from the labelled button: link
// "orvik" and button "Current" give those two. A second labelled button clears the title and sets
// stop, which ends the whole walk, and buildPane then drops the pane.
void readBreadcrumb(const Node& n, bool top, std::string& project, std::string& title, bool& stop) {
  if (stop) return;
  if (!top && n.Role == "AXWebArea") return;
  std::string label = n.label();
  if (n.Role == "AXLink" && !label.empty() && project.empty()) project = label;
  if (n.Role == "AXButton" && !label.empty()) {
    if (!title.empty()) {
      title.clear();
      stop = true;
      return;
    }
    title = label;
  }
  for (const Node* k : n.kids) readBreadcrumb(*k, false, project, title, stop);
}

bool sendLabel(const Node& n) {
  std::string l = base::utf8::lower(n.label());
  return std::find(std::begin(kSendLabels), std::end(kSendLabels), l) != std::end(kSendLabels);
}

const Node* webAreaAbove(const Node& n) {
  for (const Node* p = &n; p; p = p->parent)
    if (p->Role == "AXWebArea") return p;
  return nullptr;
}

// State of a single gravityPanes call. hosts is filled first and must not grow later, since scanOf
// hands out pointers into it; then come panes with their counts, then names, then one of noPane,
// picker or current. gravityPanes initialises the fields by position, so their order here matters.
struct Reader {
  AXDriver& d;
  ChatParts& parts;
  GravityServices& services;
  const capture::Dump& dump;
  std::vector<HostScan> hosts;
  std::vector<GravityPane> panes;
  std::map<std::string, int> keyCount;
  // Panes per host; the page address identifies a pane's conversation only where this is 1.
  std::map<const Node*, int> hostPanes;
  int headingTotal = 0;
  // A map keeps its elements in place, so references from rowsOf survive later insertions;
  // listRows relies on this.
  std::map<const Node*, std::vector<Item>> rowsCache;

  const HostScan* scanOf(const Node* host) const {
    for (const HostScan& h : hosts)
      if (h.host == host) return &h;
    return nullptr;
  }

  const std::vector<Item>& rowsOf(const Node* host) {
    auto it = rowsCache.find(host);
    if (it != rowsCache.end()) return it->second;
    std::vector<Item> rows;
    const HostScan* h = scanOf(host);
    // An empty result is cached as well, so each host's sidebar is read at most once.
    if (h && h->sidebar && !h->severalSidebars) rows = gravitySidebarItemsFromNode(d, host, h->sidebar, services);
    return rowsCache.emplace(host, std::move(rows)).first->second;
  }

  // The rows of a list for the host, and the host they were taken from.
  std::pair<const Node*, const std::vector<Item>*> listRows(const Node* host) {
    const std::vector<Item>& own = rowsOf(host);
    if (!own.empty()) return {host, &own};
    for (const HostScan& h : hosts) {
      const std::vector<Item>& r = rowsOf(h.host);
      if (!r.empty()) return {h.host, &r};
    }
    return {host, &own};
  }

  // Climbs from the heading's parent to the nearest ancestor holding exactly one breadcrumb, one
  // input and one log. With a breadcrumb, a log and an input group under one outer group, the
  // first step counts 0, 0, 1 and the next 1, 1, 1, which makes the outer group the anchor. No
  // pane is added when the climb reaches the host first.
  void buildPane(const HostScan& h, const Node& heading) {
    const Node* P = heading.parent;
    if (!P || P == h.host) return;
    const Node* anchor = nullptr;
    const Node *crumb = nullptr, *input = nullptr;
    for (const Node* N = P; N && N != h.host; N = N->parent) {
      int nb = 0, ni = 0, nl = 0;
      const Node* b = onlyInside(h.breadcrumbs, *N, nb);
      const Node* in = onlyInside(h.inputs, *N, ni);
      onlyInside(h.logs, *N, nl);
      // Going up can only raise these counts, so a second breadcrumb, input or log rules out every
      // wider ancestor too.
      if (nb >= 2 || ni >= 2 || nl != 1) return;
      if (nb == 1 && ni == 1) {
        anchor = N;
        crumb = b;
        input = in;
        break;
      }
    }
    // An input inside the heading's own parent would leave no boundary between log and composer.
    if (!anchor || input->hidden() || gravityInside(*P, *input)) return;
    GravityPane pane;
    pane.host = h.host;
    bool stop = false;
    readBreadcrumb(*crumb, true, pane.project, pane.title, stop);
    if (pane.title.empty()) return;
    const Node* G = P->parent;
    // A parent holding nothing but the heading is a mere wrapper, so the log is one level up,
    // provided that level takes in neither breadcrumb nor input.
    if (P->kids.size() == 1 && G && G != anchor && G != h.host && !gravityInside(*G, *crumb) && !gravityInside(*G, *input))
      pane.log = G;
    else
      pane.log = P;
    pane.draft = input;
    pane.key = gravityPaneKey(d.Bundle, *h.host, pane.project, pane.title, dump.WindowScope, hosts.size() > 1);
    // Takes the nearest level around the input that has a send or stop button, and ends there. The
    // climb stops short of the anchor and of any level containing the log, so buttons belonging to
    // messages are not picked up.
    for (const Node* N = input->parent; N && N != anchor; N = N->parent) {
      if (gravityInside(*N, *pane.log)) break;
      std::vector<const Node*> sends, stops;
      for (const Node* b : h.buttons) {
        if (!gravityInside(*N, *b)) continue;
        if (sendLabel(*b)) sends.push_back(b);
        else if (generationStop(*b) && capture::buttonCandidate(*b)) stops.push_back(b);
      }
      if (sends.empty() && stops.empty()) continue;
      pane.send = sends.size() == 1 ? sends[0] : nullptr;
      pane.stop = composerStop(pane.draft, h.host, pane.log, stops);
      pane.stopUnresolved = !pane.stop && !stops.empty();
      break;
    }
    keyCount[pane.key]++;
    hostPanes[h.host]++;
    panes.push_back(std::move(pane));
  }

  // Prefers the host's address, but only with one pane on the host, because the address cannot say
  // which of several panes it means. Otherwise the pane is matched against the sidebar rows.
  // Breadcrumb names stand where no row supplies others.
  void names() {
    for (GravityPane& p : panes) {
      p.displayProject = p.project;
      p.displayTitle = stripGravityBreadcrumbPrefix(p.title, "Conversation:");
      std::string id = gravityConvID(p.host->Destination);
      if (hostPanes[p.host] == 1 && !id.empty()) {
        p.convID = id;
        p.convUID = capture::buttonID({"ag-conv", d.Bundle, p.host->ID, id});
        for (const Item& row : rowsOf(p.host))
          if (attrValue(row.Attrs, "uid") == p.convUID) {
            p.displayProject = row.Group;
            p.displayTitle = row.Text;
            break;
          }
      }
      if (p.convUID.empty()) {
        GravityMatch m = matchGravityPaneToSidebar(rowsOf(p.host), dump.Nodes, p);
        if (!m.uid.empty()) {
          p.convID = m.convID;
          p.convUID = m.uid;
          if (!m.group.empty()) p.displayProject = m.group;
          if (!m.text.empty()) p.displayTitle = m.text;
        }
      }
    }
  }

  // The row points at the pane's draft node. A key shared by two panes can't select either, so
  // both rows are disabled.
  Item paneRow(const GravityPane& p, bool current) const {
    Item it;
    it.Text = p.displayTitle;
    it.Group = p.displayProject;
    it.ref = p.draft->i;
    it.Attrs["pane"] = p.key;
    if (keyCount.at(p.key) != 1) it.Attrs["disabled"] = "1";
    if (current) {
      it.Attrs["on"] = "1";
      if (!p.convUID.empty()) it.Attrs["gravityUID"] = p.convUID;
    }
    return it;
  }

  // Copies the uid to gravityUID, from which restoreGravityThreadUIDs puts it back after binding.
  static Item copyRow(const Item& row, bool dropOn) {
    Item it = row;
    if (dropOn) it.Attrs.erase("on");
    if (std::string_view uid = attrValue(row.Attrs, "uid"); !uid.empty()) it.Attrs["gravityUID"] = std::string(uid);
    return it;
  }

  // The same, taking the row: current() is the cached rows' last reader.
  static Item takeRow(const Item& cached, bool dropOn) {
    // The move empties the cached row, so uid is copied out first and these rows must not be read
    // again.
    Item& row = const_cast<Item&>(cached);  // the cache itself is not const
    std::string uid(attrValue(row.Attrs, "uid"));
    Item it = std::move(row);
    if (dropOn) it.Attrs.erase("on");
    if (!uid.empty()) it.Attrs["gravityUID"] = std::move(uid);
    return it;
  }

  // A row matches a pane by uid, by its convId attribute or by the conversation in its node's
  // address. Panes without ids are passed over, so two empty values never count as equal.
  bool showsPane(const Item& row) const {
    std::string_view uid = attrValue(row.Attrs, "uid");
    std::string conv = gravityTrim(attrValue(row.Attrs, "convId"));
    std::string refConv;
    if (row.ref >= 0 && static_cast<size_t>(row.ref) < dump.Nodes.size())
      refConv = gravityConvID(dump.Nodes[static_cast<size_t>(row.ref)].Destination);
    for (const GravityPane& p : panes) {
      if (!p.convUID.empty() && uid == p.convUID) return true;
      if (!p.convID.empty() && (conv == p.convID || refConv == p.convID)) return true;
    }
    return false;
  }

  std::vector<Atom> bound(std::vector<Atom> atoms, std::string_view key) {
    if (!d.buttons) d.buttons.emplace();
    // Restoring comes after binding, as it writes the kept uids over the bound ones and folds the
    // selection into the revision.
    atoms = capture::bind(*d.buttons, dump, std::move(atoms));
    restoreGravityThreadUIDs(atoms, key);
    return atoms;
  }

  Atom threadsAtom(const Node* host, std::string_view source) const {
    Atom t = capture::nodeAtom(kThreads, "list", "", host->i);
    t.Attrs["source"] = std::string(source);
    if (source == "gravitySidebar") t.Attrs["selection"] = "page";
    return t;
  }

  // One host with sidebar rows still offers its list, with the selection cleared and no row marked
  // on. Otherwise the button state is dropped and a status with the video fallback is all that is
  // returned.
  std::vector<Atom> noPane() {
    std::string_view text = headingTotal == 0 ? kGravityOpenToChooseText : kGravityUncheckedText;
    if (hosts.size() == 1 && !rowsOf(hosts[0].host).empty()) {
      d.gravitySelection.clear();
      Atom t = threadsAtom(hosts[0].host, "gravitySidebar");
      for (const Item& row : rowsOf(hosts[0].host)) t.Items.push_back(copyRow(row, true));
      return bound({std::move(t), capture::plainTextAtom(std::string(kStatus), text)}, "");
    }
    d.buttons.reset();
    Atom s = capture::plainTextAtom(std::string(kStatus), text);
    s.Attrs["fallback"] = std::string(kFallbackVideo);
    return {std::move(s)};
  }

  // Panes come first with none marked, then the sidebar rows for conversations no pane shows, so a
  // conversation isn't offered both ways.
  std::vector<Atom> picker() {
    auto [listHost, rows] = listRows(hosts[0].host);
    Atom t = threadsAtom(listHost, "gravityPanes");
    for (const GravityPane& p : panes) t.Items.push_back(paneRow(p, false));
    for (const Item& row : *rows)
      if (!showsPane(row)) t.Items.push_back(copyRow(row, true));
    return bound({std::move(t), capture::plainTextAtom(std::string(kStatus), kGravityChooseText)}, "");
  }

  // Builds the full view of one pane: list, title, messages, draft, send and stop. cur must be an
  // element of panes and not a copy, because its row is recognised by address.
  std::vector<Atom> current(const GravityPane& cur) {
    auto [listHost, rows] = listRows(cur.host);
    std::string shown;
    Atom t;
    // A lone pane with sidebar rows shows the sidebar list. The mark comes from a row already on,
    // else it goes to the row with the pane's uid, else to a made row placed first.
    if (panes.size() == 1 && !rows->empty()) {
      d.gravitySelection.clear();
      t = threadsAtom(listHost, "gravitySidebar");
      const Item* onRow = nullptr;
      for (const Item& row : *rows)
        if (attrValue(row.Attrs, "on") == "1") onRow = &row;
      const Item* byUID = nullptr;
      if (onRow) {
        shown = onRow->Text;
      } else {
        if (!cur.convUID.empty())
          for (const Item& row : *rows)
            if (attrValue(row.Attrs, "uid") == cur.convUID) {
              byUID = &row;
              break;
            }
        if (byUID) {
          shown = byUID->Text;
        } else {
          shown = cur.displayTitle;
          Item made;
          made.Text = cur.displayTitle;
          made.Group = cur.project;
          made.ref = -1;
          made.Attrs = {{"on", "1"}, {"sidebar", "1"}, {"uid", cur.convUID.empty() ? cur.key : cur.convUID}};
          if (!cur.convUID.empty()) made.Attrs["gravityUID"] = cur.convUID;
          t.Items.push_back(std::move(made));
        }
      }
      for (const Item& row : *rows) {
        bool on = &row == byUID;
        Item it = takeRow(row, false);
        if (on) it.Attrs["on"] = "1";
        t.Items.push_back(std::move(it));
      }
    } else {
      shown = cur.displayTitle;
      t = threadsAtom(listHost, "gravityPanes");
      for (const GravityPane& p : panes) t.Items.push_back(paneRow(p, &p == &cur));
      bool soleHere = listHost == cur.host && hostPanes[cur.host] == 1;
      for (const Item& row : *rows) {
        std::string_view uid = attrValue(row.Attrs, "uid");
        bool paneConv = std::any_of(panes.begin(), panes.end(),
                                    [&](const GravityPane& p) { return !p.convUID.empty() && p.convUID == uid; });
        // A row is left out if a pane already stands for it. With one pane on this host, the row
        // marked on is taken for that pane's conversation even when no uid matched.
        if (paneConv || (soleHere && attrValue(row.Attrs, "on") == "1")) continue;
        t.Items.push_back(takeRow(row, true));
      }
    }
    std::vector<Atom> atoms;
    atoms.push_back(std::move(t));
    atoms.push_back(capture::plainTextAtom(std::string(kTitle), shown));
    const Node* host = cur.host;
    // Without web areas nested in the host, its own range decides.
    const HostScan* hs = scanOf(host);
    // With a nested area at 10..25 in a host at 1..40, node 12 would pass the range test though it
    // belongs to the nested page, so the filter then climbs to the nearest web area instead.
    bool ranged = host->i >= 0 && host->end > host->i && static_cast<size_t>(host->end) <= dump.Nodes.size();
    NodeFilter inHost = [host, plain = ranged && hs && !hs->nestedAreas](const Node& n) {
      if (plain && n.i < n.end) return host->i <= n.i && n.i < host->end;
      return webAreaAbove(n) == host;
    };
    Transcript transcript = parts.transcript(d, cur.log, nullptr, inHost);
    Atom m = capture::nodeAtom(kMessages, "list", "", cur.log->i);
    m.Items = parts.recentTranscript(transcript);
    atoms.push_back(std::move(m));
    bool incomplete = false;
    auto control = [&](std::string_view name, std::string kind, const Node& n) {
      Atom a = capture::nodeAtom(name, std::move(kind), n.label(), n.i);
      a.Attrs["risk"] = std::string(kRiskConfirm);
      a.Attrs["binding"] = cur.key;
      if (n.Disabled) a.Attrs["disabled"] = "1";
      return a;
    };
    {
      Atom draft = control(kDraft, "fill", *cur.draft);
      draft.Value = composerValue(*cur.draft, draft.Attrs);
      if (cur.stopUnresolved) draft.Attrs["stopUnresolved"] = "1";
      incomplete = attrValue(draft.Attrs, "incomplete") == "1";
      atoms.push_back(std::move(draft));
    }
    if (cur.send) {
      Atom send = control(kSend, "press", *cur.send);
      if (incomplete) send.Attrs["disabled"] = "1";
      atoms.push_back(std::move(send));
    }
    if (cur.stop) atoms.push_back(control(kStop, "press", *cur.stop));
    atoms = bound(std::move(atoms), cur.key);
    std::string draftRev;
    // Each control's revision takes in the pane key, so it does not carry over to another pane.
    // The draft has to precede send in the list, since send's revision also takes in the draft's
    // and changes with it.
    for (Atom& a : atoms) {
      if (a.Kind != "fill" && a.Kind != "press") continue;
      a.Attrs["context"] = cur.key;
      a.Attrs["rev"] = capture::buttonID({attrValue(a.Attrs, "rev"), cur.key});
      if (a.Name == kDraft) draftRev = a.Attrs["rev"];
      if (a.Name == kSend) {
        a.Attrs["consumes"] = std::string(kDraft);
        a.Attrs["rev"] = capture::buttonID({attrValue(a.Attrs, "rev"), draftRev});
      }
    }
    bindStopPage(atoms);
    std::string convID = cur.convID.empty() ? gravityConvID(cur.host->Destination) : cur.convID;
    services.setActiveVisualCtx(d, {convID, cur.displayProject, shown, cur.key});
    return parts.exposeHistory(d, std::move(atoms), transcript, cur.key);
  }
};

}  // namespace

// Returns nullopt without a dump, or when there is no host and at most one web area that isn't
// external. An external page, or several areas without a host, give a status atom instead.
std::optional<std::vector<Atom>> gravityPanes(AXDriver& d, const std::vector<const Node*>& areas, ChatParts& parts,
                                              GravityServices& services) {
  if (!d.dump) return std::nullopt;
  Reader r{d, parts, services, *d.dump, {}, {}, {}, {}, 0, {}};
  for (const Node* a : areas)
    if (isGravityHost(a)) {
      HostScan h;
      h.host = a;
      r.hosts.push_back(std::move(h));
    }
  if (r.hosts.empty()) {
    if (areas.size() <= 1 && (areas.empty() || !isExternalWebURL(areas[0]->Destination))) return std::nullopt;
    d.buttons.reset();
    Atom s = capture::plainTextAtom(std::string(kStatus), kGravityNoConversationText);
    s.Attrs["fallback"] = std::string(kFallbackVideo);
    return std::vector<Atom>{std::move(s)};
  }
  for (HostScan& h : r.hosts) walkHost(*h.host, h, &d.dump->Nodes);
  for (const HostScan& h : r.hosts) {
    for (const Node* heading : h.logs) r.buildPane(h, *heading);
    r.headingTotal += static_cast<int>(h.logs.size());
  }
  r.names();
  if (r.panes.empty()) return r.noPane();
  // The explicit return type matters: without it the lambda would return a copy, and the
  // std::function would hand back a dangling reference.
  int cur = gravityCurrentPane(d.gravitySelection, r.panes, r.keyCount,
                               [&r](const Node* host) -> const std::vector<Item>& { return r.rowsOf(host); });
  if (cur < 0) return r.picker();
  return r.current(r.panes[static_cast<size_t>(cur)]);
}

// Marked rows are those with a kept uid or from the sidebar. Marked rows sharing a uid are all
// disabled, since it names none of them alone: two with "u1" are both off. A revision, where there
// is one, then takes in the pane key and the first row marked on, so it changes with the
// selection.
void restoreGravityThreadUIDs(std::vector<Atom>& atoms, std::string_view key) {
  for (Atom& a : atoms) {
    if (a.Name != kThreads) continue;
    std::map<std::string, int> counted;
    std::vector<bool> marked(a.Items.size());
    for (size_t k = 0; k < a.Items.size(); ++k) {
      Item& it = a.Items[k];
      auto g = it.Attrs.find("gravityUID");
      bool had = g != it.Attrs.end() && !g->second.empty();
      if (had) {
        it.Attrs["uid"] = g->second;
      }
      if (g != it.Attrs.end()) it.Attrs.erase("gravityUID");
      marked[k] = had || attrValue(it.Attrs, "sidebar") == "1";
      if (marked[k] && !attrValue(it.Attrs, "uid").empty()) counted[std::string(attrValue(it.Attrs, "uid"))]++;
    }
    for (size_t k = 0; k < a.Items.size(); ++k) {
      Item& it = a.Items[k];
      auto c = counted.find(std::string(attrValue(it.Attrs, "uid")));
      if (marked[k] && c != counted.end() && c->second > 1) it.Attrs["disabled"] = "1";
    }
    std::string_view rev = attrValue(a.Attrs, "rev");
    if (rev.empty()) continue;
    std::string value, group, text;
    for (const Item& it : a.Items) {
      if (attrValue(it.Attrs, "on") != "1") continue;
      value = attrValue(it.Attrs, "pane");
      if (value.empty()) value = attrValue(it.Attrs, "uid");
      group = it.Group;
      text = it.Text;
      break;
    }
    a.Attrs["rev"] = capture::buttonID({rev, "current", key, value, group, text});
  }
}

// S is empty, a pane key, the ambiguous mark, or "key\0uid" while a switch is pending. Returns the
// index of the current pane, or -1 when a choice is needed, and rewrites S as the state settles. A
// key decides only while exactly one pane carries it.
int gravityCurrentPane(std::string& S, const std::vector<GravityPane>& panes, const std::map<std::string, int>& keyCount,
                       const std::function<const std::vector<Item>&(const Node*)>& rowsOf) {
  auto count = [&](const std::string& k) {
    auto it = keyCount.find(k);
    return it == keyCount.end() ? 0 : it->second;
  };
  auto firstUnique = [&](const std::string& k) {
    for (size_t i = 0; i < panes.size(); ++i)
      if (panes[i].key == k && count(k) == 1) return static_cast<int>(i);
    return -1;
  };
  int cur = -1;
  bool pending = false;
  std::string K;
  size_t zero = S.find('\0');
  if (S != kGravityAmbiguous && zero != std::string::npos && zero + 1 < S.size()) {
    pending = true;
    K = S.substr(0, zero);
    std::string T = S.substr(zero + 1);
    int shows = -1, n = 0;
    for (size_t i = 0; i < panes.size(); ++i)
      if (panes[i].convUID == T) {
        ++n;
        shows = static_cast<int>(i);
      }
    // With S at "k1\0u2", a single pane k2 showing u2 completes the switch and S becomes "k2".
    // Until then k1 stays current and S stays pending.
    if (n == 1 && count(panes[static_cast<size_t>(shows)].key) == 1) {
      const std::string& key = panes[static_cast<size_t>(shows)].key;
      if (K.empty() || K != key) {
        cur = shows;
        S = key;
      }
    }
    if (cur < 0 && !K.empty()) cur = firstUnique(K);
  } else if (!S.empty() && S != kGravityAmbiguous) {
    cur = firstUnique(S);
  }
  if (cur < 0 && S.empty()) {
    // A lone pane is taken without being stored, so S stays empty and a second pane appearing
    // later is judged afresh.
    if (panes.size() == 1 && count(panes[0].key) == 1) return 0;
    // One of several panes is adopted only if it alone is open, by its host's address or by a
    // sidebar row marked on; two open panes leave the choice to the picker.
    if (panes.size() >= 2) {
      int open = -1, n = 0;
      for (size_t i = 0; i < panes.size(); ++i) {
        const GravityPane& p = panes[i];
        if (count(p.key) != 1) continue;
        std::string hostConv = gravityConvID(p.host->Destination);
        bool isOpen = !hostConv.empty() && hostConv == p.convID;
        if (!isOpen && !p.convUID.empty())
          for (const Item& row : rowsOf(p.host))
            if (attrValue(row.Attrs, "uid") == p.convUID && attrValue(row.Attrs, "on") == "1") isOpen = true;
        if (isOpen) {
          ++n;
          open = static_cast<int>(i);
        }
      }
      if (n == 1) {
        S = panes[static_cast<size_t>(open)].key;
        return open;
      }
    }
  }
  if (cur >= 0) return cur;
  // A key now shared by several panes becomes ambiguous; a key that vanished is cleared, so the
  // next call starts afresh. A pending switch whose target isn't shown yet is kept.
  if (S == kGravityAmbiguous || (!pending && !S.empty() && count(S) > 1) || (pending && !K.empty() && count(K) > 1))
    S = kGravityAmbiguous;
  else if (!pending)
    S.clear();
  return -1;
}

// Turns "k1" into "k1\0u2", or an empty selection into "\0u2". A pending or ambiguous selection is
// left as it is, so the first target holds until it resolves or is cleared.
void followGravitySidebar(AXDriver& d, std::string_view target) {
  if (target.empty()) return;
  std::string& S = d.gravitySelection;
  if (S != kGravityAmbiguous && S.find('\0') == std::string::npos) {
    S += '\0';
    S += target;
  }
}

// Undoes followGravitySidebar by cutting at the zero byte: "k1\0u2" goes back to "k1".
void clearGravitySidebar(AXDriver& d) {
  std::string& S = d.gravitySelection;
  size_t zero = S.find('\0');
  if (zero != std::string::npos && S != kGravityAmbiguous) S.resize(zero);
}

// True when the job opens a row that stands for a pane and not just a sidebar conversation, judged
// by the atoms stored in d. An index whose text differs gives way to a search by text, which must
// find exactly one row.
bool isGravityPaneOpen(const AXDriver& d, const capture::JobAction& job) {
  if (d.app != "antigravity" || job.Verb != "open" || !d.dump) return false;
  const Atom* list = nullptr;
  for (const Atom& a : d.atoms)
    if (a.Name == kThreads && attrValue(a.Attrs, "source") == "gravityPanes") {
      list = &a;
      break;
    }
  if (!list) return false;
  if (auto n = capture::parseItemIndex(job.Arg, list->Items.size())) {
    const Item& it = list->Items[*n];
    if (job.Item.empty() || job.Item == it.Text) return !attrValue(it.Attrs, "pane").empty();
  }
  if (job.Item.empty()) return false;
  const Item* got = nullptr;
  for (const Item& it : list->Items) {
    if (it.Text != job.Item) continue;
    if (got) return false;
    got = &it;
  }
  return got && !attrValue(got->Attrs, "pane").empty();
}

base::Result<void> GravityProjection::Act(const Atom& atom, const std::string& verb, const std::string& arg) {
  return d_.Act(atom, verb, arg);
}
std::string GravityProjection::App() { return d_.App(); }
bool GravityProjection::Fast() { return d_.Fast(); }
void GravityProjection::Budget(int64_t n) { d_.Budget(n); }
void GravityProjection::Refresh() { d_.Refresh(); }
wire::FetchResult GravityProjection::Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) {
  return d_.Fetch(op, query, body);
}

void GravityProjection::setPushed(bool pushed) { d_.setPushed(pushed); }
int64_t GravityProjection::deferredWork() { return d_.deferredWork(); }
void GravityProjection::forceFullScan() { d_.forceFullScan(); }
bool GravityProjection::smallTree() { return d_.smallTree(); }
bool GravityProjection::fullScanBefore(const std::string& name, const capture::JobAction& job) {
  return d_.fullScanBefore(name, job);
}
bool GravityProjection::versionedItem(const Atom& atom, const Item& item) { return d_.versionedItem(atom, item); }

// Works only for a settled pane: an empty, ambiguous or pending selection is refused, as are a
// missing dump and another app.
base::Result<std::vector<Atom>> GravityProjection::Scan() {
  const std::string& S = d_.gravitySelection;
  if (!d_.dump || (!d_.Bundle.empty() && d_.Bundle == d_.getenv("KELVANE_ONLY_BUNDLE")) || S.empty() ||
      S == kGravityAmbiguous || S.find('\0') != std::string::npos || d_.app != "antigravity")
    return base::fail(base::refusedError());
  d_.atoms = d_.chat().tarnChat(d_, {});
  for (Atom& a : d_.atoms)
    if (a.Name == kDraft && a.Kind == "fill" && !attrValue(a.Attrs, "rev").empty() &&
        !attrValue(a.Attrs, "context").empty() && attrValue(a.Attrs, "disabled").empty())
      a.Attrs["submit"] = "1";
  // The preview atom goes into the copy alone, while the submit mark set above is in both lists.
  std::vector<Atom> out = d_.atoms;
  if (d_.chat().windowAllowed(d_)) {
    Atom w = capture::plainTextAtom("windowPreview", capture::kWindowPreviewText);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace apps

namespace apps {

bool ChatReader::isGravityPaneOpen(const AXDriver& d, const capture::JobAction& job) {
  // The member hides the free function of the same name, so without apps:: this would call itself.
  return apps::isGravityPaneOpen(d, job);
}

}  // namespace apps
