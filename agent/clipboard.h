#pragma once
// The Mac clipboard as the phone sees it before it offers to paste: whether the sharing mode
// lets the clipboard be read, and the preview of the picture on it (fetch app "media",
// operation "clip"), taken through a probe of its own under the agent's clipboard lock.
#include <array>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "wire/fetch.h"

namespace agent {

// The apps whose composers take a pasted picture.
inline constexpr std::array<std::string_view, 5> kPasteApps = {"codex", "claude", "antigravity", "grok", "grokweb"};
bool pasteApp(std::string_view app);

inline constexpr std::string_view kMediaProbeKey = "_media";
inline constexpr std::string_view kClipDeniedText = "当前共享模式不允许读取 Mac 剪贴板图片";
inline constexpr std::string_view kClipReadFailedText = "无法读取 Mac 剪贴板图片：";
inline constexpr std::string_view kClipUndecodableText = "剪贴板预览解析失败";

// False when KELVANE_ONLY_BUNDLE is set or KELVANE_CLIP_PREVIEW is "0"; else true when a
// source of a paste app qualifies (an accessibility source only when it is not the pinned
// chat window and its tree carries no window scope). Takes each app's lock in turn, never
// the clipboard lock.
bool canReadClipboard(Agent& a);

// The fetch answer for app "media": {"changeCount","hasImage","height","preview","width"}.
wire::FetchResult fetchMedia(Agent& a, const std::string& op, const wire::FetchQuery& query, const std::string& body);

}  // namespace agent
