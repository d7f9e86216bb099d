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

// out is body with some of its "/" replaced by prefix, and at least one.
inline void checkReplaced(std::string_view body, std::string_view out, std::string_view prefix) {
  size_t j = 0, replaced = 0;
  for (char c : body) {
    if (c == '/' && out.substr(j, prefix.size()) == prefix) {
      j += prefix.size();
      ++replaced;
    } else if (j < out.size() && out[j] == c) {
      ++j;
    } else {
      fault("the output is not the body with references rewritten");
    }
  }
  if (j != out.size()) fault("the output holds more than the body");
  if (replaced == 0) fault("a copy without a change");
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
    if (out->size() > limit) fault("the output passes its limit");
    if (depth > kRewriteMaxDepth) fault("a rest deeper than 64 rewritten");
    checkReplaced(body, *out, prefix);
  }
  if (body.find('/') == std::string_view::npos && out) fault("a body without candidates changed");

  // The bounded form on a tight limit: within it, or a failure with nothing out.
  size_t tight = body.size() + data[0] % 23;
  std::optional<std::string> b;
  bool ok = bounded(body, prefix, tight, b);
  if (!ok && b) fault("a failed rewrite returned a body");
  if (ok && b) {
    if (b->size() > tight) fault("the bounded output passes its limit");
    checkReplaced(body, *b, prefix);
  }
  // A rewrite within the tight limit is also one within the entry's limit, and the same.
  if (ok && depth <= kRewriteMaxDepth && tight <= limit && b != out) fault("the entry and the bounded form differ");
}

}  // namespace tunnel::fuzz
