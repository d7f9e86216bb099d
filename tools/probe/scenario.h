#pragma once
// What the stand-in probe answers for accessibility requests: trees per app, rules that
// match requests and give replies, refusals, faults and tree changes, and the request log.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace probe {

struct Rule {
  base::json::Object match;  // every member must equal the request's
  int64_t times = -1;        // how often it fires; -1 without limit
  std::optional<base::json::Object> reply;
  std::optional<std::string> error;
  int64_t code = 1;
  std::string fault;  // silence, junk, huge, exit
  int64_t bytes = 0;  // huge: size of the padding member
  int64_t status = 1;  // exit and one-shot failures
  std::string stderrText;
  std::optional<std::string> tree;  // the app's tree afterwards ("" : the app quits)
  std::string app;                  // the app whose tree changes (default: the request's bundle)
};

// What one request gets.
struct Outcome {
  const Rule* rule = nullptr;  // the rule that fired, if any
};

class Scenario {
 public:
  // An empty path gives the scenario without apps (every app is not running).
  static base::Result<Scenario> load(const std::string& path);

  // Appends one line to the request log, when there is one.
  void logLine(std::string_view line) const;
  // The first rule that matches and may still fire, counted as fired; applies its tree change.
  const Rule* fire(const base::json::Object& request);
  // The current tree of an app, nullptr when it is not running.
  const base::json::Object* tree(const std::string& bundle);
  std::string trust() const { return trust_; }

 private:
  struct State {
    std::map<std::string, int64_t> fired;      // rule index -> times fired
    std::map<std::string, std::string> apps;   // bundle -> tree name ("" : not running)
  };
  State readState() const;
  void writeState(const State& s) const;
  template <class F>
  void withState(F&& f);

  std::string dir_;
  std::string log_;
  std::string statePath_;
  std::string trust_ = "no";
  std::map<std::string, base::json::Object> trees_;
  std::map<std::string, std::string> apps_;
  std::vector<Rule> rules_;
  State memState_;
};

}  // namespace probe
