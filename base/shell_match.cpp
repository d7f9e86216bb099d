/*
 * Matches a name against a shell pattern without recursion or copying. The pattern is cut into
 * chunks, each with the stars before it, and shellMatch fits them to the name from left to right.
 * A chunk after a star may start later in the name, up to the next slash; the first fit is kept
 * and is not revisited.
 */
#include "base/shell_match.h"

#include "base/utf8.h"

namespace base {
namespace {

namespace utf8 = base::utf8;

// Reads one class member, quoted or not. It also fails when nothing follows the member, since at
// least a "]" must come; after true the caller may therefore read chunk[0].
bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  utf8::Decoded d = utf8::decode(chunk, 0);
  r = d.cp;
  chunk.remove_prefix(static_cast<size_t>(d.len));
  return d.valid && !chunk.empty();
}

// Matches one chunk at the start of s; bad is set for a malformed chunk.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest, bool& bad) {
  // After a mismatch the loop still walks the rest of the chunk, without touching s, so that a
  // malformed chunk is reported as bad either way.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          utf8::Decoded d = utf8::decode(s, 0);
          r = d.cp;
          s.remove_prefix(static_cast<size_t>(d.len));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int nrange = 0;; ++nrange) {
          // A "]" right after the opening does not close the class; getEsc then refuses it, which
          // makes "[]a]" malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!getEsc(chunk, lo)) {
            bad = true;
            return false;
          }
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, hi)) {
              bad = true;
              return false;
            }
          }
          if (lo <= r && r <= hi) match = true;
        }
        // Covers both misses: a plain class without a hit and a negated one with a hit.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(static_cast<size_t>(utf8::decode(s, 0).len));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          bad = true;
          return false;
        }
        [[fallthrough]];
      default:
        // Literals are compared byte by byte, so a multi-byte character matches through its bytes
        // in turn, while "?" and classes take a whole code point.
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

// Several stars count as one. A star that is quoted or inside a class does not end the chunk:
// "*a[*]b*c" gives star, the chunk "a[*]b" and the remainder "*c".
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

}  // namespace

bool shellMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool bad = false;
    bool ok = matchChunk(chunk, name, t, bad);
    // The last chunk must also use up the name; otherwise a later start is tried.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (bad) return false;
    bool advanced = false;
    if (star) {
      // The star swallows name[0] to name[i]. With "*.md" and "a.md.md" the fit at offset 1 leaves
      // ".md" over and is skipped; the one at offset 4 ends the name.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t2;
        bool bad2 = false;
        if (matchChunk(chunk, name.substr(i + 1), t2, bad2)) {
          if (pattern.empty() && !t2.empty()) continue;
          name = t2;
          advanced = true;
          break;
        }
        if (bad2) return false;
      }
    }
    if (advanced) continue;
    return false;  // a malformed rest cannot match either
  }
  return name.empty();
}

}  // namespace base
