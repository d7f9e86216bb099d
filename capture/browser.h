#pragma once
// Opening a web address in a Mac browser: the address check, the allowed browsers, and the
// opener behind an interface (tests record its arguments; this platform has none).
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace capture {

inline constexpr size_t kBrowserURLMaxBytes = 4096;
inline constexpr std::string_view kChromeBundle = "com.google.Chrome";
inline constexpr std::string_view kSafariBundle = "com.apple.Safari";

// Opens an already checked web address in the browser of a bundle.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual base::Result<void> open(const std::string& bundle, const std::string& url) = 0;
};

// The platform's opener: on the Mac "/usr/bin/open -b <bundle> <url>" (arguments, no shell);
// elsewhere it refuses.
BrowserOpener& systemBrowserOpener();

// An absolute http or https address of at most 4096 bytes with a host, no user information
// and no carriage return, line feed, tab or backslash; else a refusal.
base::Result<void> validateBrowserURL(std::string_view address);

// Refused unless the bundle is Chrome or Safari and the address passes validateBrowserURL;
// then the opener's result.
base::Result<void> openBrowserURL(BrowserOpener& opener, std::string_view bundle, std::string_view address);

}  // namespace capture
