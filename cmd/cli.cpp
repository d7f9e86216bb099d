#include "cmd/cli.h"

#include <string_view>

#include "base/format.h"

namespace cmd {
namespace {

struct flagDef {
  const char* name;
  bool isSwitch;
  const char* help;
  std::string Flags::*text;
  bool Flags::*on;
  const char* def;
};

// In name order, as the list prints them.
const flagDef kFlags[] = {
    {"addr", false, "监听地址", &Flags::addr, nullptr, ""},
    {"data", false, "数据目录", &Flags::data, nullptr, ""},
    {"demo", true, "同时带上演示来源", nullptr, &Flags::demo, ""},
    {"dump", false, "已有的 dump 文件", &Flags::dump, nullptr, ""},
    {"name", false, "设备名", &Flags::name, nullptr, ""},
    {"packs", false, "插件包目录", &Flags::packs, nullptr, "packs"},
    {"signup", true, "开放注册", nullptr, &Flags::signup, ""},
    {"views", false, "启动时发布的界面配置目录（orvik up）", &Flags::views, nullptr, ""},
};

const flagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return out = false, true;
  return false;
}

}  // namespace

Parsed parseFlags(const std::vector<std::string>& argv) {
  Parsed p;
  size_t i = 0;
  while (i < argv.size()) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') {
      p.args.push_back(argv[i++]);
      continue;
    }
    if (a == "--") {
      // The next argument is positional whatever it looks like; flags may follow it.
      ++i;
      if (i < argv.size()) p.args.push_back(argv[i++]);
      continue;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      p.error = base::format("bad flag syntax: %s", a);
      return p;
    }
    std::string_view name = body, value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    ++i;
    const flagDef* f = findFlag(name);
    if (!f) {
      if (name == "h" || name == "help") {
        p.help = true;
        return p;
      }
      p.error = base::format("flag provided but not defined: -%s", name);
      return p;
    }
    if (f->isSwitch) {
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        p.error = base::format("invalid boolean value %q for -%s: parse error", value, name);
        return p;
      }
      p.flags.*(f->on) = on;
      continue;
    }
    if (!hasValue) {
      if (i >= argv.size()) {
        p.error = base::format("flag needs an argument: -%s", name);
        return p;
      }
      value = argv[i++];
    }
    p.flags.*(f->text) = std::string(value);
  }
  return p;
}

std::string flagUsage(const std::string& word) {
  std::string out = base::format("Usage of %s:\n", word);
  for (const auto& f : kFlags) {
    out += base::format("  -%s", f.name);
    if (!f.isSwitch) out += " string";
    out += base::format("\n    \t%s", f.help);
    if (*f.def) out += base::format(" (default %q)", f.def);
    out += "\n";
  }
  return out;
}

}  // namespace cmd
