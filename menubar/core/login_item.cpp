#include "menubar/core/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/env.h"
#include "base/files.h"

namespace kelvane {
namespace {

constexpr std::string_view kNotInstalled = "请先安装到 ";  // the folder that holds the application
constexpr std::string_view kApprovalNotice = "请在「系统设置 → 通用 → 登录项」中允许 Kelvane。";
constexpr std::string_view kUpdateFailed = "更新开机启动状态失败：";
constexpr size_t kDesktopFileMaxBytes = 64 << 10;

// One argument of an Exec line: quoted, with ", `, $ and \ escaped.
std::string execArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class XdgAutostart final : public LoginItems {
 public:
  XdgAutostart(std::string configHome, std::string executable, std::string bundle)
      : configHome_(std::move(configHome)), executable_(std::move(executable)), bundle_(std::move(bundle)) {}

  State state() override {
    if (!installed()) return State::notFound;
    auto text = base::files::readBounded(path(), kDesktopFileMaxBytes);
    if (!text) return State::notRegistered;
    if (text->find("\nHidden=true") != std::string::npos) return State::notRegistered;
    return text->find("\nExec=" + execArgument(executable_) + "\n") != std::string::npos ? State::enabled
                                                                                         : State::notRegistered;
  }

  base::Result<void> registerApp() override {
    if (configHome_.empty()) return base::fail("no configuration folder (XDG_CONFIG_HOME, HOME)");
    if (!installed()) return base::fail("未找到应用程序 " + executable_);
    std::string dir = base::files::join(configHome_, "autostart");
    if (auto d = base::files::makePrivateDir(dir); !d) return d;
    std::string text = "[Desktop Entry]\nType=Application\nName=Kelvane\nExec=" + execArgument(executable_) +
                       "\nX-GNOME-Autostart-enabled=true\n";
    base::files::WriteOptions opt;
    opt.mode = 0644;
    return base::files::writeAtomic(path(), text, opt);
  }

  base::Result<void> unregisterApp() override {
    if (configHome_.empty()) return {};
    if (::unlink(path().c_str()) != 0 && errno != ENOENT)
      return base::fail("remove " + path() + ": " + std::string(std::strerror(errno)));
    return {};
  }

  std::string bundlePath() override { return bundle_; }

 private:
  std::string path() const { return base::files::join(configHome_, "autostart/kelvane.desktop"); }
  bool installed() const {
    struct stat st {};
    return !configHome_.empty() && ::stat(executable_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  std::string configHome_, executable_, bundle_;
};

}  // namespace

std::string LoginItemStatus::label() const {
  switch (kind) {
    case enabled: return "已开启";
    case requiresApproval: return "需在系统设置确认";
    case disabled: return "未开启";
    case unavailable: return message;
  }
  return message;
}

std::unique_ptr<LoginItems> xdgAutostart(std::string configHome, std::string executable, std::string bundlePath) {
  return std::make_unique<XdgAutostart>(std::move(configHome), std::move(executable), std::move(bundlePath));
}

std::string xdgConfigHome() {
  std::string x = base::env::get("XDG_CONFIG_HOME");
  if (!x.empty()) return x;
  std::string home = base::env::get("HOME");
  return home.empty() ? std::string() : home + "/.config";
}

namespace LaunchAtLoginManager {

LoginItemStatus currentStatus(LoginItems& items) {
  switch (items.state()) {
    case LoginItems::State::enabled: return {LoginItemStatus::enabled, {}};
    case LoginItems::State::requiresApproval: return {LoginItemStatus::requiresApproval, {}};
    case LoginItems::State::notFound: {
      std::string folder = std::filesystem::path(items.bundlePath()).parent_path().string();
      return {LoginItemStatus::unavailable, std::string(kNotInstalled) + (folder.empty() ? "应用程序目录" : folder)};
    }
    case LoginItems::State::notRegistered: break;
  }
  return {LoginItemStatus::disabled, {}};
}

std::pair<LoginItemStatus, std::optional<std::string>> setEnabled(LoginItems& items, bool on) {
  auto done = on ? items.registerApp() : items.unregisterApp();
  LoginItemStatus status = currentStatus(items);
  if (done) {
    if (status.kind == LoginItemStatus::requiresApproval) return {status, std::string(kApprovalNotice)};
    return {status, std::nullopt};
  }
  return {status, std::string(kUpdateFailed) + done.error().text()};
}

}  // namespace LaunchAtLoginManager
}  // namespace kelvane
