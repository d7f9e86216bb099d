#pragma once
// Thread lists: the Codex sidebar (projects, date sections, show-more and collapsed project
// rows, the activity view) and the Grok history list as the threads atom, and the Codex row
// cache that keeps rows seen in the last 15 minutes.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat_labels.h"
#include "base/clock.h"
#include "capture/atom.h"
#include "capture/ax_driver.h"
#include "capture/dump.h"

namespace apps {

inline constexpr size_t kThreadCacheEntries = 200;
inline constexpr auto kThreadCacheLife = std::chrono::seconds(900);
inline constexpr int kThreadNestDepth = 4;

using StateTable = std::map<std::string, std::string>;

// Codex only: the rows of the lists in document order; none without a row.
std::optional<capture::Atom> tarnCodexThreads(const std::vector<const capture::Node*>& lists, const NodeFilter& inScope,
                                              std::string_view app, const StateTable& states);
// The one Grok history list among the nodes; none when none or two qualify.
std::optional<capture::Atom> tarnGrokThreads(const std::vector<capture::Node>& nodes, const NodeFilter& inScope);

bool isCodexChatAction(std::string_view label);
// The project that a project action label names, empty when none.
std::string extractCodexProjectActionName(std::string_view label);
bool isCodexShowMoreLabel(std::string_view label);
std::string codexShowMoreText(std::string_view label);

struct codexThreadCacheEntry {
  std::string text, group, activitySection, state, uid;
  base::SysTime seenAt;
};

// The Codex row cache of one source (codexThreadCache of AXDriver).
struct codexThreadCache : capture::SourceState {
  std::string bundle, scope;
  std::vector<codexThreadCacheEntry> items;
};

// Rows no longer in the sidebar stay as cached rows within their lifetime; without a
// sidebar the cached rows alone form a threads atom beside the conversation.
void mergeCodexThreadCache(capture::AXDriver& d, std::vector<capture::Atom>& atoms, base::SysTime now);

}  // namespace apps
