#include "capture/chat_hooks.h"

#include "capture/ax_driver.h"
#include "capture/projection.h"

namespace capture {

namespace {

constexpr std::string_view kNoFetchSourceText = "这台设备上没有能按需取的来源 ";

std::unexpected<base::Error> hookRefused() { return base::fail(base::refusedError()); }

}  // namespace

bool windowGrantID(std::string_view id) {
  const size_t maxDigits[3] = {10, 10, 18};
  for (size_t part = 0; part < 3; ++part) {
    size_t n = 0;
    while (n < id.size() && id[n] >= '0' && id[n] <= '9') ++n;
    if (n == 0 || n > maxDigits[part] || id[0] == '0') return false;
    id.remove_prefix(n);
    if (part < 2) {
      if (id.empty() || id[0] != ':') return false;
      id.remove_prefix(1);
    }
  }
  return id.empty();
}

std::shared_ptr<ChatHooks> standInChat() {
  static const std::shared_ptr<ChatHooks> hooks = std::make_shared<StandInChat>();
  return hooks;
}

std::vector<Atom> StandInChat::tarnChat(AXDriver& d, std::vector<Atom> classified) {
  if (!d.dump) return classified;
  if (!d.buttons) d.buttons.emplace();
  return project(*d.buttons, *d.dump, d.pack, std::move(classified));
}

std::vector<Atom> StandInChat::browserReading(const Dump* tree, std::vector<Atom> atoms) {
  if (!tree) return {plainTextAtom("readingStatus", kNoBrowserWindowText)};
  return atoms;
}

bool StandInChat::windowAllowed(const AXDriver& d) {
  bool supported = d.chatApp() || (d.app == "browser" && (d.Bundle == kSafariBundle || d.Bundle == kChromeBundle));
  return supported && !d.Bundle.empty() && d.getenv("KELVANE_WINDOW_APP") == d.Bundle &&
         windowGrantID(d.getenv("KELVANE_WINDOW_ID"));
}

bool StandInChat::pinnedChat(const AXDriver& d) {
  return !d.Bundle.empty() && d.getenv("KELVANE_WINDOW_APP") == d.Bundle && d.app != "browser" && d.app != "grokweb";
}

bool StandInChat::pinnedBrowser(const AXDriver& d) {
  return d.app == "browser" && !d.Bundle.empty() && d.getenv("KELVANE_WINDOW_APP") == d.Bundle;
}

std::vector<Atom> StandInChat::scopedChat(AXDriver& d, std::vector<Atom> atoms, const base::Error* scanErr) {
  if (!scanErr && d.dump && d.dump->Locked) {
    d.buttons.reset();
    d.gravitySelection.clear();
    Atom locked = plainTextAtom("status", kLockedText);
    locked.Attrs["state"] = "locked";
    return {std::move(locked)};
  }
  if (!scanErr && windowAllowed(d) && d.dump && !d.dump->WindowScope.empty() && !d.dump->Nodes.empty()) return atoms;
  d.dump.reset();
  d.atoms.clear();
  d.buttons.reset();
  d.gravitySelection.clear();
  return {plainTextAtom("status", kWindowUnavailableText)};
}

std::vector<Atom> StandInChat::pinnedReading(AXDriver&, std::vector<Atom>, const base::Error*) {
  return {plainTextAtom("readingStatus", kReadingUnavailableText)};
}

bool StandInChat::isolatedSafari(const AXDriver& d) {
  return d.app == "grokweb" && d.Bundle == kSafariBundle && d.getenv("KELVANE_GROK_SAFARI") == "1";
}

std::vector<Atom> StandInChat::grokLanding(AXDriver& d) {
  d.buttons.reset();
  d.grokScope.clear();
  return {};
}

wire::FetchResult StandInChat::Fetch(AXDriver& d, const std::string&, const wire::FetchQuery&, const std::string&) {
  return std::unexpected(wire::fetchErr{404, std::string(kNoFetchSourceText) + d.app});
}

base::Result<void> StandInChat::openGrok(AXDriver&, const std::string&, const std::string&, BrowserOpener&) {
  return hookRefused();
}

base::Result<int> StandInChat::selectedChatRow(AXDriver&, int) { return -1; }

base::Result<int> StandInChat::submitEditor(AXDriver&, const Atom& atom, int) {
  if (!atom.Attrs.contains("consumes")) return -1;
  return base::fail(base::movedError());
}

bool StandInChat::matchesAnswer(const AXDriver& d, const Atom& atom, std::string_view text) {
  if (!d.dump || atom.ref < 0 || static_cast<size_t>(atom.ref) >= d.dump->Nodes.size()) return false;
  const Node& n = d.dump->Nodes[static_cast<size_t>(atom.ref)];
  return (n.Role == "AXTextArea" || n.Role == "AXTextField") && n.Value == text;
}

base::Result<void> StandInChat::selectGravity(AXDriver& d, const Atom& atom, const std::string& verb,
                                              const std::string& arg) {
  if (verb != "open") return hookRefused();
  auto k = parseItemIndex(arg, atom.Items.size());
  if (!k) return hookRefused();
  const Item& it = atom.Items[*k];
  std::string_view pane = attrValue(it.Attrs, "pane");
  if (!attrValue(it.Attrs, "disabled").empty() || pane.empty() || pane.find('\0') != std::string_view::npos)
    return hookRefused();
  d.gravitySelection = std::string(pane);
  return {};
}

base::Result<void> StandInChat::openGravityCatalogItem(AXDriver&, const Atom&, const Item&) { return hookRefused(); }

bool StandInChat::isGravityPaneOpen(const AXDriver& d, const JobAction& job) {
  if (d.app != "antigravity" || job.Verb != "open" || !d.dump) return false;
  for (const Atom& a : d.atoms) {
    if (a.Name != "threads" || attrValue(a.Attrs, "source") != "gravityPanes") continue;
    const Item* item = nullptr;
    if (auto k = parseItemIndex(job.Arg, a.Items.size())) {
      item = &a.Items[*k];
    } else if (!job.Item.empty()) {
      for (const Item& it : a.Items) {
        if (it.Text != job.Item) continue;
        if (item) return false;
        item = &it;
      }
    }
    return item && !attrValue(item->Attrs, "pane").empty();
  }
  return false;
}

}  // namespace capture
