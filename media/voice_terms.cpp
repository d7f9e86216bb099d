/*
 * Builds the recognition hint by passing three lists through filters and packing what survives
 * into JSON. buildDoubaoBigmodelCorpus drives it: names and context terms go through
 * sanitizeDoubaoTerms, which splits an entry into candidates and tests each, while dialog lines
 * are kept or dropped whole. The filters share the pattern functions at the top and work on text
 * with its spaces already collapsed. Lists keep their input order and stop at a cap, so earlier
 * entries win. The only lasting state is constant tables and patterns, built on first use.
 */
#include "media/voice_terms.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/utf8.h"

namespace media {

namespace u8 = base::utf8;

namespace {

// Like the other pattern functions, this compiles its expression once, on the first call, and
// hands out the same object afterwards. The last alternative also catches mail addresses written
// without mailto:.
const RE2& linkRe() {
  static const RE2 re(R"((?i)(?:[a-z][a-z0-9+.-]*://|mailto:|www\.|\S+@\S+\.\S+))");
  return re;
}
// Key-type prefixes, the token forms of code hosts, chat workspaces, clouds and identity
// services, JSON web tokens, bearer and basic credentials, and PEM blocks.
const RE2& credentialRe() {
  // The short prefixes count only at the start or after a space, colon, slash, underscore or
  // hyphen. Without that condition "task-list" would match through its "sk-list" part.
  static const RE2 re(
      R"((?i)(?:(?:^|[\s:/_-])(?:sk|pk|rk|ak|sess|ghp|gho|ghu|ghs|ghr|glpat|npm|hf|pat|xox[abposr])[-_][a-z0-9]{4,})"
      R"(|gh[pousr]_[a-z0-9_]{8,}|github_pat_[a-z0-9_]{8,}|glpat-[a-z0-9_-]{8,}|xox[abposr]-[a-z0-9-]{8,})"
      R"(|akia[0-9a-z]{8,}|asia[0-9a-z]{8,}|aiza[0-9a-z_-]{8,}|ya29\.[0-9a-z_-]{8,}|eyj[a-z0-9_-]{8,}\.)"
      R"(|(?:bearer|basic)\s+[a-z0-9._~+/=-]{6,}|-----begin[ a-z]*-----))");
  return re;
}
// Most words match anywhere, even inside a longer word, so "tokenizer" is caught by "token". The
// file suffixes need a word boundary after them.
const RE2& secretRe() {
  static const RE2 re(
      R"((?i)(?:api[_-]?key|secret|token|password|passwd|credential|private[_-]?key|access[_-]?key|session[_-]?id|cookie|authorization|auth[_-]?header|id_rsa|netrc|npmrc|\.env\b|\.pem\b|\.p12\b|\.key\b))");
  return re;
}
// The longest hex run in a UUID has 12 digits, below the 16 that longHexRe needs, so UUIDs need
// their own pattern. It is anchored and matches only when the UUID is the whole string.
const RE2& uuidRe() {
  static const RE2 re(R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)");
  return re;
}
const RE2& longHexRe() {
  static const RE2 re(R"((?i)\b[0-9a-f]{16,}\b)");
  return re;
}
const RE2& ipv4Re() {
  static const RE2 re(R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)");
  return re;
}
const RE2& numericRe() {
  static const RE2 re(R"(^[\d\s.+:_-]+$)");
  return re;
}
const RE2& tokenShapeRe() {
  static const RE2 re(R"(^[A-Za-z0-9+/_-]{16,}$)");
  return re;
}
// The spaces around a separator belong to the match, so the pieces come out without them.
const RE2& breadcrumbRe() {
  static const RE2 re(R"(\s*(?:/|·|\||>|›|—)\s*)");
  return re;
}
const RE2& absolutePathRe() {
  static const RE2 re(R"(^(?:/|~/|[A-Za-z]:\\))");
  return re;
}

// The match may sit anywhere in the text; a pattern that must cover the whole string has to carry
// its own ^ and $.
bool found(const RE2& re, std::string_view s) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re); }

// Entries must be in lower case, because generic() lowers its input before the lookup.
const std::set<std::string>& genericSegments() {
  static const std::set<std::string> s{
      "users", "home",      "desktop",    "documents", "downloads", "library",      "application support",
      "applications", "system", "volumes", "private", "var",   "tmp",          "etc",
      "opt",   "usr",       "bin",        "src",       "lib",       "dist",         "build",
      "node_modules", "work", "workspace", "workspaces", "repo",  "repos",        "projects",
      "project", "root",    "files",      "...",       "…",         ".",            ".."};
  return s;
}
bool generic(std::string_view s) { return genericSegments().count(u8::lower(s)) > 0; }

bool unsafeChar(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  static const std::u32string_view bad = U"\"`=<>{}[]\\?&#;*$!~^%";
  return bad.find(c) != std::u32string_view::npos;
}

// The first level of the raw signal test: links, credentials, secrets, addresses, hex runs.
bool leaksSomething(std::string_view s) {
  return found(linkRe(), s) || found(credentialRe(), s) || found(secretRe(), s) || found(ipv4Re(), s) ||
         found(longHexRe(), s);
}

// Returns the pieces between separators, including empty ones, which the caller has to skip. Text
// without a separator comes back as one piece.
std::vector<std::string> splitAt(const RE2& sep, std::string_view s) {
  std::vector<std::string> out;
  re2::StringPiece in(s.data(), s.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= s.size() && sep.Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into the memory of s, so the pointer difference is its byte offset.
    size_t start = static_cast<size_t>(m.data() - s.data());
    if (m.empty()) {  // an empty separator match cannot happen with these patterns
      break;
    }
    out.emplace_back(s.substr(pos, start - pos));
    pos = start + m.size();
  }
  out.emplace_back(s.substr(std::min(pos, s.size())));
  return out;
}

bool trimmable(char32_t c) {
  static const std::u32string_view set = U".,?!:;()[]{}'\"，。？！：；（）";
  return set.find(c) != std::u32string_view::npos;
}
// Works on code points so that full-width marks are trimmed like ASCII ones. Marks inside the word
// stay: "(a.b)," becomes "a.b".
std::string trimWordPunct(std::string_view w) {
  std::u32string r = u8::runes(w);
  size_t a = 0, b = r.size();
  while (a < b && trimmable(r[a])) ++a;
  while (b > a && trimmable(r[b - 1])) --b;
  return u8::fromRunes(std::u32string_view(r).substr(a, b - a));
}

std::string joinWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Order matters because the hot word cap keeps the earlier entries. A repeated name yields one hot
// word, since sanitizeDoubaoTerms drops duplicates.
const std::vector<std::string>& staticTerms() {
  static const std::vector<std::string> terms{
      "Kelvane", "Kelvane", "Omarchy", "Linux", "Waybar", "Walker", "Docker", "Hyprland", "WorkBuddy", "Snug",
      "Caption", "Virtual Display", "虚拟屏", "虚拟副屏", "悬浮球", "剪贴板", "卡片交付", "埋点", "热更",
      "蓝牙耳机", "Kanban", "Bento", "Vite", "Fast-Path", "Delta", "Expo", "OTA", "Relay", "Inspector",
      "Worktree", "Antigravity", "Codex", "ChatGPT Dot", "Claude", "Claude Code", "Gemini", "Grok", "Doubao",
      "SeedASR", "Moshi", "Orca", "OpenAI", "Anthropic", "MCP", "Agent", "OPPO", "Find N3", "iPad",
      "iPad mini", "iPhone", "Mac mini", "MacBook", "macOS", "iOS", "Android", "APK", "DMG", "CMake", "SSH",
      "Headscale", "Tailscale", "SSE", "WebRTC", "AudioManager", "Accessibility", "SwiftUI", "Gradle",
      "Xcode", "DSL", "Markdown", "Swift", "Kotlin", "Go", "TypeScript", "JavaScript", "React Native",
      "Node", "Python", "Git", "GitHub", "tmux", "WebSocket", "API", "JSON", "SQLite", "Mermaid"};
  return terms;
}

std::string collapseDoubaoSpaces(std::string_view text) {
  std::string out;
  for (auto w : u8::fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Empty text counts as unsafe, so callers can drop it with the same test. An ASCII question mark
// is enough to reject a whole line, while the full-width one passes.
bool hasUnsafeRawDoubaoSignal(std::string_view text) {
  std::string s = collapseDoubaoSpaces(text);
  if (s.empty() || leaksSomething(s)) return true;
  // Testing single bytes works for UTF-8, where all bytes of a multibyte character are 0x80 or
  // above.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == '`' || c == '=' || c == '?' || c == '&' || c == '#' || c == ';' || c == '$')
      return true;
  return false;
}

bool looksOpaqueDoubaoToken(std::string_view text) {
  if (!found(tokenShapeRe(), text)) return false;
  bool digit = false, letter = false, lowerC = false, upperC = false, sym = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    if (c >= 'a' && c <= 'z') lowerC = letter = true;
    if (c >= 'A' && c <= 'Z') upperC = letter = true;
    if (c == '+' || c == '/' || c == '_' || c == '-') sym = true;
  }
  // From 16 characters on, a digit together with a letter is enough: "Release-2024-notes" has 18
  // and is opaque.
  if (digit && letter) return true;
  // Without digits, mixed case plus a symbol counts only from 20 characters: "MyProject-Documents"
  // has 19 and passes, "MyProject-Documentation" has 23 and does not.
  return lowerC && upperC && sym && text.size() >= 20;
}

bool isSafeDoubaoTerm(std::string_view text) {
  std::string s = collapseDoubaoSpaces(text);
  size_t n = u8::count(s);
  // Both length limits are inclusive, so "Go" just qualifies. The leading dot test drops hidden
  // file names.
  if (n < kVoiceTermCharsMin || n > kVoiceTermCharsMax || s.starts_with('.')) return false;
  bool bad = false;
  u8::forEach(s, [&](char32_t c, std::string_view, bool) { bad = bad || unsafeChar(c); });
  if (bad) return false;
  if (found(linkRe(), s) || found(credentialRe(), s) || found(secretRe(), s) || found(uuidRe(), s) ||
      found(longHexRe(), s) || found(ipv4Re(), s) || found(numericRe(), s))
    return false;
  return !looksOpaqueDoubaoToken(s);
}

// Outside path mode the entry stays whole. In path mode an absolute path gives at most its last
// segment, and other text gives each breadcrumb part that is not generic. An unsafe signal
// anywhere rejects the whole entry, not just one segment.
std::vector<std::string> extractDoubaoCandidates(std::string_view text, bool pathMode) {
  std::string s = collapseDoubaoSpaces(text);
  if (s.empty() || hasUnsafeRawDoubaoSignal(s)) return {};
  if (!pathMode) return {s};
  std::vector<std::string> out;
  if (!found(absolutePathRe(), s)) {
    for (const auto& part : splitAt(breadcrumbRe(), s)) {
      std::string p = collapseDoubaoSpaces(part);
      if (!p.empty() && !generic(p)) out.push_back(std::move(p));
    }
    return out;
  }
  std::string last;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      // Empty segments don't overwrite last, so "/opt/tools/falcon/" still gives "falcon". If the
      // last segment is generic, as in "/opt/tools/src", the result is empty; the parent is not
      // used instead.
      if (i > start) last = s.substr(start, i - start);
      start = i + 1;
    }
  }
  last = collapseDoubaoSpaces(last);
  if (!last.empty() && !generic(last)) out.push_back(std::move(last));
  return out;
}

std::vector<std::string> sanitizeDoubaoTerms(const std::vector<std::string>& list, size_t max, bool pathMode) {
  std::vector<std::string> out;
  if (max < 1) return out;
  std::set<std::string> seen;
  for (const auto& entry : list) {
    for (auto& c : extractDoubaoCandidates(entry, pathMode)) {
      // The safety test comes first, so a rejected candidate never enters seen. Comparison ignores
      // case, the first spelling wins, and duplicates don't use up the cap.
      if (!isSafeDoubaoTerm(c) || !seen.insert(u8::lower(c)).second) continue;
      out.push_back(std::move(c));
      if (out.size() >= max) return out;
    }
  }
  return out;
}

std::string truncateDoubaoRunes(std::string_view text, size_t n) {
  if (u8::count(text) <= n) return std::string(text);
  std::string cut = u8::cut(text, n);
  size_t i = cut.rfind("、");
  // The offset is in bytes, not characters. Cutting back to the last separator avoids ending on
  // half a term. After the 15-byte heading "常用术语：", a first term "Go" puts the separator at byte
  // 17, just past the limit.
  if (i != std::string::npos && i > 16) cut.resize(i);
  return cut;
}

std::vector<std::string> sanitizeDoubaoDialogContext(const std::vector<std::string>& list, size_t max,
                                                     size_t maxChars) {
  std::vector<std::string> out;
  if (max < 1 || maxChars < 1) return out;
  std::set<std::string> seen;
  for (const auto& entry : list) {
    std::string s = collapseDoubaoSpaces(entry);
    if (u8::count(s) <= 1 || hasUnsafeRawDoubaoSignal(s)) continue;
    bool opaque = false;
    for (auto w : u8::fields(s)) {
      std::string t = trimWordPunct(w);
      // One opaque word drops the whole line. The UUID test is still needed for a UUID made of
      // lower-case letters alone, which looksOpaqueDoubaoToken lets through.
      opaque = opaque || found(uuidRe(), t) || looksOpaqueDoubaoToken(t);
    }
    if (opaque) continue;
    // Shortening comes after the filters, so a secret near the end still rejects the line, and
    // before the duplicate check, so lines that differ only beyond the cut count as one.
    s = truncateDoubaoRunes(s, maxChars);
    if (!seen.insert(u8::lower(s)).second) continue;
    out.push_back(std::move(s));
    if (out.size() >= max) break;
  }
  return out;
}

std::optional<doubaoBigmodelCorpus> buildDoubaoBigmodelCorpus(const std::vector<std::string>& builtIn,
                                                              const std::vector<std::string>& contextTerms,
                                                              const std::vector<std::string>& dialog) {
  auto workspace = sanitizeDoubaoTerms(contextTerms, kVoiceWorkspaceTermsMax, true);
  auto fixed = sanitizeDoubaoTerms(builtIn, kVoiceHotwordsMax, false);
  auto lines = sanitizeDoubaoDialogContext(dialog, kVoiceCorpusDialogMax, kVoiceCorpusDialogChars);
  std::vector<std::string> hot;
  std::set<std::string> seen;
  // Workspace terms go first: they keep their places and spelling when the cap or a duplicate
  // forces a choice. With 24 of them, at most 96 built-in names fit under the cap of 120.
  for (const auto* list : {&workspace, &fixed})
    for (const auto& t : *list)
      if (hot.size() < kVoiceHotwordsMax && seen.insert(u8::lower(t)).second) hot.push_back(t);
  if (hot.empty() && lines.empty()) return std::nullopt;

  std::vector<std::string> sentences;
  size_t used = 0;
  for (const auto& line : lines) {
    if (used + 24 > kVoiceCorpusChars) break;
    size_t remaining = kVoiceCorpusChars - used;
    std::string t = truncateDoubaoRunes(line, std::min(remaining, kVoiceCorpusDialogChars));
    used += u8::count(t);
    sentences.push_back(std::move(t));
  }
  if (!workspace.empty()) {
    std::string t = truncateDoubaoRunes("当前工作区：" + joinWith(workspace, "、"), kVoiceWorkspaceLineChars);
    used += u8::count(t);
    sentences.push_back(std::move(t));
  }
  if (!hot.empty()) {
    // The hot word sentence comes last because it takes what the others leave. Six dialog lines of
    // 120 and a workspace line of 180 use 900 of 1400, leaving 500. The comparison keeps the
    // unsigned subtraction from wrapping.
    size_t room = used < kVoiceCorpusChars ? kVoiceCorpusChars - used : 0;
    sentences.push_back(truncateDoubaoRunes("常用术语：" + joinWith(hot, "、"), std::max<size_t>(120, room)));
  }

  base::json::Object payload;
  payload["context_type"] = "dialog_ctx";
  if (!hot.empty()) {
    base::json::Array words;
    // The array carries all hot words, even those cut from the sentence above.
    for (const auto& h : hot) words.push_back(base::json::Object{{"word", h}});
    payload["hotwords"] = std::move(words);
  }
  base::json::Array data;
  for (const auto& s : sentences) data.push_back(base::json::Object{{"text", s}});
  payload["context_data"] = std::move(data);
  return doubaoBigmodelCorpus{base::json::encode(payload)};
}

}  // namespace media
