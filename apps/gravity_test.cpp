#include <gtest/gtest.h>

#include "apps/chat_testing.h"
#include "apps/gravity_hosts.h"
#include "apps/gravity_panes.h"
#include "apps/gravity_sidebar.h"

namespace apps {
namespace {

TEST(GravityAddress, Loopback) {
  struct Case {
    const char* url;
    bool loopback, external;
  };
  const Case cases[] = {
      {"http://[::1]:8080/c/a", true, false},
      {"http://[::1]/c/a", true, false},
      {"http://[::1]x/c/a", false, true},
      {"HTTP://LOCALHOST:3000/c/a", true, false},
      {"  http://127.0.0.1/c/a  ", true, false},
      {"http://127.0.0.1", true, false},
      {"http://a.io", false, true},  // too short for loopback
      {"https://127.0.0.1/c/a", false, true},
      {"http://example.com/c/a", false, true},
      {"file:///tmp/x", false, false},
      {"/c/abc", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isLoopbackGravityURL(c.url), c.loopback);
    EXPECT_EQ(isExternalWebURL(c.url), c.external);
  }
}

}  // namespace
}  // namespace apps
