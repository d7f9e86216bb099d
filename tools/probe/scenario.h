#pragma once
// What the stand-in probe answers for accessibility requests: trees per app, rules that
// match requests and give replies, refusals, faults and tree changes, and the request log.
//
// Scenario file (JSON; relative paths are taken from the scenario's folder):
//   {
//     "log":   "requests.jsonl",          request log, one JSON line per request received
//                                         (ORVIK_PROBE_LOG overrides it)
//     "trust": "yes",                     what `probe trust` prints
//     "trees": {"start": "../dumps/x.json", "after": {...dump object...}},
//     "apps":  {"com.example.app": "start"},   the current tree of each running app
//     "rules": [                          the first rule whose "match" members all equal the
//       {"match": {"op": "do", "idx": 3},      request's, and that has fired fewer than
//        "times": 1,                           "times" times, decides the answer:
//        "error": "moved：…", "code": 3,       a refusal, or
//        "reply": {...},                       these answer members (ok true added), or
//        "fault": "silence|junk|huge|exit",    no answer / a line that is not JSON /
//        "bytes": 6000000, "status": 0,        the usual answer padded / exit with status;
//        "stderr": "…",                        one-shot failures print this;
//        "tree": "after", "app": "…",          and afterwards the app shows that tree
//        "lag": 2}                             ("" : the app quits), or only once that many
//     ]                                        more scan or sync requests of the app came in.
//   }
//     "clipboard": {"changeCount": 7,       the Mac clipboard: its change count and, when
//                   "width": 640, "height": 480, "preview": "…"}   it holds a picture, its size
//                                         and preview text (clipPreview answers these)
// Without a deciding rule: scan answers the whole tree; sync answers the whole tree first,
// then "same" or one splice patch against the tree this child last reported; do and front
// answer ok; an app without a tree is refused with code 2. pasteImage pastes the private PNG
// file at imagePath (its size and SHA-256 go to the log as an {"op": "pasted"} line), or the
// clipboard's picture (refused when there is none or its change count is not the expected
// one), and answers verified. One-shot commands are
// matched as {"op": "dump", "bundle", "patient"} and {"op": "trust"}. Rule counts and tree
// changes are kept in "<log>.state" (under a lock), so they hold across restarts of the
// probe and are shared by all its children.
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
  int64_t lag = 0;                  // scans of the app before the change shows
};

class Scenario {
 public:
  // An empty path gives the scenario without apps (every app is not running).
  static base::Result<Scenario> load(const std::string& path);

  // Appends one line to the request log, when there is one.
  void logLine(std::string_view line) const;
  // The first rule that matches and may still fire, counted as fired.
  const Rule* fire(const base::json::Object& request);
  // The rule's tree change, once its answer is made.
  void applyTree(const Rule& rule, const base::json::Object& request);
  // The current tree of an app, nullptr when it is not running.
  const base::json::Object* tree(const std::string& bundle);
  // One scan or sync of the app: a lagging tree change comes one scan closer.
  void scanned(const std::string& bundle);
  std::string trust() const { return trust_; }
  const base::json::Object& clipboard() const { return clipboard_; }

 private:
  struct State {
    std::map<std::string, int64_t> fired;      // rule index -> times fired
    std::map<std::string, std::string> apps;   // bundle -> tree name ("" : not running)
    std::map<std::string, std::string> pending;  // bundle -> tree name still to show
    std::map<std::string, int64_t> lags;         // bundle -> scans before it shows
  };
  State readState() const;
  void writeState(const State& s) const;
  template <class F>
  void withState(F&& f);

  std::string dir_;
  std::string log_;
  std::string statePath_;
  std::string trust_ = "no";
  base::json::Object clipboard_;
  std::map<std::string, base::json::Object> trees_;
  std::map<std::string, std::string> apps_;
  std::vector<Rule> rules_;
  State memState_;
};

}  // namespace probe
