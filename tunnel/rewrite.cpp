#include "tunnel/rewrite.h"

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <array>
#include <cstring>
#include <vector>

#include "tunnel/policy.h"

namespace tunnel {
namespace {

constexpr size_t kTicketChars = 32;
constexpr size_t kTemplatePeekBytes = 127;

// Byte classes, looked up once per byte in the scanners' loops.
enum : uint16_t {
  kLetter = 1, kDigit = 2, kIdentOther = 4, kJsSpace = 8, kCssSpace = 16, kCssStop = 32, kJsOpen = 64, kJsBrace = 128,
  kRegexStop = 256, kTemplateStop = 512, kRegexClassStop = 1024
};
constexpr std::array<uint16_t, 256> kClass = [] {
  std::array<uint16_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= kIdentOther;
  t['_'] |= kIdentOther;
  t['$'] |= kIdentOther;
  for (unsigned char c : {' ', '\t', '\r', '\n', '\v', '\f'}) t[c] |= kJsSpace;
  for (unsigned char c : {' ', '\t', '\r', '\n', '\f'}) t[c] |= kCssSpace;
  // Bytes that can start something the CSS scanner looks at.
  for (unsigned char c : {'/', '"', '\'', '@', 'u', 'U'}) t[c] |= kCssStop;
  // Bytes that open something in a script; braces only count inside template substitutions.
  for (unsigned char c : {'/', '"', '\'', '`'}) t[c] |= kJsOpen;
  t['{'] |= kJsBrace;
  t['}'] |= kJsBrace;
  // Bytes that end a run of plain text in a regular expression and in a template.
  for (unsigned char c : {'\\', '\r', '\n', '[', '/'}) t[c] |= kRegexStop;
  for (unsigned char c : {'\\', '\r', '\n', ']'}) t[c] |= kRegexClassStop;
  for (unsigned char c : {'\\', '`', '$'}) t[c] |= kTemplateStop;
  return t;
}();

inline uint16_t cls(char c) { return kClass[static_cast<unsigned char>(c)]; }
bool ticketChar(unsigned char c) { return (kClass[c] & (kLetter | kDigit)) || c == '_' || c == '-'; }
bool identPart(unsigned char c) { return kClass[c] & (kLetter | kDigit | kIdentOther); }
bool cssNameChar(unsigned char c) { return c == '-' || (kClass[c] & (kLetter | kDigit)) || c == '_' || c >= 0x80; }
bool cssSpace(unsigned char c) { return kClass[c] & kCssSpace; }

// Words after which a "/" opens a regular expression: do, in, of, new, case, else, void,
// await, throw, yield, delete, export, return, typeof, default, instanceof.
// w is the word lit: a compare of known length, done inline.
template <size_t N>
bool is(std::string_view w, const char (&lit)[N]) {
  return w.size() == N - 1 && std::memcmp(w.data(), lit, N - 1) == 0;
}

bool beforeExpression(std::string_view w) {
  switch (w.size()) {
    case 2: return is(w, "do") || is(w, "in") || is(w, "of");
    case 3: return is(w, "new");
    case 4: return is(w, "case") || is(w, "else") || is(w, "void");
    case 5: return is(w, "await") || is(w, "throw") || is(w, "yield");
    case 6: return is(w, "delete") || is(w, "export") || is(w, "return") || is(w, "typeof");
    case 7: return is(w, "default");
    case 10: return is(w, "instanceof");
    default: return false;
  }
}

bool equalFoldAt(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The copy-on-first-change writer: nothing is allocated until the first rewrite.
class changeWriter {
 public:
  changeWriter(std::string_view in, std::string_view prefix, size_t limit) : in_(in), prefix_(prefix), limit_(limit) {}

  // Replaces the "/" at `slash` by the prefix; false (for good) when the limit would pass.
  bool rewrite(size_t slash) {
    if (failed_) return false;
    if (!started_) {
      started_ = true;
      // Room for a rewrite every 16 bytes or so, within the limit: one allocation for most
      // bodies, where growing by doubling would copy a body of megabytes once more.
      out_.reserve(std::min(in_.size() + std::max(4 * prefix_.size(), in_.size() / 16), limit_));
    }
    if (out_.size() + (slash - last_) + prefix_.size() > limit_) {
      failed_ = true;
      return false;
    }
    out_.append(in_.substr(last_, slash - last_));
    out_.append(prefix_);
    last_ = slash + 1;
    return true;
  }
  // A reference at [start, end) of the input, rewritten when it is a candidate.
  void reference(size_t start, size_t end) {
    if (end > start && tunnelCandidate(in_.substr(start, end - start))) rewrite(start);
  }
  bool failed() const { return failed_; }
  bool finish(std::optional<std::string>& out) {
    out.reset();
    if (failed_) return false;
    if (!started_) return true;
    if (out_.size() + (in_.size() - last_) > limit_) return false;
    out_.append(in_.substr(last_));
    out = std::move(out_);
    return true;
  }

 private:
  std::string_view in_, prefix_;
  size_t limit_;
  std::string out_;
  bool started_ = false, failed_ = false;
  size_t last_ = 0;
};

// The first byte at or after i that is one of Cs, or i itself when past the end. Sixteen
// bytes a compare while none matches.
template <char... Cs>
size_t findAny(std::string_view s, size_t i) {
  const size_t n = s.size();
#ifdef __SSE2__
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && ((s[i] != Cs) && ...)) ++i;
  return i;
}

struct scanned {
  size_t end;   // index after the construct (at the line break of an unclosed string)
  bool closed;  // the closing quote was found
};

// A string literal opened by the quote Q at i.
template <char Q>
scanned scanQuoted(std::string_view s, size_t i) {
  size_t j = i + 1;
  for (;;) {
    j = findAny<Q, '\\', '\r', '\n'>(s, j);
    if (j >= s.size()) return {s.size(), false};
    const char c = s[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == Q) return {j + 1, true};
    return {j, false};
  }
}

scanned scanString(std::string_view s, size_t i) {
  return s[i] == '"' ? scanQuoted<'"'>(s, i) : scanQuoted<'\''>(s, i);
}

size_t skipBlockComment(std::string_view s, size_t i) {
  size_t close = s.find("*/", i + 2);
  return close == std::string_view::npos ? s.size() : close + 2;
}

// Past the regular expression literal opened by the "/" at open, and its flags; at its line
// break when unclosed. Outside a class and inside one the loop stops at different bytes.
inline size_t regexEnd(std::string_view s, size_t open) {
  const size_t n = s.size();
  size_t j = open + 1;
  uint16_t stop = kRegexStop;
  while (j < n) {
    while (j < n && !(cls(s[j]) & stop)) ++j;
    if (j >= n) break;
    const char c = s[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '\r' || c == '\n') return j;
    if (c == '/') {
      ++j;
      while (j < n && identPart(static_cast<unsigned char>(s[j]))) ++j;
      return j;
    }
    stop = c == '[' ? kRegexClassStop : kRegexStop;  // "[" opens a class, "]" closes it
    ++j;
  }
  return n;
}

// The JavaScript scanner. Between the bytes that open something (quotes, backticks, "/",
// and braces within template substitutions) it does not look at every token: the rules' state
// after a stretch of plain code (words, numbers, punctuators, white space) depends on its last
// three tokens only, so the scanner jumps from one opening byte to the next and reads those
// tokens backwards.
class jsScanner {
 public:
  jsScanner(std::string_view body, changeWriter& w) : s_(body), w_(w) {}

  void run() {
    const size_t n = s_.size();
    size_t plain = 0;  // start of the stretch of plain code not yet accounted for
    while (i_ < n && !w_.failed()) {
      i_ = depth_n_ > 0 ? nextOpening<true>(i_) : nextOpening<false>(i_);
      if (i_ >= n) {
        settle(plain, i_);
        break;
      }
      const char c = s_[i_];
      switch (c) {
        case '{':
        case '}': brace(c); break;  // what a brace leaves behind does not depend on the code before it
        case '"':
          settleBeforeQuote(plain, i_, c);
          quoted<'"'>();
          break;
        case '\'':
          settleBeforeQuote(plain, i_, c);
          quoted<'\''>();
          break;
        case '`':
          settleBeforeQuote(plain, i_, c);
          backtick();
          break;
        default: {  // '/'
          settle(plain, i_);
          const char d = i_ + 1 < n ? s_[i_ + 1] : '\0';
          if (d == '/') {
            i_ = plain = std::min(findAny<'\r', '\n'>(s_, i_ + 2), n);
            continue;
          }
          if (d == '*') {
            i_ = plain = skipBlockComment(s_, i_);
            continue;
          }
          slash();
        }
      }
      plain = i_;
    }
  }

 private:
  enum class importState { none, afterFrom, afterImport, call };
  enum class kind : uint8_t { word, number, incdec, punct };
  struct token {
    kind k;
    size_t at, len;
  };

  // The next byte at or after i that opens a construct, or the end. Outside template
  // substitutions a brace is plain code: it leaves the same state as any punctuator, and the
  // depth of braces counts only relative to an open substitution.
  template <bool Braces>
  size_t nextOpening(size_t i) const {
    const size_t n = s_.size();
#ifdef __SSE2__
    // Sixteen bytes at a time while none of them opens anything.
    const __m128i quote = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\''), tick = _mm_set1_epi8('`'),
                  slash = _mm_set1_epi8('/'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i));
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, apos)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, tick), _mm_cmpeq_epi8(v, slash)));
      if constexpr (Braces) hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      i += 16;
    }
#endif
    constexpr uint16_t stop = Braces ? kJsOpen | kJsBrace : kJsOpen;
    while (i < n && !(cls(s_[i]) & stop)) ++i;
    return i;
  }

  // The state after the plain code of [from, to). Most stretches end in a token that decides
  // it alone or with a glance at the one before; the others go to settleTokens.
  [[gnu::always_inline]] void settle(size_t from, size_t to) {
    size_t k = to;
    while (k > from && (cls(s_[k - 1]) & kJsSpace)) --k;
    if (k == from) return;
    const auto b = static_cast<unsigned char>(s_[k - 1]);
    const uint16_t cb = kClass[b];
    if (!(cb & (kLetter | kDigit | kIdentOther))) {
      if (b == '.') return settleTokens(from, k);
      if (b == '+' || b == '-') {
        // Read forwards a run of one sign is pairs, then a single sign when its length is odd.
        size_t r = k - 1;
        while (r > from && s_[r - 1] == static_cast<char>(b)) --r;
        setPlain((k - r) % 2 == 1);
        return;
      }
      if (b == '(' && !notImportWord(from, k - 1)) return settleTokens(from, k);
      setPlain(!(b == ')' || b == ']'));
      return;
    }
    size_t r = k - 1;
    while (r > from && (cls(s_[r - 1]) & (kLetter | kDigit | kIdentOther))) --r;
    if (r > from && s_[r - 1] == '.') return settleTokens(from, k);
    if (cls(s_[r]) & kDigit) {
      if (hasNonNumberByte(r, k)) return settleTokens(from, k);
      setPlain(false);
      return;
    }
    std::string_view w = s_.substr(r, k - r);
    const bool from_ = is(w, "from"), import = !from_ && is(w, "import");
    if (!from_ && !import) {
      setPlain(beforeExpression(w));
      return;
    }
    // Whether the token before is ".": a "." that may end a number is left to the tokens.
    size_t q = r;
    while (q > from && (cls(s_[q - 1]) & kJsSpace)) --q;
    bool dot = afterDot_;
    if (q > from) {
      if (s_[q - 1] == '.') return settleTokens(from, k);
      dot = false;
    }
    afterDot_ = false;
    if (dot) {
      import_ = importState::none;
      regexOK_ = false;  // neither word opens an expression as a property name
    } else {
      import_ = from_ ? importState::afterFrom : importState::afterImport;
      regexOK_ = true;
    }
  }

  // Before a string or template only the import state counts: what follows sets the rest.
  // It can be other than none only after from, import or "(" (the last bytes m, t or "(").
  void settleBeforeQuote(size_t from, size_t to, char quote) {
    size_t k = to;
    while (k > from && (cls(s_[k - 1]) & kJsSpace)) --k;
    if (k == from) return;
    const char b = s_[k - 1];
    if (b == '(' || (quote != '`' && (b == 'm' || b == 't'))) return settle(from, to);
    import_ = importState::none;
  }

  // After a token that leaves no import state behind and no "." before what follows.
  void setPlain(bool regexOK) {
    import_ = importState::none;
    regexOK_ = regexOK;
    afterDot_ = false;
  }

  // True when the plain code of [from, k) surely does not end in the word import read as a
  // keyword (false when it may, or when that depends on the state before the stretch).
  bool notImportWord(size_t from, size_t k) const {
    while (k > from && (cls(s_[k - 1]) & kJsSpace)) --k;
    if (k == from) return false;
    size_t r = k;
    while (r > from && (cls(s_[r - 1]) & (kLetter | kDigit | kIdentOther))) --r;
    // A run of word bytes that is not exactly "import" holds no token "import"; after a "."
    // it is a property name or the tail of a number.
    if (!is(s_.substr(r, k - r), "import")) return true;
    return r > from && s_[r - 1] == '.';
  }

  // The state after the plain code of [from, to), from its last tokens.
  void settleTokens(size_t from, size_t to) {
    token last[3];
    size_t got = 0;   // tokens found, newest first
    size_t want = 1;  // how many of the newest tokens decide the state
    size_t k = to;
    while (got < want) {
      while (k > from && (cls(s_[k - 1]) & kJsSpace)) --k;
      if (k == from) break;
      size_t end = k;
      auto c = static_cast<unsigned char>(s_[k - 1]);
      if (cls(static_cast<char>(c)) & (kLetter | kDigit | kIdentOther) || c == '.') {
        // A run of word, number and dot bytes begins at a token boundary. Without a dot it
        // is one word or number; with one, read it forwards.
        bool dot = false;
        while (k > from && ((cls(s_[k - 1]) & (kLetter | kDigit | kIdentOther)) || s_[k - 1] == '.')) {
          dot = dot || s_[k - 1] == '.';
          --k;
        }
        if (!dot && !((cls(s_[k]) & kDigit) && hasNonNumberByte(k, end))) {
          last[got++] = token{(cls(s_[k]) & kDigit) ? kind::number : kind::word, k, end - k};
          want = needed(last, got);
          continue;
        }
        token run[3];  // the newest first
        size_t m = 0;
        for (size_t p = k; p < end;) {
          size_t start = p;
          kind t;
          auto b = static_cast<unsigned char>(s_[p]);
          if (cls(static_cast<char>(b)) & kDigit) {
            ++p;
            while (p < end && ((cls(s_[p]) & (kLetter | kDigit)) || s_[p] == '_' || s_[p] == '.')) ++p;
            t = kind::number;
          } else if (b == '.') {
            ++p;
            t = kind::punct;
          } else {
            ++p;
            while (p < end && (cls(s_[p]) & (kLetter | kDigit | kIdentOther))) ++p;
            t = kind::word;
          }
          run[2] = run[1];
          run[1] = run[0];
          run[0] = token{t, start, p - start};
          ++m;
        }
        for (size_t q = 0; q < m && q < 3 && got < 3; ++q) {
          last[got++] = run[q];
          want = needed(last, got);
        }
        continue;
      }
      if (c == '+' || c == '-') {
        size_t r = k - 1;
        while (r > from && s_[r - 1] == static_cast<char>(c)) --r;
        size_t len = k - r;
        // Read forwards the run is pairs, then one single sign when its length is odd.
        size_t pos = k;
        if (len % 2 == 1) {
          last[got++] = token{kind::punct, --pos, 1};
          --len;
        }
        while (len > 0 && got < want) {
          pos -= 2;
          len -= 2;
          last[got++] = token{kind::incdec, pos, 2};
        }
        k = r;
        continue;
      }
      last[got++] = token{kind::punct, k - 1, 1};
      want = needed(last, got);
      --k;
    }
    // Older tokens of the stretch do not change what these leave behind.
    for (size_t q = got; q > 0; --q) apply(last[q - 1]);
  }

  // A number reads digits, letters and "_": a "$" or a byte of 0x80 and above in [from, to)
  // starts a word after it.
  bool hasNonNumberByte(size_t from, size_t to) const {
    for (size_t p = from; p < to; ++p)
      if (cls(s_[p]) & kIdentOther && s_[p] != '_') return true;
    return false;
  }

  // How many of the newest tokens decide the state: a word needs the one before it (a "."
  // makes from and import plain words), a "(" the two before it (an import call).
  size_t needed(const token* last, size_t got) const {
    const token& t0 = last[0];
    if (t0.k == kind::word) return 2;
    if (t0.k != kind::punct || s_[t0.at] != '(') return 1;
    if (got >= 2 && last[1].k != kind::word) return 2;
    return 3;
  }

  // Rules 3 (its reset) and 6, 8, 11 and 12 for one token of plain code.
  void apply(const token& t) {
    const char c = s_[t.at];
    if (import_ != importState::none) {
      if (import_ == importState::afterImport && t.k == kind::punct && c == '(') {
        import_ = importState::call;
        regexOK_ = true;
        afterDot_ = false;
        return;
      }
      import_ = importState::none;
    }
    switch (t.k) {
      case kind::word: {
        std::string_view w = s_.substr(t.at, t.len);
        if (!afterDot_ && is(w, "from")) {
          import_ = importState::afterFrom;
          regexOK_ = true;
        } else if (!afterDot_ && is(w, "import")) {
          import_ = importState::afterImport;
          regexOK_ = true;
        } else {
          regexOK_ = beforeExpression(w);
        }
        afterDot_ = false;
        break;
      }
      case kind::number:
      case kind::incdec:
        regexOK_ = false;
        afterDot_ = false;
        break;
      case kind::punct:
        regexOK_ = !(c == ')' || c == ']');
        afterDot_ = c == '.';
        break;
    }
  }

  // A string literal at i_: a module specifier after from or import.
  template <char Q>
  void quoted() {
    const scanned str = scanQuoted<Q>(s_, i_);
    if (import_ != importState::none && str.closed) w_.reference(i_ + 1, str.end - 1);
    i_ = str.end;
    regexOK_ = false;
    import_ = importState::none;
    afterDot_ = false;
  }

  // A template at i_: rewritten at its start when it is the argument of an import call.
  void backtick() {
    const size_t n = s_.size();
    if (import_ == importState::call && i_ + 1 < n && s_[i_ + 1] == '/' && !(i_ + 2 < n && s_[i_ + 2] == '/')) {
      std::string_view peek = s_.substr(i_ + 1, kTemplatePeekBytes);
      if (!tunnelAlreadyPrefixed(peek)) w_.rewrite(i_ + 1);
    }
    import_ = importState::none;
    afterDot_ = false;
    templateLiteral();
  }

  // A "/" that opens no comment: a regular expression or a division.
  void slash() {
    import_ = importState::none;
    afterDot_ = false;
    if (regexOK_) {
      i_ = regexEnd(s_, i_);
      regexOK_ = false;
    } else {
      ++i_;
      regexOK_ = true;
    }
  }

  // A brace within a template substitution: the one that closes it goes back to the text.
  void brace(char c) {
    import_ = importState::none;
    afterDot_ = false;
    ++i_;
    if (c == '{') {
      ++depth_;
      regexOK_ = true;
    } else if (depth_n_ > 0 && stack_[depth_n_ - 1] == depth_) {
      templateText();
    } else {
      if (depth_ > 0) --depth_;
      regexOK_ = true;
    }
  }

  // A template literal opened by the backtick at i_.
  void templateLiteral() {
    ++i_;
    const size_t n = s_.size();
    while (i_ < n) {
      while (i_ < n && !(cls(s_[i_]) & kTemplateStop)) ++i_;
      if (i_ >= n) break;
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
        if (depth_n_ < kTemplateStackMax) stack_[depth_n_++] = depth_ + 1;
        ++depth_;
        regexOK_ = true;
        return;
      }
      ++i_;
    }
    i_ = n;
  }

  // The template text after the "}" that closed a substitution.
  void templateText() {
    const size_t n = s_.size();
    while (i_ < n) {
      while (i_ < n && !(cls(s_[i_]) & kTemplateStop)) ++i_;
      if (i_ >= n) break;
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
  changeWriter& w_;
  size_t i_ = 0;
  bool regexOK_ = true;
  importState import_ = importState::none;
  bool afterDot_ = false;
  int depth_ = 0;
  // Depths at which open template substitutions began (a fixed array: nothing is allocated).
  std::array<int, kTemplateStackMax> stack_{};
  size_t depth_n_ = 0;
};

// Past white space and comments.
size_t skipCSSGap(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (cssSpace(static_cast<unsigned char>(s[i]))) {
      ++i;
    } else if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      i = skipBlockComment(s, i);
    } else {
      break;
    }
  }
  return i;
}

void scanCSS(std::string_view s, changeWriter& w) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && !w.failed()) {
    while (i < n && !(cls(s[i]) & kCssStop)) ++i;
    if (i >= n) break;
    char c = s[i];
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      i = skipBlockComment(s, i);
      continue;
    }
    if (c == '"' || c == '\'') {
      i = scanString(s, i).end;
      continue;
    }
    bool import = c == '@' && equalFoldAt(s, i, "@import") &&
                  (i + 7 >= n || !cssNameChar(static_cast<unsigned char>(s[i + 7])));
    bool url = (c == 'u' || c == 'U') && equalFoldAt(s, i, "url(") &&
               (i == 0 || !cssNameChar(static_cast<unsigned char>(s[i - 1])));
    if (!import && !url) {
      ++i;
      continue;
    }
    size_t j = skipCSSGap(s, i + (import ? 7 : 4));
    if (j < n && (s[j] == '"' || s[j] == '\'')) {
      scanned str = scanString(s, j);
      if (str.closed) w.reference(j + 1, str.end - 1);
      i = str.end;
      continue;
    }
    if (import) {
      i = j;
      continue;
    }
    size_t k = j;
    while (k < n) {
      char d = s[k];
      if (d == '\\') {
        k += 2;
        continue;
      }
      if (cssSpace(static_cast<unsigned char>(d)) || d == ')' || d == '"' || d == '\'') break;
      ++k;
    }
    k = std::min(k, n);
    w.reference(j, k);
    i = k;
  }
}

bool tooDeep(std::string_view rest) {
  return static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) > kRewriteMaxDepth;
}

template <class Bounded>
std::optional<std::string> rewriteEntry(std::string_view body, std::string_view rest, Bounded bounded) {
  if (body.empty() || body.size() > kRewriteMaxBytes || tooDeep(rest)) return std::nullopt;
  std::string prefix = tunnelUp(rest);
  std::optional<std::string> out;
  if (!bounded(body, prefix, std::min(2 * body.size(), kRewriteMaxBytes), out)) return std::nullopt;
  return out;
}

}  // namespace

Content tunnelClassifyContent(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string low(t);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (low == "text/html") return Content::html;
  if (low == "text/css") return Content::css;
  for (std::string_view js : {"text/javascript", "text/ecmascript", "application/javascript",
                              "application/ecmascript", "application/x-javascript"})
    if (low == js) return Content::js;
  return Content::none;
}

bool tunnelAlreadyPrefixed(std::string_view ref) {
  if (!ref.starts_with("/") || ref.find("/t/") == std::string_view::npos) return false;
  for (size_t p = 0; p < ref.size(); ++p) {
    if (ref[p] != '/') continue;
    if (p > 0 && ref[p - 1] == '/') return false;  // an empty segment: no later match either
    if (ref.substr(p, 3) != "/t/" || (p > 0 && ref[p - 1] == '/')) continue;
    size_t id = p + 3;
    if (ref.size() - id < kTicketChars) continue;
    bool ok = true;
    for (size_t k = 0; k < kTicketChars && ok; ++k) ok = ticketChar(static_cast<unsigned char>(ref[id + k]));
    if (!ok) continue;
    size_t after = id + kTicketChars;
    if (after == ref.size() || ref[after] == '/' || ref[after] == '?' || ref[after] == '#') return true;
  }
  return false;
}

bool tunnelCandidate(std::string_view ref) {
  if (!ref.starts_with("/")) return false;
  if (ref.size() > 1 && ref[1] == '/') return false;
  return !tunnelAlreadyPrefixed(ref);
}

size_t scanJSRegex(std::string_view s, size_t open) { return regexEnd(s, open); }

bool tunnelRewriteJSBounded(std::string_view body, std::string_view prefix, size_t limit,
                            std::optional<std::string>& out) {
  changeWriter w(body, prefix, limit);
  jsScanner(body, w).run();
  return w.finish(out);
}

bool tunnelRewriteCSSBounded(std::string_view body, std::string_view prefix, size_t limit,
                             std::optional<std::string>& out) {
  changeWriter w(body, prefix, limit);
  scanCSS(body, w);
  return w.finish(out);
}

std::optional<std::string> tunnelRewriteJS(std::string_view body, std::string_view rest) {
  return rewriteEntry(body, rest, tunnelRewriteJSBounded);
}

std::optional<std::string> tunnelRewriteCSS(std::string_view body, std::string_view rest) {
  return rewriteEntry(body, rest, tunnelRewriteCSSBounded);
}

}  // namespace tunnel
