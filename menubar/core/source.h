#pragma once
// The catalogue of shareable sources and the states the agent reports about one source.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvane {

enum class Source {
  files, codex, claude, grok, grokweb, term, gravity, workbuddy,
  dot, feishu, wechat, slack, boss, browser, ccswitch, clash,
};
inline constexpr size_t kSourceCount = 16;

// The catalogue order; a SourceSet iterates in it.
inline constexpr std::array<Source, kSourceCount> kAllSources = {
    Source::files, Source::codex, Source::claude, Source::grok, Source::grokweb, Source::term,
    Source::gravity, Source::workbuddy, Source::dot, Source::feishu, Source::wechat,
    Source::slack, Source::boss, Source::browser, Source::ccswitch, Source::clash};
using SourceSet = std::set<Source>;

inline constexpr std::string_view kChromeBundle = "com.google.Chrome";
inline constexpr std::string_view kSafariBundle = "com.apple.Safari";
inline constexpr std::string_view kRavletBundle = "com.anysphere.sand";
inline constexpr std::string_view kQuorlBundle = "com.dunmere.ravlet.quorl";
// The outside web chat site the agent reads in Safari.
inline constexpr std::string_view kWebChatHost = "grok.com";

struct SourceInfo {
  std::string_view symbol;
  std::string description;
  std::string_view argument;
};

// The display name, which is also the saved form.
std::string_view rawValue(Source s);
// Exact match with a display name.
std::optional<Source> sourceFromRaw(std::string_view raw);
// The wire id of the agent's lines.
std::string_view streamID(Source s);
SourceInfo info(Source s);
// No application: the folder, the terminal and the proxy controller.
inline bool isFree(Source s) { return s == Source::files || s == Source::term || s == Source::clash; }

enum class SourceEvidence {
  folder, missing, pane, panes, empty, restricted, editor, content, threads, choosePane,
  picture, controls, unreadable, unsynced, noPage, question, incomplete, uncertain, stoppable, draft,
};
inline constexpr size_t kEvidenceCount = 20;

std::string_view rawValue(SourceEvidence e);
std::optional<SourceEvidence> evidenceFromRaw(std::string_view raw);
std::string_view label(SourceEvidence e);
bool attention(SourceEvidence e);

}  // namespace kelvane
