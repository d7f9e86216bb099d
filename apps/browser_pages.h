#pragma once
// A browser window read as a document: the visible page's text as rows of a read-only
// list (body text, headings, links), followable links as presses, and a pinned browser
// narrowed to that list and its link presses.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "capture/atom.h"
#include "capture/browser.h"
#include "capture/dump.h"

namespace capture {
class AXDriver;
}  // namespace capture

namespace apps {

inline constexpr size_t kReadingMaxRows = 96;
inline constexpr size_t kReadingMaxBytes = 64000;
inline constexpr std::string_view kReadingCutText = "页面较长，仅展示开头。";
inline constexpr std::string_view kNoPageWindowFrontText = "没有聚焦的浏览器窗口，可在「会话与控件」中调到前台";
inline constexpr std::string_view kScopedNoPageText = "窗口已选中，暂时读不到网页。请稍后刷新";
inline constexpr std::string_view kManyPagesText = "多个网页同时可见，请选择单个浏览器窗口";
inline constexpr std::string_view kNoVisiblePageText = "暂时读不到网页，请在 Mac 上选中网页后刷新";
inline constexpr std::string_view kNoReadableTextText = "当前网页没有可读取的文字";

// Both are web addresses and equal once the host is lower-cased and an empty path is "/".
bool sameDestination(std::string_view a, std::string_view b);
// The host of a web address, with its port when with_port; empty when it is not one.
std::string browserHost(std::string_view address, bool withPort);

bool sameReadingLine(const capture::Node& prev, const capture::Node& cur);
std::string joinReadingText(std::string_view a, std::string_view b);

// The atoms of one scan with the page made readable; without a tree only the status.
std::vector<capture::Atom> browserReading(const capture::Dump* tree, std::vector<capture::Atom> atoms);
// A pinned browser: the reading list and the presses of the links it names, or one status.
std::vector<capture::Atom> pinnedReading(capture::AXDriver& d, std::vector<capture::Atom> atoms,
                                         const base::Error* scanErr);

// The Grok web chat in its own Safari window: a landing press when Safari shows no chat page.
inline constexpr std::string_view kGrokHome = "https://grok.com/";
inline constexpr std::string_view kGrokHost = "grok.com";
inline constexpr std::string_view kGrokLandingText = "Safari 当前未显示 Grok。可从「会话与控件」打开 Grok。";
std::vector<capture::Atom> grokLanding(capture::AXDriver& d);
base::Result<void> openGrok(capture::AXDriver& d, const std::string& verb, const std::string& arg,
                            capture::BrowserOpener& opener);

// Asks the window for the address it shows (the probe's document answer) until it is the
// target or the wait ends: 2.5 s, or an earlier deadline. The next scan reads a whole tree.
struct LocationProbe {
  std::function<base::Result<std::string>(const base::json::Object&)> ask;  // the probe when empty
  std::function<void(std::chrono::milliseconds)> wait;                       // sleeps when empty
};
bool confirmWindowLocation(capture::AXDriver& d, std::string_view target, std::optional<base::SteadyTime> deadline,
                           std::string_view windowScope, const LocationProbe& probe = {});

}  // namespace apps
