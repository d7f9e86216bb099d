#include "cmd/user_tools.h"

#include <cstdio>

#include "cmd/call.h"
#include "agent/home.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"

namespace cmd {

using agent::conf;
using agent::fatal;
using agent::loadConf;
namespace {

namespace json = base::json;

void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int runAtoms(const Flags&) {
  conf c = loadConf("user.json");
  writeOut(call(c, "GET", "/api/atoms"));
  return 0;
}

bool viewArgsOk(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args[0] == "rm") return args.size() >= 2;
  if (args[0] == "push") return args.size() >= 3;
  return true;
}

int runView(const Flags&, const std::vector<std::string>& args) {
  conf c = loadConf("user.json");
  const std::string& word = args[0];
  if (word == "ls") {
    std::string body = call(c, "GET", "/api/views");
    auto v = json::parse(body);
    if (!v || !v->is_object()) fatal("GET /api/views → 200 " + body);
    std::string out;
    for (const auto& kv : v->as_object()) {
      size_t n = kv.value().is_string() ? kv.value().as_string().size() : 0;
      out += std::string(kv.key()) + "\t" + std::to_string(n) + " 字节\n";
    }
    writeOut(out);
  } else if (word == "rm") {
    // The name is escaped so that it stays one query value whatever it holds.
    call(c, "DELETE", "/api/views?name=" + base::escapePathSegment(args[1]));
  } else if (word == "push") {
    auto text = base::files::readBounded(args[2], kViewFileMaxBytes);
    if (!text) fatal(text.error().text());
    json::Object o;
    o.emplace("name", json::String(args[1]));
    o.emplace("text", json::String(*text));
    call(c, "POST", "/api/views", json::Value(std::move(o)));
    writeOut("已发布 " + args[1] + " ；打开着的页面会立刻看到\n");
  }
  return 0;
}

}  // namespace cmd
