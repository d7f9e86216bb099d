/*
 * Walks a JavaScript body from front to back and collects the offsets of the "/" that begin a path
 * in an import: the string after from or import, or the string or template literal inside
 * import(...). The main loop skips blanks and comments first, then tries the import state, and
 * passes what is left to the general token step. Flags carried between tokens tell whether a "/"
 * would now open a regular expression and whether the last token was a dot. A brace depth and a
 * small stack tell which "}" returns to template text.
 */
#pragma once
// The JavaScript scanner written rule by rule, one token at a time: the reference the fast
// scanner of tunnel/rewrite.cpp is compared with by the fuzz target. It records the "/" that
// a rewrite would replace.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tunnel/rewrite.h"

namespace tunnel::fuzz {
namespace ref {

inline bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as name characters, so a UTF-8 name stays one word without being
// decoded.
inline bool identStart(unsigned char c) { return letter(c) || c == '_' || c == '$' || c >= 0x80; }
inline bool identPart(unsigned char c) { return identStart(c) || digit(c); }
inline bool jsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// An operand follows these words, so a "/" after them opens a regular expression: return /a/ holds
// one, while total /a/ b divides twice.
inline bool beforeExpression(std::string_view w) {
  for (std::string_view k : {"do", "in", "of", "new", "case", "else", "void", "await", "throw", "yield", "delete",
                             "export", "return", "typeof", "default", "instanceof"})
    if (w == k) return true;
  return false;
}

// Past a regular expression literal opened by the "/" at open: at its line break when
// unclosed.
inline size_t regexEnd(std::string_view s, size_t open) {
  // Inside [...] a "/" is plain text: /[/]/ ends at its last "/", not at the one in the class.
  bool inClass = false;
  for (size_t j = open + 1; j < s.size(); ++j) {
    char c = s[j];
    if (c == '\\') {
      ++j;
      continue;
    }
    if (c == '\r' || c == '\n') return j;
    if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
    } else if (c == '/') {
      ++j;
      while (j < s.size() && identPart(static_cast<unsigned char>(s[j]))) ++j;
      return j;
    }
  }
  return s.size();
}

struct scanned {
  size_t end;
  bool closed;
};
// s[i] must be the opening quote. The end is one past the closing quote or, when unclosed, at the
// line break or the end of input. A backslash hides the next byte, even a line break.
inline scanned scanString(std::string_view s, size_t i) {
  char q = s[i];
  size_t j = i + 1;
  while (j < s.size()) {
    char c = s[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == q) return {j + 1, true};
    if (c == '\r' || c == '\n') return {j, false};
    ++j;
  }
  return {s.size(), false};
}
inline size_t skipBlockComment(std::string_view s, size_t i) {
  size_t close = s.find("*/", i + 2);
  return close == std::string_view::npos ? s.size() : close + 2;
}

// The positions of the "/" to replace.
struct recorder {
  std::string_view in;
  std::vector<size_t> at;
  bool failed() const { return false; }
  void rewrite(size_t slash) { at.push_back(slash); }
  void reference(size_t start, size_t end) {
    if (end > start && tunnelCandidate(in.substr(start, end - start))) rewrite(start);
  }
};

constexpr size_t kTemplatePeekBytes = 127;

// The JavaScript scanner's state.
class referenceScanner {
 public:
  referenceScanner(std::string_view body, recorder& w) : s_(body), w_(w) {}

  void run() {
    const size_t n = s_.size();
    while (i_ < n && !w_.failed()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (jsSpace(c)) {
        ++i_;
        while (i_ < n && jsSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
        continue;
      }
      if (c == '/' && i_ + 1 < n && s_[i_ + 1] == '/') {
        size_t eol = s_.find_first_of("\r\n", i_ + 2);
        i_ = eol == std::string_view::npos ? n : eol;
        continue;
      }
      if (c == '/' && i_ + 1 < n && s_[i_ + 1] == '*') {
        i_ = skipBlockComment(s_, i_);
        continue;
      }
      if (import_ != importState::none) {
        if (import_ == importState::afterImport && c == '(') {
          import_ = importState::call;
          regexOK_ = true;
          afterDot_ = false;
          ++i_;
          continue;
        }
        if (c == '"' || c == '\'') {
          scanned str = scanString(s_, i_);
          // For from "/a.js" at offset 0 the quote is at 5 and str.end is 12, so reference(6, 11)
          // tests /a.js and records 6 if it is a candidate.
          if (str.closed) w_.reference(i_ + 1, str.end - 1);
          i_ = str.end;
          regexOK_ = false;
          import_ = importState::none;
          afterDot_ = false;
          continue;
        }
        if (import_ == importState::call && c == '`') {
          if (i_ + 1 < n && s_[i_ + 1] == '/' && !(i_ + 2 < n && s_[i_ + 2] == '/')) {
            std::string_view peek = s_.substr(i_ + 1, kTemplatePeekBytes);
            if (!tunnelAlreadyPrefixed(peek)) w_.rewrite(i_ + 1);
          }
          import_ = importState::none;
          afterDot_ = false;
          templateLiteral();
          continue;
        }
        // Any other token ends the import state and is then scanned normally: in import x from
        // "/a.js", x clears the state and from sets it again.
        import_ = importState::none;
      }
      afterDot_ = afterDotNext(c);
    }
  }

 private:
  enum class importState { none, afterFrom, afterImport, call };

  // Rules 4 to 12 for the byte at i_; returns whether the previous token is now ".".
  bool afterDotNext(unsigned char c) {
    const size_t n = s_.size();
    if (c == '"' || c == '\'') {
      i_ = scanString(s_, i_).end;
      regexOK_ = false;
      return false;
    }
    if (c == '/') {
      if (regexOK_) {
        i_ = regexEnd(s_, i_);
        regexOK_ = false;
      } else {
        ++i_;
        regexOK_ = true;
      }
      return false;
    }
    if (identStart(c)) {
      size_t start = i_;
      while (i_ < n && identPart(static_cast<unsigned char>(s_[i_]))) ++i_;
      std::string_view word = s_.substr(start, i_ - start);
      // After a dot the word is a property name, as in Array.from, and must not start an import.
      if (!afterDot_ && word == "from") {
        import_ = importState::afterFrom;
        regexOK_ = true;
      } else if (!afterDot_ && word == "import") {
        import_ = importState::afterImport;
        regexOK_ = true;
      } else {
        regexOK_ = beforeExpression(word);
      }
      return false;
    }
    if (c == '`') {
      templateLiteral();
      return false;
    }
    if (digit(c)) {
      while (i_ < n) {
        auto d = static_cast<unsigned char>(s_[i_]);
        // Letters and dots stay in the number, so 1.5e3 is one token and its dot never sets
        // afterDot_.
        if (!(digit(d) || letter(d) || d == '_' || d == '.')) break;
        ++i_;
      }
      regexOK_ = false;
      return false;
    }
    if (c == '{') {
      ++depth_;
      ++i_;
      regexOK_ = true;
      return false;
    }
    if (c == '}') {
      ++i_;
      // The top entry is the depth inside the innermost substitution. In `${ {} }` from depth 0,
      // "${" pushes 1 and "{" makes the depth 2; the first "}" finds 2, not 1, and lowers it, and
      // the second matches and resumes the text.
      if (depth_n_ > 0 && stack_[depth_n_ - 1] == depth_) {
        templateText();
      } else {
        if (depth_ > 0) --depth_;
        regexOK_ = true;
      }
      return false;
    }
    if ((c == '+' || c == '-') && i_ + 1 < n && s_[i_ + 1] == static_cast<char>(c)) {
      i_ += 2;
      // A value is taken to precede, so the "/" in i++ / 2 divides.
      regexOK_ = false;
      return false;
    }
    ++i_;
    regexOK_ = !(c == ')' || c == ']');
    return c == '.';
  }

  // A template literal opened by the backtick at i_.
  void templateLiteral() {
    ++i_;
    const size_t n = s_.size();
    while (i_ < n) {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '`') {
        ++i_;
        regexOK_ = false;
        return;
      }
      if (c == '$' && i_ + 1 < n && s_[i_ + 1] == '{') {
        i_ += 2;
        // With the stack full nothing is pushed but depth_ still rises, so the matching "}" counts
        // as an ordinary brace.
        if (depth_n_ < kTemplateStackMax) stack_[depth_n_++] = depth_ + 1;
        ++depth_;
        regexOK_ = true;
        return;
      }
      ++i_;
    }
    // A backslash as the last byte moves i_ to n + 1; this brings it back to n.
    i_ = n;
  }

  // The template text after the "}" that closed a substitution.
  void templateText() {
    const size_t n = s_.size();
    while (i_ < n) {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '`') {
        ++i_;
        --depth_n_;
        if (depth_ > 0) --depth_;
        regexOK_ = false;
        return;
      }
      // Another substitution in the same literal reuses the stack entry and depth_, which are
      // dropped at the closing backtick.
      if (c == '$' && i_ + 1 < n && s_[i_ + 1] == '{') {
        i_ += 2;
        regexOK_ = true;
        return;
      }
      ++i_;
    }
    i_ = n;
    --depth_n_;
  }

  std::string_view s_;
  recorder& w_;
  size_t i_ = 0;
  bool regexOK_ = true;
  importState import_ = importState::none;
  bool afterDot_ = false;
  int depth_ = 0;
  // Depths at which open template substitutions began (a fixed array: nothing is allocated).
  std::array<int, kTemplateStackMax> stack_{};
  size_t depth_n_ = 0;
};

}  // namespace ref

// The offsets come out in ascending order without repeats, because the scanner never moves back.
inline std::vector<size_t> referenceJSRewrites(std::string_view body) {
  ref::recorder r{body, {}};
  ref::referenceScanner(body, r).run();
  return r.at;
}

}  // namespace tunnel::fuzz
