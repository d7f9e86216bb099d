#pragma once
// orvik up on recorded Codex windows whose app reacts through the probe scenario, and what the
// chat end-to-end tests read back: atom attributes and the probe's request log.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/e2e.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/testing.h"
#include "base/utf8.h"
#include "tests/up_testing.h"

namespace tests {

// The attribute of a Codex atom's line of /api/atoms ("" when absent).
inline std::string codexAttr(const std::string& atoms, const std::string& name, const std::string& key) {
  std::string head = "@mac/codex/" + name + " ";
  for (std::string_view line : base::splitLines(atoms)) {
    if (!line.starts_with(head)) continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    for (std::string_view f : base::utf8::fields(line.substr(tab + 1)))
      if (f.starts_with(key + "=")) return std::string(f.substr(key.size() + 1));
  }
  return {};
}

// The probe log's lines with the given op.
inline std::vector<base::json::Object> probeLogged(const std::string& log, std::string_view op) {
  std::vector<base::json::Object> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto v = base::json::parse(line);
    if (v && v->is_object() && base::json::getString(v->get_object(), "op").value_or("") == op)
      out.push_back(v->get_object());
  }
  return out;
}

// What the app was asked to do, in order: "set <text>" (a text over shownBytes as "<N> 字")
// or "<act> <label>".
inline std::vector<std::string> probeDoRequests(const std::string& log, size_t shownBytes = 40) {
  std::vector<std::string> out;
  for (const auto& o : probeLogged(log, "do")) {
    std::string act = base::json::getString(o, "act").value_or("");
    std::string what = act == "set" ? base::json::getString(o, "arg").value_or("")
                                    : base::json::getString(o, "label").value_or("");
    if (what.size() > shownBytes) what = std::to_string(base::utf8::count(what)) + " 字";
    out.push_back(act + " " + what);
  }
  return out;
}

// The scenario's rules from their JSON texts.
inline base::json::Array scenarioRules(const std::vector<std::string>& texts) {
  base::json::Array rules;
  for (const std::string& r : texts) {
    auto v = base::json::parse(r);
    EXPECT_TRUE(v) << r;
    if (v) rules.push_back(*v);
  }
  return rules;
}

// orvik up com.openai.codex on the recorded trees, the app showing `first` and reacting by
// the rules.
class CodexUp {
 public:
  void start(const std::vector<std::string>& treeNames, const std::string& first,
             const std::vector<std::string>& ruleTexts) {
    const std::string src = ORVIK_TEST_SOURCE_DIR;
    base::json::Object trees;
    for (const std::string& t : treeNames) trees.emplace(t, src + "/testdata/dumps/" + t + ".json");
    startWith(std::move(trees), first, ruleTexts);
  }
  void startWith(base::json::Object trees, const std::string& first, const std::vector<std::string>& ruleTexts,
                 const std::vector<std::string>& env = {}) {
    const std::string src = ORVIK_TEST_SOURCE_DIR;
    base::json::Object apps;
    apps.emplace("com.openai.codex", first);
    base::json::Object scenario;
    scenario.emplace("trust", "yes");
    scenario.emplace("trees", std::move(trees));
    scenario.emplace("apps", apps);
    scenario.emplace("rules", scenarioRules(ruleTexts));
    const std::string scenarioPath = tmp / "scenario.json";
    log = tmp / "probe.jsonl";
    std::ofstream(scenarioPath) << base::json::encode(scenario);
    std::vector<std::string> vars = {"ORVIK_PROBE_SCENARIO=" + scenarioPath, "ORVIK_PROBE_LOG=" + log};
    vars.insert(vars.end(), env.begin(), env.end());
    ASSERT_TRUE(up.start("com.openai.codex", tmp / "home", tmp / "data", vars, {"-packs", src + "/testdata/packs"}));
  }
  // The atoms once the named one carries the key.
  std::string atomsWith(const std::string& name, const std::string& key = "rev") {
    std::string atoms;
    EXPECT_TRUE(base::e2e::eventually([&] {
      atoms = up.atoms();
      return !codexAttr(atoms, name, key).empty();
    })) << atoms;
    return atoms;
  }
  // POST /api/act on mac/codex/<atom>.
  base::e2e::HttpReply act(const std::string& atom, const std::string& verb, const std::string& arg,
                           const std::string& rev, const std::string& item = "", const std::string& expect = "") {
    base::json::Object body;
    body.emplace("addr", "mac/codex/" + atom);
    body.emplace("verb", verb);
    body.emplace("arg", arg);
    body.emplace("rev", rev);
    if (!item.empty()) body.emplace("item", item);
    if (!expect.empty()) body.emplace("expect", expect);
    return up.call("POST", "/api/act", base::json::encode(body));
  }

  base::testing::TempDir tmp;
  std::string log;
  UpProcess up;
};

}  // namespace tests
