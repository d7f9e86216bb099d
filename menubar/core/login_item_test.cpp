#include "menubar/core/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing.h"
#include "menubar/core/fakes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

using kelvane::testing::FakeLoginItems;

TEST(LoginItemTest, StatusLabels) {
  EXPECT_EQ((LoginItemStatus{LoginItemStatus::enabled, {}}.label()), "已开启");
  EXPECT_EQ((LoginItemStatus{LoginItemStatus::requiresApproval, {}}.label()), "需在系统设置确认");
  EXPECT_EQ((LoginItemStatus{LoginItemStatus::disabled, {}}.label()), "未开启");
  EXPECT_EQ((LoginItemStatus{LoginItemStatus::unavailable, "why"}.label()), "why");
  EXPECT_TRUE((LoginItemStatus{LoginItemStatus::enabled, {}}.isOn()));
  EXPECT_FALSE((LoginItemStatus{LoginItemStatus::requiresApproval, {}}.isOn()));
}

TEST(LoginItemTest, SwitchingAndNotices) {
  using S = LoginItems::State;
  struct Case {
    std::string name;
    S after;
    std::optional<std::string> failure;
    std::string bundle;
    LoginItemStatus::Kind status;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"registered", S::enabled, {}, "/Applications/Kelvane.app", LoginItemStatus::enabled, {}},
      {"held for approval", S::requiresApproval, {}, "/Applications/Kelvane.app", LoginItemStatus::requiresApproval,
       "请在「系统设置 → 通用 → 登录项」中允许 Kelvane。"},
      {"refused, not installed", S::notFound, "nope", "/home/u/Kelvane.app", LoginItemStatus::unavailable,
       "更新开机启动状态失败：nope"},
      {"refused", S::notRegistered, "denied", "/Applications/Kelvane.app", LoginItemStatus::disabled,
       "更新开机启动状态失败：denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoginItems items;
    items.afterCall = c.after;
    items.failure = c.failure;
    items.bundle = c.bundle;
    auto [status, notice] = LaunchAtLoginManager::setEnabled(items, true);
    EXPECT_EQ(status.kind, c.status);
    EXPECT_EQ(notice, c.notice);
  }
  FakeLoginItems items;
  items.now = S::notFound;
  items.bundle = "/home/u/Apps/Kelvane.app";
  EXPECT_EQ(LaunchAtLoginManager::currentStatus(items).label(), "请先安装到 /home/u/Apps");
}

TEST(XdgAutostartTest, RegistersAndUnregisters) {
  TempDir tmp;
  std::string exe = tmp / "Kelvane.app/Contents/MacOS/kel vane";
  fs::create_directories(fs::path(exe).parent_path());
  base::testing::writeFile(exe, "#!/bin/sh\n");
  auto items = xdgAutostart(tmp / "config", exe, tmp / "Kelvane.app");
  EXPECT_EQ(LaunchAtLoginManager::currentStatus(*items).kind, LoginItemStatus::disabled);
  auto [on, notice] = LaunchAtLoginManager::setEnabled(*items, true);
  EXPECT_EQ(on.kind, LoginItemStatus::enabled);
  EXPECT_EQ(notice, std::nullopt);
  std::string text = base::testing::readFile(tmp / "config/autostart/kelvane.desktop");
  EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
  // An entry another program hid counts as off.
  base::testing::writeFile(tmp / "config/autostart/kelvane.desktop", text + "Hidden=true\n");
  EXPECT_EQ(LaunchAtLoginManager::currentStatus(*items).kind, LoginItemStatus::disabled);
  auto [off, offNotice] = LaunchAtLoginManager::setEnabled(*items, false);
  EXPECT_EQ(off.kind, LoginItemStatus::disabled);
  EXPECT_FALSE(fs::exists(tmp / "config/autostart/kelvane.desktop"));

  auto missing = xdgAutostart(tmp / "config", tmp / "gone", tmp / "Kelvane.app");
  EXPECT_EQ(LaunchAtLoginManager::currentStatus(*missing).label(), "请先安装到 " + tmp.path());
  auto [st, why] = LaunchAtLoginManager::setEnabled(*missing, true);
  EXPECT_EQ(why, "更新开机启动状态失败：未找到应用程序 " + (tmp / "gone"));
  EXPECT_FALSE(fs::exists(tmp / "config/autostart/kelvane.desktop"));
}

}  // namespace
}  // namespace kelvane
