#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapKeepsKindAndJoinsWithFullWidthColon) {
  Error e = wrap(wrap(refusedError(), "没有找到按钮"), "操作失败");
  EXPECT_EQ(e.text(), "refused：没有找到按钮：操作失败");
  EXPECT_TRUE(isRefused(e));
  EXPECT_FALSE(isMoved(e));
  EXPECT_TRUE(isMoved(moved("控件已移动")));
  EXPECT_EQ(moved("控件已移动").text(), "moved：控件已移动");
  EXPECT_FALSE(isRefused(Error("refused")));  // the text alone is not the kind
}

}  // namespace
}  // namespace base
