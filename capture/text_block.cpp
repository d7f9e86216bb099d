#include <algorithm>
#include <charconv>

#include "base/lines.h"
#include "base/utf8.h"
#include "capture/atom.h"

namespace capture {

namespace {

// Carriage returns removed and tabs made blanks, so texts never hold a tab.
std::string_view cleanLines(std::string_view text, std::string& buf) {
  if (text.find_first_of("\r\t") == std::string_view::npos) return text;
  buf.clear();
  buf.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    buf += c == '\t' ? ' ' : c;
  }
  return buf;
}

// A group stands on one line: line breaks and tabs become blanks, trailing blanks are cut.
void writeGroupLine(std::string& out, std::string_view group) {
  size_t start = out.size();
  out += '#';
  out += ' ';
  for (char c : group) {
    if (c == '\r') continue;
    out += (c == '\n' || c == '\t') ? ' ' : c;
  }
  size_t end = out.find_last_not_of(' ');
  out.resize(std::max(end + 1, start + 1));
  out += '\n';
}

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>& kindVerbs() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"text", {}},
      {"list", {"open", "act"}},
      {"press", {"press"}},
      {"fill", {"set"}},
      {"pick", {"pick"}},
      {"view", {"press_at"}},
      {"term", {"type", "key"}},
  };
  return table;
}

bool kindAdmits(std::string_view kind, std::string_view verb) {
  const auto& table = kindVerbs();
  auto it = table.find(kind);
  if (it == table.end()) return false;
  return std::find(it->second.begin(), it->second.end(), verb) != it->second.end();
}

std::string attrText(const Attrs& attrs) {
  std::string out;
  for (const auto& [key, value] : attrs) {  // std::map orders keys by bytes
    if (value.empty()) continue;
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    bool first = true;
    for (std::string_view piece : base::utf8::fields(value)) {
      if (!first) out += '_';
      out.append(piece);
      first = false;
    }
  }
  return out;
}

void writeText(std::string& out, std::string_view prefix, std::string_view text, const Attrs& attrs,
               bool escape) {
  std::string buf;
  base::NewlinePieces lines = base::splitAtNewlines(cleanLines(text, buf));
  auto line = lines.begin();
  std::string_view first = *line;
  out.append(prefix);
  if (escape && (first.empty() || first[0] == '@' || first[0] == '#' || first[0] == '\\')) out += '\\';
  out.append(first);
  std::string at = attrText(attrs);
  if (!at.empty()) {
    out += '\t';
    out += at;
  }
  out += '\n';
  for (++line; line != lines.end(); ++line) {
    out += '\t';
    out.append(*line);
    out += '\n';
  }
}

std::vector<std::string> Atom::itemChunks() const {
  std::vector<std::string> chunks;
  chunks.reserve(Items.size());
  std::string_view group;
  for (const Item& it : Items) {
    std::string chunk;
    if (it.Group != group) writeGroupLine(chunk, it.Group);
    group = it.Group;
    writeText(chunk, "", it.Text, it.Attrs, true);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::string Atom::Block(std::string_view app) const {
  std::string out;
  std::string head;
  head.reserve(app.size() + Name.size() + Kind.size() + 4);
  head += '@';
  head.append(app);
  head += '/';
  head += Name;
  head += ' ';
  head += Kind;
  if (!Value.empty()) head += ' ';
  writeText(out, head, Value, Attrs, false);
  for (const std::string& chunk : itemChunks()) out += chunk;
  return out;
}

std::optional<size_t> parseItemIndex(std::string_view arg, size_t count) {
  bool negative = false;
  if (!arg.empty() && (arg.front() == '+' || arg.front() == '-')) {
    negative = arg.front() == '-';
    arg.remove_prefix(1);
  }
  if (arg.empty()) return std::nullopt;
  size_t n = 0;
  auto r = std::from_chars(arg.data(), arg.data() + arg.size(), n);
  if (r.ec != std::errc() || r.ptr != arg.data() + arg.size()) return std::nullopt;
  if (negative && n != 0) return std::nullopt;
  if (n >= count) return std::nullopt;
  return n;
}

}  // namespace capture
