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

// One change of the input: `len` bytes at `at` replaced by `text`, which outlives the rewrite.
struct edit {
  size_t at, len;
  std::string_view text;
};

// The copy-on-first-change writer: the changes are noted in the order they are found (the
// reference rewrites, then those of the second pass, each in input order) and the output is
// built once at the end, reserved at its final size. Nothing is allocated until the first change.
class changeWriter {
 public:
  changeWriter(std::string_view in, std::string_view prefix, size_t limit)
      : in_(in), prefix_(prefix), limit_(limit), size_(in.size()) {}

  // Replaces the "/" at `slash` by the prefix; false (for good) when the limit would pass.
  bool rewrite(size_t slash) { return note(edits_, {slash, 1, prefix_}); }
  // A reference at [start, end) of the input, rewritten when it is a candidate.
  void reference(size_t start, size_t end) {
    if (end > start && tunnelCandidate(in_.substr(start, end - start))) rewrite(start);
  }
  // A change of the second pass (in input order among themselves); an exempt one does not
  // count against the limit (the prelude).
  bool late(edit e, bool exempt = false) {
    if (exempt) limit_ += std::min(e.text.size() - e.len, SIZE_MAX - limit_);
    return note(late_, e);
  }
  bool failed() const { return failed_; }
  bool changed() const { return !edits_.empty() || !late_.empty(); }
  bool finish(std::optional<std::string>& out) {
    out.reset();
    if (failed_) return false;
    if (!changed()) return true;
    std::string o;
    o.reserve(size_);
    size_t last = 0, a = 0, b = 0;
    while (a < edits_.size() || b < late_.size()) {
      // On the same place the second pass's change goes first: it only ever inserts there.
      const edit& e = b < late_.size() && (a == edits_.size() || late_[b].at <= edits_[a].at) ? late_[b++] : edits_[a++];
      o.append(in_.substr(last, e.at - last));
      o.append(e.text);
      last = e.at + e.len;
    }
    o.append(in_.substr(last));
    out = std::move(o);
    return true;
  }

 private:
  bool note(std::vector<edit>& to, edit e) {
    if (failed_) return false;
    size_ += e.text.size() - e.len;
    if (size_ > limit_) {
      failed_ = true;
      return false;
    }
    to.push_back(e);
    return true;
  }
  std::string_view in_, prefix_;
  size_t limit_, size_;
  std::vector<edit> edits_, late_;
  bool failed_ = false;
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

// A stretch of a script that is not code: a comment; a string, regular expression or whole
// template (a value); template text that opens a substitution, closes one (and the template:
// a value), or closes one and opens the next.
enum class spanKind : uint8_t { comment, value, subOpen, subClose, subNext };
struct span {
  size_t start, end;
  spanKind kind;
};

// The JavaScript scanner. Between the bytes that open something (quotes, backticks, "/",
// and braces within template substitutions) it does not look at every token: the rules' state
// after a stretch of plain code (words, numbers, punctuators, white space) depends on its last
// three tokens only, so the scanner jumps from one opening byte to the next and reads those
// tokens backwards.
class jsScanner {
 public:
  // With `spans`, the stretches that are not code are noted there in input order.
  jsScanner(std::string_view body, changeWriter& w, std::vector<span>* spans = nullptr)
      : s_(body), w_(w), spans_(spans) {}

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
            const size_t at = i_;
            i_ = plain = std::min(findAny<'\r', '\n'>(s_, i_ + 2), n);
            note(at, spanKind::comment);
            continue;
          }
          if (d == '*') {
            const size_t at = i_;
            i_ = plain = skipBlockComment(s_, i_);
            note(at, spanKind::comment);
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

  // Notes [at, i_) as not code.
  void note(size_t at, spanKind k) {
    if (spans_) spans_->push_back(span{at, i_, k});
  }

  // A string literal at i_: a module specifier after from or import.
  template <char Q>
  void quoted() {
    const scanned str = scanQuoted<Q>(s_, i_);
    if (import_ != importState::none && str.closed) w_.reference(i_ + 1, str.end - 1);
    if (spans_) spans_->push_back(span{i_, str.end, spanKind::value});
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
      const size_t at = i_;
      i_ = regexEnd(s_, i_);
      note(at, spanKind::value);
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
      const size_t at = i_ - 1;
      const bool reopened = templateText();
      note(at, reopened ? spanKind::subNext : spanKind::subClose);
    } else {
      if (depth_ > 0) --depth_;
      regexOK_ = true;
    }
  }

  // A template literal opened by the backtick at i_.
  void templateLiteral() {
    const size_t at = i_;
    const bool opened = templateOpens();
    note(at, opened ? spanKind::subOpen : spanKind::value);
  }

  // The template text after its backtick: true when it stops at an opened substitution.
  bool templateOpens() {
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
        return false;
      }
      if (c == '$' && i_ + 1 < n && s_[i_ + 1] == '{') {
        i_ += 2;
        if (depth_n_ < kTemplateStackMax) stack_[depth_n_++] = depth_ + 1;
        ++depth_;
        regexOK_ = true;
        return true;
      }
      ++i_;
    }
    i_ = n;
    return false;
  }

  // The template text after the "}" that closed a substitution: true when it stops at the
  // next one.
  bool templateText() {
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
        return false;
      }
      if (c == '$' && i_ + 1 < n && s_[i_ + 1] == '{') {
        i_ += 2;
        regexOK_ = true;
        return true;
      }
      ++i_;
    }
    i_ = n;
    --depth_n_;
    return false;
  }

  std::string_view s_;
  changeWriter& w_;
  std::vector<span>* spans_;
  size_t i_ = 0;
  bool regexOK_ = true;
  importState import_ = importState::none;
  bool afterDot_ = false;
  int depth_ = 0;
  // Depths at which open template substitutions began (a fixed array: nothing is allocated).
  std::array<int, kTemplateStackMax> stack_{};
  size_t depth_n_ = 0;
};

// Scripts read the address through `location` (bare, or as a property of window or document),
// which on the relay includes the ticket's path: the second pass renames those reads to names
// that the page shim defines as the address the app would see on its own origin. A bare name
// (declarations, parameters and labels alike, so every scope keeps its meaning) becomes
// __kvLoc; a property read or write .location becomes .__kvLocation, an accessor on every object
// that is window's and document's address there and the object's own "location" elsewhere.
// Property names in object literals and class bodies stay; a shorthand keeps its key; a
// pattern that destructures window or document reads __kvLocation. The specifier of a dynamic
// import that is computed goes through __kvImp, which maps it as the shim maps URLs (a literal
// one is rewritten in place by the first pass). Changed scripts start with a prelude that gives
// the same names their plain meaning where no shim runs (workers).
constexpr std::string_view kLocWord = "location";
constexpr std::string_view kLocName = "__kvLoc";
constexpr std::string_view kLocProp = "__kvLocation";
constexpr std::string_view kLocShorthand = "location:__kvLoc";
constexpr std::string_view kLocPropShorthand = "__kvLocation:__kvLoc";
constexpr std::string_view kLocImported = "location as __kvLoc";
constexpr std::string_view kLocExported = "__kvLoc as location";
constexpr std::string_view kImportOpen = "__kvImp(";
constexpr std::string_view kImportClose = ")";
constexpr std::string_view kPrelude =
    ";(function(g){try{var d=Object.defineProperty,O=Object.prototype;"
    "if(!('__kvLoc'in g))d(g,'__kvLoc',{configurable:true,get:function(){return g['location']},"
    "set:function(v){g['location']=v}});"
    "if(!O.hasOwnProperty('__kvLocation'))d(O,'__kvLocation',{configurable:true,"
    "get:function(){return this['location']},set:function(v){this['location']=v}});"
    "if(!g.__kvImp){var m=/^(.*\\/t\\/[A-Za-z0-9_-]{32})(?=\\/|$)/.exec(g['location'].pathname);"
    "d(g,'__kvImp',{configurable:true,value:function(u){return m&&typeof u=='string'&&u[0]=='/'&&u[1]!='/'"
    "&&u!==m[1]&&u.indexOf(m[1]+'/')!=0?m[1]+u:u}})}"
    "}catch(e){}})(globalThis);";
constexpr size_t kPatternLookBytes = 16384;  // how far a pattern's closing brace is looked for

bool wordIs(std::string_view s, size_t at, size_t len, std::string_view w) { return s.substr(at, len) == w; }

class scriptNames {
 public:
  scriptNames(std::string_view body, const std::vector<span>& spans, changeWriter& w)
      : s_(body), spans_(spans), w_(w) {}

  void run() {
    const size_t n = s_.size();
    stack_.push_back(frame{ctx::block, 0});
    size_t c = 0, si = 0;
    while (c < n) {
      if (si < spans_.size() && spans_[si].start <= c) {
        const span& sp = spans_[si++];
        onSpan(sp);
        c = std::max(c, sp.end);
        continue;
      }
      const size_t lim = si < spans_.size() ? spans_[si].start : n;
      const auto b = static_cast<unsigned char>(s_[c]);
      const uint16_t k = kClass[b];
      if (k & kJsSpace) {
        ++c;
      } else if (k & (kLetter | kIdentOther)) {
        size_t e = c + 1;
        while (e < lim && identPart(static_cast<unsigned char>(s_[e]))) ++e;
        onWord(c, e);
        c = e;
      } else if (k & kDigit) {
        size_t e = c + 1;
        while (e < lim && (identPart(static_cast<unsigned char>(s_[e])) || s_[e] == '.')) ++e;
        shift(tok{tok::value, c, e - c});
        c = e;
      } else {
        c = onPunct(c, lim);
      }
    }
    if (mine_.empty()) return;
    if (!w_.late(edit{preludePlace(), 0, kPrelude}, true)) return;
    for (const edit& e : mine_)
      if (!w_.late(e)) return;
  }

 private:
  enum class ctx : uint8_t { block, object, classBody, importList, exportList, paren, bracket, sub };
  struct frame {
    ctx c;
    size_t at;            // the opening byte
    bool importArg = false;  // the parenthesis of a dynamic import whose specifier is wrapped, until its end
    int ternary = 0;      // "?" waiting for their ":"
    int8_t fromWin = -1;  // an object: a pattern destructuring window or document (-1 not known yet)
    int8_t reexport = -1;
  };
  struct tok {
    enum kind : uint8_t { none, punct, word, value } k = none;
    size_t at = 0, len = 0;
    bool exprStart = false;  // a "${": what follows starts an expression
    bool ternaryColon = false;
  };

  bool punctIs(const tok& t, std::string_view p) const { return t.k == tok::punct && s_.substr(t.at, t.len) == p; }
  bool wordTok(const tok& t, std::string_view w) const { return t.k == tok::word && s_.substr(t.at, t.len) == w; }
  bool dotBefore() const { return punctIs(prev_, ".") || punctIs(prev_, "?."); }
  frame& top() { return stack_.back(); }

  void shift(tok t) { prev_ = t; }
  void pop() {
    if (stack_.size() > 1) stack_.pop_back();
  }

  void onSpan(const span& sp) {
    switch (sp.kind) {
      case spanKind::comment: return;
      case spanKind::value:
        pendingImport_ = false;
        shift(tok{tok::value, sp.start, sp.end - sp.start});
        return;
      case spanKind::subOpen: break;
      case spanKind::subClose:
        pop();
        shift(tok{tok::value, sp.start, sp.end - sp.start});
        return;
      case spanKind::subNext: pop(); break;
    }
    stack_.push_back(frame{ctx::sub, sp.end - 1});
    tok t{tok::punct, sp.end - 1, 1};
    t.exprStart = true;
    shift(t);
  }

  size_t onPunct(size_t c, size_t lim) {
    const char b = s_[c];
    auto at = [&](size_t i) { return c + i < lim ? s_[c + i] : '\0'; };
    size_t len = 1;
    tok t{tok::punct, c, 1};
    switch (b) {
      case '.':
        if (at(1) == '.' && at(2) == '.') len = 3;
        break;
      case '?':
        if (at(1) == '.' && !(cls(at(2)) & kDigit)) {
          len = 2;
        } else if (at(1) == '?') {
          len = at(2) == '=' ? 3 : 2;
        } else {
          ++top().ternary;
        }
        break;
      case '=':
        if (at(1) == '>') len = 2;
        else if (at(1) == '=') len = at(2) == '=' ? 3 : 2;
        break;
      case ':':
        if (top().ternary > 0) {
          --top().ternary;
          t.ternaryColon = true;
        }
        break;
      case ';': pendingImport_ = false; break;
      case '{': stack_.push_back(frame{braceKind(), c}); break;
      case '(':
        stack_.push_back(frame{ctx::paren, c});
        if (importCall_ == c) {
          top().importArg = true;
          importCall_ = std::string_view::npos;
        }
        break;
      case '[': stack_.push_back(frame{ctx::bracket, c}); break;
      case ',':
        if (top().importArg) {  // the specifier ends where the options begin
          mine_.push_back(edit{c, 0, kImportClose});
          top().importArg = false;
        }
        break;
      case ')':
        if (top().importArg) mine_.push_back(edit{c, 0, kImportClose});
        pop();
        break;
      case ']':
      case '}': pop(); break;
      default: break;
    }
    t.len = len;
    shift(t);
    return c + len;
  }

  // What a "{" opens, from the token before it.
  ctx braceKind() {
    if (pendingClass_ && stack_.size() == pendingClassDepth_) {
      pendingClass_ = false;
      return ctx::classBody;
    }
    const tok& p = prev_;
    if (p.k == tok::word) {
      std::string_view w = s_.substr(p.at, p.len);
      if (pendingImport_ || w == "import") return ctx::importList;
      if (w == "export") return ctx::exportList;
      for (std::string_view e : {"const", "let", "var", "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case",
                                 "yield", "await", "default", "extends"})
        if (w == e) return ctx::object;
      return ctx::block;
    }
    if (p.k != tok::punct) return ctx::block;
    if (p.exprStart) return ctx::object;
    if (pendingImport_ && punctIs(p, ",")) return ctx::importList;
    for (std::string_view e : {")", ";", "{", "}", "=>"})
      if (punctIs(p, e)) return ctx::block;
    if (punctIs(p, ":")) return p.ternaryColon || top().c == ctx::object ? ctx::object : ctx::block;
    return ctx::object;
  }

  void onWord(size_t a, size_t e) {
    const size_t len = e - a;
    if (wordIs(s_, a, len, kLocWord)) {
      name(a, e);
    } else if (wordIs(s_, a, len, "class")) {
      if (!dotBefore() && !(top().c == ctx::object && memberPlace())) {
        pendingClass_ = true;
        pendingClassDepth_ = stack_.size();
      }
    } else if (wordIs(s_, a, len, "import")) {
      size_t p = peek(e);
      if (!dotBefore() && p < s_.size() && s_[p] == '(') {
        dynamicImport(p);
      } else if (!dotBefore() && p < s_.size() && s_[p] != '.') {
        pendingImport_ = true;
      }
    } else if (wordIs(s_, a, len, "from")) {
      pendingImport_ = false;
    }
    shift(tok{tok::word, a, len});
  }

  // The token before is where an object literal or class body names a member.
  bool memberPlace() const {
    auto opens = [&](const tok& t) { return punctIs(t, "{") || punctIs(t, ",") || punctIs(t, "}") || punctIs(t, ";"); };
    if (opens(prev_) && !prev_.exprStart) return true;
    for (std::string_view m : {"get", "set", "async", "static", "accessor"})
      if (wordTok(prev_, m)) return true;
    return punctIs(prev_, "*");
  }

  void name(size_t a, size_t e) {
    if (dotBefore()) return change(a, kLocProp);
    if (a > 0 && s_[a - 1] == '#') return;  // a private name
    frame& f = top();
    switch (f.c) {
      case ctx::object: {
        const bool member = (punctIs(prev_, "{") || punctIs(prev_, ",")) && !prev_.exprStart;
        const size_t p = peek(e);
        const char nx = p < s_.size() ? s_[p] : '\0';
        if (member && nx == ':') {
          if (fromWindow(f)) change(a, kLocProp);
          return;
        }
        if (member && (nx == ',' || nx == '}' || (nx == '=' && !followsEq(p)))) {
          return change(a, fromWindow(f) ? kLocPropShorthand : kLocShorthand);
        }
        if (nx == '(' && (member || memberPlace())) return;  // a method
        return change(a, kLocName);
      }
      case ctx::classBody:
        if (memberPlace()) return;
        return change(a, kLocName);
      case ctx::importList: {
        if (wordTok(prev_, "as")) return change(a, kLocName);
        if (wordAt(peek(e), "as")) return;
        return change(a, kLocImported);
      }
      case ctx::exportList: {
        if (wordTok(prev_, "as") || reexport(f)) return;
        if (wordAt(peek(e), "as")) return change(a, kLocName);
        return change(a, kLocExported);
      }
      default: return change(a, kLocName);
    }
  }

  void change(size_t a, std::string_view text) { mine_.push_back(edit{a, kLocWord.size(), text}); }

  // A dynamic import whose "(" is at paren: a computed specifier goes through __kvImp. A
  // string, and a template that starts with "/", are the first pass's.
  void dynamicImport(size_t paren) {
    const size_t arg = peek(paren + 1);
    if (arg >= s_.size() || s_[arg] == ')') return;
    if (inSpanStart(arg)) {
      const char q = s_[arg];
      if (q == '"' || q == '\'') return;
      if (q == '`' && arg + 1 < s_.size() && s_[arg + 1] == '/' && !(arg + 2 < s_.size() && s_[arg + 2] == '/')) return;
    }
    mine_.push_back(edit{arg, 0, kImportOpen});
    importCall_ = paren;
  }

  // The first span whose start is at or after pos.
  size_t spanAfter(size_t pos) const {
    return static_cast<size_t>(
        std::lower_bound(spans_.begin(), spans_.end(), pos, [](const span& sp, size_t p) { return sp.start < p; }) -
        spans_.begin());
  }

  // The next byte at or after pos that is not white space or a comment, or the end.
  size_t peek(size_t pos) const {
    const size_t n = s_.size();
    size_t k = spanAfter(pos);
    for (;;) {
      while (pos < n && (cls(s_[pos]) & kJsSpace)) ++pos;
      if (pos >= n) return n;
      while (k < spans_.size() && spans_[k].start < pos) ++k;
      if (k < spans_.size() && spans_[k].start == pos && spans_[k].kind == spanKind::comment) {
        pos = spans_[k++].end;
        continue;
      }
      return pos;
    }
  }

  bool inSpanStart(size_t pos) const {
    size_t k = spanAfter(pos);
    return k < spans_.size() && spans_[k].start == pos;
  }

  // The word that starts at pos is w.
  bool wordAt(size_t pos, std::string_view w) const {
    if (pos >= s_.size() || inSpanStart(pos) || s_.substr(pos, w.size()) != w) return false;
    return pos + w.size() >= s_.size() || !identPart(static_cast<unsigned char>(s_[pos + w.size()]));
  }

  // The "=" at p is part of "==" or "=>".
  bool followsEq(size_t p) const { return p + 1 < s_.size() && (s_[p + 1] == '=' || s_[p + 1] == '>'); }

  // The "}" that closes the "{" at open, or npos when it is not found close by.
  size_t closeOf(size_t open) const {
    const size_t end = std::min(s_.size(), open + kPatternLookBytes);
    size_t depth = 0, pos = open + 1, k = spanAfter(pos);
    while (pos < end) {
      if (k < spans_.size() && spans_[k].start <= pos) {
        const span& sp = spans_[k++];
        if (sp.kind == spanKind::subOpen) {
          ++depth;
        } else if (sp.kind == spanKind::subClose) {
          if (depth == 0) return std::string_view::npos;
          --depth;
        }
        pos = std::max(pos, sp.end);
        continue;
      }
      const char b = s_[pos];
      if (b == '{' || b == '(' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ')' || b == ']') {
        if (depth == 0) return b == '}' ? pos : std::string_view::npos;
        --depth;
      }
      ++pos;
    }
    return std::string_view::npos;
  }

  // An object that is a pattern taking window or document apart: "{…} = window".
  bool fromWindow(frame& f) {
    if (f.fromWin < 0) {
      f.fromWin = 0;
      size_t close = closeOf(f.at);
      size_t eq = close == std::string_view::npos ? s_.size() : peek(close + 1);
      if (eq < s_.size() && s_[eq] == '=' && !followsEq(eq)) {
        size_t w = peek(eq + 1);
        for (std::string_view g : {"window", "document", "self", "globalThis"}) {
          if (!wordAt(w, g)) continue;
          size_t after = peek(w + g.size());
          f.fromWin = after >= s_.size() || (s_[after] != '.' && s_[after] != '[' && s_[after] != '(');
        }
      }
    }
    return f.fromWin == 1;
  }

  // An export list that names another module's bindings: "export {…} from".
  bool reexport(frame& f) {
    if (f.reexport < 0) {
      size_t close = closeOf(f.at);
      f.reexport = close != std::string_view::npos && wordAt(peek(close + 1), "from");
    }
    return f.reexport == 1;
  }

  // Where the prelude goes: after a first line starting "#!" and after the directives (strings
  // that make up a statement of their own).
  size_t preludePlace() const {
    const size_t n = s_.size();
    size_t p = 0;
    if (s_.starts_with("#!")) p = std::min(n, findAny<'\n'>(s_, 0) + 1);
    for (;;) {
      const size_t q = peek(p);
      const size_t k = spanAfter(q);
      if (q >= n || k >= spans_.size() || spans_[k].start != q || (s_[q] != '"' && s_[q] != '\'')) return p;
      const size_t end = spans_[k].end, after = peek(end);
      const bool newLine = s_.substr(end, after - end).find('\n') != std::string_view::npos;
      const bool ends = after >= n || s_[after] == ';' || s_[after] == '}' ||
                        (newLine && ((cls(s_[after]) & (kLetter | kIdentOther)) || s_[after] == '"' || s_[after] == '\''));
      if (!ends) return p;
      p = after < n && s_[after] == ';' ? after + 1 : end;
    }
  }

  std::string_view s_;
  const std::vector<span>& spans_;
  changeWriter& w_;
  std::vector<frame> stack_;
  std::vector<edit> mine_;
  tok prev_;
  bool pendingClass_ = false, pendingImport_ = false;
  size_t pendingClassDepth_ = 0;
  size_t importCall_ = std::string_view::npos;  // the "(" of a dynamic import whose specifier is wrapped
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

std::string_view tunnelScriptPrelude() { return kPrelude; }

namespace {

// The body may hold what the second pass changes: the word location, or import then "(".
bool namesForShim(std::string_view body) {
  if (body.find(kLocWord) != std::string_view::npos) return true;
  for (size_t i = body.find("import"); i != std::string_view::npos; i = body.find("import", i + 6)) {
    size_t j = i + 6;
    while (j < body.size() && (cls(body[j]) & kJsSpace)) ++j;
    if (j < body.size() && (body[j] == '(' || body[j] == '/')) return true;  // "/": a comment may come between
  }
  return false;
}

}  // namespace

bool tunnelRewriteJSBounded(std::string_view body, std::string_view prefix, size_t limit,
                            std::optional<std::string>& out) {
  changeWriter w(body, prefix, limit);
  if (!namesForShim(body)) {
    jsScanner(body, w).run();
    return w.finish(out);
  }
  std::vector<span> spans;
  jsScanner(body, w, &spans).run();
  if (!w.failed()) scriptNames(body, spans, w).run();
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
