#include "menubar/core/login_vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "menubar/core/problem.h"

namespace kelvane {
namespace {

constexpr size_t kVaultMaxBytes = 64 << 10;

bool validService(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  // "." and ".." name no file of their own.
  return s != "." && s != "..";
}

base::Error statError(const std::string& path, int err) { return base::Error(path + ": " + std::strerror(err)); }

}  // namespace

base::Result<std::string> applicationSupport() {
  std::string dir = base::env::get("XDG_DATA_HOME");
  if (dir.empty()) {
    std::string home = base::env::get("HOME");
    if (home.empty()) return base::fail("没有可用的应用数据目录（未设置 HOME）");
    dir = home + "/.local/share";
  }
  if (auto r = base::files::makePrivateDir(dir); !r) return std::unexpected(r.error());
  return dir;
}

std::string encodeSavedLogin(const SavedLogin& login) {
  base::json::Object o;
  o["address"] = login.address;
  o["username"] = login.username;
  o["token"] = login.token;
  return base::json::encode(o);
}

base::Result<SavedLogin> decodeSavedLogin(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return base::fail("本机会话记录不是 JSON 对象");
  SavedLogin out;
  for (auto [key, field] : {std::pair{"address", &out.address}, {"username", &out.username}, {"token", &out.token}}) {
    auto* f = v->as_object().if_contains(key);
    if (!f) return base::fail(std::string("本机会话记录缺少 ") + key);
    if (!f->is_string()) return base::fail(std::string("本机会话记录的 ") + key + " 不是文本");
    *field = std::string(f->as_string());
  }
  return out;
}

base::Result<std::string> LoginVault::location() const {
  std::string support = supportDir_;
  if (support.empty()) {
    auto s = applicationSupport();
    if (!s) return std::unexpected(s.error());
    support = *s;
  }
  std::string dir = support + "/Kelvane/Sessions";
  if (auto r = base::files::makePrivateDir(dir); !r) return std::unexpected(r.error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(statError(dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700 || !validService(service_))
    return failProblem(std::string(kSessionsDirBad));
  return dir + "/" + service_ + ".json";
}

base::Result<std::optional<SavedLogin>> LoginVault::read() const {
  auto path = location();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SavedLogin>{};
    return std::unexpected(statError(*path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0600)
    return failProblem(std::string(kSessionsFileBad));
  // Opened without following a link, so a file swapped in after the check is refused too.
  auto text = base::files::readPrivate(*path, kVaultMaxBytes);
  if (!text) return std::unexpected(text.error());
  auto login = decodeSavedLogin(*text);
  if (!login) return std::unexpected(login.error());
  return std::optional<SavedLogin>(std::move(*login));
}

base::Result<void> LoginVault::write(const SavedLogin& login) const {
  auto path = location();
  if (!path) return std::unexpected(path.error());
  base::files::WriteOptions opt;
  opt.mode = 0600;
  // The backup exclusion has no counterpart here.
  return base::files::writeAtomic(*path, encodeSavedLogin(login), opt);
}

base::Result<void> LoginVault::remove() const {
  auto path = location();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(statError(*path, errno));
  return {};
}

}  // namespace kelvane
