#include "apps/chat_reader.h"

#include <algorithm>
#include <set>

#include "apps/browser_pages.h"
#include "apps/chat_actions.h"
#include "apps/chat_claude.h"
#include "apps/chat_history.h"
#include "apps/chat_parts.h"
#include "apps/chat_question.h"
#include "apps/chat_selection.h"
#include "apps/chat_stop.h"
#include "apps/chat_visuals.h"
#include "apps/window_pin.h"
#include "base/digest.h"
#include "capture/ax_driver.h"
#include "capture/controls.h"
#include "capture/predicates.h"
#include "capture/projection.h"
#include "capture/window_picture.h"
#include "wire/slug.h"

namespace apps {

using capture::AXDriver;
using capture::Atom;
using capture::ChatHooks;
using capture::Dump;
using capture::Item;
using capture::Node;
using capture::attrValue;
using capture::buttonCandidate;
using capture::buttonID;
using capture::buttonRefs;
using capture::hides;
using capture::kLockedText;
using capture::nodeAtom;
using capture::plainTextAtom;
using capture::project;
using capture::region;
using capture::windowButtonSubroles;

using namespace chat;

namespace {

Atom statusAtom(std::string_view text) { return plainTextAtom(std::string(kStatus), text); }

bool isWindowButtonSub(const Node& n) { return windowButtonSubroles.has(n.Subrole); }

bool blocks(const Node& n) { return isWindowButtonSub(n) || n.Subrole == "AXSecureTextField" || n.Role == "AXMenuBar"; }

// The one candidate that sits beside the composer, or null.
const Node* besideComposer(const Node* composer, const Node* area, const Node* container,
                           const std::vector<const Node*>& candidates, const std::set<int>& skip) {
  if (!composer) return nullptr;
  const Node* chosen = nullptr;
  for (const Node* c : candidates) {
    if (skip.contains(c->i)) continue;
    bool ok = false;
    int level = 0;
    for (const Node* p = composer->parent; p && level < kComposerReachLevels; p = p->parent, ++level) {
      if (p == area || p == container || closedLevel(*p)) break;
      if (!inside(*c, *p)) continue;
      ok = !(container && inside(*container, *p));
      break;
    }
    if (!ok) continue;
    if (chosen) return nullptr;
    chosen = c;
  }
  return chosen;
}

struct Reading {
  Reading(AXDriver& d, ChatParts& parts, const std::vector<Node>& nodes, std::string app)
      : d(d), parts(parts), nodes(nodes), app(std::move(app)) {}
  AXDriver& d;
  ChatParts& parts;
  const std::vector<Node>& nodes;
  std::string app;
  const Node* area = nullptr;
  std::set<int> cardNodes;
  std::set<int> stripNodes;
  std::vector<const Node*> lists, containers, named, stops, sends, steers, anchors, threadRoots;
  const Node* composer = nullptr;
  const Node* send = nullptr;
  const Node* steer = nullptr;
  const Node* stop = nullptr;
  const Node* container = nullptr;
  const Node* region = nullptr;
  std::optional<Atom> threads;

  const Node* nodeAt(int ref) const {
    if (ref < 0 || static_cast<size_t>(ref) >= nodes.size()) return nullptr;
    return &nodes[static_cast<size_t>(ref)];
  }
  bool codex() const { return app == "codex"; }
  bool grok() const { return app == "grok" || app == "grokweb"; }
  bool inArea(const Node& n) const { return webAreaOf(n) == area && !(codex() && asideOf(n, area)); }
  // Outside the conversation area (a window that holds the area is not outside).
  bool outside(const Node& n) const {
    if (n.Role == "AXWindow" && inside(*area, n)) return false;
    return !inside(n, *area) || (codex() && asideOf(n, area));
  }
  std::string packName(const std::string& name) const {
    if (!d.pack) return "";
    auto it = d.pack->Rename.find(name);
    return it == d.pack->Rename.end() ? "" : it->second;
  }
  bool named_(const Atom& a, std::initializer_list<std::string_view> names) const {
    std::string p = packName(a.Name);
    for (std::string_view n : names)
      if (a.Name == n || p == n) return true;
    return false;
  }
  bool threadRowPress(const Atom& a, const Node& n) const {
    if (!codex() || !threads || a.Kind != "press" || named_(a, {kModel})) return false;
    for (const Node* r : threadRoots)
      if (inside(n, *r)) return true;
    return parts.codexRowAction(n.label());
  }

  void walk();
  void shapeComposer();
  bool firstDrop(const Atom& a, const std::set<int>& leadRefs, bool spoken) const;
};

void Reading::walk() {
  bool blocked = false;
  for (const Node* p = area; p; p = p->parent)
    if (collapsed(*p) || blocks(*p)) blocked = true;
  struct Step {
    const Node* n;
    bool blocked;
  };
  std::vector<Step> stack{{area, blocked}};
  while (!stack.empty()) {
    auto [n, b] = stack.back();
    stack.pop_back();
    if (collapsed(*n)) continue;
    if (n != area && (n->Role == "AXWebArea" || (codex() && n->Subrole == "AXLandmarkComplementary"))) continue;
    if (blocks(*n)) b = true;
    if (n->Role == "AXList") lists.push_back(n);
    if ((n->Role == "AXGroup" || n->Role == "AXList") &&
        (isConversationLabel(app, lowerLabel(*n)) || (grok() && n->Subrole == "AXApplicationLog")))
      containers.push_back(n);
    if (!b && !cardNodes.contains(n->i) && actionable(*n)) {
      std::string label = n->label();
      if ((n->Role == "AXTextArea" || n->Role == "AXTextField") && isNamedComposer(app, label)) named.push_back(n);
      else if (grok() && n->Role == "AXTextArea" && hasLandmark(*n, "AXLandmarkForm") && hasLandmark(*n, "AXLandmarkMain"))
        named.push_back(n);
      if (generationStop(*n) && !hides(d.pack, wire::slug(label))) {
        stops.push_back(n);
        anchors.push_back(n);
      }
      if (isSendButton(app, n)) {
        sends.push_back(n);
        anchors.push_back(n);
      }
      if (codex()) {
        if (isCodexSteerSendButton(n)) steers.push_back(n);
        if ((n->Role == "AXPopUpButton" && parts.readsModel(label)) ||
            (n->Role == "AXButton" && isCodexAttachLabel(lowerLabel(*n))))
          anchors.push_back(n);
      }
      if (app == "claude" && (n->Role == "AXButton" || n->Role == "AXPopUpButton") && isClaudeControlLabel(lowerLabel(*n)))
        anchors.push_back(n);
    }
    for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) stack.push_back({*it, b});
  }
}

void Reading::shapeComposer() {
  const Node* found = nullptr;
  int count = 0;
  for (const Node& n : nodes) {
    if (n.Role != "AXTextArea" || webAreaOf(n) != area) continue;
    if (codex() && asideOf(n, area)) continue;
    if (collapsed(n) || cardNodes.contains(n.i) || !buttonCandidate(n)) continue;
    if (inOverlay(n, area)) continue;
    std::string norm = normalizeComposerLabel(n.label());
    bool shares = sharesComposerContainer(&n, area, container, anchors, kComposerReachLevels);
    bool inContainer = container && inside(n, *container);
    if (codex()) {
      if (isNonComposerLabel(norm)) continue;
      if (!shares && (!hasLandmark(n, "AXLandmarkForm") || !hasLandmark(n, "AXLandmarkMain") || inContainer)) continue;
    } else {
      if (!norm.empty() || inContainer) continue;
      if (!shares && (!hasLandmark(n, "AXLandmarkMain") || (sends.empty() && stops.empty() && !container))) continue;
    }
    found = &n;
    ++count;
  }
  if (count == 1) composer = found;
}

bool Reading::firstDrop(const Atom& a, const std::set<int>& leadRefs, bool spoken) const {
  const Node* n = nodeAt(a.ref);
  if (!n || leadRefs.contains(a.ref) || cardNodes.contains(a.ref) || stripNodes.contains(a.ref)) return true;
  if (outside(*n)) return true;
  for (const Item& it : a.Items) {
    std::vector<int> refs{it.ref};
    for (const auto& [label, idx] : it.acts) refs.push_back(idx);
    for (int r : refs) {
      if (r < 0) continue;
      const Node* x = nodeAt(r);
      if (!x || outside(*x) || cardNodes.contains(r)) return true;
    }
  }
  if (generationStop(*n) || named_(a, {kStop})) return true;
  if (n == composer || n == send || n == steer || a.Kind == "fill") return true;
  if (isSendButton(app, n) || (codex() && isCodexSteerSendButton(n))) return true;
  if (spoken && container && inside(*n, *container) && !(region && inside(*n, *region)) && a.Kind != "press")
    return true;
  if (threads && n->Role == "AXList" && a.Kind == "list" && (codex() || a.ref == threads->ref)) return true;
  if (spoken && named_(a, {kMessages})) return true;
  if (named_(a, {kDraft, kSend, kSendQueue, kSendNow, kQueuedMessages})) return true;
  if (threads && named_(a, {kThreads})) return true;
  if (threadRowPress(a, *n)) return true;
  return false;
}

std::vector<Atom> statusAnswer(AXDriver& d, Atom status) {
  d.buttons.reset();
  return {std::move(status)};
}

}  // namespace

std::vector<Atom> tarnChat(AXDriver& d, std::vector<Atom> classified, ChatParts& parts, ChatHooks& hooks) {
  if (!d.dump) return classified;
  const Dump& dump = *d.dump;
  const std::vector<Node>& nodes = dump.Nodes;
  // 1. A locked screen.
  bool onlyApp = !nodes.empty() && std::all_of(nodes.begin(), nodes.end(), [](const Node& n) { return n.Role == "AXApplication"; });
  if (dump.Locked || onlyApp) {
    Atom s = statusAtom(kLockedText);
    s.Attrs["state"] = "locked";
    return statusAnswer(d, std::move(s));
  }
  if (!d.buttons) d.buttons.emplace();
  // 2. Not a chat window.
  std::string app = d.app;
  if (!isChatAppName(app) || nodes.empty()) return project(*d.buttons, dump, d.pack, std::move(classified));

  // 3–5. The one conversation area.
  std::vector<const Node*> areas;
  for (const Node& n : nodes) {
    if (n.Role != "AXWebArea" || collapsed(n)) continue;
    bool nested = n.parent && webAreaOf(*n.parent);
    if (app == "grokweb" ? n.parent != nullptr : nested) continue;
    areas.push_back(&n);
  }
  if (app == "antigravity")
    if (auto panes = parts.gravityPanes(d, areas)) return std::move(*panes);
  if (app == "claude") areas = claudeSessionAreas(d.Bundle, areas);
  if (areas.size() != 1) {
    if (app == "grok" && areas.empty() && !hooks.pinnedChat(d)) {
      d.buttons.reset();
      if (d.grokOpenRev.empty()) d.grokOpenRev = buttonID({d.Bundle, "sparse", base::randomToken()});
      Atom s = statusAtom(kGrokSparseText);
      s.Attrs["fallback"] = std::string(kFallbackVideo);
      Atom front = nodeAtom(kFront, "press", std::string(kGrokFrontText), -1);
      front.Attrs = {{"from", std::string(kFromApp)}, {"risk", std::string(kRiskConfirm)}, {"state", "sparse"}, {"rev", d.grokOpenRev}};
      return {std::move(s), std::move(front)};
    }
    Atom s = statusAtom(kNoSingleAreaText);
    s.Attrs["fallback"] = std::string(kFallbackVideo);
    return statusAnswer(d, std::move(s));
  }
  if (app == "grok") d.grokOpenRev.clear();

  Reading r(d, parts, nodes, app);
  r.area = areas[0];
  NodeFilter areaFilter = [&r](const Node& n) { return r.inArea(n); };

  // 6. The question card and the walk of the area.
  std::vector<Atom> leading;
  if (app == "codex") {
    QuestionCard card = readQuestion(nodes, areaFilter);
    r.cardNodes = std::move(card.nodes);
    leading = std::move(card.atoms);
  }
  r.walk();
  // 7. One conversation.
  if (r.containers.size() > 1) {
    Atom s = statusAtom(kManyConversationsText);
    s.Attrs["fallback"] = std::string(kFallbackVideo);
    return statusAnswer(d, std::move(s));
  }
  if (r.containers.size() == 1) r.container = r.containers[0];
  // 8. The composer by its shape.
  if ((app == "codex" || app == "claude") && r.named.empty()) r.shapeComposer();
  // 9. An embedded page alone.
  if (app == "antigravity" && !r.container && r.named.empty() && !r.composer) {
    Atom s = statusAtom(kEmbeddedOnlyText);
    s.Attrs["fallback"] = std::string(kFallbackVideo);
    return statusAnswer(d, std::move(s));
  }
  // 10. The controls.
  if (r.named.size() == 1) r.composer = r.named[0];
  else if (!r.named.empty()) r.composer = nullptr;
  QueuedStrip strip;
  if (app == "codex" && r.composer) {
    strip = extractCodexQueuedMessages(r.composer, r.area, r.container);
    r.stripNodes = strip.nodes;
  }
  r.send = besideComposer(r.composer, r.area, r.container, r.sends, r.stripNodes);
  if (app == "codex") r.steer = besideComposer(r.composer, r.area, r.container, r.steers, r.stripNodes);
  r.stop = composerStop(r.composer, r.area, r.container, r.stops);
  if (r.composer && r.container && inside(*r.composer, *r.container)) {
    if (r.container->kids.size() == 1) {
      r.region = r.composer;
    } else {
      for (const Node* p = r.composer; p; p = p->parent)
        if (p->parent == r.container) {
          r.region = p;
          break;
        }
    }
  }
  // 11. The readers of the conversation.
  NodeFilter transcriptFilter = areaFilter;
  if (!leading.empty()) transcriptFilter = [&r](const Node& n) { return r.inArea(n) && !r.cardNodes.contains(n.i); };
  Transcript transcript = parts.transcript(d, r.container, r.region, transcriptFilter);
  bool spoken = !transcript.items.empty();
  if (app == "codex") {
    r.threads = parts.codexThreads(d, r.lists, areaFilter);
    if (r.threads) bindActivityMounts(nodes, *r.threads, dump.WindowScope);
  }
  if (r.grok()) r.threads = parts.grokThreads(d, areaFilter);
  if (app == "codex" && r.threads) {
    std::set<const Node*> roots;
    for (const Item& it : r.threads->Items) {
      const Node* n = r.nodeAt(it.ref);
      for (const Node* p = n; p && p != r.area; p = p->parent) {
        if (p->Subrole == "AXLandmarkNavigation" || p->Role == "AXList") {
          if (roots.insert(p).second) r.threadRoots.push_back(p);
        }
        if (p->Subrole == "AXLandmarkNavigation") break;
      }
    }
    if (r.threadRoots.empty())
      if (const Node* own = r.nodeAt(r.threads->ref)) r.threadRoots.push_back(own);
  }
  if (app == "claude") {
    std::vector<Atom> notice = claudeNotice(nodes, areaFilter, r.composer, r.container);
    leading.insert(leading.begin(), std::make_move_iterator(notice.begin()), std::make_move_iterator(notice.end()));
  }
  std::set<int> leadRefs = buttonRefs(leading);

  // 12. The classifier's atoms of the conversation.
  std::vector<Atom> out = std::move(leading);
  for (Atom& a : classified) {
    if (app == "claude" && a.Kind == "list" && r.named_(a, {kThreads})) {
      a.Items = claudeThreadItems(nodes, std::move(a.Items));
      if (a.Items.empty()) continue;
    }
    if (r.firstDrop(a, leadRefs, spoken)) continue;
    out.push_back(std::move(a));
  }
  // 13. The built lists.
  if (r.threads) out.push_back(*r.threads);
  if (spoken) {
    Atom m = nodeAtom(kMessages, "list", "", r.container ? r.container->i : -1);
    m.Items = parts.recentTranscript(transcript);
    out.push_back(std::move(m));
  }
  if (!strip.items.empty()) {
    Atom q = nodeAtom(kQueuedMessages, "list", "", strip.container->i);
    q.Items = strip.items;
    for (Item& it : q.Items) it.ref = -1;
    q.Attrs["source"] = std::string(kComposerQueue);
    q.Attrs["count"] = std::to_string(strip.items.size());
    out.push_back(std::move(q));
  }
  // 14. The conversation's identities.
  const Node& area = *r.area;
  std::vector<std::string> bindingParts = {d.Bundle, app, area.label(), area.ID, area.DomID, area.Destination};
  if (app == "grokweb") bindingParts.push_back(d.grokScope);
  for (const Node* p = area.parent; p; p = p->parent)
    if (p->Role == "AXWindow") bindingParts.insert(bindingParts.end(), {p->label(), p->ID});
  if (r.container) bindingParts.insert(bindingParts.end(), {r.container->ID, r.container->DomID});
  std::string pageContext =
      codexPageContext(d.Bundle, app, area, nodes, r.threads ? &*r.threads : nullptr, bindingParts);
  if (spoken) bindingParts.push_back(transcript.first);
  std::string binding = buttonID(bindingParts);
  std::string context = pageContext;
  if (context.empty() && !area.Destination.empty()) context = claudeDocumentContext(d.Bundle, app, area.Destination);
  if (context.empty()) context = binding;
  if (!dump.WindowScope.empty()) {
    context = buttonID({context, dump.WindowScope});
    binding = buttonID({binding, dump.WindowScope});
  }
  // 15. The composer and its controls.
  bool queueMode = false;
  if (r.composer) {
    Atom draft = nodeAtom(kDraft, "fill", "", r.composer->i);
    draft.Attrs["risk"] = std::string(kRiskConfirm);
    draft.Attrs["binding"] = binding;
    if (r.composer->Disabled) draft.Attrs["disabled"] = "1";
    draft.Value = composerValue(*r.composer, draft.Attrs);
    std::string norm = normalizeComposerLabel(r.composer->label());
    if (!norm.empty() && normalizeComposerLabel(draft.Value) == norm) draft.Value.clear();
    bool incomplete = attrValue(draft.Attrs, "incomplete") == "1";
    if (!r.stop && !r.stops.empty()) draft.Attrs["stopUnresolved"] = "1";
    out.push_back(std::move(draft));

    queueMode = app == "codex" && (r.stop || isCodexQueueSendButton(r.send) || r.steer || !strip.items.empty());
    if (queueMode) {
      const Node* sendNode = r.send ? r.send : r.stop ? r.stop : r.composer;
      std::string label = r.send ? r.send->label() : std::string(kQueueSendText);
      bool sendOff = incomplete || (r.send && r.send->Disabled);
      auto queued = [&](std::string_view name, std::string value) {
        Atom a = nodeAtom(name, "press", std::move(value), sendNode->i);
        a.Attrs = {{"risk", std::string(kRiskConfirm)},
                   {"binding", binding},
                   {"mode", std::string(kModeQueue)},
                   {"feedback", std::string(kFeedbackQueue)}};
        if (!r.send) a.Attrs["pendingButton"] = "1";
        if (sendOff) a.Attrs["disabled"] = "1";
        return a;
      };
      out.push_back(queued(kSend, label));
      out.push_back(queued(kSendQueue, std::string(kSendQueueText)));
      const Node* nowNode = r.steer ? r.steer : r.stop ? r.stop : sendNode;
      Atom now = nodeAtom(kSendNow, "press", std::string(kSendNowText), nowNode->i);
      now.Attrs = {{"risk", std::string(kRiskConfirm)},
                   {"binding", binding},
                   {"mode", std::string(kModeImmediate)},
                   {"feedback", std::string(kFeedbackTranscript)},
                   {"interruptPolicy", std::string(r.steer ? kNativeSteer : kStopThenSend)}};
      if (incomplete || (r.steer && r.steer->Disabled)) now.Attrs["disabled"] = "1";
      out.push_back(std::move(now));
    } else if (r.send) {
      Atom s = nodeAtom(kSend, "press", r.send->label(), r.send->i);
      s.Attrs = {{"risk", std::string(kRiskConfirm)},
                 {"binding", binding},
                 {"mode", std::string(kModeImmediate)},
                 {"feedback", std::string(kFeedbackTranscript)}};
      if (r.send->Disabled || incomplete) s.Attrs["disabled"] = "1";
      out.push_back(std::move(s));
    }
  }
  if (r.stop) {
    Atom s = nodeAtom(kStop, "press", r.stop->label(), r.stop->i);
    s.Attrs = {{"risk", std::string(kRiskConfirm)}, {"binding", binding}};
    if (r.stop->Disabled) s.Attrs["disabled"] = "1";
    out.push_back(std::move(s));
  }
  // 16. Control identities.
  out = project(*d.buttons, dump, d.pack, std::move(out));
  // 17. Only the conversation's controls, bound to it.
  std::vector<Atom> bound;
  bound.reserve(out.size());
  for (Atom& a : out) {
    const Node* n = r.nodeAt(a.ref);
    if (!n) {
      bound.push_back(std::move(a));
      continue;
    }
    bool sendLike = a.Name == kSend || a.Name == kSendQueue || a.Name == kSendNow;
    if ((a.Name == kStop || (generationStop(*n) && !sendLike)) && n != r.stop) continue;
    bool hasQuestion = a.Attrs.contains("questionID");
    if (r.cardNodes.contains(a.ref) && !hasQuestion) continue;
    if (r.stripNodes.contains(a.ref) && a.Name != kQueuedMessages) continue;
    if (r.outside(*n)) continue;
    if (isSendButton(app, n) && n != r.send && a.Name != kQuestionSend && a.Name != kSendQueue && a.Name != kSendNow)
      continue;
    if (!hasQuestion && r.threadRowPress(a, *n)) continue;
    if (a.Kind == "fill" || a.Kind == "press" || a.Name == kQuestion) {
      a.Attrs["context"] = context;
      std::string rev = buttonID({attrValue(a.Attrs, "rev"), binding});
      if (!pageContext.empty()) rev = buttonID({rev, pageContext});
      a.Attrs["rev"] = rev;
    }
    if (a.Name == kQueuedMessages) a.Attrs["context"] = context;
    bound.push_back(std::move(a));
  }
  // 18. The send controls consume the draft.
  if (r.composer && (r.send || queueMode)) {
    std::string draftRev;
    for (const Atom& a : bound)
      if (a.Name == kDraft) draftRev = attrValue(a.Attrs, "rev");
    for (Atom& a : bound) {
      if (a.Name != kSend && a.Name != kSendQueue && a.Name != kSendNow) continue;
      if (draftRev.empty()) a.Attrs["disabled"] = "1";
      a.Attrs["rev"] = buttonID({attrValue(a.Attrs, "rev"), draftRev});
      a.Attrs["consumes"] = std::string(kDraft);
    }
  }
  // 19. The final passes.
  if (!r.composer) bound.push_back(plainTextAtom(std::string(kComposerStatus), kNoComposerText));
  bindCurrentPage(app, nodes, bound);
  bindStopPage(bound);
  if (app == "codex") parts.mergeCodexThreadCache(d, bound);
  if (app == "codex" && r.composer) parts.bindModelRule(d, bound);
  return parts.exposeHistory(d, std::move(bound), transcript, context);
}

ChatReader::ChatReader(std::shared_ptr<ChatParts> parts)
    : parts_(parts ? std::move(parts) : std::make_shared<ConversationParts>()) {}

std::vector<Atom> ChatReader::tarnChat(AXDriver& d, std::vector<Atom> classified) {
  std::vector<Atom> atoms = apps::tarnChat(d, std::move(classified), *parts_, *this);
  rememberTranscript(d, atoms);
  return atoms;
}

base::Result<int> ChatReader::selectedChatRow(AXDriver& d, int chatRoot) { return apps::selectedChatRow(d, chatRoot); }

bool ChatReader::windowAllowed(const AXDriver& d) { return apps::windowAllowed(d); }

std::vector<Atom> ChatReader::grokLanding(AXDriver& d) { return apps::grokLanding(d); }

base::Result<void> ChatReader::openGrok(AXDriver& d, const std::string& verb, const std::string& arg,
                                        capture::BrowserOpener& opener) {
  return apps::openGrok(d, verb, arg, opener);
}

std::vector<Atom> ChatReader::browserReading(const capture::Dump* tree, std::vector<Atom> atoms) {
  return apps::browserReading(tree, std::move(atoms));
}

std::vector<Atom> ChatReader::pinnedReading(AXDriver& d, std::vector<Atom> atoms, const base::Error* scanErr) {
  return apps::pinnedReading(d, std::move(atoms), scanErr);
}

base::Result<int> ChatReader::submitEditor(AXDriver& d, const capture::Atom& atom, int chatRoot) {
  return apps::submitEditor(d, atom, chatRoot);
}

wire::FetchResult ChatReader::Fetch(AXDriver& d, const std::string& op, const wire::FetchQuery& query,
                                    const std::string& body) {
  if (op == "visual") return fetchVisualItem(d, query, body);
  if (op == "history") return fetchHistory(d, query, body);
  if (op == "visuals") return fetchVisualsIndex(d, query, body);
  return std::unexpected(wire::fetchErr{400, std::string(capture::kScreenOnlyText)});
}

std::shared_ptr<ChatHooks> chatReader() {
  static const std::shared_ptr<ChatHooks> hooks = std::make_shared<ChatReader>();
  return hooks;
}

}  // namespace apps
