// Act of the accessibility source: the sharing-mode checks, the atoms that no node backs,
// the target node and the chat and link context of the do request.
#include "base/format.h"
#include "capture/actions.h"
#include "capture/ax_driver.h"
#include "capture/probe.h"

namespace capture {

namespace {

constexpr std::string_view kNoSuchItemText = "没有第 %s 项";
constexpr std::string_view kItemLacksText = "%w：「%s」上没有「%s」（多半它已经是当前的）";
constexpr std::string_view kNoSuchActText = "%w：「%s」上没有「%s」";
constexpr std::string_view kActGreyText = "%w：「%s」上的「%s」现在是灰的";
constexpr std::string_view kNoElementText = "这一项没有可按的元素";
constexpr std::string_view kMovedPrefix = "moved：";

// Atoms whose node must lie inside the conversation's web area.
constexpr std::string_view kComposerAtoms[] = {"draft", "send", "sendQueue", "sendNow", "stop"};

std::unexpected<base::Error> actRefused() { return base::fail(base::refusedError()); }

const Node* actWebArea(const Node& n) {
  for (const Node* a = &n; a; a = a->parent)
    if (a->Role == "AXWebArea") return a;
  return nullptr;
}

bool actComposer(std::string_view name) {
  for (std::string_view c : kComposerAtoms)
    if (name == c) return true;
  return false;
}

// The item an Antigravity list opens: verb open, an index in range, not disabled.
const Item* actOpenable(const Atom& atom, const std::string& verb, const std::string& arg) {
  if (verb != "open") return nullptr;
  auto k = parseItemIndex(arg, atom.Items.size());
  if (!k) return nullptr;
  const Item& it = atom.Items[*k];
  if (!attrValue(it.Attrs, "disabled").empty()) return nullptr;
  return &it;
}

}  // namespace

base::Result<void> AXDriver::Act(const Atom& atom, const std::string& verb, const std::string& arg) {
  // Sharing modes.
  if (std::string only = getenv("KELVANE_ONLY_BUNDLE"); !only.empty() && only == Bundle) return actRefused();
  ChatHooks& chat = *chat_;
  if (chat.pinnedChat(*this)) {
    if (atom.Name == "front") return actRefused();
    if (!chat.windowAllowed(*this) || !dump || dump->WindowScope.empty() || attrValue(atom.Attrs, "rev").empty())
      return actRefused();
  }
  if (app == "grokweb") {
    if (!chat.isolatedSafari(*this)) return actRefused();
    if (atom.Name == "openGrok" && atom.ref == -1) return chat.openGrok(*this, verb, arg, *opener_);
    if (atom.ref < 0 || grokScope.empty()) return actRefused();
  }
  if (atom.Name == "front" && app == "grok" && atom.ref == -1) {
    if (verb != "press" || !arg.empty()) return actRefused();
    grokOpenRev.clear();
    warmUntil = clock_->steady() + kWarmWindow;
  }
  if (chat.pinnedBrowser(*this)) {
    if (attrValue(atom.Attrs, "readingLink") != "1" || verb != "press" || atom.Kind != "press" ||
        !chat.windowAllowed(*this))
      return actRefused();
  }

  // Antigravity panes and sidebar.
  if (app == "antigravity" && atom.Name == "threads") {
    std::string_view source = attrValue(atom.Attrs, "source");
    if (source == "gravityPanes" || source == "gravitySidebar") {
      const Item* item = actOpenable(atom, verb, arg);
      if (!item) return actRefused();
      if (source == "gravityPanes") {
        if (!attrValue(item->Attrs, "pane").empty()) return chat.selectGravity(*this, atom, verb, arg);
        if (attrValue(item->Attrs, "sidebar") != "1") return actRefused();
      }
      if (attrValue(item->Attrs, "catalog") == "1") return chat.openGravityCatalogItem(*this, atom, *item);
    }
  }

  // Atoms without a node.
  if (atom.Name == "navigate" && app == "browser" && atom.ref == -1 && verb == "set")
    return openBrowserURL(*opener_, Bundle, arg);
  if (atom.Name == "front" && atom.ref == -1) {
    force = true;
    auto r = probeAt(Probe, Bundle).call(frontRequest(Bundle));
    if (!r) return base::fail(r.error().err);
    return {};
  }

  // The target node and the probe action.
  int target = atom.ref;
  std::string act = "press";
  std::string sendArg = arg;
  if (verb == "open" || verb == "pick") {
    auto k = parseItemIndex(arg, atom.Items.size());
    if (!k) return base::fail(base::errorf(kNoSuchItemText, arg));
    const Item& it = atom.Items[*k];
    if (!it.lacks.empty())
      return base::fail(base::errorf(kItemLacksText, base::refusedError(), shortItemText(it.Text), it.lacks));
    // A switch shown as two choices on one node: choosing the current one changes nothing.
    if (atom.Kind == "pick" && atom.Items.size() == 2 && atom.Items[0].ref >= 0 &&
        atom.Items[0].ref == atom.Items[1].ref && atom.Value == it.Text)
      return {};
    target = it.ref;
  } else if (verb == "act") {
    SplitAct s = splitAct(arg);
    if (!s.ok || s.index < 0 || static_cast<size_t>(s.index) >= atom.Items.size())
      return base::fail(base::errorf(kNoSuchItemText, arg));
    const Item& it = atom.Items[static_cast<size_t>(s.index)];
    std::optional<int> node;
    for (const auto& [label, idx] : it.acts)
      if (actKey(label) == s.key) {
        node = idx;
        break;
      }
    if (!node) return base::fail(base::errorf(kNoSuchActText, base::refusedError(), shortItemText(it.Text), s.key));
    if (dump && *node >= 0 && static_cast<size_t>(*node) < dump->Nodes.size() &&
        dump->Nodes[static_cast<size_t>(*node)].Disabled)
      return base::fail(base::errorf(kActGreyText, base::refusedError(), shortItemText(it.Text), s.key));
    target = *node;
    sendArg.clear();
  } else if (verb == "set") {
    act = "set";
  }
  if (!dump || target < 0 || static_cast<size_t>(target) >= dump->Nodes.size())
    return base::fail(base::Error(std::string(kNoElementText)));
  const Node& node = dump->Nodes[static_cast<size_t>(target)];

  DoRequest req;
  if (chatApp()) {
    if (const Node* area = actWebArea(node)) {
      req.chatRoot = area->i;
      req.chatURL = area->Destination;
    } else if (actComposer(atom.Name)) {
      return base::fail(base::movedError());
    }
    if (atom.Name != "threads") {
      auto row = chat.selectedChatRow(*this, static_cast<int>(req.chatRoot));
      if (!row) return base::fail(row.error());
      req.chatPage = *row;
    }
  }
  auto editor = chat.submitEditor(*this, atom, static_cast<int>(req.chatRoot));
  if (!editor) return base::fail(editor.error());
  req.draftIndex = *editor;

  if (attrValue(atom.Attrs, "readingLink") == "1") {
    const Node* area = actWebArea(node);
    if (app != "browser" || !area || node.Role != "AXLink" || verb != "press" || !arg.empty() ||
        !validateBrowserURL(node.Destination) || !validateBrowserURL(area->Destination))
      return actRefused();
    req.linkTarget = node.Destination;
    req.linkDocument = area->Destination;
    req.linkRoot = area->i;
  }

  req.browser = app == "browser";
  req.windowScope = dump->WindowScope;
  req.composing = atom.Name == "draft" && atom.Kind == "fill" && !attrValue(atom.Attrs, "context").empty() &&
                  verb == "set";
  req.scope = grokScope;
  req.strict = !attrValue(atom.Attrs, "rev").empty();
  req.bundle = Bundle;
  req.idx = target;
  req.act = act;
  req.role = node.Role;
  req.label = node.text();
  req.arg = sendArg;
  auto r = probeAt(Probe, Bundle).call(req.toJSON());
  if (!r) {
    if (r.error().code() == kProbeCodeMoved) {
      force = true;
      std::string_view msg = r.error().refusal->Msg;
      if (msg.starts_with(kMovedPrefix)) msg.remove_prefix(kMovedPrefix.size());
      return base::fail(base::moved(msg));
    }
    return base::fail(r.error().err);
  }
  return {};
}

}  // namespace capture
