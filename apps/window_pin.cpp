/*
 * Decides whether a source may be limited to one granted window: its bundle must be pinnable, be
 * the granted app, and come with a well-formed window id.
 */
#include "apps/window_pin.h"

#include <array>

#include "capture/ax_driver.h"
#include "capture/browser.h"
#include "capture/chat_hooks.h"

namespace apps {

namespace {
constexpr std::array<std::string_view, 12> kPinBundles = {
    "com.anthropic.claudefordesktop", "com.openai.codex",          "com.openai.sky.app",
    "com.google.antigravity",         "com.dunmere.ravlet.quorl",  "com.anysphere.sand",
    "com.workbuddy.workbuddy-ai",     "com.electron.lark",         "com.tencent.xinWeChat",
    "com.tinyspeck.slackmacgap",      "com.hpbr.bosszhipin",       "com.zhipin.www",
};
}  // namespace

bool windowPinBundle(std::string_view bundle, std::string_view app) {
  // Browsers are settled here by the app name: Safari as "grokweb" is refused without a look at
  // the list.
  if (bundle == capture::kSafariBundle || bundle == capture::kChromeBundle) return app == "browser";
  for (auto b : kPinBundles)
    if (b == bundle) return true;
  return false;
}

bool windowAllowed(const capture::AXDriver& d) {
  // Refusing an empty bundle keeps it from matching an empty KELVANE_WINDOW_APP below.
  if (d.Bundle.empty() || !windowPinBundle(d.Bundle, d.app)) return false;
  if (d.getenv("KELVANE_WINDOW_APP") != d.Bundle) return false;
  return capture::windowGrantID(d.getenv("KELVANE_WINDOW_ID"));
}

}  // namespace apps
