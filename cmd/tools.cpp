// The tools that talk to a relay: pair and login.
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "cmd/call.h"
#include "cmd/commands.h"
#include "agent/home.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace cmd {

using agent::conf;
using agent::fatal;
using agent::saveConf;
namespace {

namespace json = base::json;

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  constexpr std::string_view kLocalSuffix = ".local";
  if (name.ends_with(kLocalSuffix)) name.resize(name.size() - kLocalSuffix.size());
  return name;
}

// A string member of an answer, matched without regard to case; empty when it does not decode.
std::string answerField(const std::string& body, std::string_view key) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  auto s = json::getString(v->as_object(), key);
  return s ? *s : std::string();
}

// An answer without the token asked for: nothing is written.
std::string unreadableAnswer(const std::string& body) {
  constexpr size_t kShownChars = 200;
  return base::format(kUnreadableAnswerText, base::utf8::truncate(body, kShownChars));
}

}  // namespace

int runPair(const Flags& f, const std::vector<std::string>& args) {
  std::string name = f.name.empty() ? hostName() : f.name;
  json::Object req;
  req.emplace("code", json::String(args[1]));
  req.emplace("device", json::String(name));
  std::string answer = call(conf{args[0], "", ""}, "POST", "/api/agent/register", json::Value(std::move(req)));
  auto v = json::parse(answer);
  std::string token, device;
  if (v && v->is_object()) {
    auto t = json::getString(v->as_object(), "Token");
    auto d = json::getString(v->as_object(), "Device");
    if (t && d) {
      token = *t;
      device = *d;
    }
  }
  if (token.empty() || device.empty()) fatal(unreadableAnswer(answer));
  saveConf("agent.json", args[0], token, device);
  std::printf("已配对，设备名 %s 。接着运行：orvik agent <bundle>…\n", device.c_str());
  return 0;
}

int runLogin(const Flags&, const std::vector<std::string>& args) {
  auto pass = passwordArgument(args[2]);
  if (!pass) fatal(pass.error().text());
  json::Object req;
  req.emplace("user", json::String(args[1]));
  req.emplace("pass", json::String(*pass));
  std::string answer = call(conf{args[0], "", ""}, "POST", "/api/login", json::Value(std::move(req)));
  std::string token = answerField(answer, "Token");
  if (token.empty()) fatal(unreadableAnswer(answer));
  saveConf("user.json", args[0], token, "");
  std::printf("已登录\n");
  return 0;
}

}  // namespace cmd
