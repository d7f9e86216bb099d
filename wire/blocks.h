#pragma once
// The text block of an atom as both ends of the link read it: its head and items, item text,
// growth of the last item, item offsets, and the segments an address may hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// "#" or "# <group>", with or without its line feed.
bool groupLine(std::string_view line);

// An app, device or name segment that may stand in an address or path: not empty, no white
// space, none of "/@|,*[]{}=", and no leading "+" or "-".
bool validSegment(std::string_view s);

// A block split into its head (first line and its continuation lines) and its items (each
// its group line when the group changes there, its item line and its continuation lines).
struct blockParts {
  std::string_view head;
  std::vector<std::string_view> items;
};
blockParts parts(std::string_view block);

struct headInfo {
  std::string_view kind, value, attrs;
  bool ok = false;
};
headInfo headFields(std::string_view head);

// An item's text: its lines without group lines, attributes and continuation tabs.
std::string itemText(std::string_view item);
// The new item is the old one with text added at its end.
bool grows(std::string_view oldItem, std::string_view newItem);
// Appends what a grown item gained: its first line and a line feed, then each further line
// as a continuation line (a tab in front).
void appendGrowth(std::string& out, std::string_view tail);

// Byte offset at which item n begins (its group line included); n equal to the number of
// items gives the block's length.
std::optional<size_t> itemStart(std::string_view block, int64_t n);
// Block with item n's last line grown by suffix and the continuation lines added.
std::optional<std::string> appendItem(std::string_view block, int64_t n, std::string_view suffix,
                                      std::string_view lines);

}  // namespace wire
