#pragma once
// Launch at login: the state of the application's login item and switching it.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kelvane {

struct LoginItemStatus {
  enum Kind { unavailable, enabled, requiresApproval, disabled };
  Kind kind = disabled;
  std::string message;  // why, when unavailable

  bool isOn() const { return kind == enabled; }
  std::string label() const;
  friend bool operator==(const LoginItemStatus&, const LoginItemStatus&) = default;
};

// The system's login-item service for this application.
class LoginItems {
 public:
  enum class State { enabled, requiresApproval, notFound, notRegistered };
  virtual ~LoginItems() = default;
  virtual State state() = 0;
  virtual base::Result<void> registerApp() = 0;
  virtual base::Result<void> unregisterApp() = 0;
  // Where the application itself lies.
  virtual std::string bundlePath() = 0;
};

// The XDG autostart entry <configHome>/autostart/kelvane.desktop starting `executable`.
// An executable that does not exist is an application the service cannot find.
std::unique_ptr<LoginItems> xdgAutostart(std::string configHome, std::string executable, std::string bundlePath);
// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is set.
std::string xdgConfigHome();

namespace LaunchAtLoginManager {
LoginItemStatus currentStatus(LoginItems& items);
// The new status and the notice to show, if any.
std::pair<LoginItemStatus, std::optional<std::string>> setEnabled(LoginItems& items, bool on);
}  // namespace LaunchAtLoginManager

}  // namespace kelvane
