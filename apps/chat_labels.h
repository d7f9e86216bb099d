#pragma once
// Recognition of a chat window's parts: the node tests every chat reader shares, the label
// tables of composers, send, queue, steer and attach controls, the Codex queued strip and the
// composer's value.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/atom.h"
#include "capture/dump.h"

namespace apps {

using NodeFilter = std::function<bool(const capture::Node&)>;

// s is one of the table's texts.
template <class Table>
bool inTable(const Table& table, std::string_view s) {
  for (std::string_view t : table)
    if (t == s) return true;
  return false;
}
template <class Table>
bool startsWithAny(const Table& table, std::string_view s) {
  for (std::string_view t : table)
    if (s.starts_with(t)) return true;
  return false;
}

// claude, codex, grok, grokweb or antigravity.
bool isChatAppName(std::string_view app);

// A frame of four numbers with a width or height below 1.
bool collapsed(const capture::Node& n);
// b lies inside a (a node lies inside itself): by pre-order ranges, by the parent chain
// where a range is invalid.
bool inside(const capture::Node& b, const capture::Node& a);
// The node itself or its nearest AXWebArea ancestor; null when none.
const capture::Node* webAreaOf(const capture::Node& n);
// The walk from n up to (not including) area meets AXLandmarkComplementary before any
// AXLandmarkNavigation.
bool asideOf(const capture::Node& n, const capture::Node* area);
// An ancestor-or-self with the subrole, found before the enclosing web area (exclusive).
bool hasLandmark(const capture::Node& n, std::string_view subrole);
// Some ancestor strictly between n and area is a dialog, search, article, navigation or
// aside landmark, or a sheet, popover, toolbar or menu.
bool inOverlay(const capture::Node& n, const capture::Node* area);
// Toolbar, sheet or dialog: a level no control walk crosses.
bool closedLevel(const capture::Node& n);
// Pressable, AXPress, or a text-entry role.
bool actionable(const capture::Node& n);

// The label trimmed and lower-cased.
std::string lowerLabel(const capture::Node& n);
std::string normalizeComposerLabel(std::string_view text);
bool isCodexComposerLabel(std::string_view label);
bool isNamedComposer(std::string_view app, std::string_view label);
// A normalized label of a search, filter, rename or other field that is no composer.
bool isNonComposerLabel(std::string_view normalized);
bool isConversationLabel(std::string_view app, std::string_view lowered);
bool isCodexAttachLabel(std::string_view lowered);
bool isClaudeControlLabel(std::string_view lowered);
bool isClaudeComposerLabel(std::string_view normalized);

bool isSendButton(std::string_view app, const capture::Node* n);
bool isCodexQueueSendButton(const capture::Node* n);
bool isCodexSteerSendButton(const capture::Node* n);

bool sharesComposerContainer(const capture::Node* n, const capture::Node* area, const capture::Node* container,
                             const std::vector<const capture::Node*>& anchors, int limit);

struct QueuedStrip {
  std::vector<capture::Item> items;
  const capture::Node* container = nullptr;
  std::set<int> nodes;
};
QueuedStrip extractCodexQueuedMessages(const capture::Node* composer, const capture::Node* area,
                                       const capture::Node* container);
bool isCodexQueueRowActionLabel(std::string_view label);
// The text a queued-message preview label gives, and whether it is one.
std::pair<std::string, bool> extractQueuedPreviewLabel(std::string_view label);
std::string collectVisibleStaticText(const capture::Node& n);

inline constexpr int kComposerCharsDefault = 1999;
inline constexpr int kComposerCharsLong = 16000;
// The draft value of the composer; may set maxChars, incomplete and disabled.
std::string composerValue(const capture::Node& composer, capture::Attrs& attrs);

}  // namespace apps
