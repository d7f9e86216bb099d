#pragma once
// End-to-end helpers: the real orvik binary on a free loopback port, and a small HTTP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"

extern char** environ;

namespace base::e2e {

using base::testing::kHang;

struct HttpReply {
  int status = 0;  // 0: no answer
  base::Headers headers;
  std::string body;
};

inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether process pid holds a socket listening on the loopback port: a port picked free can be taken
// by another test between the pick and the child's bind, and then a dial would reach that other one.
inline bool listensOn(pid_t pid, uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  std::vector<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec) continue;
    for (const auto& i : inodes)
      if (target == i) return true;
  }
  return false;
}

inline int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{kHang.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline std::string dechunk(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t n = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (n == 0 || n > in.size()) break;
    out += in.substr(0, n);
    in.remove_prefix(n + 2 <= in.size() ? n + 2 : in.size());
  }
  return out;
}

// One request on a fresh connection (Connection: close), the whole answer.
inline HttpReply http(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  HttpReply r;
  int fd = dial(port);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos || in.size() < 12) return r;
  r.status = std::atoi(in.substr(9, 3).c_str());
  std::string_view head(in.data(), headEnd);
  size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    head.remove_prefix(line + 2);
    line = head.find("\r\n");
    std::string_view h = head.substr(0, line);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    r.headers.add(h.substr(0, colon), v);
  }
  std::string_view rest(in.data() + headEnd + 4, in.size() - headEnd - 4);
  r.body = r.headers.get("Transfer-Encoding") == "chunked" ? dechunk(rest) : std::string(rest);
  return r;
}

// A string member of a JSON answer, its key matched without regard to case; empty when the
// answer has none.
inline std::string jsonField(const std::string& body, std::string_view key) {
  auto v = base::json::parse(body);
  if (!v || !v->is_object()) return {};
  auto s = base::json::getString(v->as_object(), key);
  return s ? *s : std::string();
}

// Polls pred every 10 ms until it holds or the bound passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds bound = kHang) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::vector<std::pair<std::string, std::string>> bearerHeader(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// The environment of this process with ORVIK_HOME and HOME set, KELVANE_ variables and the
// user's own XDG folders removed (a child keeps to its home), and the extra variables added in
// place of any of the same name.
inline std::vector<std::string> childEnv(const std::string& home, const std::vector<std::string>& extra = {}) {
  auto nameOf = [](std::string_view v) { return v.substr(0, v.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("KELVANE_") || v.starts_with("ORVIK_HOME=") || v.starts_with("HOME=") ||
        v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_STATE_HOME=") ||
        v.starts_with("XDG_CACHE_HOME="))
      continue;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(v);
    if (!replaced) env.emplace_back(v);
  }
  env.push_back("ORVIK_HOME=" + home);
  env.push_back("HOME=" + home);
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// The real program, for the test binaries that are built with its path (ORVIK_BIN).
#ifdef ORVIK_BIN

// Runs orvik to its end.
inline base::RunResult runOrvik(const std::vector<std::string>& args, const std::string& home,
                                const std::vector<std::string>& env = {}, std::string_view input = {}) {
  std::vector<std::string> argv{ORVIK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  base::SpawnOptions opt;
  opt.env = childEnv(home, env);
  auto r = base::run(argv, kHang, input, 1 << 20, opt);
  return r ? *r : base::RunResult{};
}

// orvik relay on a free loopback port, stopped with the object.
class RelayProcess {
 public:
  // Starts and waits (bounded) until it answers; ready() tells whether it did.
  RelayProcess(const std::string& home, const std::string& data, const std::vector<std::string>& env = {},
               std::vector<std::string> extra = {}) {
    auto deadline = std::chrono::steady_clock::now() + kHang;
    // A child that ends before it listens lost its port to someone else: again on another one.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = freePort();
      std::vector<std::string> argv{ORVIK_BIN, "relay", "-addr", "127.0.0.1:" + std::to_string(port_), "-data", data};
      argv.insert(argv.end(), extra.begin(), extra.end());
      base::SpawnOptions opt;
      opt.env = childEnv(home, env);
      auto c = base::spawn(argv, opt);
      if (!c) return;
      child_ = std::move(*c);
      while (std::chrono::steady_clock::now() < deadline && child_.running()) {
        if (listensOn(child_.pid(), port_)) {
          ready_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  ~RelayProcess() { stop(); }
  void stop() {
    if (child_.pid() > 0 && child_.running()) {
      child_.signal(SIGTERM);
      (void)child_.wait(kHang);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return http(port_, method, target, body, headers);
  }

 private:
  base::Child child_;
  uint16_t port_ = 0;
  bool ready_ = false;
};

#endif  // ORVIK_BIN

}  // namespace base::e2e
