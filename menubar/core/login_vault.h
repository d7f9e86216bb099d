#pragma once
// The saved login (relay address, user name, session token) in a private JSON file under
// Kelvane/Sessions of the application's data folder. A folder or file whose owner, type or
// mode is not exactly as expected is refused, never repaired.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "menubar/core/relay_client.h"

namespace kelvane {

inline constexpr std::string_view kDefaultVaultService = "local.kelvane.mac.session.v1";
inline constexpr std::string_view kSessionsDirBad = "本机会话目录权限异常";
inline constexpr std::string_view kSessionsFileBad = "本机会话文件权限异常";

// The application's data folder ($XDG_DATA_HOME, else ~/.local/share), created when missing.
base::Result<std::string> applicationSupport();

class LoginVault {
 public:
  // supportDir empty: applicationSupport() on every use.
  explicit LoginVault(std::string service = std::string(kDefaultVaultService), std::string supportDir = {})
      : service_(std::move(service)), supportDir_(std::move(supportDir)) {}

  base::Result<std::optional<SavedLogin>> read() const;
  base::Result<void> write(const SavedLogin& login) const;
  base::Result<void> remove() const;
  // The vault file's path, after the folder's checks.
  base::Result<std::string> location() const;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  std::string supportDir_;
};

std::string encodeSavedLogin(const SavedLogin& login);
base::Result<SavedLogin> decodeSavedLogin(std::string_view text);

}  // namespace kelvane
