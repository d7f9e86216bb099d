#include "tunnel/page_state.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnel {
namespace {

using namespace std::chrono_literals;

const base::SysTime kNow = base::SysTime(std::chrono::seconds(1767225600));  // 2026-01-01 00:00:00 UTC

TEST(CookieDate, Forms) {
  struct row {
    const char* text;
    bool ok;
  } rows[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", true},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", true},
      {"Wed Oct 21 07:28:00 2015", true},
      {"21 Oct 2015", false},  // no time
      {"Wed, 32 Oct 2015 07:28:00 GMT", false},
      {"", false},
  };
  for (const auto& r : rows) {
    auto t = parseCookieDate(r.text);
    EXPECT_EQ(t.has_value(), r.ok) << r.text;
    if (t && r.ok) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1445412480) << r.text;
    }
  }
}

TEST(PageState, CookiesByPathExpiryAndKind) {
  tunnelPageState p;
  p.setCookie("sid=abc; Path=/; HttpOnly; SameSite=Lax", "/login", kNow);
  p.setCookie("theme=dark", "/settings/ui", kNow);  // default path: /settings
  p.setCookie("short=1; Max-Age=60", "/", kNow);
  p.setCookie("dated=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "/", kNow);  // already past
  p.setCookie("noequals", "/", kNow);
  p.setCookie("=novalue", "/", kNow);
  EXPECT_EQ(p.cookieHeader("/", kNow), "sid=abc; short=1");
  EXPECT_EQ(p.cookieHeader("/settings/ui", kNow), "theme=dark; sid=abc; short=1");
  EXPECT_EQ(p.cookieHeader("/settingsx", kNow), "sid=abc; short=1");
  EXPECT_EQ(p.visibleCookies("/settings", kNow), "theme=dark; short=1");

  // A script neither sets nor replaces an HttpOnly cookie; it sets and deletes its own.
  p.setCookie("sid=stolen; path=/", "/", kNow, true);
  p.setCookie("sid=x; path=/; httponly", "/", kNow, true);
  p.setCookie("seen=1; path=/", "/", kNow, true);
  EXPECT_EQ(p.cookieHeader("/", kNow), "sid=abc; short=1; seen=1");
  p.setCookie("seen=; path=/; max-age=0", "/", kNow, true);
  p.setCookie("sid=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "/", kNow);  // the app's logout
  EXPECT_EQ(p.cookieHeader("/", kNow), "short=1");
  EXPECT_EQ(p.cookieHeader("/", kNow + 61s), "");

  // One too many: the least recently set goes.
  tunnelPageState many;
  for (size_t i = 0; i <= kCookiesPerTicket; ++i) many.setCookie("c" + std::to_string(i) + "=v", "/", kNow);
  std::string all = many.cookieHeader("/", kNow);
  EXPECT_EQ(all.find("c0="), std::string::npos);
  EXPECT_NE(all.find("c1=v"), std::string::npos);
  EXPECT_NE(all.find("c64=v"), std::string::npos);
  many.setCookie("big=" + std::string(kCookieMaxBytes, 'x'), "/", kNow);
  EXPECT_EQ(many.cookieHeader("/", kNow).find("big="), std::string::npos);
}

tunnelPageState::storageChange change(std::map<std::string, std::string> set, std::vector<std::string> removed = {},
                                     bool clear = false) {
  tunnelPageState::storageChange c;
  c.set = std::move(set);
  c.removed = std::move(removed);
  c.clear = clear;
  return c;
}

TEST(PageState, StorageWithinItsSize) {
  tunnelPageState p;
  EXPECT_TRUE(p.changeStorage(change({{"a", "1"}, {"b", "2"}})));
  EXPECT_TRUE(p.changeStorage(change({{"b", "3"}}, {"a"})));
  EXPECT_EQ(p.storage(), (std::map<std::string, std::string>{{"b", "3"}}));
  EXPECT_TRUE(p.changeStorage(change({{"c", "4"}}, {}, true)));
  EXPECT_EQ(p.storage(), (std::map<std::string, std::string>{{"c", "4"}}));
  // A change that would pass the size leaves everything as it was.
  EXPECT_FALSE(p.changeStorage(change({{"big", std::string(kStorageMaxBytes, 'x')}})));
  EXPECT_EQ(p.storage(), (std::map<std::string, std::string>{{"c", "4"}}));
  EXPECT_TRUE(p.changeStorage(change({{"big", std::string(kStorageMaxBytes - 4, 'x')}}, {"c"})));
  EXPECT_FALSE(p.changeStorage(change({{"d", "1"}})));
  EXPECT_TRUE(p.changeStorage(change({{"d", "1"}}, {"big"})));
  EXPECT_EQ(p.storage(), (std::map<std::string, std::string>{{"d", "1"}}));
}

}  // namespace
}  // namespace tunnel
