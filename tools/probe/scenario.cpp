/*
 * Turns a scenario file into trees, apps and rules, then picks a rule for a request and tracks
 * which tree an app shows. What load reads stays fixed; whatever changes afterwards (fire counts,
 * current trees, delayed changes) lives in a State reached through withState, either in memory or
 * in a file beside the log. A caller uses fire to get a rule, applyTree to put its tree change in
 * force, scanned to count a delayed change down, and tree to look up the result.
 */
#include "tools/probe/scenario.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"

namespace probe {

namespace {

// 64 << 20 is 67,108,864 bytes, applied separately to the scenario and to each tree file it names.
constexpr size_t kScenarioMaxBytes = size_t{64} << 20;
constexpr size_t kStateMaxBytes = size_t{4} << 20;

// With dir "/t", "x.json" becomes "/t/x.json". An empty path stays empty, so an empty "log" still
// means no log rather than the folder itself.
std::string resolve(const std::string& dir, const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  return dir + "/" + p;
}

// Only the rule's members are checked, so extra request members don't matter: {"op":"do"} fits
// {"op":"do","idx":3}, but not the other way round. An empty match fits every request.
bool matches(const base::json::Object& match, const base::json::Object& request) {
  for (const auto& [k, v] : match) {
    const base::json::Value* got = request.if_contains(k);
    if (!got || *got != v) return false;
  }
  return true;
}

base::Result<Rule> decodeRule(const base::json::Value& v) {
  auto o = base::json::asObject(v, "rule");
  if (!o || !*o) return base::fail("rule: not an object");
  const auto& r = **o;
  Rule rule;
  // A missing "match" is not an error; it leaves the rule matching everything.
  if (auto m = base::json::getObject(r, "match"); m && *m) rule.match = **m;
  else if (!m) return base::fail(m.error());
  auto times = base::json::getInt(r, "times", -1);
  auto code = base::json::getInt(r, "code", 1);
  auto bytes = base::json::getInt(r, "bytes", 0);
  auto status = base::json::getInt(r, "status", 1);
  auto fault = base::json::getString(r, "fault");
  auto err = base::json::getString(r, "stderr");
  auto app = base::json::getString(r, "app");
  auto lag = base::json::getInt(r, "lag", 0);
  if (!lag) return base::fail(lag.error());
  rule.lag = *lag;
  // Collects a pointer per failed field, null for good ones, and reports the first. This has to
  // come before the dereferences below.
  for (auto* e : {times ? nullptr : &times.error(), code ? nullptr : &code.error(), bytes ? nullptr : &bytes.error(),
                  status ? nullptr : &status.error(), fault ? nullptr : &fault.error(), err ? nullptr : &err.error(),
                  app ? nullptr : &app.error()})
    if (e) return base::fail(*e);
  rule.times = *times;
  rule.code = *code;
  rule.bytes = *bytes;
  rule.status = *status;
  rule.fault = *fault;
  rule.stderrText = *err;
  rule.app = *app;
  if (auto rep = base::json::getObject(r, "reply"); rep && *rep) rule.reply = **rep;
  // Being optional, error and tree keep "not given" apart from an empty string, which for tree
  // means that the app quits.
  if (const auto* e = base::json::find(r, "error"); e && e->is_string()) rule.error = std::string(e->get_string());
  if (const auto* t = base::json::find(r, "tree"); t && t->is_string()) rule.tree = std::string(t->get_string());
  static const std::string_view faults[] = {"", "silence", "junk", "huge", "exit"};
  if (std::find(std::begin(faults), std::end(faults), rule.fault) == std::end(faults))
    return base::fail(base::format("unknown fault %q", rule.fault));
  return rule;
}

}  // namespace

base::Result<Scenario> Scenario::load(const std::string& path) {
  Scenario s;
  // Read before the empty-path return, so logging and shared state work without a scenario too.
  s.log_ = base::env::get("ORVIK_PROBE_LOG");
  if (path.empty()) {
    if (!s.log_.empty()) s.statePath_ = s.log_ + ".state";
    return s;
  }
  auto text = base::files::readBounded(path, kScenarioMaxBytes);
  if (!text) return base::fail(base::errorf("scenario %s: %w", path, text.error()));
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return base::fail(base::format("scenario %s: not a JSON object", path));
  const auto& o = v->get_object();
  s.dir_ = base::files::dirName(path);
  if (s.log_.empty()) {
    auto log = base::json::getString(o, "log");
    if (log) s.log_ = resolve(s.dir_, *log);
  }
  if (!s.log_.empty()) s.statePath_ = s.log_ + ".state";
  // A scenario that doesn't mention trust gets "yes"; with no scenario the member's "no" stands.
  if (auto t = base::json::getString(o, "trust", "yes"); t) s.trust_ = *t;
  if (auto trees = base::json::getObject(o, "trees"); trees && *trees) {
    for (const auto& [name, tv] : **trees) {
      base::json::Value tree = tv;
      if (tv.is_string()) {
        std::string file = resolve(s.dir_, std::string(tv.get_string()));
        auto data = base::files::readBounded(file, kScenarioMaxBytes);
        if (!data) return base::fail(base::errorf("tree %s: %w", std::string(name), data.error()));
        auto parsed = base::json::parse(*data);
        if (!parsed) return base::fail(base::errorf("tree %s: %w", std::string(name), parsed.error()));
        tree = std::move(*parsed);
      }
      if (!tree.is_object()) return base::fail(base::format("tree %s: not an object", std::string(name)));
      s.trees_[std::string(name)] = tree.get_object();
    }
  }
  if (auto clip = base::json::getObject(o, "clipboard"); clip && *clip) s.clipboard_ = **clip;
  if (auto apps = base::json::getStringMap(o, "apps"); apps) s.apps_ = *apps;
  else return base::fail(apps.error());
  // Trees are loaded before apps and rules so that a mistyped tree name fails here, not at a later
  // request. An empty name passes: that app is not running.
  for (const auto& [bundle, name] : s.apps_)
    if (!name.empty() && !s.trees_.contains(name))
      return base::fail(base::format("app %s: no tree %q", bundle, name));
  if (auto rules = base::json::getArray(o, "rules"); rules && *rules) {
    for (const auto& rv : **rules) {
      auto r = decodeRule(rv);
      if (!r) return base::fail(base::errorf("scenario %s: %w", path, r.error()));
      if (r->tree && !r->tree->empty() && !s.trees_.contains(*r->tree))
        return base::fail(base::format("rule: no tree %q", *r->tree));
      s.rules_.push_back(std::move(*r));
    }
  } else if (!rules) {
    return base::fail(rules.error());
  }
  return s;
}

void Scenario::logLine(std::string_view line) const {
  if (log_.empty()) return;
  int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l(line);
  // Adds the newline only when it is missing, so "a" and "a\n" log the same line.
  if (l.empty() || l.back() != '\n') l += '\n';
  size_t off = 0;
  // write may take only part of the line, so the rest is sent from off onwards.
  while (off < l.size()) {
    ssize_t n = ::write(fd, l.data() + off, l.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// A state that can't be read or parsed counts as empty: no rule has fired and the apps are as the
// scenario lists them.
Scenario::State Scenario::readState() const {
  State s;
  auto data = base::files::readBounded(statePath_, kStateMaxBytes);
  if (!data) return s;
  auto v = base::json::parse(*data);
  if (!v || !v->is_object()) return s;
  const auto& o = v->get_object();
  if (auto f = base::json::getObject(o, "fired"); f && *f)
    for (const auto& [k, n] : **f)
      if (n.is_int64()) s.fired[std::string(k)] = n.get_int64();
  if (auto a = base::json::getStringMap(o, "apps"); a) s.apps = *a;
  if (auto p = base::json::getStringMap(o, "pending"); p) s.pending = *p;
  if (auto l = base::json::getObject(o, "lags"); l && *l)
    for (const auto& [k, n] : **l)
      if (n.is_int64()) s.lags[std::string(k)] = n.get_int64();
  return s;
}

void Scenario::writeState(const State& s) const {
  base::json::Object o;
  o.emplace("fired", base::json::sortedObject(s.fired));
  o.emplace("apps", base::json::sortedObject(s.apps));
  // lags has entries only for pending apps, so both can be left out together.
  if (!s.pending.empty()) {
    o.emplace("pending", base::json::sortedObject(s.pending));
    o.emplace("lags", base::json::sortedObject(s.lags));
  }
  (void)base::files::writeAtomic(statePath_, base::json::encode(o));
}

// Runs f on the shared state (kept beside the log, so that it survives restarts of the
// probe and is shared by its children), under a lock.
template <class F>
void Scenario::withState(F&& f) {
  if (statePath_.empty()) {
    f(memState_);
    return;
  }
  // The lock is held from reading to writing, so one process's update can't overwrite another's. f
  // must not call withState again: the second open would wait for the first one's lock.
  std::string lockPath = statePath_ + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  State s = readState();
  State before = s;
  f(s);
  // Plain lookups leave the state unchanged and so write nothing.
  if (s.fired != before.fired || s.apps != before.apps || s.pending != before.pending || s.lags != before.lags)
    writeState(s);
  if (fd >= 0) ::close(fd);
}

const Rule* Scenario::fire(const base::json::Object& request) {
  const Rule* chosen = nullptr;
  withState([&](State& st) {
    for (size_t k = 0; k < rules_.size(); ++k) {
      const Rule& r = rules_[k];
      if (!matches(r.match, request)) continue;
      // Counts are kept by position in the rule list, so reordering rules while keeping the state
      // file gives them each other's counts.
      std::string key = std::to_string(k);
      // With times 2, counts 0 and 1 fire; at 2 the rule is passed over and a later match can
      // answer. A negative times skips the check.
      if (r.times >= 0 && st.fired[key] >= r.times) continue;
      ++st.fired[key];
      chosen = &r;
      return;
    }
  });
  return chosen;
}

void Scenario::applyTree(const Rule& rule, const base::json::Object& request) {
  if (!rule.tree) return;
  std::string app = rule.app;
  if (app.empty())
    if (const auto* b = request.if_contains("bundle"); b && b->is_string()) app = b->get_string();
  withState([&](State& st) {
    // The app keeps its present tree for now; a newer delayed change replaces one still waiting.
    if (rule.lag > 0) {
      st.pending[app] = *rule.tree;
      st.lags[app] = rule.lag;
      return;
    }
    // Drops any waiting change, which scanned would otherwise put over this newer tree.
    st.pending.erase(app);
    st.lags.erase(app);
    st.apps[app] = *rule.tree;
  });
}

void Scenario::scanned(const std::string& bundle) {
  withState([&](State& st) {
    auto p = st.pending.find(bundle);
    if (p == st.pending.end()) return;
    // With lag 2, the first call leaves 1 and returns; the second reaches 0 and switches the tree.
    if (--st.lags[bundle] > 0) return;
    st.apps[bundle] = p->second;
    st.pending.erase(p);
    st.lags.erase(bundle);
  });
}

const base::json::Object* Scenario::tree(const std::string& bundle) {
  std::string name;
  bool known = false;
  withState([&](State& st) {
    if (auto it = st.apps.find(bundle); it != st.apps.end()) {
      name = it->second;
      known = true;
    }
  });
  // A recorded change wins over the scenario, even an empty name, so an app that has quit doesn't
  // come back through apps_.
  if (!known) {
    auto it = apps_.find(bundle);
    if (it == apps_.end()) return nullptr;
    name = it->second;
  }
  if (name.empty()) return nullptr;
  // The name may come from a state file saved under another scenario, so it can be absent here.
  // The pointer returned is into trees_ and lasts as long as this Scenario.
  auto t = trees_.find(name);
  return t == trees_.end() ? nullptr : &t->second;
}

}  // namespace probe
