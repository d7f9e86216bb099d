#pragma once
// The commands that run an agent or a local relay: demo, up and agent.
#include <memory>
#include <string>
#include <vector>

#include "cmd/cli.h"
#include "base/http_server.h"
#include "base/io.h"
#include "capture/pack.h"
#include "relay/relay.h"

namespace cmd {



inline constexpr std::string_view kLocalAddr = "127.0.0.1:8787";
inline constexpr std::string_view kLocalUser = "local";
inline constexpr int kLocalIoThreads = 2;

// A relay served on a local listener, with the session of the account "local".
struct localRelay {
  std::unique_ptr<relay::Relay> r;  // outlives the threads and the server below
  std::unique_ptr<base::IoThreads> io;
  std::unique_ptr<base::HttpServer> server;
  std::string base;   // "http://" and the listener's address
  std::string token;  // session token of "local"
  ~localRelay();
};

// Builds the relay of dir, adds the account "local", listens on addr and serves it, and
// writes user.json for this relay into confHome. Every failure ends the process.
std::unique_ptr<localRelay> local(const std::string& addr, const std::string& dir, const std::string& confHome);


int runDemo(const Flags& f);
int runUp(const Flags& f, const std::vector<std::string>& args);
int runAgent(const Flags& f, const std::vector<std::string>& args);

inline constexpr std::string_view kNoSourcesText = "至少给一个 bundle id，或加 --demo";

}  // namespace cmd
