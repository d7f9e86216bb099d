#include "wire/push.h"

#include "base/lines.h"
#include "wire/blocks.h"
#include "wire/decimal.h"

namespace wire {
namespace {

constexpr std::string_view kMarkers = "=-+>~";

std::string_view trimAsciiSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

size_t summed(const std::vector<std::string>& chunks) {
  size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

void markerHead(std::string& out, char marker, std::string_view app, std::string_view name) {
  out += '@';
  out += marker;
  out += app;
  out += '/';
  out += name;
}

// One entry: its header line (without "@") and the lines after it.
bool readEntry(std::string_view header, std::string_view body, pushOp& op) {
  if (!header.empty() && kMarkers.find(header.front()) != std::string_view::npos) {
    op.marker = header.front();
    header.remove_prefix(1);
  }
  size_t cut = header.find_first_of(" \t");
  std::string_view addr = header.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : header.substr(cut);
  if (op.marker == '=') {
    if (!validSegment(addr) || addr == "_") return false;
    op.addr = op.app = addr;
    return true;
  }
  size_t slash = addr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view app = addr.substr(0, slash), name = addr.substr(slash + 1);
  if (!validSegment(app) || !validSegment(name) || app == "_") return false;
  op.addr = addr;
  op.app = app;
  op.rest = rest;
  op.body = body;
  if (op.marker == '~') {
    op.n = decimalInt64(trimAsciiSpace(rest));
  } else if (op.marker == '>') {
    std::string_view field = rest;
    if (field.starts_with(' ')) field.remove_prefix(1);
    size_t sp = field.find(' ');
    op.n = decimalInt64(field.substr(0, sp));
    if (sp != std::string_view::npos) op.suffix = field.substr(sp + 1);
  }
  return true;
}

}  // namespace

std::vector<pushOp> parsePush(std::string_view text) {
  // Entries: each "@" line and the lines after it up to the next one.
  std::vector<std::string_view> lines = base::splitLines(text);
  std::vector<pushOp> ops;
  for (size_t i = 0; i < lines.size();) {
    if (!lines[i].starts_with('@')) {
      ++i;
      continue;
    }
    std::string_view header = base::withoutNewline(lines[i]).substr(1);
    size_t from = i + 1, to = from;
    while (to < lines.size() && !lines[to].starts_with('@')) ++to;
    std::string body;
    if (to > from) {
      const char* b = lines[from].data();
      const char* e = lines[to - 1].data() + lines[to - 1].size();
      body.assign(b, e);
      if (!body.ends_with('\n')) body += '\n';
    }
    pushOp op;
    if (readEntry(header, body, op)) ops.push_back(std::move(op));
    i = to;
  }
  return ops;
}

void writeWholeHead(std::string& out, std::string_view app) {
  out += "@=";
  out += app;
  out += '\n';
}

void writeGone(std::string& out, std::string_view app, std::string_view name) {
  markerHead(out, '-', app, name);
  out += '\n';
}

std::string delta(std::string_view app, std::string_view name, std::string_view oldBlock, std::string_view newBlock,
                  const std::vector<std::string>* oldChunks, const std::vector<std::string>* newChunks) {
  if (!oldChunks || !newChunks) return std::string(newBlock);
  const auto& oc = *oldChunks;
  const auto& nc = *newChunks;
  size_t oldSum = summed(oc), newSum = summed(nc);
  if (oldSum > oldBlock.size() || newSum > newBlock.size()) return std::string(newBlock);
  std::string_view oldHead = oldBlock.substr(0, oldBlock.size() - oldSum);
  std::string_view newHead = newBlock.substr(0, newBlock.size() - newSum);
  if (oldHead != newHead) return std::string(newBlock);
  size_t k = 0;
  while (k < oc.size() && k < nc.size() && oc[k] == nc[k]) ++k;
  std::string out;
  if (oc.size() == nc.size() && !nc.empty() && k == nc.size() - 1 && grows(oc[k], nc[k])) {
    std::string tail = itemText(nc[k]).substr(itemText(oc[k]).size());
    markerHead(out, '>', app, name);
    out += ' ';
    out += std::to_string(k);
    out += ' ';
    appendGrowth(out, tail);
    return out;
  }
  std::string rest;
  for (size_t i = k; i < nc.size(); ++i) rest += nc[i];
  if (k == oc.size()) {
    markerHead(out, '+', app, name);
    out += '\n';
    out += rest;
    return out;
  }
  if (newBlock.size() >= 2 * rest.size()) {
    markerHead(out, '~', app, name);
    out += ' ';
    out += std::to_string(k);
    out += '\n';
    out += rest;
    return out;
  }
  return std::string(newBlock);
}

}  // namespace wire
