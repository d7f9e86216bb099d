#include "capture/browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace capture {
namespace {

TEST(BrowserURL, OnlyPlainWebAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/", true},
      {"http://example.com:8080/a/b?c=d#e", true},
      {"HTTPS://Example.COM/x", true},
      {"https://例子.测试/路径?q=中文", true},
      {"https://example.com/a b", false},
      {"https://xn--fsqu00a.xn--0zwm56d/", true},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"example.com", false},
      {"/relative/path", false},
      {"https:///no-host", false},
      {"https://user:pw@example.com/", false},
      {"https://@example.com/", false},
      {"https://example.com/a\nb", false},
      {"https://example.com/a\rb", false},
      {"https://example.com/a\tb", false},
      {"https://example.com\\evil.com/", false},
      {"https://example.com/" + std::string(4096 - 20, 'a'), true},
      {"https://example.com/" + std::string(4096 - 19, 'a'), false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url.substr(0, 60));
    auto r = validateBrowserURL(url);
    EXPECT_EQ(bool(r), ok);
    if (!r) {
      EXPECT_TRUE(base::isRefused(r.error()));
      EXPECT_EQ(r.error().text(), "refused: 只支持 HTTP 或 HTTPS 网页地址");
    }
  }
}

class recordingOpener final : public BrowserOpener {
 public:
  base::Result<void> open(const std::string& bundle, const std::string& url) override {
    calls.push_back(bundle + " " + url);
    return {};
  }
  std::vector<std::string> calls;
};

TEST(BrowserURL, OpensOnlyInTheTwoBrowsers) {
  recordingOpener o;
  EXPECT_TRUE(openBrowserURL(o, "com.google.Chrome", "https://a.example/"));
  EXPECT_TRUE(openBrowserURL(o, "com.apple.Safari", "https://b.example/"));
  auto other = openBrowserURL(o, "org.mozilla.firefox", "https://c.example/");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "refused");
  EXPECT_FALSE(openBrowserURL(o, "com.apple.Safari", "-a Calculator"));
  EXPECT_EQ(o.calls, (std::vector<std::string>{"com.google.Chrome https://a.example/", "com.apple.Safari https://b.example/"}));
}

TEST(BrowserURL, ThisPlatformHasNoOpener) {
#ifdef __APPLE__
  GTEST_SKIP() << "opens a real browser";
#else
  auto r = systemBrowserOpener().open("com.apple.Safari", "https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isRefused(r.error()));
  EXPECT_EQ(r.error().text(), "refused：这台电脑上不能用浏览器打开网页");
#endif
}

}  // namespace
}  // namespace capture
