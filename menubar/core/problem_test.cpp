#include "menubar/core/problem.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(ProblemTest, KindsSurviveWrapping) {
  EXPECT_EQ(expiredLogin().text(), "登录已失效，请重新登录");
  EXPECT_EQ(invalidPairing().text(), "设备配对已失效，请重新配对");
  EXPECT_TRUE(isExpiredLogin(base::wrap(expiredLogin(), "恢复登录")));
  EXPECT_TRUE(isInvalidPairing(invalidPairing()));
  EXPECT_FALSE(isExpiredLogin(invalidPairing()));
  EXPECT_FALSE(isExpiredLogin(problem("请求失败（HTTP 500）")));
  EXPECT_EQ(problem("服务器地址无效").text(), "服务器地址无效");
}

}  // namespace
}  // namespace kelvane
