#include "apps/chat_claude.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "apps/chat_vocab.h"
#include "base/utf8.h"
#include "capture/ax_driver.h"
#include "capture/controls.h"

namespace apps {

using capture::Atom;
using capture::Item;
using capture::Node;
using capture::buttonID;
using capture::nodeAtom;

namespace {

constexpr int kPlaceholderDepthMax = 8;
constexpr std::array<std::string_view, 2> kNoticeTexts = {"Gateway returned an error", "网关返回错误"};
constexpr std::array<std::string_view, 2> kCheckLabels = {"Check again", "重新检查"};
constexpr std::array<std::string_view, 2> kSetupLabels = {"Open Setup", "打开设置"};

std::string hostPattern() { return RE2::QuoteMeta(std::string(kClaudeWebHost)); }

const RE2& localSessionRoute() {
  static const RE2 re(R"(app://localhost/epitaxy/local_[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  return re;
}

const RE2& sessionRoute() {
  static const RE2 re(
      R"(app://localhost/epitaxy/(?:(?:shared|scheduled|routines|thread)/[A-Za-z0-9][A-Za-z0-9_-]+|project/(?:[A-Za-z0-9_-]+/)?thread/[A-Za-z0-9][A-Za-z0-9_-]+|project/[A-Za-z0-9][A-Za-z0-9_-]+)|https://)" +
      hostPattern() + R"(/chat/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  return re;
}

const RE2& anyRoute() {
  static const RE2 re(
      R"(app://localhost/epitaxy/(?:local_[^?#\s]+|(?:shared|scheduled|routines|project|thread)(?:/[^?#\s]*)?)|https://)" +
      hostPattern() + R"(/(?:chat/[^?#\s]+|new(?:/[^?#\s]*)?))");
  return re;
}


bool plainEmpty(const Node& n) { return n.text().empty() && n.label().empty() && !n.pressable(); }

bool emptyBelow(const Node& n, int depth) {
  for (const Node* k : n.kids) {
    if (depth > kPlaceholderDepthMax) return false;
    if (k->Role != "AXGroup" || k->Subrole != "AXEmptyGroup" || !plainEmpty(*k)) return false;
    if (!emptyBelow(*k, depth + 1)) return false;
  }
  return true;
}

bool aboveScreen(const Node& n) {
  return n.Frame.size() == 4 && n.Frame[2] > 0 && n.Frame[3] > 0 && n.Frame[1] + n.Frame[3] <= 0;
}

void signalsOf(const Node& n, const Node& root, AreaSignals& s) {
  for (const Node* k : n.kids) {
    if (k->Role == "AXWebArea" || collapsed(*k)) continue;
    if ((k->Role == "AXGroup" || k->Role == "AXList") && base::utf8::equalFold(k->label(), "Chat messages"))
      s.messages = true;
    if (k->Subrole == "AXDocumentArticle") s.article = true;
    if (k->Role == "AXTextArea") {
      s.textArea = true;
      std::string norm = normalizeComposerLabel(k->label());
      if (!inOverlay(*k, webAreaOf(*k)) && (norm.empty() || isClaudeComposerLabel(norm))) s.composer = true;
    }
    signalsOf(*k, root, s);
  }
}

}  // namespace

bool claudeChatRoute(std::string_view url) {
  re2::StringPiece s(url.data(), url.size());
  return RE2::FullMatch(s, localSessionRoute()) || RE2::FullMatch(s, sessionRoute()) || RE2::FullMatch(s, anyRoute());
}

bool claudeAuxiliaryRoute(std::string_view url) { return url.starts_with("app://localhost/") && !claudeChatRoute(url); }

std::string claudeDocumentContext(std::string_view bundle, std::string_view app, std::string_view destination) {
  if (app != "claude" || bundle != kClaudeBundle) return "";
  re2::StringPiece s(destination.data(), destination.size());
  std::string_view kind;
  if (RE2::FullMatch(s, localSessionRoute())) kind = "local-session";
  else if (RE2::FullMatch(s, sessionRoute())) kind = "session";
  else return "";
  return buttonID({bundle, "claude", kind, destination});
}

bool isEmptyClaudeArea(const Node* n) {
  if (!n || !plainEmpty(*n)) return false;
  return emptyBelow(*n, 1);
}

AreaSignals claudeAreaSignals(const Node& n) {
  AreaSignals s;
  signalsOf(n, n, s);
  return s;
}

std::vector<const Node*> claudeSessionAreas(std::string_view bundle, const std::vector<const Node*>& areas) {
  if (areas.size() <= 1 || bundle != kClaudeBundle) return areas;
  bool routed = std::any_of(areas.begin(), areas.end(), [](const Node* a) { return !a->Destination.empty(); });
  const Node* chosen = nullptr;
  bool ambiguous = false;
  if (routed) {
    for (const Node* a : areas) {
      if (claudeChatRoute(a->Destination)) {
        if (chosen) ambiguous = true;
        chosen = a;
        continue;
      }
      bool placeholder = isEmptyClaudeArea(a) && (a->Destination == "about:blank" || (a->Destination.empty() && aboveScreen(*a)));
      if (placeholder) continue;
      if (claudeAuxiliaryRoute(a->Destination)) {
        AreaSignals s = claudeAreaSignals(*a);
        if (!s.messages && !s.composer && !s.article) continue;
      }
      ambiguous = true;
    }
  } else {
    std::vector<const Node*> kept;
    for (const Node* a : areas)
      if (!isEmptyClaudeArea(a)) kept.push_back(a);
    if (kept.size() == 1) {
      AreaSignals s = claudeAreaSignals(*kept[0]);
      if (s.messages || s.composer) chosen = kept[0];
    } else {
      for (const Node* a : kept) {
        AreaSignals s = claudeAreaSignals(*a);
        if (s.messages || s.composer) {
          if (chosen) ambiguous = true;
          chosen = a;
        } else if (s.textArea || s.article) {
          ambiguous = true;
        }
      }
    }
  }
  if (chosen && !ambiguous) return {chosen};
  return areas;
}

std::vector<Item> claudeThreadItems(const std::vector<Node>& nodes, std::vector<Item> items) {
  std::vector<Item> kept;
  for (Item& it : items) {
    if (it.ref < 0 || static_cast<size_t>(it.ref) >= nodes.size()) continue;
    const Node& n = nodes[static_cast<size_t>(it.ref)];
    if (n.Role == "AXGroup" && n.Subrole == "AXEmptyGroup" && n.kids.empty() && n.text().empty()) continue;
    kept.push_back(std::move(it));
  }
  return kept;
}

std::vector<Atom> claudeNotice(const std::vector<Node>& nodes, const NodeFilter& areaFilter, const Node* composer,
                               const Node* container) {
  if (!composer) return {};
  const Node* main = nullptr;
  for (const Node* p = composer; p && p->Role != "AXWebArea"; p = p->parent)
    if (p->Subrole == "AXLandmarkMain") {
      main = p;
      break;
    }
  if (!main) return {};
  std::vector<Atom> found;
  int banners = 0;
  for (const Node& c : nodes) {
    if (c.Subrole != "AXApplicationStatus" || !areaFilter(c) || !inside(c, *main) || collapsed(c)) continue;
    if ((container && inside(c, *container)) || inside(c, *composer)) continue;
    std::vector<const Node*> texts, checks, setups;
    for (const Node& n : nodes) {
      if (!areaFilter(n) || !inside(n, c) || collapsed(n)) continue;
      if (n.Role == "AXStaticText" && !n.text().empty()) texts.push_back(&n);
      if (n.Role == "AXButton" && n.parent == &c) {
        std::string l = n.label();
        if (inTable(kCheckLabels, l)) checks.push_back(&n);
        if (inTable(kSetupLabels, l)) setups.push_back(&n);
      }
    }
    if (texts.empty() || !inTable(kNoticeTexts, texts[0]->text()) || checks.size() != 1 || setups.size() != 1) continue;
    if (++banners > 1) return {};
    found.push_back(nodeAtom(chat::kGatewayNotice, "text", texts[0]->text(), texts[0]->i));
    if (texts.size() > 1) found.push_back(nodeAtom(chat::kGatewayDetail, "text", texts[1]->text(), texts[1]->i));
    for (auto [name, b] : {std::pair{chat::kGatewayCheck, checks[0]}, std::pair{chat::kGatewaySetup, setups[0]}}) {
      Atom a = nodeAtom(name, "press", b->label(), b->i);
      a.Attrs["from"] = std::string(chat::kFromStatusBanner);
      if (b->Disabled) a.Attrs["disabled"] = "1";
      found.push_back(std::move(a));
    }
  }
  return found;
}

}  // namespace apps
