/*
 * Compiles an indented outline into dump JSON and can load the result. toJSON makes one node per
 * line, taking the depth from the indent and the fields from the words that outlineWord cuts off
 * one at a time. load sends that JSON through LoadDump, so outlines meet the same decoding and
 * linking as saved dumps. The first mistake ends the conversion with an error that carries its
 * line number.
 */
#include "capture/dump_outline.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/lines.h"

namespace capture::outline {

namespace {

constexpr size_t kOutlineIndent = 2;

// Both spellings work: Button and AXButton each give AXButton.
std::string outlineAX(std::string_view word) {
  if (word.starts_with("AX")) return std::string(word);
  return "AX" + std::string(word);
}

// The next word of line at pos: a quoted text (unquoted), or up to the next blank.
base::Result<std::string> outlineWord(std::string_view line, size_t& pos, bool& quoted) {
  quoted = false;
  std::string out;
  // Quoted and bare stretches join into one word until a blank outside quotes: a"b c"d gives ab
  // cd, with quoted set.
  while (pos < line.size() && line[pos] != ' ') {
    char c = line[pos];
    if (c != '"') {
      out += c;
      ++pos;
      continue;
    }
    quoted = true;
    ++pos;
    for (;;) {
      if (pos >= line.size()) return base::fail("outline: unterminated quote");
      c = line[pos++];
      if (c == '"') break;
      // A backslash keeps the next character from ending the quote. An n after it becomes a line
      // feed; other characters stand for themselves.
      if (c == '\\' && pos < line.size()) {
        char e = line[pos++];
        out += e == 'n' ? '\n' : e;
        continue;
      }
      out += c;
    }
  }
  return out;
}

base::Result<base::json::Array> outlineList(std::string_view v, bool numbers) {
  base::json::Array a;
  size_t start = 0;
  // The bound includes v.size() so that an empty text or a trailing comma still yields a last,
  // empty part: "a," gives a and an empty string. In a list of numbers an empty part is an error.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string_view part = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? v.size() + 1 : comma + 1;
    if (!numbers) {
      a.emplace_back(part);
      continue;
    }
    double d = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), d);
    // The whole part has to be used up, so 12x fails and does not read as 12.
    if (r.ec != std::errc() || r.ptr != part.data() + part.size())
      return base::fail(base::format("outline: bad number %q", part));
    a.emplace_back(d);
  }
  return a;
}

}  // namespace

base::Result<std::string> toJSON(std::string_view text, std::string_view bundle, std::string_view version) {
  base::json::Array nodes;
  int lineNo = 0;
  for (std::string_view withFeed : base::splitLines(text)) {
    std::string_view line = base::withoutNewline(withFeed);
    ++lineNo;
    size_t indent = line.find_first_not_of(' ');
    // Skipped only after lineNo has counted the line, so errors name the line as it stands in the
    // outline.
    if (indent == std::string_view::npos || line.substr(indent).starts_with("//")) continue;
    // An indent of 4 gives depth 2; an indent of 3 is refused, not rounded.
    if (indent % kOutlineIndent) return base::fail(base::format("outline line %d: odd indent", lineNo));
    base::json::Object node;
    node["depth"] = static_cast<int64_t>(indent / kOutlineIndent);
    base::json::Array actions;
    size_t pos = indent;
    bool first = true;
    while (pos < line.size()) {
      if (line[pos] == ' ') {
        ++pos;
        continue;
      }
      bool quoted = false;
      size_t eq = line.find('=', pos);
      size_t blank = line.find(' ', pos);
      // A word is a member when an equals sign comes before the next blank. v="Al B" is one, with
      // the sign at 1 and the blank at 5; "a=b" is not, because it starts with a quote.
      bool member = line[pos] != '"' && eq != std::string_view::npos && (blank == std::string_view::npos || eq < blank);
      std::string key;
      if (member) {
        key = std::string(line.substr(pos, eq - pos));
        pos = eq + 1;
      }
      auto word = outlineWord(line, pos, quoted);
      if (!word) return base::fail(base::format("outline line %d: %s", lineNo, word.error().text()));
      // The role goes by position: press in first place is a role, and later on the line an
      // action.
      if (first) {
        node["role"] = outlineAX(*word);
        first = false;
        continue;
      }
      if (!member) {
        // The flag tells the title "off" from the bare word off, which are equal once the quotes
        // are gone.
        if (quoted) node["title"] = *word;
        else if (*word == "off") node["disabled"] = true;
        else if (*word == "press") actions.emplace_back("AXPress");
        else if (*word == "set") node["settable"] = true;
        else if (*word == "cur") node["currentPage"] = true;
        else if (*word == "overflow") node["editorOverflow"] = true;
        else return base::fail(base::format("outline line %d: unknown word %q", lineNo, *word));
        continue;
      }
      if (key == "t") node["title"] = *word;
      else if (key == "d") node["desc"] = *word;
      else if (key == "v") node["value"] = *word;
      else if (key == "sub") node["subrole"] = outlineAX(*word);
      else if (key == "id") node["id"] = *word;
      else if (key == "dom") node["domId"] = *word;
      else if (key == "dest") node["destination"] = *word;
      else if (key == "etext") node["editorText"] = *word;
      else if (key == "limit") {
        int64_t limit = 0;
        auto r = std::from_chars(word->data(), word->data() + word->size(), limit);
        if (r.ec != std::errc() || r.ptr != word->data() + word->size())
          return base::fail(base::format("outline line %d: bad limit %q", lineNo, *word));
        node["editorLimit"] = limit;
      }
      else if (key == "f" || key == "act") {
        // The quotes are already removed here, so a comma splits the list even when it stood
        // inside them.
        auto list = outlineList(*word, key == "f");
        if (!list) return base::fail(base::format("outline line %d: %s", lineNo, list.error().text()));
        if (key == "f") node["frame"] = std::move(*list);
        else
          for (auto& a : *list) actions.push_back(std::move(a));
      } else {
        return base::fail(base::format("outline line %d: unknown member %q", lineNo, key));
      }
    }
    // press and act= add to the same list in the order written, so a line may use both.
    if (!actions.empty()) node["actions"] = std::move(actions);
    nodes.emplace_back(std::move(node));
  }
  base::json::Object dump;
  dump["bundle"] = bundle;
  dump["version"] = version;
  dump["windowScope"] = "w:1";
  dump["nodes"] = std::move(nodes);
  return base::json::encode(dump);
}

Dump load(std::string_view text, std::string_view bundle, std::string_view version) {
  auto json = toJSON(text, bundle, version);
  if (!json) {
    std::fprintf(stderr, "%s\n", json.error().text().c_str());
    std::abort();
  }
  auto d = LoadDump(*json);
  if (!d) {
    std::fprintf(stderr, "outline dump: %s\n", d.error().text().c_str());
    std::abort();
  }
  // Moving keeps the node buffer in place, so the pointers LoadDump set still hold for the caller.
  return std::move(*d);
}

}  // namespace capture::outline
