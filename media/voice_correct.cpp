/*
 * Rewrites misheard names in a transcript by running it through rule tables in a fixed order:
 * unconditional patterns, unconditional literals, rules gated by topic, then re-casing to the
 * spellings found in the context. Each step works on the previous step's output, while the
 * protected words and the topic text come from the untouched input. The replacement helpers share
 * one negation check, so a name the speaker rejects stays as spoken. The tables and expressions
 * are function-local statics, built on first use and read-only afterwards.
 */
#include "media/voice_correct.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace media {

namespace u8 = base::utf8;

namespace {

// RE2 can be neither copied nor moved, so the rule holds it by pointer; that lets the vector move
// its rules as it grows.
struct patternRule {
  std::unique_ptr<RE2> re;
  std::string canonical;
};
struct literalRule {
  std::string text;
  std::string canonical;
};

std::vector<patternRule> compile(std::initializer_list<std::pair<const char*, const char*>> rows) {
  std::vector<patternRule> out;
  for (const auto& [p, c] : rows) out.push_back({std::make_unique<RE2>(p), c});
  return out;
}

const std::vector<patternRule>& patternRules() {
  // Order matters, since a rule sees what earlier rules wrote. "chat gpt dot" has to come before
  // "chat gpt": the other way round the text would already read "ChatGPT dot", which lacks the
  // separator the longer pattern needs between "chat" and "gpt".
  static const std::vector<patternRule> rules = compile({
      {R"((?i)it\s+gravity)", "Antigravity"},
      {R"((?i)anti[\s-]+gravity)", "Antigravity"},
      {R"((?i)antigrav(?:ity)?)", "Antigravity"},
      {R"((?i)kodex)", "Codex"},
      {R"((?i)work[\s-]*body)", "WorkBuddy"},
      {R"((?i)work[\s-]+buddy)", "WorkBuddy"},
      {R"((?i)git[\s-]+lab)", "GitLab"},
      {R"((?i)post[\s-]+gres(?:ql)?)", "PostgreSQL"},
      {R"((?i)docker[\s-]+file)", "Dockerfile"},
      {R"((?i)kel[\s-]+vane)", "Kelvane"},
      {R"((?i)seed[\s-]+asr)", "SeedASR"},
      {R"((?i)seed[\s-]+uplex)", "Seeduplex"},
      {R"((?i)web[\s-]+rtc)", "WebRTC"},
      {R"((?i)web[\s-]+socket)", "WebSocket"},
      {R"((?i)swift[\s-]+ui)", "SwiftUI"},
      {R"((?i)head[\s-]+scale)", "Headscale"},
      {R"((?i)tail[\s-]+scale)", "Tailscale"},
      {R"((?i)audio[\s-]+manager)", "AudioManager"},
      {R"((?i)local[\s-]+host)", "localhost"},
      {R"((?i)fast[\s-]+path)", "Fast-Path"},
      {R"((?i)virtual[\s-]+display)", "Virtual Display"},
      {R"((?i)claude[\s-]+code)", "Claude Code"},
      {R"((?i)react[\s-]+native)", "React Native"},
      {R"((?i)type[\s-]+script)", "TypeScript"},
      {R"((?i)java[\s-]+script)", "JavaScript"},
      {R"((?i)chat[\s-]+gpt[\s-]+dot)", "ChatGPT Dot"},
      {R"((?i)chat[\s-]+gpt)", "ChatGPT"},
      {R"((?i)open[\s-]+ai)", "OpenAI"},
      {R"((?i)git[\s-]+hub)", "GitHub"},
      {R"((?i)sql[\s-]+lite)", "SQLite"},
      {R"((?i)sq[\s-]+lite)", "SQLite"},
      {R"((?i)mac[\s-]+os)", "macOS"},
      {R"((?i)i[\s-]?pad[\s-]+mini)", "iPad mini"},
      {R"((?i)mac[\s-]+mini)", "Mac mini"},
      {R"((?i)find[\s-]+n[\s-]*3)", "Find N3"},
      {R"((?i)way[\s-]+bar)", "Waybar"},
      {R"((?i)hypr[\s-]+land)", "Hyprland"},
      {R"((?i)work[\s-]+tree)", "Worktree"},
  });
  return rules;
}

const std::vector<literalRule>& literalRules() {
  static const std::vector<literalRule> rules{
      {"安提格拉维蒂", "Antigravity"}, {"安替格拉维蒂", "Antigravity"}, {"考德克斯", "Codex"},
      {"柯德克斯", "Codex"},           {"沃克巴迪", "WorkBuddy"},       {"吉特哈布", "GitHub"},
      {"梅美德", "Mermaid"},           {"美梅德", "Mermaid"},           {"凯尔万", "Kelvane"},
      {"欧马奇", "Omarchy"},           {"奥马奇", "Omarchy"},           {"海德斯凯尔", "Headscale"},
      {"泰尔斯凯尔", "Tailscale"},
  };
  return rules;
}

// kTopics is the count. It sizes the pattern table below and the per-topic arrays in
// postCorrectVoiceTranscript, so it has to stay last.
enum topic { chatgptDot, omarchyUi, aiAgent, ideWorkspace, devicePhone, layoutCard, voiceMedia, swarmOrca, kTopics };

const RE2& topicPattern(topic t) {
  // Entries are indexed by topic and must keep the order of the enumerators.
  static const RE2* const pats[kTopics] = {
      new RE2(R"((?i)(?:codex|chatgpt|openai|gpt|助手|机器人|对话|agent))"),
      new RE2(R"((?i)(?:omarchy|waybar|walker|hyprland|kelvane|craft|theme|ui|界面|主题|风格|布局|窗口|样式|配色|卡片|悬浮球))"),
      new RE2(R"((?i)(?:antigravity|codex|claude|gemini|grok|openai|anthropic|mcp|agent|model|模型|智能体|提示词|代码|编程|调试))"),
      new RE2(R"((?i)(?:antigravity|worktree|pane|分屏|工作区|窗口|编辑器|ide|终端|代码|项目|提交|分支))"),
      new RE2(R"((?i)(?:oppo|find\s*n3|android|apk|adb|手机|蓝牙|耳机|连上|打开|设备|投屏))"),
      new RE2(R"((?i)(?:kanban|bento|snug|卡片|看板|布局|网格|紧凑|间距|列表|交付))"),
      new RE2(R"((?i)(?:moshi|caption|asr|doubao|seedasr|seeduplex|audiomanager|webrtc|语音|转写|字幕|识别|热词|麦克风|录音))"),
      new RE2(R"((?i)(?:orca|swarm|worker|agent|编排|工作树|并行|子代理|任务))"),
  };
  return *pats[t];
}

// When re is null, text is the literal to search for; otherwise text is left empty.
struct gatedRule {
  topic t;
  std::unique_ptr<RE2> re;  // a pattern rule, else a literal one
  std::string text;
  std::string canonical;
};

const std::vector<gatedRule>& gatedRules() {
  static const std::vector<gatedRule> rules = [] {
    std::vector<gatedRule> v;
    auto pat = [&v](topic t, const char* p, const char* c) { v.push_back({t, std::make_unique<RE2>(p), "", c}); };
    auto lit = [&v](topic t, const char* s, const char* c) { v.push_back({t, nullptr, s, c}); };
    pat(chatgptDot, R"((?i)dot[\s-]*bot)", "ChatGPT Dot");
    lit(omarchyUi, "欧妈", "Omarchy");
    pat(aiAgent, R"((?i)code[\s-]+x)", "Codex");
    lit(aiAgent, "克劳德", "Claude");
    lit(aiAgent, "克劳迪", "Claude");
    lit(aiAgent, "杰米尼", "Gemini");
    lit(aiAgent, "吉米尼", "Gemini");
    lit(aiAgent, "格洛克", "Grok");
    lit(ideWorkspace, "反重力", "Antigravity");
    // The match must not touch an ASCII word byte, so "opp手机" becomes "OPPO手机" (手机 opens the
    // topic), while "oppo" and "opposite" stay as they are because a letter follows the match.
    pat(devicePhone, R"((?i)opp)", "OPPO");
    lit(omarchyUi, "威巴", "Waybar");
    lit(swarmOrca, "奥卡", "Orca");
    lit(voiceMedia, "莫西", "Moshi");
    lit(voiceMedia, "卡普申", "Caption");
    lit(layoutCard, "坎班", "Kanban");
    lit(layoutCard, "本托", "Bento");
    lit(layoutCard, "斯纳格", "Snug");
    return v;
  }();
  return rules;
}

#define VOICE_QUOTE R"((?:“|"|'|`|「|『)?)"
const RE2& cueBeforeRe() {
  // The final $ ties the cue to the end of the window passed in: nothing but spaces and one
  // opening quote may stand between the cue and the match.
  static const RE2 re(R"((?i)(?:不是|而不是|并非|别写成|不要写成|不要说成|不是说|instead of|not)\s*)" VOICE_QUOTE R"(\s*$)");
  return re;
}
const RE2& protectedWordRe() {
  // The group captures an ASCII word of 2 to 33 characters or a run of 2 to 8 Han characters. The
  // Han run is greedy and may take in what follows the name: "不是考德克斯是" captures "考德克斯是", so there
  // the name is kept by the look-back check and not by the set.
  static const RE2 re(R"((?i)(?:不是|而不是|并非|别写成|不要写成|instead of|not)\s*)" VOICE_QUOTE
                      R"(\s*([A-Za-z][A-Za-z0-9._-]{1,32}|\p{Han}{2,8}))");
  return re;
}
#undef VOICE_QUOTE
const RE2& contextWordRe() {
  static const RE2 re(R"(\b[A-Za-z][A-Za-z0-9_-]{2,31}\b)");
  return re;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Replaces each non-overlapping match found by next(text, from) → (start, length), left to right,
// unless an ASCII word byte touches it or it is negated.
template <class Next>
std::string replaceBounded(std::string_view text, Next next, std::string_view replacement,
                           const std::set<std::string>& protectedWords) {
  std::string out;
  // copied is how far the input has been written out, pos is where the next search starts. They
  // part when a match is refused, and the refused bytes then go out with the next append.
  size_t copied = 0, pos = 0;
  bool changed = false;
  while (pos <= text.size()) {
    auto m = next(text, pos);
    if (!m) break;
    auto [start, len] = *m;
    size_t end = start + len;
    // Bytes of a multi-byte UTF-8 character are not word bytes, so a name right beside Chinese is
    // still replaced: "用kodex写" gives "用Codex写", while in "kodexes" the following "e" blocks it.
    bool touches = (start > 0 && isVoiceASCIIWordByte(static_cast<unsigned char>(text[start - 1]))) ||
                   (end < text.size() && isVoiceASCIIWordByte(static_cast<unsigned char>(text[end])));
    if (!touches && !isVoiceContrastNegated(text, start, text.substr(start, len), protectedWords)) {
      out.append(text.substr(copied, start - copied));
      out.append(replacement);
      copied = end;
      changed = true;
    }
    // An empty match still has to advance by one byte, or the loop would find it again forever.
    pos = len == 0 ? end + 1 : end;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first occurrence of an ASCII term at or after from, ignoring ASCII case.
std::optional<std::pair<size_t, size_t>> findFold(std::string_view text, std::string_view term, size_t from) {
  // Without the empty check, an empty term would match at the first position tried, with length
  // zero.
  if (term.empty() || term.size() > text.size()) return std::nullopt;
  for (size_t i = from; i + term.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < term.size() && asciiLower(text[i + k]) == asciiLower(term[k])) ++k;
    if (k == term.size()) return std::make_pair(i, term.size());
  }
  return std::nullopt;
}

}  // namespace

bool isVoiceASCIIWordByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
}

std::set<std::string> extractVoiceContrastProtected(std::string_view text) {
  std::set<std::string> out;
  re2::StringPiece in = piece(text);
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos < text.size() && protectedWordRe().Match(in, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    // Stored in lower case, because isVoiceContrastNegated lowers its match before the lookup.
    out.insert(u8::lower(std::string_view(m[1].data(), m[1].size())));
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    pos = m[0].empty() ? end + 1 : end;
  }
  return out;
}

// The set protects a rejected word wherever it occurs: after "not kodex", a later "kodex" stays
// too. The look-back protects just this occurrence, but also when the match is not the captured
// word. For "not code x" the set holds "code", not "code x", yet the "not " in front still blocks
// the change. position is a byte offset into text.
bool isVoiceContrastNegated(std::string_view text, size_t position, std::string_view matched,
                            const std::set<std::string>& protectedWords) {
  if (!protectedWords.empty() && protectedWords.count(u8::lower(matched))) return true;
  // The window of 48 bytes holds 16 three-byte Han characters. It may begin inside a character, so
  // the loop below moves it forward to the next character start before RE2 reads it.
  size_t start = position > kVoiceNegationLookBackBytes ? position - kVoiceNegationLookBackBytes : 0;
  while (start < position && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return RE2::PartialMatch(piece(text.substr(start, position - start)), cueBeforeRe());
}

std::string replaceVoiceASCIIBounded(std::string_view text, const RE2& pattern, std::string_view replacement,
                                     const std::set<std::string>& protectedWords) {
  auto next = [&pattern](std::string_view t, size_t from) -> std::optional<std::pair<size_t, size_t>> {
    re2::StringPiece m;
    if (from > t.size() || !pattern.Match(piece(t), from, t.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
    // The offset counts from the start of t, not from the search position, as replaceBounded
    // indexes the full text with it.
    return std::make_pair(static_cast<size_t>(m.data() - t.data()), m.size());
  };
  return replaceBounded(text, next, replacement, protectedWords);
}

// Unlike the pattern version, this looks at no neighbouring bytes. That suits the Chinese literals
// in the tables, as Chinese puts no spaces between words.
std::string replaceVoiceLiteral(std::string_view text, std::string_view literal, std::string_view replacement,
                                const std::set<std::string>& protectedWords) {
  // The empty check also guards the loop: finding an empty literal would return the same position
  // each time and never end.
  if (literal.empty() || text.find(literal) == std::string_view::npos) return std::string(text);
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + literal.size())) {
    if (isVoiceContrastNegated(text, at, literal, protectedWords)) continue;
    out.append(text.substr(copied, at - copied));
    out.append(replacement);
    copied = at + literal.size();
  }
  out.append(text.substr(copied));
  return out;
}

// Accepts names whose capitals or separators set them apart, so that ordinary words do not force
// their casing on the transcript. "GitHub", "ASR" and "Claude Code" pass; "Codex", "Node.js" and
// "local host" do not.
bool isDistinctiveCanonicalTerm(std::string_view term) {
  if (term.size() < 3 || term.size() > 36) return false;
  bool letter = false, lowerC = false, upperC = false, sep = false, spaceOrDash = false;
  for (char c : term) {
    bool ok = asciiLetter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
    letter = letter || asciiLetter(c);
    lowerC = lowerC || (c >= 'a' && c <= 'z');
    upperC = upperC || (c >= 'A' && c <= 'Z');
    sep = sep || c == ' ' || c == '-' || c == '.' || c == '_';
    spaceOrDash = spaceOrDash || c == ' ' || c == '-';
  }
  char first = term.front();
  if (!(asciiLetter(first) || (first >= '0' && first <= '9')) || !letter) return false;
  if (!lowerC && !sep) return true;
  auto isUp = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto isLo = [](char c) { return c >= 'a' && c <= 'z'; };
  if (upperC && lowerC) {
    for (size_t i = 1; i < term.size(); ++i) {
      // A capital after a lower-case letter, as in "iPhone"; the next test takes two capitals
      // followed by a lower-case letter, as in "APIs".
      if (isUp(term[i]) && isLo(term[i - 1])) return true;
      if (i >= 2 && isLo(term[i]) && isUp(term[i - 1]) && isUp(term[i - 2])) return true;
    }
  }
  // A dot or underscore is not enough here: "GPT-4" passes through its dash, "API_KEY" fails.
  return upperC && spaceOrDash;
}

std::vector<std::string> collectVoiceCanonicalTerms(const std::vector<std::string>& contextTerms,
                                                    const std::vector<std::string>& dialogLines) {
  std::vector<std::string> taken;
  std::set<std::string> seen;
  auto take = [&](std::string_view t) {
    // Duplicates are judged without case and the first spelling wins, so context terms, taken
    // first, outrank the same word in a dialogue line.
    if (isDistinctiveCanonicalTerm(t) && seen.insert(u8::lower(t)).second) taken.emplace_back(t);
  };
  for (const auto& t : contextTerms) take(u8::trimSpace(t));
  for (const auto& line : dialogLines) {
    re2::StringPiece in = piece(line), m;
    size_t pos = 0;
    while (pos < line.size() && contextWordRe().Match(in, pos, line.size(), RE2::UNANCHORED, &m, 1)) {
      take(std::string_view(m.data(), m.size()));
      pos = static_cast<size_t>(m.data() - line.data()) + std::max<size_t>(m.size(), 1);
    }
  }
  // Sorting before the cut means the shortest terms are dropped when there are more than 32; equal
  // lengths keep their order of arrival.
  std::stable_sort(taken.begin(), taken.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (taken.size() > kVoiceCanonicalTermsMax) taken.resize(kVoiceCanonicalTermsMax);
  return taken;
}

std::string postCorrectVoiceTranscript(std::string_view in, const std::vector<std::string>& contextTerms,
                                       const std::vector<std::string>& dialogLines) {
  if (in.empty()) return {};
  std::set<std::string> prot = extractVoiceContrastProtected(in);
  // Topics are judged on the words as they came in plus the context, so a correction cannot open a
  // topic: "kodex" alone does not turn on aiAgent, although the text reads "Codex" by then.
  std::string topicText(in);
  for (const auto* list : {&contextTerms, &dialogLines})
    for (const auto& s : *list)
      if (!s.empty()) topicText += " " + s;

  std::string text(in);
  for (const auto& r : patternRules()) text = replaceVoiceASCIIBounded(text, *r.re, r.canonical, prot);
  for (const auto& r : literalRules()) text = replaceVoiceLiteral(text, r.text, r.canonical, prot);
  // present holds a value only where known is set, so it must be read after the check in the loop,
  // which runs a topic's pattern at most once per call.
  bool present[kTopics];
  bool known[kTopics] = {};
  for (const auto& r : gatedRules()) {
    if (!known[r.t]) {
      present[r.t] = RE2::PartialMatch(piece(topicText), topicPattern(r.t));
      known[r.t] = true;
    }
    if (!present[r.t]) continue;
    text = r.re ? replaceVoiceASCIIBounded(text, *r.re, r.canonical, prot)
                : replaceVoiceLiteral(text, r.text, r.canonical, prot);
  }
  // Re-casing with the phone's own spelling; the terms are ASCII, so an ASCII case-insensitive
  // search stands for the escaped case-insensitive pattern.
  for (const auto& term : collectVoiceCanonicalTerms(contextTerms, dialogLines)) {
    // With the context term "iPhone", "iphone" becomes "iPhone" but "iphones" stays, as the "s"
    // touches the match.
    if (!findFold(text, term, 0)) continue;
    auto next = [&term](std::string_view t, size_t from) { return findFold(t, term, from); };
    text = replaceBounded(text, next, term, prot);
  }
  return text;
}

}  // namespace media
