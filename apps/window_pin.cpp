#include "apps/window_pin.h"

#include <array>

#include "capture/ax_driver.h"
#include "capture/browser.h"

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
  if (bundle == capture::kSafariBundle || bundle == capture::kChromeBundle) return app == "browser";
  for (auto b : kPinBundles)
    if (b == bundle) return true;
  return false;
}

bool windowGrantID(std::string_view id) {
  const size_t maxDigits[3] = {10, 10, 18};
  for (size_t part = 0; part < 3; ++part) {
    size_t n = 0;
    while (n < id.size() && id[n] >= '0' && id[n] <= '9') ++n;
    if (n == 0 || n > maxDigits[part] || id[0] == '0') return false;
    id.remove_prefix(n);
    if (part < 2) {
      if (id.empty() || id[0] != ':') return false;
      id.remove_prefix(1);
    }
  }
  return id.empty();
}

bool windowAllowed(const capture::AXDriver& d) {
  if (d.Bundle.empty() || !windowPinBundle(d.Bundle, d.app)) return false;
  if (d.getenv("KELVANE_WINDOW_APP") != d.Bundle) return false;
  return windowGrantID(d.getenv("KELVANE_WINDOW_ID"));
}

}  // namespace apps
