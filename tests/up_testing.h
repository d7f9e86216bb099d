#pragma once
// orvik up for the end-to-end tests: started on a port of its own choosing, its address and
// token read from the line it prints, stopped with the object.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/e2e.h"
#include "base/process.h"

namespace tests {

class UpProcess {
 public:
  UpProcess() = default;
  UpProcess(const UpProcess&) = delete;
  UpProcess& operator=(const UpProcess&) = delete;
  ~UpProcess() { stop(); }

  // Runs `orvik up -name mac <source> -addr 127.0.0.1:0 -data <data> <flags…>`; false when it
  // did not start or printed no address.
  bool start(const std::string& source, const std::string& home, const std::string& data,
             const std::vector<std::string>& env = {}, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv{ORVIK_BIN, "up", "-name", "mac", source, "-addr", "127.0.0.1:0", "-data", data};
    argv.insert(argv.end(), flags.begin(), flags.end());
    base::SpawnOptions opt;
    opt.env = base::e2e::childEnv(home, env);
    opt.pipeStdout = true;
    opt.stderrToNull = true;
    auto c = base::spawn(argv, opt);
    if (!c) return false;
    child_ = std::move(*c);
    for (int i = 0; i < 6 && !port_; ++i) {
      auto line = child_.readLine(base::e2e::kHang, 4096);
      if (!line) break;
      constexpr std::string_view head = "打开：http://127.0.0.1:";
      size_t at = line->find(head);
      if (at == std::string::npos) continue;
      std::string rest = line->substr(at + head.size());
      port_ = static_cast<uint16_t>(std::stoi(rest));
      token_ = rest.substr(rest.find("#token=") + 7);
    }
    return port_ != 0;
  }
  void stop() {
    if (child_.pid() > 0 && child_.running()) {
      child_.signal(SIGTERM);
      (void)child_.wait(base::e2e::kHang);
    }
  }

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // One request with the token.
  base::e2e::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") const {
    return base::e2e::http(port_, method, target, body, base::e2e::bearerHeader(token_));
  }
  std::string atoms() const { return call("GET", "/api/atoms").body; }

 private:
  base::Child child_;
  uint16_t port_ = 0;
  std::string token_;
};

}  // namespace tests
