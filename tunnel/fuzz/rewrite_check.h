#pragma once
// What every rewrite must hold, for the fuzz targets of both scanners. The first input byte
// picks how deep the request's rest is and the limit of the bounded call; the others are the
// body. A fault aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/policy.h"
#include "tunnel/rewrite.h"

namespace tunnel::fuzz {

[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "rewrite fault: %s\n", what);
  std::abort();
}

// The output without the script preludes the second pass put in (they do not count against the
// limit); a body that holds the prelude's names itself is left as it is.
inline std::string withoutPreludes(std::string_view body, std::string_view out) {
  std::string o(out);
  const std::string_view prelude = tunnelScriptPrelude();
  if (body.find("__kv") != std::string_view::npos) return o;
  for (size_t at = o.find(prelude); at != std::string::npos; at = o.find(prelude, at)) o.erase(at, prelude.size());
  return o;
}

// How many changes make out of body: some "/" replaced by prefix (none where prefix is empty),
// computed import() arguments wrapped in __kvImp( ) (left open where the body leaves
// the import open), preludes put in; a fault where out is
// anything else.
inline size_t changesOf(std::string_view body, std::string_view outWithPreludes, std::string_view prefix) {
  const std::string out = withoutPreludes(body, outWithPreludes);
  constexpr std::string_view kWrap = "__kvImp(";
  size_t j = 0, changes = out.size() != outWithPreludes.size() ? 1 : 0, open = 0;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (out.compare(j, kWrap.size(), kWrap) == 0 && body.compare(i, kWrap.size(), kWrap) != 0) {
      j += kWrap.size();
      ++open;
      ++changes;
    } else if (c == '/' && !prefix.empty() && out.compare(j, prefix.size(), prefix) == 0) {
      j += prefix.size();
      ++changes;
      ++i;
    } else if (j < out.size() && out[j] == c) {
      ++j;
      ++i;
    } else if (open > 0 && j < out.size() && out[j] == ')') {
      ++j;
      --open;
    } else {
      fault("the output is not the body with references rewritten");
    }
  }
  while (open > 0 && j < out.size() && out[j] == ')') ++j, --open;
  // A wrap may stay open where the body's own import( never closes.
  if (j != out.size()) fault("the output holds more than the body");
  return changes;
}

// A body naming location gets the second pass's renames too, which only the limit checks.
inline bool renamesLocation(std::string_view body) {
  return body.find("location") != std::string_view::npos || body.find("__kv") != std::string_view::npos;
}

inline void checkReplaced(std::string_view body, std::string_view out, std::string_view prefix) {
  if (renamesLocation(body)) return;
  if (changesOf(body, out, prefix) == 0) fault("a copy without a change");
}

template <class Entry, class Bounded>
void checkRewrite(const uint8_t* data, size_t size, Entry entry, Bounded bounded) {
  if (size == 0) {
    if (entry(std::string_view(), std::string_view())) fault("an empty body rewritten");
    return;
  }
  const unsigned depth = data[0] % 70;
  std::string rest;
  for (unsigned i = 0; i < depth; ++i) rest += "a/";
  rest += "f";
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string prefix = tunnelUp(rest);
  const size_t limit = std::min(2 * body.size(), kRewriteMaxBytes);

  std::optional<std::string> out = entry(body, rest);
  if (out) {
    if (withoutPreludes(body, *out).size() > limit) fault("the output passes its limit");
    if (depth > kRewriteMaxDepth) fault("a rest deeper than 64 rewritten");
    checkReplaced(body, *out, prefix);
  }
  if (body.find('/') == std::string_view::npos && body.find("import") == std::string_view::npos && !renamesLocation(body) && out)
    fault("a body without candidates changed");

  // The bounded form on a tight limit: within it, or a failure with nothing out.
  size_t tight = body.size() + data[0] % 23;
  std::optional<std::string> b;
  bool ok = bounded(body, prefix, tight, b);
  if (!ok && b) fault("a failed rewrite returned a body");
  if (ok && b) {
    if (withoutPreludes(body, *b).size() > tight) fault("the bounded output passes its limit");
    checkReplaced(body, *b, prefix);
  }
  // A rewrite within the tight limit is also one within the entry's limit, and the same.
  if (ok && depth <= kRewriteMaxDepth && tight <= limit && b != out) fault("the entry and the bounded form differ");
}

}  // namespace tunnel::fuzz
