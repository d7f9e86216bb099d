#pragma once
// The transcript of a conversation container: its texts in tree order, grouped by speaker
// into turns, joined per turn, split where a turn grows too long, with inline style spans;
// and the tail of it that one messages atom carries.
#include <string_view>
#include <vector>

#include "apps/chat_labels.h"
#include "apps/chat_reader.h"
#include "capture/atom.h"
#include "capture/dump.h"

namespace apps {

inline constexpr size_t kTranscriptItemChars = 16000;   // one emitted text and one joined item
inline constexpr size_t kTranscriptLongTextChars = 64000;
inline constexpr int kTranscriptSpansMax = 128;
inline constexpr size_t kTranscriptTailItems = 200;
inline constexpr int64_t kTranscriptTailBudget = 524288;
inline constexpr int64_t kTranscriptItemCost = 32;

// Items in the order of the tree (pre-order), never re-sorted: rows with equal times keep
// their positions. A missing root reads nothing; skip's subtree is left out; keep decides
// whether a node itself yields text (the children of a refused node are still read).
Transcript tarnTranscript(std::string_view app, const capture::Node* root, const capture::Node* skip,
                          const NodeFilter& keep);

// The newest items within the item count and the byte budget, in their order.
std::vector<capture::Item> recentTranscript(const std::vector<capture::Item>& items);

}  // namespace apps
