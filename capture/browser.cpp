#include "capture/browser.h"

#include <boost/url/parse.hpp>

#include <chrono>

#include "base/format.h"
#include "base/process.h"
#include "base/utf8.h"

namespace capture {

namespace {

constexpr std::string_view kOpenCommand = "/usr/bin/open";
constexpr auto kBrowserOpenTimeout = std::chrono::seconds(10);
constexpr std::string_view kNotWebAddressText = "只支持 HTTP 或 HTTPS 网页地址";
constexpr std::string_view kNoOpenerText = "这台电脑上不能用浏览器打开网页";

class platformOpener final : public BrowserOpener {
 public:
  base::Result<void> open(const std::string& bundle, const std::string& url) override {
#ifdef __APPLE__
    auto r = base::run({std::string(kOpenCommand), "-b", bundle, url}, kBrowserOpenTimeout);
    if (!r) return base::fail(r.error());
    if (r->status.ok()) return {};
    std::string_view err = base::utf8::trimSpace(r->err);
    if (!err.empty()) return base::fail(std::string(err));
    return base::fail(base::format("exit status %d", r->status.code));
#else
    (void)bundle;
    (void)url;
    (void)kOpenCommand;
    (void)kBrowserOpenTimeout;
    return base::fail(base::refused(kNoOpenerText));
#endif
  }
};

bool browserBadByte(char c) { return c == '\r' || c == '\n' || c == '\t' || c == '\\'; }

// Text beyond ASCII (a Chinese path or host) percent-encoded, for the URI parser only; the
// address is opened as given.
std::string browserParseForm(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (char ch : address) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

BrowserOpener& systemBrowserOpener() {
  static platformOpener opener;
  return opener;
}

base::Result<void> validateBrowserURL(std::string_view address) {
  auto bad = [] { return base::fail(base::errorf("%w: %s", base::refusedError(), kNotWebAddressText)); };
  if (address.size() > kBrowserURLMaxBytes) return bad();
  for (char c : address)
    if (browserBadByte(c)) return bad();
  std::string parseForm = browserParseForm(address);
  auto u = boost::urls::parse_uri(parseForm);
  if (!u) return bad();
  std::string scheme = base::utf8::lower(u->scheme());
  if (scheme != "http" && scheme != "https") return bad();
  if (!u->has_authority() || u->encoded_host().empty() || u->has_userinfo()) return bad();
  return {};
}

base::Result<void> openBrowserURL(BrowserOpener& opener, std::string_view bundle, std::string_view address) {
  if (bundle != kChromeBundle && bundle != kSafariBundle) return base::fail(base::refusedError());
  if (auto v = validateBrowserURL(address); !v) return v;
  return opener.open(std::string(bundle), std::string(address));
}

}  // namespace capture
