/*
 * Exchanges JSON lines with a separate probe process and decodes what it answers. A Probe starts
 * its child on the first call and keeps it for later ones; its mutex is held for the whole
 * exchange, so one request and its answer finish before the next begin. After a broken pipe, a
 * timeout or an unreadable answer the child is ended, and the next call starts a new one. probeAt
 * shares Probes across the process, while runProbe starts a process for a single run. The request
 * builders feed call, and decodeSyncAnswer turns an answer line into a SyncAnswer.
 */
#include "capture/probe.h"

#include <map>
#include <thread>

#include "base/format.h"
#include "base/utf8.h"

namespace capture {

namespace {

constexpr std::chrono::seconds kProbeReapTimeout{30};
constexpr size_t kProbeRunOutputMaxBytes = kProbeAnswerMaxBytes;

std::string encodeRequest(const base::json::Object& request) {
  // A request goes out with its keys sorted.
  std::map<std::string_view, const base::json::Value*> keys;
  // The map holds views and pointers into request, so values are copied only once, into sorted.
  for (const auto& [k, v] : request) keys[k] = &v;
  base::json::Object sorted;
  sorted.reserve(keys.size());
  for (const auto& [k, v] : keys) sorted.emplace(k, *v);
  std::string line = base::json::encode(sorted);
  line += '\n';
  return line;
}

// Leaves the ProbeErr empty, which tells a failed exchange from an answer in which the probe
// itself reports an error.
ProbeFailure probeFailure(base::Error e) { return ProbeFailure{std::move(e), std::nullopt}; }

// mu guards the map only; each Probe has its own lock. Holding Probes by pointer keeps their
// addresses fixed while the map grows.
struct ProbeRegistry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Probe>, std::less<>> probes;
};

ProbeRegistry& probeRegistry() {
  static ProbeRegistry* r = new ProbeRegistry;  // outlives every caller
  return *r;
}

}  // namespace

Probe::~Probe() {
  std::lock_guard lock(mu);
  endChild();
}

// Gives -1 while no child is running. It takes the same lock as call, so it can wait until a
// running exchange is over.
pid_t Probe::pid() {
  std::lock_guard lock(mu);
  return cmd ? cmd->pid() : -1;
}

void Probe::setAnswerTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(mu);
  answerTimeout_ = t;
}

// The caller must hold mu. Waiting for the killed child is left to a detached thread, so the
// caller is not held up for as much as 30 seconds. The child is moved into that thread before cmd
// is reset, which leaves the thread as its owner.
void Probe::endChild() {
  if (!cmd) return;
  cmd->kill();
  std::thread([child = std::move(*cmd)]() mutable { (void)child.wait(kProbeReapTimeout); }).detach();
  cmd.reset();
}

ProbeResult<std::string> Probe::call(const base::json::Object& request) {
  std::lock_guard lock(mu);
  if (!cmd) {
    base::SpawnOptions opt;
    opt.pipeStdin = true;
    opt.pipeStdout = true;
    opt.stderrToNull = true;  // never read
    auto child = base::spawn({path_, "serve"}, opt);
    if (!child) {
      // Errors that start with "pipe:" are passed on as they are; other start failures get a
      // prefix.
      if (child.error().text().starts_with("pipe:")) return std::unexpected(probeFailure(child.error()));
      return std::unexpected(probeFailure(base::errorf("探针起不来：%w", child.error())));
    }
    cmd.emplace(std::move(*child));
  }
  std::string line = encodeRequest(request);
  if (auto w = cmd->write(line, answerTimeout_); !w) {
    // Part of the request may already be in the pipe, and a further request would be appended to
    // it, so this child is not used again.
    endChild();
    return std::unexpected(probeFailure(base::errorf("探针断了：%w", w.error())));
  }
  auto answer = cmd->readLine(answerTimeout_, kProbeAnswerMaxBytes);
  if (!answer) {
    // After a timeout the answer could still arrive later and be read as the answer to the next
    // request. Ending the child rules that out.
    endChild();
    if (answer.error().is(base::ErrorKind::timeout)) return std::unexpected(probeFailure(base::Error("探针超时")));
    return std::unexpected(probeFailure(base::errorf("探针断了：%w", answer.error())));
  }
  auto v = base::json::parse(*answer);
  bool ok = false;
  std::string msg;
  int64_t code = 0;
  bool decoded = v && v->is_object();
  if (decoded) {
    const auto& o = v->get_object();
    auto okv = base::json::getBool(o, "ok");
    auto errv = base::json::getString(o, "error");
    auto codev = base::json::getInt(o, "code");
    // All three reads must succeed; otherwise the answer is treated like text that is not JSON,
    // and the child is ended.
    decoded = okv && errv && codev;
    if (decoded) {
      ok = *okv;
      msg = std::move(*errv);
      code = *codev;
    }
  }
  if (!decoded) {
    endChild();
    return std::unexpected(probeFailure(base::Error("探针的回答不是 JSON")));
  }
  // A refusal by the probe is still a complete exchange, so the child stays. The message and code
  // travel in ProbeErr.
  if (!ok) return std::unexpected(ProbeFailure{base::Error(msg), ProbeErr{msg, code}});
  // The caller gets the answer as text with a newline at its end; the parsed value served only to
  // read ok, error and code.
  answer->push_back('\n');
  return std::move(*answer);
}

// Returns the one Probe for this path and key; another key with the same path gets its own child.
// No entry is erased from the registry, so the reference stays valid.
Probe& probeAt(std::string_view path, std::string_view key) {
  ProbeRegistry& r = probeRegistry();
  std::string k;
  k.reserve(path.size() + 1 + key.size());
  k.append(path);
  // The zero byte keeps pairs apart that would otherwise join to the same string, such as "ab"
  // with "c" and "a" with "bc".
  k.push_back('\0');
  k.append(key);
  // Covers the lookup only. No child is started here, so a slow call on one Probe does not block
  // finding another.
  std::lock_guard lock(r.mu);
  auto it = r.probes.find(k);
  if (it == r.probes.end()) it = r.probes.emplace(k, std::make_unique<Probe>(std::string(path))).first;
  return *it->second;
}

ProbeRun runProbe(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::run(argv, timeout, {}, kProbeRunOutputMaxBytes);
  ProbeRun out;
  if (!r) {
    // On this path out.out stays empty; a timeout gets its own message and other errors are passed
    // on.
    out.err = r.error().is(base::ErrorKind::timeout) ? base::Error("探针超时") : r.error();
    return out;
  }
  out.out = std::move(r->out);
  // With a good exit status err stays unset, even if the process wrote to its error output.
  if (r->status.ok()) return out;
  std::string_view err = base::utf8::trimSpace(r->err);
  std::string_view so = base::utf8::trimSpace(out.out);
  // The error text is the first of these that exists: error output, standard output, signal
  // number, exit code. out.out keeps the untrimmed output in each case.
  if (!err.empty()) out.err = base::Error(std::string(err));
  else if (!so.empty()) out.err = base::Error(std::string(so));
  else if (r->status.signal) out.err = base::Error(base::format("signal: %d", r->status.signal));
  else out.err = base::Error(base::format("exit status %d", r->status.code));
  return out;
}

base::json::Object scanRequest(std::string_view op, bool browser, std::string_view bundle, int64_t budget) {
  base::json::Object o;
  o.emplace("op", op);
  o.emplace("browser", browser);
  o.emplace("bundle", bundle);
  o.emplace("patient", false);
  o.emplace("budget", budget);
  return o;
}

base::json::Object DoRequest::toJSON() const {
  base::json::Object o;
  o.emplace("op", "do");
  o.emplace("browser", browser);
  o.emplace("windowScope", windowScope);
  o.emplace("composing", composing);
  o.emplace("chatRoot", chatRoot);
  o.emplace("chatPage", chatPage);
  o.emplace("chatURL", chatURL);
  o.emplace("linkDocument", linkDocument);
  o.emplace("linkTarget", linkTarget);
  o.emplace("linkRoot", linkRoot);
  o.emplace("scope", scope);
  o.emplace("draftIndex", draftIndex);
  o.emplace("strict", strict);
  o.emplace("bundle", bundle);
  o.emplace("idx", idx);
  o.emplace("act", act);
  o.emplace("role", role);
  o.emplace("label", label);
  o.emplace("arg", arg);
  return o;
}

base::json::Object frontRequest(std::string_view bundle) {
  base::json::Object o;
  o.emplace("op", "front");
  o.emplace("bundle", bundle);
  return o;
}

// isScan tells which kind of request the line answers: a scan must hold a dump, a sync answer may
// come without one.
base::Result<SyncAnswer> decodeSyncAnswer(std::string_view line, bool isScan) {
  auto v = base::json::parse(line);
  if (!v) return base::fail(base::errorf("探针输出看不懂：%w", v.error()));
  auto obj = base::json::asObject(*v, "answer");
  // A JSON null passes asObject without an error but holds no object, so it is given the error
  // text "null" here.
  if (!obj || !*obj) return base::fail(base::errorf("探针输出看不懂：%w", obj ? base::Error("null") : obj.error()));
  const auto& o = **obj;
  SyncAnswer a;
  auto same = base::json::getBool(o, "same");
  auto busy = base::json::getBool(o, "busy");
  auto deferred = base::json::getInt(o, "deferred");
  auto full = base::json::getBool(o, "full");
  auto count = base::json::getInt(o, "count");
  // Reports the first failed field in this order; the pointers refer to the results above, which
  // live until the function returns.
  for (const base::Error* e : {same ? nullptr : &same.error(), busy ? nullptr : &busy.error(),
                               deferred ? nullptr : &deferred.error(), full ? nullptr : &full.error(),
                               count ? nullptr : &count.error()})
    if (e) return base::fail(base::errorf("探针输出看不懂：%w", *e));
  a.same = *same;
  a.busy = *busy;
  a.deferred = *deferred;
  a.full = *full;
  a.count = *count;
  // The patch may be missing, but one that is present and cannot be decoded fails the whole
  // answer.
  if (const base::json::Value* p = base::json::find(o, "patch")) {
    auto patch = decodePatch(*p);
    if (!patch) return base::fail(base::errorf("探针输出看不懂：%w", patch.error()));
    a.patch = std::move(*patch);
  }
  // Outside a scan a dump is read only when full is set and neither same nor busy is: full with
  // busy gives an answer without a dump.
  if (isScan || (a.full && !a.same && !a.busy)) {
    auto d = decodeDump(o);
    if (!d) return base::fail(base::errorf("探针输出不是 dump：%w", d.error()));
    d->link();
    a.dump = std::move(*d);
  }
  return a;
}

}  // namespace capture
