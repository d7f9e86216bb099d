#include "apps/chat_labels.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/utf8.h"
#include "capture/predicates.h"

namespace apps {

using capture::Attrs;
using capture::fillRoles;
using capture::Item;
using capture::Node;

namespace {


constexpr std::array<std::string_view, 5> kChatAppNames = {"claude", "codex", "grok", "grokweb", "antigravity"};
constexpr std::array<std::string_view, 5> kSendLabels = {"send", "发送", "发送消息", "send message", "submit"};
constexpr std::array<std::string_view, 6> kQueueLabels = {"排队",  "加入队列",        "queue",
                                                          "queue message", "queue follow-up", "排队发送"};
constexpr std::array<std::string_view, 5> kSteerLabels = {"steer", "引导", "立即发送", "send now", "steer now"};
constexpr std::array<std::string_view, 4> kQueuedRowActions = {"排队消息操作", "queued message actions",
                                                               "delete queued", "remove queued"};
constexpr std::array<std::string_view, 3> kQueuedRowPrefixes = {"删除队列中", "delete queued", "remove queued"};
constexpr std::array<std::string_view, 2> kCodexConversation = {"对话", "conversation"};
constexpr std::array<std::string_view, 1> kClaudeConversation = {"chat messages"};
constexpr std::array<std::string_view, 1> kGravityConversation = {"conversation log"};
constexpr std::array<std::string_view, 3> kGrokConversation = {"messages", "conversation", "chat messages"};
constexpr std::array<std::string_view, 7> kClaudeComposers = {
    "prompt", "message claude", "reply to claude", "ask claude", "回复 claude", "向 claude 提问", "给 claude 发消息"};
constexpr std::array<std::string_view, 3> kGrokComposers = {"ask grok", "ask anything", "问问 grok"};
constexpr std::array<std::string_view, 22> kCodexPlaceholders = {
    "随心输入",         "和 codex 一起工作",       "ask codex",          "work with codex",
    "ask anything",     "ask chatgpt",             "work with chatgpt",  "ask codex to do anything",
    "ask follow-up",    "follow-up",               "working",            "询问 chatgpt",
    "使用 chatgpt work", "提出后续变更要求",       "要求提供后续变更或 @ 提及智能体", "向 codex 下达任意指令",
    "可向 codex 询问任何问题", "可向 chatgpt 询问任何问题", "跟进此云端聊天", "在新的云端聊天中跟进",
    "处理中",           "此项目中的新聊天"};
constexpr std::array<std::string_view, 14> kCodexPrefixes = {
    "ask codex",     "work with codex",        "ask chatgpt",  "work with chatgpt", "ask for follow-up",
    "request follow-up", "follow-up",          "send a message to wake ", "new chat in ", "提出后续变更",
    "要求提供后续变更", "向 codex 下达",       "可向 codex 询问", "可向 chatgpt 询问"};
constexpr std::array<std::string_view, 16> kNonComposer = {
    "search", "filter",  "find",          "rename",       "command",        "password", "new password", "file contents",
    "filter files", "terminal input", "搜索", "筛选",     "查找",           "重命名",   "命令",         "密码"};
constexpr std::array<std::string_view, 6> kNonComposerPrefixes = {"search ", "filter ", "find ", "搜索", "筛选", "查找"};
constexpr std::array<std::string_view, 5> kCodexAttach = {"添加文件等", "添加文件等内容", "attach", "add files",
                                                          "add files and more"};
constexpr std::array<std::string_view, 4> kClaudeControls = {"mode", "model", "attach", "添加附件"};
constexpr std::string_view kNewChatHead = "在";
constexpr std::string_view kNewChatTail = "中新建聊天";
constexpr size_t kNewChatMinBytes = 15;
constexpr int kQueueStripLevels = 6;
constexpr std::string_view kPreviewQueuedZh = "预览排队中的第";

std::string trimLower(std::string_view s) { return base::utf8::lower(base::utf8::trimSpace(s)); }

bool isZeroWidth(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF; }

bool stripSuffix(std::string& s, std::string_view suffix) {
  if (!std::string_view(s).ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// Walks the queued-strip items of a subtree.
void queuedItems(const Node* n, std::vector<Item>& out) {
  if (!n || collapsed(*n)) return;
  if (n->Role == "AXGroup") {
    std::string label = n->label();
    auto [preview, ok] = extractQueuedPreviewLabel(label);
    bool rowActions = false;
    if (!ok)
      for (const Node* k : n->kids)
        if ((k->Role == "AXButton" || k->Role == "AXPopUpButton") && isCodexQueueRowActionLabel(k->label())) {
          rowActions = true;
          break;
        }
    if (ok || rowActions) {
      std::string text = collectVisibleStaticText(*n);
      if (text.empty() && ok) text = preview;
      if (text.empty()) return;
      Item it;
      it.Text = std::move(text);
      it.Attrs["index"] = std::to_string(out.size() + 1);
      out.push_back(std::move(it));
      return;
    }
  }
  for (const Node* k : n->kids) queuedItems(k, out);
}

void visibleTexts(const Node& n, std::vector<std::string>& parts) {
  if (collapsed(n) || n.Role == "AXButton" || n.Role == "AXPopUpButton") return;
  if (n.Role == "AXStaticText") {
    std::string t(base::utf8::trimSpace(n.text()));
    if (!t.empty()) parts.push_back(std::move(t));
    return;
  }
  for (const Node* k : n.kids) visibleTexts(*k, parts);
}

}  // namespace

bool isChatAppName(std::string_view app) { return inTable(kChatAppNames, app); }

bool collapsed(const Node& n) { return n.hidden(); }

bool inside(const Node& b, const Node& a) {
  if (&a == &b) return true;
  if (a.i < a.end && b.i < b.end) return a.i <= b.i && b.i < a.end;
  for (const Node* p = b.parent; p; p = p->parent)
    if (p == &a) return true;
  return false;
}

const Node* webAreaOf(const Node& n) {
  for (const Node* p = &n; p; p = p->parent)
    if (p->Role == "AXWebArea") return p;
  return nullptr;
}

bool asideOf(const Node& n, const Node* area) {
  for (const Node* p = &n; p && p != area; p = p->parent) {
    if (p->Subrole == "AXLandmarkNavigation") return false;
    if (p->Subrole == "AXLandmarkComplementary") return true;
  }
  return false;
}

bool hasLandmark(const Node& n, std::string_view subrole) {
  for (const Node* p = &n; p && p->Role != "AXWebArea"; p = p->parent)
    if (p->Subrole == subrole) return true;
  return false;
}

bool inOverlay(const Node& n, const Node* area) {
  static constexpr std::array<std::string_view, 6> kSubs = {"AXDialog",           "AXLandmarkSearch",
                                                            "AXDocumentArticle",  "AXApplicationDialog",
                                                            "AXLandmarkNavigation", "AXLandmarkComplementary"};
  static constexpr std::array<std::string_view, 4> kRoles = {"AXSheet", "AXPopover", "AXToolbar", "AXMenu"};
  for (const Node* p = n.parent; p && p != area; p = p->parent)
    if (inTable(kSubs, p->Subrole) || inTable(kRoles, p->Role)) return true;
  return false;
}

bool closedLevel(const Node& n) {
  return n.Role == "AXToolbar" || n.Role == "AXSheet" || n.Subrole == "AXApplicationDialog" || n.Subrole == "AXDialog";
}

bool actionable(const Node& n) { return n.pressable() || fillRoles.has(n.Role); }

std::string lowerLabel(const Node& n) { return base::utf8::lower(n.label()); }

std::string normalizeComposerLabel(std::string_view text) {
  std::string clean;
  base::utf8::forEach(text, [&](char32_t c, std::string_view raw, bool) {
    if (!isZeroWidth(c)) clean += raw;
  });
  std::string s;
  for (std::string_view w : base::utf8::fields(clean)) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  s = base::utf8::lower(s);
  for (;;) {
    std::string before = s;
    s = std::string(base::utf8::trimSpace(s));
    stripSuffix(s, "…");
    stripSuffix(s, "...");
    stripSuffix(s, "。");
    stripSuffix(s, ".");
    s = std::string(base::utf8::trimSpace(s));
    if (s == before) return s;
  }
}

bool isCodexComposerLabel(std::string_view label) {
  std::string n = normalizeComposerLabel(label);
  if (n.empty()) return false;
  if (inTable(kCodexPlaceholders, n) || startsWithAny(kCodexPrefixes, n)) return true;
  std::string_view v = n;
  if (v.size() < kNewChatMinBytes || !v.starts_with(kNewChatHead) || !v.ends_with(kNewChatTail)) return false;
  std::string_view rest = v.substr(kNewChatHead.size());
  return rest.starts_with("\u201C") || rest.starts_with("\"");
}

bool isNamedComposer(std::string_view app, std::string_view label) {
  if (app == "codex") return isCodexComposerLabel(label);
  std::string n = normalizeComposerLabel(label);
  if (app == "claude") return inTable(kClaudeComposers, n);
  if (app == "grok" || app == "grokweb") return inTable(kGrokComposers, n);
  if (app == "antigravity") return n == "message input";
  return false;
}

bool isClaudeComposerLabel(std::string_view normalized) { return inTable(kClaudeComposers, normalized); }

bool isNonComposerLabel(std::string_view normalized) {
  return inTable(kNonComposer, normalized) || startsWithAny(kNonComposerPrefixes, normalized);
}

bool isConversationLabel(std::string_view app, std::string_view lowered) {
  if (app == "codex") return inTable(kCodexConversation, lowered);
  if (app == "claude") return inTable(kClaudeConversation, lowered);
  if (app == "antigravity") return inTable(kGravityConversation, lowered);
  if (app == "grok" || app == "grokweb") return inTable(kGrokConversation, lowered);
  return false;
}

bool isCodexAttachLabel(std::string_view lowered) { return inTable(kCodexAttach, lowered); }
bool isClaudeControlLabel(std::string_view lowered) { return inTable(kClaudeControls, lowered); }

bool isSendButton(std::string_view app, const Node* n) {
  if (!n || n->Role != "AXButton") return false;
  std::string l = trimLower(n->label());
  return inTable(kSendLabels, l) || (app == "codex" && inTable(kQueueLabels, l));
}

bool isCodexQueueSendButton(const Node* n) {
  return n && n->Role == "AXButton" && inTable(kQueueLabels, trimLower(n->label()));
}

bool isCodexSteerSendButton(const Node* n) {
  return n && n->Role == "AXButton" && inTable(kSteerLabels, trimLower(n->label()));
}

bool sharesComposerContainer(const Node* n, const Node* area, const Node* container,
                             const std::vector<const Node*>& anchors, int limit) {
  if (!n || anchors.empty()) return false;
  int level = 0;
  for (const Node* p = n->parent; p && p != area && p != container && level < limit; p = p->parent, ++level) {
    if (closedLevel(*p)) return false;
    if (container && inside(*container, *p)) continue;
    for (const Node* a : anchors)
      if (inside(*a, *p)) return true;
  }
  return false;
}

QueuedStrip extractCodexQueuedMessages(const Node* composer, const Node* area, const Node* container) {
  QueuedStrip strip;
  if (!composer) return strip;
  int level = 0;
  for (const Node* p = composer->parent; p && level < kQueueStripLevels; p = p->parent, ++level) {
    if (p == area || p == container || closedLevel(*p)) break;
    if (container && inside(*container, *p)) break;
    for (const Node* k : p->kids) {
      if (!k || collapsed(*k) || inside(*composer, *k)) continue;
      std::vector<Item> items;
      queuedItems(k, items);
      if (items.empty()) continue;
      strip.items = std::move(items);
      strip.container = k;
      if (k->i < k->end) {
        for (int x = k->i; x < k->end; ++x) strip.nodes.insert(x);
      } else {
        strip.nodes.insert(k->i);
      }
      return strip;
    }
  }
  return strip;
}

bool isCodexQueueRowActionLabel(std::string_view label) {
  std::string l = trimLower(label);
  return !l.empty() && (inTable(kQueuedRowActions, l) || startsWithAny(kQueuedRowPrefixes, l));
}

std::pair<std::string, bool> extractQueuedPreviewLabel(std::string_view label) {
  std::string_view t = base::utf8::trimSpace(label);
  auto after = [&](std::string_view sep) -> std::optional<std::string> {
    size_t at = t.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(base::utf8::trimSpace(t.substr(at + sep.size())));
  };
  if (t.starts_with(kPreviewQueuedZh)) {
    if (auto s = after("："); s) return {*s, true};
    if (auto s = after(":"); s) return {*s, true};
    return {"", true};
  }
  std::string lower = base::utf8::lower(t);
  if (std::string_view(lower).starts_with("preview queued message") || std::string_view(lower).starts_with("queued message"))
    return {after(":").value_or(""), true};
  return {"", false};
}

std::string collectVisibleStaticText(const Node& n) {
  std::vector<std::string> parts;
  visibleTexts(n, parts);
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return std::string(base::utf8::trimSpace(out));
}

std::string composerValue(const Node& composer, Attrs& attrs) {
  std::string text = composer.Value;
  size_t limit = kComposerCharsDefault;
  bool incomplete = false;
  if (composer.Role == "AXTextArea" && composer.EditorLimit == kComposerCharsLong) {
    limit = kComposerCharsLong;
    attrs["maxChars"] = std::to_string(kComposerCharsLong);
    if (!composer.EditorText.empty()) {
      incomplete = composer.Value.empty() || !std::string_view(composer.EditorText).starts_with(composer.Value);
      text = composer.EditorText;
    }
  }
  if (!composer.EditorOverflow && base::utf8::count(text) <= limit && !incomplete) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  attrs["disabled"] = "1";
  attrs["incomplete"] = "1";
  return "";
}

}  // namespace apps
