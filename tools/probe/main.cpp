// probe: the accessibility and file-change helper on this platform. The file-change feed
// and project access are real; accessibility requests are answered from a scenario file
// (ORVIK_PROBE_SCENARIO or --scenario <file>).
//
//   probe [--scenario FILE] serve            one JSON request per line, one JSON answer per line
//   probe [--scenario FILE] dump BUNDLE [--patient]
//   probe [--scenario FILE] trust
//   probe project-access BASE64-OF-FOLDER
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "tools/probe/fs_feed.h"
#include "tools/probe/scenario.h"

namespace probe {

namespace {

constexpr int kExitUsage = 2;
constexpr int64_t kCodeOther = 1;
constexpr int64_t kCodeNotRunning = 2;
constexpr double kFsDefaultHours = 24;
// A hundred years, 876000 hours, is about 3.15e18 ns and fits the int64_t that FsFeed::changed
// converts it to, whose limit is about 9.22e18.
constexpr double kFsMaxHours = 24 * 365 * 100;
constexpr size_t kPasteMaxBytes = size_t{64} << 20;
constexpr size_t kPngHeadBytes = 24;  // signature, IHDR length and type, width, height

using base::json::Array;
using base::json::Object;
using base::json::Value;

Object refusal(std::string_view msg, int64_t code) {
  Object o;
  o.emplace("ok", false);
  o.emplace("error", msg);
  o.emplace("code", code);
  return o;
}

Object okAnswer() {
  Object o;
  o.emplace("ok", true);
  return o;
}

std::string stringMember(const Object& o, std::string_view key) {
  if (auto s = base::json::getString(o, key); s) return *s;
  return {};
}

// The pointer goes into tree and lives no longer than it; null when "nodes" is absent or not an
// array.
const Array* nodesOf(const Object& tree) {
  const Value* n = tree.if_contains("nodes");
  return n && n->is_array() ? &n->get_array() : nullptr;
}

Object dumpAnswer(const Object& tree) {
  Object o = okAnswer();
  for (const auto& [k, v] : tree) o[k] = v;
  return o;
}

// The smallest single splice that turns old into now.
Object patchAnswer(const Array& old, const Array& now) {
  // Example: old [a, b, c, d] and now [a, x, d] share one node at each end, which gives at 1, del
  // 2, nodes [x] and count 3.
  size_t pre = 0;
  while (pre < old.size() && pre < now.size() && old[pre] == now[pre]) ++pre;
  size_t suf = 0;
  // The suffix may not run into the prefix. For old [a, a] and now [a] the prefix takes the only
  // new node, so the suffix stays 0 and the splice is at 1, del 1.
  while (suf < old.size() - pre && suf < now.size() - pre && old[old.size() - 1 - suf] == now[now.size() - 1 - suf])
    ++suf;
  Object op;
  op.emplace("at", static_cast<int64_t>(pre));
  op.emplace("del", static_cast<int64_t>(old.size() - pre - suf));
  Array nodes;
  for (size_t k = pre; k < now.size() - suf; ++k) nodes.push_back(now[k]);
  op.emplace("nodes", std::move(nodes));
  Object o = okAnswer();
  Array patch;
  patch.push_back(std::move(op));
  o.emplace("patch", std::move(patch));
  o.emplace("count", static_cast<int64_t>(now.size()));
  o.emplace("deferred", 0);
  return o;
}

// Turns requests into answer lines for one serve run. A rule of the scenario is tried first and
// byDefault() fills in when it sets neither error nor reply. What was last reported for each
// bundle is remembered here, so that "sync" can answer with a difference.
class Server {
 public:
  explicit Server(Scenario& sc) : sc_(sc) {}

  // The answer to one request; nullopt when a fault takes its place.
  std::optional<std::string> answer(const Object& req) {
    const Rule* rule = sc_.fire(req);
    if (rule) {
      // These two faults leave before the applyTree call at the end, so the rule's tree change is
      // made here.
      if (rule->fault == "silence" || rule->fault == "exit") sc_.applyTree(*rule, req);
      if (rule->fault == "silence") {
        silent_ = true;
        return std::nullopt;
      }
      if (rule->fault == "exit") {
        // _exit does not flush stdio, so anything still buffered would be lost.
        std::fflush(stdout);
        ::_exit(static_cast<int>(rule->status));
      }
      if (rule->fault == "junk") {
        sc_.applyTree(*rule, req);
        return std::string("this is not json\n");
      }
    }
    Object out;
    // An error wins over a reply, and a reply over the default answer.
    if (rule && rule->error) out = refusal(*rule->error, rule->code);
    else if (rule && rule->reply) {
      out = *rule->reply;
      // A scripted reply counts as a success unless it carries its own "ok", which is then kept as
      // written.
      if (!out.contains("ok")) {
        Object withOk = okAnswer();
        for (const auto& [k, v] : out) withOk[k] = v;
        out = std::move(withOk);
      }
    } else {
      out = byDefault(req);
    }
    // The padding is added to whichever answer was chosen above, refusals included.
    if (rule && rule->fault == "huge") out["pad"] = std::string(static_cast<size_t>(rule->bytes), 'x');
    // Applied after the answer is built: this answer still shows the old tree, and the next
    // request sees the new one.
    if (rule) sc_.applyTree(*rule, req);
    std::string line = base::json::encode(out);
    line += '\n';
    return line;
  }

  bool silent() const { return silent_; }

 private:
  Object byDefault(const Object& req) {
    std::string op = stringMember(req, "op");
    std::string bundle = stringMember(req, "bundle");
    if (op == "fs") return fsAnswer(req);
    if (op == "scan" || op == "sync") {
      sc_.scanned(bundle);
      const Object* tree = sc_.tree(bundle);
      if (!tree) {
        // Forgotten, so that the first "sync" after the app is back sends the whole tree and not a
        // patch against the one from before.
        reported_.erase(bundle);
        return refusal("app not running: " + bundle, kCodeNotRunning);
      }
      auto last = reported_.find(bundle);
      Object out;
      // A "scan" sends the whole tree each time; a "sync" does so only when there is nothing to
      // compare with, and marks it "full".
      if (op == "scan" || last == reported_.end()) {
        out = dumpAnswer(*tree);
        if (op == "sync") out["full"] = true;
      } else if (last->second == *tree) {
        out = okAnswer();
        out.emplace("same", true);
        out.emplace("deferred", 0);
      } else {
        const Array* before = nodesOf(last->second);
        const Array* now = nodesOf(*tree);
        Array empty;
        // A patch carries nodes only, so a windowScope that was added, removed or changed calls
        // for the whole tree again. Absent on both sides counts as equal.
        bool sameHead = last->second.if_contains("windowScope") == nullptr
                            ? tree->if_contains("windowScope") == nullptr
                            : tree->if_contains("windowScope") &&
                                  *last->second.if_contains("windowScope") == *tree->if_contains("windowScope");
        if (!sameHead) {
          out = dumpAnswer(*tree);
          out["full"] = true;
        } else {
          out = patchAnswer(before ? *before : empty, now ? *now : empty);
        }
      }
      // Stored after a "scan" as well, so the next "sync" is measured against whatever was sent
      // last.
      reported_[bundle] = *tree;
      return out;
    }
    if (op == "pasteImage") return pasteAnswer(req, bundle);
    if (op == "do" || op == "front") {
      // Nothing is acted out: the answer depends only on whether the bundle has a tree.
      if (!sc_.tree(bundle)) return refusal("app not running: " + bundle, kCodeNotRunning);
      return okAnswer();
    }
    if (op == "document") {
      Object o = okAnswer();
      o.emplace("URL", "");
      return o;
    }
    if (op == "clipPreview") {
      const Object& clip = sc_.clipboard();
      int64_t width = base::json::getInt(clip, "width").value_or(0);
      int64_t height = base::json::getInt(clip, "height").value_or(0);
      Object o = okAnswer();
      o.emplace("hasImage", width > 0 && height > 0);
      o.emplace("changeCount", base::json::getInt(clip, "changeCount").value_or(0));
      o.emplace("width", width);
      o.emplace("height", height);
      o.emplace("preview", stringMember(clip, "preview"));
      return o;
    }
    return refusal("unknown op: " + op, kCodeOther);
  }

  // A paste into the app's composer: from the private PNG file the agent wrote, or from the
  // clipboard's picture.
  Object pasteAnswer(const Object& req, const std::string& bundle) {
    // Each accepted paste is written to the scenario's log with what was pasted, while the
    // requester gets only the verification members and a running count.
    if (!sc_.tree(bundle)) return refusal("app not running: " + bundle, kCodeNotRunning);
    Object pasted;
    pasted.emplace("op", "pasted");
    pasted.emplace("bundle", bundle);
    if (base::json::getBool(req, "fromClipboard").value_or(false)) {
      const Object& clip = sc_.clipboard();
      int64_t count = base::json::getInt(clip, "changeCount").value_or(0);
      if (base::json::getInt(clip, "width").value_or(0) <= 0) return refusal("剪贴板里没有图片", kCodeOther);
      // The check is made only when the request names a count; without one, whatever picture is
      // there now is taken.
      if (const Value* want = req.if_contains("expectedChangeCount"); want && !(*want == Value(count)))
        return refusal("剪贴板已变化", kCodeOther);
      pasted.emplace("fromClipboard", true);
    } else {
      std::string path = stringMember(req, "imagePath");
      struct stat st {};
      // lstat does not follow links, so a symbolic link to a picture is refused like a missing
      // file.
      if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refusal("图片文件不存在", kCodeOther);
      auto data = base::files::readBounded(path, kPasteMaxBytes);
      constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
      if (!data || data->size() < kPngHeadBytes || !data->starts_with(kPngSignature))
        return refusal("图片文件不是 PNG", kCodeOther);
      // PNG stores numbers with the high byte first: bytes 0, 0, 1, 0 give 256. The width is at
      // offset 16 and the height at 20, both within the kPngHeadBytes checked above.
      auto be32 = [&](size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(data->data() + at);
        return static_cast<int64_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
      };
      pasted.emplace("bytes", static_cast<int64_t>(data->size()));
      pasted.emplace("sha256", base::sha256Hex(*data));
      pasted.emplace("width", be32(16));
      pasted.emplace("height", be32(20));
      // The permission bits as a plain number: mode 0600 is logged as 384.
      pasted.emplace("mode", static_cast<int64_t>(st.st_mode & 0777));
    }
    sc_.logLine(base::json::encode(pasted));
    Object o = okAnswer();
    o.emplace("verified", true);
    o.emplace("signal", "thumbnail");
    // A bundle not seen before starts at 0, so its first paste reports 1.
    o.emplace("attachments", ++attachments_[bundle]);
    return o;
  }

  Object fsAnswer(const Object& req) {
    std::string root = stringMember(req, "root");
    double hours = kFsDefaultHours;
    // Only the upper end is limited here; FsFeed::changed treats negative hours as 0.
    if (auto h = base::json::getDouble(req, "hours", kFsDefaultHours); h) hours = std::min(*h, kFsMaxHours);
    auto paths = fs_.changed(root, hours);
    if (!paths) return refusal(paths.error().text(), kCodeOther);
    Object o = okAnswer();
    Array list;
    for (auto& p : *paths) list.emplace_back(p);
    o.emplace("paths", std::move(list));
    return o;
  }

  // Borrowed from the caller, which must keep it alive as long as the server.
  Scenario& sc_;
  // Lives across requests, so asking again for the same root costs only the queued events, while
  // another root starts a new walk.
  FsFeed fs_;
  std::map<std::string, Object> reported_;  // bundle -> tree last reported by this child
  std::map<std::string, int64_t> attachments_;  // bundle -> pictures pasted by this child
  bool silent_ = false;
};

// Requests are answered one at a time, in the order they arrive, until the input ends.
int serve(Scenario& sc) {
  Server server(sc);
  std::string line;
  while (std::getline(std::cin, line)) {
    sc.logLine(line);
    // After a "silence" fault the input is still read and logged, so the sender does not block on
    // a full pipe, but nothing is answered any more.
    if (server.silent()) continue;
    auto v = base::json::parse(line);
    std::string out;
    if (!v || !v->is_object()) {
      out = base::json::encode(refusal("request is not a JSON object", kCodeOther)) + "\n";
    } else if (auto a = server.answer(v->get_object())) {
      out = std::move(*a);
    } else {
      continue;
    }
    // Flushed for each answer because the other side waits for it. With SIGPIPE ignored, a closed
    // reader shows up here as a failed write and ends the run with 1.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
  }
  return 0;
}

void logCommand(Scenario& sc, const std::string& cmd, const std::vector<std::string>& args) {
  Object o;
  o.emplace("cmd", cmd);
  Array a;
  for (const auto& s : args) a.emplace_back(s);
  o.emplace("args", std::move(a));
  sc.logLine(base::json::encode(o));
}

// One-shot failure from a rule: its standard error text and status.
int ruleFailure(const Rule& r, std::string_view fallback) {
  // The rule's own standard error text comes first, then its error, then the fallback. A status of
  // 0 becomes 1, so a scripted failure never looks like a success.
  std::string msg = !r.stderrText.empty() ? r.stderrText : r.error ? *r.error : std::string(fallback);
  if (!msg.empty()) std::fprintf(stderr, "%s\n", msg.c_str());
  return static_cast<int>(r.status == 0 ? 1 : r.status);
}

int dumpCommand(Scenario& sc, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: probe dump <bundle> [--patient]\n");
    return kExitUsage;
  }
  Object req;
  req.emplace("op", "dump");
  req.emplace("bundle", args[0]);
  req.emplace("patient", args.size() > 1 && args[1] == "--patient");
  if (const Rule* r = sc.fire(req)) {
    // Applied before the tree is looked up, so unlike in Server::answer this dump already shows
    // the rule's change.
    sc.applyTree(*r, req);
    if (r->fault == "silence") {
      ::pause();
      return 1;
    }
    if (r->fault == "exit" || r->error) return ruleFailure(*r, "");
    if (r->fault == "junk") {
      std::printf("this is not json\n");
      return 0;
    }
  }
  const Object* tree = sc.tree(args[0]);
  if (!tree) {
    std::fprintf(stderr, "app not running: %s\n", args[0].c_str());
    return 1;
  }
  std::string out = base::json::encode(*tree) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int trustCommand(Scenario& sc) {
  Object req;
  req.emplace("op", "trust");
  // Only an error or the "exit" fault matters here; with another fault the trust text is printed
  // as usual.
  if (const Rule* r = sc.fire(req)) {
    if (r->fault == "exit" || r->error) return ruleFailure(*r, "");
  }
  std::printf("%s\n", sc.trust().c_str());
  return 0;
}

int projectAccess(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: probe project-access <base64 folder>\n");
    return kExitUsage;
  }
  auto path = base::base64Decode(args[0]);
  bool ok = false;
  // A NUL inside the decoded path would cut it short for the system calls, which would then test a
  // different folder.
  if (path && !path->empty() && (*path)[0] == '/' && path->find('\0') == std::string::npos) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (DIR* d = ::opendir(path->c_str())) {
        // readdir returns null both at the end of a folder and on an error, and only errno tells
        // them apart. Reading one entry also catches a folder that opens but cannot be listed.
        errno = 0;
        ::readdir(d);
        ok = errno == 0;
        ::closedir(d);
      }
    }
  }
  // The word carries the result; the status is 0 for both.
  std::printf("%s\n", ok ? "project-ok" : "project-denied");
  return 0;
}

// What a shell of the isolated terminal needs: a readable home and a writable temporary folder.
int termAccess() {
  // An unset HOME counts as denied, whereas an empty TMPDIR falls back to /tmp. The execute bit is
  // asked for too, since a folder cannot be entered without it.
  std::string home = base::env::get("HOME");
  bool homeOk = home.starts_with('/') && ::access(home.c_str(), R_OK | X_OK) == 0;
  std::string tmp = base::env::get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  bool tmpOk = ::access(tmp.c_str(), W_OK | X_OK) == 0;
  std::printf("home %s\ntmp %s\n", homeOk ? "ok" : "denied", tmpOk ? "ok" : "denied");
  return homeOk && tmpOk ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: probe [--scenario FILE] serve | dump <bundle> [--patient] | trust | "
               "project-access <base64> | term-access\n");
  return kExitUsage;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string scenarioPath = base::env::get("ORVIK_PROBE_SCENARIO");
  // Accepted only ahead of the command, where it overrides the environment variable.
  if (args.size() >= 2 && args[0] == "--scenario") {
    scenarioPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  std::string cmd = args[0];
  args.erase(args.begin());
  // Loaded for every command, also those that take no answers from it, so a scenario that fails to
  // load stops them all with status 1.
  auto sc = Scenario::load(scenarioPath);
  if (!sc) {
    std::fprintf(stderr, "probe: %s\n", sc.error().text().c_str());
    return 1;
  }
  if (cmd == "serve") return serve(*sc);
  // "serve" has already left: it logs each request line instead of its command. An unknown command
  // is logged before the usage text.
  logCommand(*sc, cmd, args);
  if (cmd == "dump") return dumpCommand(*sc, args);
  if (cmd == "trust") return trustCommand(*sc);
  if (cmd == "project-access") return projectAccess(args);
  if (cmd == "term-access") return termAccess();
  return usage();
}

}  // namespace probe

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Allowed because the two libraries do not share a stream: input is read through std::cin only
  // and output goes through stdio only. Mixing them on one stream would break the order.
  std::ios::sync_with_stdio(false);
  return probe::run(argc, argv);
}
