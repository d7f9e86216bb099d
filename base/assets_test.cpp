#include "base/assets.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Assets, ContentTypesAndLookup) {
  EXPECT_EQ(assets::contentType("web/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(assets::contentType("web/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(assets::contentType("views/chat.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(assets::contentType("web/x.d/file"), "application/octet-stream");
  EXPECT_EQ(assets::find("web/none-such"), nullptr);
  // every embedded file can be found by its own path, and nothing from the tests is embedded
  for (const auto& a : assets::all()) {
    if (a.path.empty()) continue;
    EXPECT_EQ(assets::find(a.path), &a);
    EXPECT_NE(a.path.substr(0, 9), "web/test/");
  }
}

}  // namespace
}  // namespace base
