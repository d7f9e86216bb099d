#pragma once
// Test fixture of the accessibility source: a temporary home, a scenario for the probe
// written per test, the probe's request log, a fake clock and an environment of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "capture/ax_driver.h"
#include "capture/dump_outline.h"
#include "capture/pack.h"
#include "capture/testing.h"

namespace capture::testing {

// A window holding n nodes in all (the window and n - 1 texts).
inline std::string windowOutline(size_t n, std::string_view title = "Main") {
  std::string o = "Window \"" + std::string(title) + "\"\n";
  for (size_t k = 1; k < n; ++k) o += "  StaticText v=\"line " + std::to_string(k) + "\"\n";
  return o;
}

// A tree for a scenario: the outline's dump JSON, with extra top-level members.
inline base::json::Value treeOf(std::string_view outline, std::string_view bundle,
                                const base::json::Object& extra = {}) {
  auto text = outline::toJSON(outline, bundle);
  EXPECT_TRUE(text) << (text ? "" : text.error().text());
  auto v = base::json::parse(text ? *text : "{}");
  base::json::Object o = v ? v->get_object() : base::json::Object{};
  for (const auto& [k, val] : extra) o[k] = val;
  return o;
}

// Records what the source asks the browser opener to open.
class RecordingOpener final : public BrowserOpener {
 public:
  base::Result<void> open(const std::string& bundle, const std::string& url) override {
    calls.push_back({bundle, url});
    return {};
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

// The stand-in with a granted window.
class GrantedWindow : public StandInChat {
 public:
  bool windowAllowed(const AXDriver&) override { return true; }
};

class AXFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ax-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A probe path of this test's own: its children are not shared with other tests.
    probe = dir + "/probe";
    std::filesystem::create_symlink(probePath(), probe);
    log = dir + "/requests.jsonl";
    ::setenv("ORVIK_HOME", (dir + "/home").c_str(), 1);
    ::setenv("ORVIK_PROBE_LOG", log.c_str(), 1);
    ::setenv("ORVIK_PROBE_SCENARIO", (dir + "/scenario.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVIK_HOME");
    ::unsetenv("ORVIK_PROBE_LOG");
    ::unsetenv("ORVIK_PROBE_SCENARIO");
    std::filesystem::remove_all(dir);
  }

  // Forgets the requests and the probe's rule counts (between cases of one test).
  void freshLog() {
    std::filesystem::remove(log);
    std::filesystem::remove(log + ".state");
  }

  // Writes the scenario: trees by name, running apps, and rules as JSON text.
  void scenario(const std::map<std::string, base::json::Value>& trees, const std::map<std::string, std::string>& apps,
                std::string_view rules = "[]") {
    base::json::Object o;
    base::json::Object t;
    for (const auto& [name, tree] : trees) t[name] = tree;
    o["trees"] = std::move(t);
    base::json::Object a;
    for (const auto& [bundle, name] : apps) a[bundle] = name;
    o["apps"] = std::move(a);
    auto r = base::json::parse(rules);
    ASSERT_TRUE(r) << rules;
    o["rules"] = *r;
    std::ofstream(dir + "/scenario.json") << base::json::encode(o);
  }
  // One app with one tree.
  void oneApp(std::string_view bundle, std::string_view outline, std::string_view rules = "[]",
              const base::json::Object& extra = {}) {
    scenario({{"start", treeOf(outline, bundle, extra)}}, {{std::string(bundle), "start"}}, rules);
  }

  std::unique_ptr<AXDriver> driver(const std::string& bundle, std::vector<Pack> packs = {},
                                   std::shared_ptr<ChatHooks> chat = nullptr) {
    AXOptions opt;
    opt.clock = &clock;
    opt.chat = std::move(chat);
    opt.opener = &opener;
    opt.env = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    return std::make_unique<AXDriver>(bundle, probe, std::move(packs), std::move(opt));
  }

  // The requests the probe received, in order.
  std::vector<base::json::Object> requests() const {
    std::vector<base::json::Object> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) {
      auto v = base::json::parse(l);
      if (v && v->is_object()) out.push_back(v->get_object());
    }
    return out;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(std::string(r.at("op").as_string()));
    return out;
  }
  std::string lastOp() const {
    auto o = ops();
    return o.empty() ? std::string() : o.back();
  }
  std::vector<std::string> rawLines() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static Pack packOf(std::string_view text) {
    auto p = parsePack(text, "/packs/test");
    EXPECT_TRUE(p) << text;
    return p ? *p : Pack{};
  }

  std::string dir, probe, log;
  base::FakeClock clock;
  std::map<std::string, std::string> env;
  RecordingOpener opener;
};

inline const Atom* atomNamed(const std::vector<Atom>& atoms, std::string_view name) {
  for (const Atom& a : atoms)
    if (a.Name == name) return &a;
  return nullptr;
}

inline Item itemOf(std::string text, Attrs attrs = {}, int ref = -1) {
  Item it;
  it.Text = std::move(text);
  it.Attrs = std::move(attrs);
  it.ref = ref;
  return it;
}

inline std::vector<std::string> namesOf(const std::vector<Atom>& atoms) {
  std::vector<std::string> out;
  for (const Atom& a : atoms) out.push_back(a.Name);
  return out;
}

}  // namespace capture::testing
