#pragma once
// The atom stream's push text: plain blocks and the markers "@=<app>" (a whole push of the
// app), "@-<app>/<name>" (gone), "@+<app>/<name>" (items appended), "@~<app>/<name> <k>"
// (items from k replaced) and "@><app>/<name> <k> <text>" (item k grows). The agent writes
// it, the relay parses it into operations and applies them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// One entry of a push.
struct pushOp {
  char marker = 0;      // 0 for a plain block, else one of "=-+~>"
  std::string addr;     // "<app>/<name>", or "<app>" for "="
  std::string app;      // the address's first segment
  std::string rest;     // the header line after the address, its leading blank kept
  std::string body;     // the lines after the header line, each ending with a line feed
  std::optional<int64_t> n;  // "~" and ">": the item number, when it reads as one
  std::string suffix;   // ">": the text the item's last line gains
};

// The entries of a push in order. An entry whose address is not an app and name of valid
// segments (an app "_" included), or for "=" a valid app, is left out; the lines before the
// first "@" line are ignored.
std::vector<pushOp> parsePush(std::string_view text);

// "@=<app>" and a line feed: what begins a whole push.
void writeWholeHead(std::string& out, std::string_view app);
// "@-<app>/<name>" and a line feed.
void writeGone(std::string& out, std::string_view app, std::string_view name);

// The entry for one changed atom: a marker entry or the new block. Chunks are null when the
// atom was not list-like (at the last push, or now).
std::string delta(std::string_view app, std::string_view name, std::string_view oldBlock, std::string_view newBlock,
                  const std::vector<std::string>* oldChunks, const std::vector<std::string>* newChunks);

}  // namespace wire
