#include "sources/utility.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"
#include "capture/controls.h"
#include "sources/clash.h"

namespace sources {
namespace {

using capture::Atom;
using capture::Item;

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAppTabs = {{
    {"claude_code", "Claude Code"},
    {"claude_desktop", "Claude Desktop"},
    {"codex", "Codex"},
    {"gemini", "Gemini"},
}};
constexpr std::array<std::string_view, 8> kClashKept = {"mode",   "test",   "group",   "nodes",
                                                        "groups", "status", "traffic", "connections"};
constexpr std::string_view kProviders = "providers";
constexpr std::string_view kRowSeparator = " · ";
constexpr std::string_view kKeyPrefix = "sk-";
constexpr std::string_view kRowByPosition = "供应商 ";

std::string utilAttr(const capture::Attrs& attrs, std::string_view key) {
  auto it = attrs.find(std::string(key));
  return it == attrs.end() ? std::string() : it->second;
}

// The provider row as the phone may see it: the name before the details, or its position
// when that looks like an address or a key.
std::string shownProvider(std::string_view text, size_t k) {
  std::string_view head = base::utf8::trimSpace(text.substr(0, text.find(kRowSeparator)));
  if (head.empty() || head.find("://") != std::string_view::npos || head.starts_with(kKeyPrefix))
    return std::string(kRowByPosition) + std::to_string(k);
  return std::string(head);
}

Atom hintAtom(std::string_view text) {
  Atom a;
  a.Name = "status";
  a.Kind = "text";
  a.Value = std::string(text);
  a.ref = -1;
  return a;
}

std::optional<size_t> plainIndex(const std::string& arg, size_t count) {
  if (arg.empty() || arg.size() > 9 || !std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  size_t k = std::stoul(arg);
  if (k >= count) return std::nullopt;
  return k;
}

}  // namespace

std::vector<Atom> utilityDriver::filtered() {
  auto scanned = wrapped_->Scan();
  std::string app = wrapped_->App();
  bool ccswitch = app == kCCSwitchApp;
  std::vector<std::string> parts{app};
  std::vector<Atom> kept;
  if (scanned)
    for (const Atom& a : *scanned) {
      if (ccswitch) {
        if (a.Name == kProviders && a.Kind == "list") {
          Atom p = a;
          p.Value.clear();
          p.Items.clear();
          p.Attrs.clear();
          if (std::string d = utilAttr(a.Attrs, "disabled"); !d.empty()) p.Attrs["disabled"] = d;
          for (size_t k = 0; k < a.Items.size(); ++k) {
            const Item& in = a.Items[k];
            Item out;
            out.Text = shownProvider(in.Text, k + 1);
            out.ref = in.ref;
            bool active = utilAttr(in.Attrs, "state") == "active";
            if (active) out.Attrs["state"] = "active";
            if (in.ref < 0 || !in.lacks.empty() || active) out.Attrs["disabled"] = "1";
            parts.push_back(in.Text);
            parts.push_back(utilAttr(out.Attrs, "state"));
            parts.push_back(utilAttr(out.Attrs, "disabled"));
            p.Items.push_back(std::move(out));
          }
          kept.push_back(std::move(p));
          continue;
        }
        auto tab = std::find_if(kAppTabs.begin(), kAppTabs.end(), [&](const auto& t) { return t.first == a.Name; });
        if (tab == kAppTabs.end() || a.Kind != "press") continue;
        Atom t = a;
        t.Value = std::string(tab->second);
        t.Attrs.clear();
        if (std::string d = utilAttr(a.Attrs, "disabled"); !d.empty()) t.Attrs["disabled"] = d;
        kept.push_back(std::move(t));
        continue;
      }
      if (a.Name == "status" && utilAttr(a.Attrs, "state") != "online") break;
      if (std::find(kClashKept.begin(), kClashKept.end(), a.Name) == kClashKept.end()) continue;
      Atom c = a;
      if (c.Name == "nodes" && utilAttr(c.Attrs, "type") != "Selector") c.Attrs["disabled"] = "1";
      kept.push_back(std::move(c));
    }
  for (const Atom& a : kept) {
    if (a.Kind == "text") continue;
    parts.push_back(a.Name);
    parts.push_back(a.Value);
    parts.push_back(utilAttr(a.Attrs, "group"));
    parts.push_back(utilAttr(a.Attrs, "type"));
    for (const Item& it : a.Items) {
      parts.push_back(it.Text);
      parts.push_back(utilAttr(it.Attrs, "state"));
      parts.push_back(utilAttr(it.Attrs, "now"));
    }
  }
  if (kept.empty()) return {hintAtom(ccswitch ? kCCSwitchHintText : kClashHintText)};
  std::string digest = capture::buttonID(parts);
  for (Atom& a : kept)
    if (a.Kind != "text") a.Attrs["rev"] = capture::buttonID({digest, a.Name});
  return kept;
}

base::Result<std::vector<Atom>> utilityDriver::Scan() { return filtered(); }

base::Result<void> utilityDriver::Act(const Atom& atom, const std::string& verb, const std::string& arg) {
  std::string rev = utilAttr(atom.Attrs, "rev");
  if (rev.empty()) return base::fail(base::refusedError());
  if (auto* p = capture::capabilityOf<capture::probeScans>(*wrapped_)) p->forceFullScan();
  if (auto* c = dynamic_cast<ClashDriver*>(wrapped_.get())) c->refresh();
  std::vector<Atom> now = filtered();
  auto fresh = std::find_if(now.begin(), now.end(),
                            [&](const Atom& a) { return a.Name == atom.Name && utilAttr(a.Attrs, "rev") == rev; });
  if (fresh == now.end()) return base::fail(base::movedError());
  if (!utilAttr(fresh->Attrs, "disabled").empty()) return base::fail(base::refusedError());
  if (fresh->Kind == "press" && verb == "press" && arg.empty()) return wrapped_->Act(*fresh, verb, arg);
  if ((fresh->Kind == "list" && verb == "open") || (fresh->Kind == "pick" && verb == "pick")) {
    auto k = plainIndex(arg, fresh->Items.size());
    if (!k || !utilAttr(fresh->Items[*k].Attrs, "disabled").empty()) return base::fail(base::refusedError());
    return wrapped_->Act(*fresh, verb, arg);
  }
  return base::fail(base::refusedError());
}

}  // namespace sources
