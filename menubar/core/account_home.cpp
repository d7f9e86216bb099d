#include "menubar/core/account_home.h"

#include <dirent.h>
#include <sys/stat.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"

namespace kelvane {
namespace {

constexpr size_t kPairingFileMaxBytes = 64 << 10;

// parent/name when parent lists an entry of exactly that name that is a folder (not a link).
std::optional<std::string> exactDirectory(const std::string& parent, std::string_view name) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return std::nullopt;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (name == e->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (!found) return std::nullopt;
  std::string path = parent + "/" + std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace

std::string accountDirectory(const std::string& base, std::string_view server, std::string_view user) {
  std::string key = std::string(server);
  key.push_back('\0');
  key += user;
  std::string current = base + "/accounts-v2/" + base::sha256Hex(key);
  struct stat st {};
  if (::lstat(current.c_str(), &st) == 0) return current;
  std::string earlier = base::base64Encode(server);
  for (char& c : earlier)
    if (c == '/') c = '_';
  auto relayDir = exactDirectory(base, earlier);
  if (!relayDir || user.empty() || user == "." || user == ".." || user.find('/') != std::string_view::npos)
    return current;
  auto userDir = exactDirectory(*relayDir, user);
  return userDir ? *userDir : current;
}

std::string encodePairing(const Pairing& p) {
  base::json::Object o;
  o["Relay"] = p.Relay;
  o["Token"] = p.Token;
  o["Device"] = p.Device;
  return base::json::encode(o);
}

base::Result<void> savePairing(const Pairing& p, const std::string& home) {
  if (auto d = base::files::makePrivateDir(home); !d) return d;
  base::files::WriteOptions opt;
  opt.mode = 0600;
  return base::files::writeAtomic(home + "/" + std::string(kPairingFile), encodePairing(p), opt);
}

std::optional<Pairing> loadPairing(const std::string& home, std::string_view server) {
  auto text = base::files::readBounded(home + "/" + std::string(kPairingFile), kPairingFileMaxBytes);
  if (!text) return std::nullopt;
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  auto field = [&](std::string_view key) -> std::optional<std::string> {
    auto* f = o.if_contains(key);
    if (!f || !f->is_string()) return std::nullopt;
    return std::string(f->as_string());
  };
  auto relay = field("Relay"), token = field("Token"), device = field("Device");
  if (!relay || !token || !device) return std::nullopt;
  if (!sameText(*relay, server) || token->empty()) return std::nullopt;
  return Pairing{*relay, *token, *device};
}

}  // namespace kelvane
