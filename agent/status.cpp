#include "agent/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/env.h"

namespace agent {
namespace {

// The app names of the menu-bar application's vocabulary: the sources it shows a state for,
// the chat and utility apps among them, and the words of its audit lines.
constexpr std::array<std::string_view, 16> kStatusSources = {
    "dot",   "grok",   "term",    "boss",    "files",    "slack",     "clash",      "codex",
    "claude", "feishu", "wechat", "browser", "grokweb", "ccswitch", "workbuddy", "antigravity"};
constexpr std::array<std::string_view, 5> kStatusChatApps = {"grok", "codex", "claude", "grokweb", "antigravity"};
constexpr std::array<std::string_view, 8> kStatusUtilityApps = {"clash", "ccswitch", "workbuddy", "dot",
                                                                "feishu", "wechat",   "slack",     "boss"};
constexpr std::array<std::string_view, 19> kAuditSources = {
    "codex", "claude", "grok",  "grokweb", "antigravity", "workbuddy", "dot",      "feishu", "wechat", "slack",
    "boss",  "term",   "files", "browser", "ccswitch",    "clash",     "tunnel",   "voice",  "media"};
constexpr std::array<std::string_view, 13> kAuditOps = {"send",  "attach", "stop",   "answer", "draft",
                                                        "open",  "term",   "files",  "tunnel", "voice",
                                                        "screen", "model", "action"};
// Sources whose every other action is audited under one op word.
constexpr std::pair<std::string_view, std::string_view> kSourceAuditOps[] = {{"term", "term"}, {"files", "files"}};
constexpr std::array<std::string_view, 6> kAuditOutcomes = {"confirmed", "ok", "paused", "refused", "failed", "unknown"};

template <size_t N>
bool statusIn(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

std::mutex& writerMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& writerSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// The attribute, empty when absent.
std::string_view statusAttr(const capture::Atom& a, const char* key) {
  auto it = a.Attrs.find(key);
  return it == a.Attrs.end() ? std::string_view() : std::string_view(it->second);
}

const capture::Atom* statusAtom(const std::map<std::string, capture::Atom>& atoms, const char* name) {
  auto it = atoms.find(name);
  return it == atoms.end() ? nullptr : &it->second;
}

std::string chatState(const std::map<std::string, capture::Atom>& atoms) {
  const capture::Atom* draft = statusAtom(atoms, "draft");
  auto current = [&](const capture::Atom* a) {
    if (!a || statusAttr(*a, "rev").empty() || statusAttr(*a, "context").empty()) return false;
    return !draft || statusAttr(*a, "context") == statusAttr(*draft, "context");
  };
  const capture::Atom* q = statusAtom(atoms, "question");
  const capture::Atom* title = statusAtom(atoms, "questionTitle");
  const capture::Atom* send = statusAtom(atoms, "questionSend");
  if (current(q) && q->Kind == "pick" && !statusAttr(*q, "questionID").empty() && title &&
      statusAttr(*title, "questionID") == statusAttr(*q, "questionID") && current(send) && send->Kind == "press" &&
      statusAttr(*send, "questionID") == statusAttr(*q, "questionID") &&
      statusAttr(*send, "context") == statusAttr(*q, "context"))
    return "question";
  if (draft && !statusAttr(*draft, "incomplete").empty()) return "incomplete";
  if (draft && !statusAttr(*draft, "stopUnresolved").empty()) return "uncertain";
  const capture::Atom* stop = statusAtom(atoms, "stop");
  if (current(stop) && stop->Kind == "press" && statusAttr(*stop, "disabled").empty()) return "stoppable";
  if (current(draft) && draft->Kind == "fill" && statusAttr(*draft, "disabled").empty())
    return draft->Value.empty() ? "editor" : "draft";
  return {};
}

}  // namespace

bool desktopLinesOn() { return base::env::get("KELVANE_SOURCE_STATE") == "1"; }

void setDesktopPipeSink(std::function<void(std::string_view)> sink) {
  std::lock_guard l(writerMu());
  writerSink() = std::move(sink);
}

void writeDesktopPipeLine(std::string_view line) {
  if (!desktopLinesOn()) return;
  std::lock_guard l(writerMu());
  if (writerSink()) {
    writerSink()(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string sourceState(std::string_view app, const std::map<std::string, capture::Atom>& atoms, bool failed,
                        capture::stateLines* own) {
  if (!statusIn(kStatusSources, app)) return {};
  if (failed) return atoms.empty() ? "unreadable" : "unsynced";
  const capture::Atom* status = statusAtom(atoms, "status");
  if (status && statusAttr(*status, "reason") == "projectMissing") return "missing";
  if (statusAtom(atoms, "readingStatus")) return "noPage";
  if (status && (statusAttr(*status, "fallback") == "video" || statusAttr(*status, "state") == "offline" ||
                 statusAttr(*status, "state") == "locked"))
    return "unreadable";
  if (own)
    if (std::string s = own->ownState(atoms); !s.empty()) return s;
  if (statusIn(kStatusChatApps, app))
    if (std::string s = chatState(atoms); !s.empty()) return s;
  if (const capture::Atom* m = statusAtom(atoms, "messages"); m && !m->Items.empty()) return "content";
  if (const capture::Atom* t = statusAtom(atoms, "threads"); t && !t->Items.empty())
    return statusAttr(*t, "source") == "gravityPanes" ? "choosePane" : "threads";
  if (statusAtom(atoms, "windowPreview")) return "picture";
  if (statusIn(kStatusUtilityApps, app))
    for (const auto& [name, a] : atoms)
      if (a.Kind != "text") return "controls";
  return "unreadable";
}

bool folderReadable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  errno = 0;
  bool ok = ::readdir(d) != nullptr || errno == 0;
  ::closedir(d);
  return ok;
}

sourceReporter::sourceReporter() : on_(desktopLinesOn()) {}

void sourceReporter::report(base::SteadyTime now, std::string_view app,
                            const std::map<std::string, capture::Atom>& atoms, bool failed, capture::stateLines* own) {
  if (!on_) return;
  std::string state = sourceState(app, atoms, failed, own);
  if (state.empty()) return;
  if (state == "empty" && own && !own->unreadableWhy().empty()) state = "unreadable";
  std::optional<int64_t> count;
  if (statusIn(kStatusChatApps, app) && !failed && !atoms.empty())
    if (const capture::Atom* t = statusAtom(atoms, "threads")) count = static_cast<int64_t>(t->Items.size());
  bool recent = !lastState_.empty() && now - lastAt_ < kSourceLineRepeat;
  bool repeat = recent && (state == lastState_ || (state == "folder" && lastState_ == "missing"));
  bool countChanged = count && (!countWritten_ || *count != lastCount_);
  if (repeat && !countChanged) return;
  if (state == "folder" && own)
    if (auto folder = own->sharedFolder(); folder && !folderReadable(*folder)) state = "missing";
  if (!repeat) {
    writeDesktopPipeLine("source " + std::string(app) + " " + state);
    lastState_ = state;
    lastAt_ = now;
  }
  if (count && (!repeat || countChanged)) {
    writeDesktopPipeLine("threads " + std::string(app) + " " + std::to_string(*count));
    lastCount_ = *count;
    countWritten_ = true;
  }
}

std::pair<std::string, std::string> classifyJobAudit(const wire::Job& job) {
  std::string_view addr = job.Addr;
  size_t slash = addr.find('/');
  std::string app(addr.substr(0, slash));
  std::string_view name = slash == std::string_view::npos ? std::string_view() : addr.substr(slash + 1);
  if (!statusIn(kAuditSources, app)) return {};
  auto op = [&]() -> std::string {
    const std::string& v = job.Verb;
    if (v == "attach") return "attach";
    if (v == "submit") return "send";
    if (name == "send" || name == "sendQueue" || name == "sendNow") return "send";
    if (name == "stop") return "stop";
    if (name == "question" || name == "questionText" || name == "questionSend" || name == "questionSkip")
      return "answer";
    if (name == "model") return "model";
    for (const auto& [source, word] : kSourceAuditOps)
      if (app == source) return std::string(word);
    if (v == "open" || name == "threads") return "open";
    if (v == "set" || name == "draft") return "draft";
    return "action";
  };
  return {app, op()};
}

void emitDesktopAudit(std::string_view source, std::string_view op, std::string_view outcome) {
  if (!statusIn(kAuditSources, source) || !statusIn(kAuditOps, op) || !statusIn(kAuditOutcomes, outcome)) return;
  writeDesktopPipeLine("audit " + std::string(source) + " " + std::string(op) + " " + std::string(outcome));
}

void emitTunnelAuditThrottled(int port, std::string_view outcome, base::Clock& clock) {
  if (outcome == "paused") {
    writeDesktopPipeLine("audit tunnel tunnel paused");
    return;
  }
  static std::mutex mu;
  static std::map<int, base::SteadyTime> last;
  base::SteadyTime now = clock.steady();
  {
    std::lock_guard l(mu);
    if (auto it = last.find(port); it != last.end() && now - it->second < kTunnelAuditEvery) return;
    last[port] = now;
    if (last.size() > kTunnelThrottleEntries)
      std::erase_if(last, [&](const auto& e) { return now - e.second > kTunnelThrottleKeep; });
  }
  emitDesktopAudit("tunnel", "tunnel", outcome);
}

}  // namespace agent
