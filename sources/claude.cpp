/*
 * Reads session logs stored as one JSON record per line and turns them into the atoms a client
 * sees: a thread list plus the title, project, status and messages of one current session. Scan
 * walks the folders and passes changed files to read, which cuts them into lines; record folds a
 * line into its claudeSession, and build renders the table through list. Act changes which session
 * is current. The sessions table, the current path and the cached atoms are shared by these
 * methods, and the current path must be set before read, because it decides whether messages are
 * kept.
 */
#include "sources/claude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "sources/files.h"

namespace sources {

namespace json = base::json;

namespace {

constexpr std::string_view kClaudeFrom = "jsonl";
// Besides labelling messages, this value is what record compares against to pick a session's first
// text, so the user's texts must be added under it.
constexpr std::string_view kYou = "你说";
constexpr std::string_view kClaude = "Claude 说";
constexpr std::string_view kStep = "step";

// Splitting into fields and joining with one space also drops the outer space: "  fix the
// login\n page  " gives "fix the login page".
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (auto f : base::utf8::fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

capture::Atom claudeAtom(std::string name, std::string kind, std::string value) {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.Attrs["from"] = std::string(kClaudeFrom);
  a.ref = -1;
  return a;
}

// Local time to the minute, so the result depends on the process time zone. The tm struct counts
// years from 1900 and months from 0, hence the two additions.
std::string dateTime(base::SysTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm a {};
  ::localtime_r(&tt, &a);
  return base::format("%04d-%02d-%02d %02d:%02d", a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min);
}

// Nanoseconds let two writes within one second differ where the file system records them. The cast
// comes before the multiplication so that it is done in 64 bits.
int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A record's fields; none when the line is not such an object.
struct claudeRec {
  std::string type, customTitle, timestamp, cwd;
  bool isMeta = false, isSidechain = false, isCompactSummary = false;
  // Points into the parsed line and owns nothing, so a claudeRec must not outlive the JSON value
  // it was made from.
  const json::Value* content = nullptr;
};

// Folds ASCII letters only; other bytes must match exactly.
bool keyIs(std::string_view k, std::string_view want) {
  if (k.size() != want.size()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char a = k[i], b = want[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// One pass over the record's keys (matched without regard to case, the last one winning); a
// field of the wrong type makes the line unreadable.
std::optional<claudeRec> recOf(const json::Object& o) {
  claudeRec r;
  const json::Value* msg = nullptr;
  for (const auto& kv : o) {
    std::string_view k(kv.key().data(), kv.key().size());
    const json::Value& v = kv.value();
    // A null counts as good but leaves the field alone, so a value set by an earlier duplicate key
    // survives it.
    auto text = [&](std::string& out) {
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      out.assign(v.get_string().data(), v.get_string().size());
      return true;
    };
    auto flag = [&](bool& out) {
      if (v.is_null()) return true;
      if (!v.is_bool()) return false;
      out = v.get_bool();
      return true;
    };
    bool good = true;
    if (keyIs(k, "type")) {
      good = text(r.type);
    } else if (keyIs(k, "customTitle")) {
      good = text(r.customTitle);
    } else if (keyIs(k, "timestamp")) {
      good = text(r.timestamp);
    } else if (keyIs(k, "cwd")) {
      good = text(r.cwd);
    } else if (keyIs(k, "isMeta")) {
      good = flag(r.isMeta);
    } else if (keyIs(k, "isSidechain")) {
      good = flag(r.isSidechain);
    } else if (keyIs(k, "isCompactSummary")) {
      good = flag(r.isCompactSummary);
    } else if (keyIs(k, "message")) {
      good = v.is_null() || v.is_object();
      // Unlike the text and flag fields, a null here clears a message found earlier.
      msg = v.is_object() ? &v : nullptr;
    }
    if (!good) return std::nullopt;
  }
  // Looked up after the loop, so that the content comes from the last message key and not from one
  // that was later replaced.
  if (msg) r.content = json::find(msg->get_object(), "content");
  return r;
}

std::string blockField(const json::Object& b, std::string_view key) {
  auto v = json::getString(b, key);
  return v ? *v : std::string();
}

// Sums up a record in one word for claudeState; empty means the record says nothing about the
// state. In an assistant's block list a tool call beats text in either order, so [text, tool_use]
// and [tool_use, text] both give "tool". In a user's list the last block that counts wins.
std::string recKind(const claudeRec& r) {
  bool user = r.type == "user";
  if (!r.content) return {};
  if (r.content->is_string()) {
    std::string_view t = r.content->as_string();
    if (user) return !r.isMeta && !systemish(t) ? "ask" : "";
    return base::utf8::trimSpace(t).empty() ? "" : "reply";
  }
  if (!r.content->is_array()) return {};
  std::string kind;
  for (const auto& b : r.content->as_array()) {
    if (!b.is_object()) continue;
    const auto& o = b.as_object();
    std::string type = blockField(o, "type");
    if (!user) {
      if (type == "tool_use") kind = "tool";
      if (type == "text" && kind.empty()) kind = "reply";
    } else if (type == "tool_result") {
      kind = "result";
    } else if ((type == "text" && !r.isMeta && !systemish(blockField(o, "text"))) || type == "image") {
      kind = "ask";
    }
  }
  return kind;
}

}  // namespace

// Matches at the start of the trimmed text, so a user who merely quotes one of these markers
// mid-sentence is still heard.
bool systemish(std::string_view text) {
  static constexpr std::string_view heads[] = {"<command-",       "<local-command", "<system-reminder>",
                                               "<task-notification>", "Caveat:",  "This session is being continued",
                                               "[Request interrupted"};
  std::string_view t = base::utf8::trimSpace(text);
  return std::any_of(std::begin(heads), std::end(heads), [&](std::string_view h) { return t.starts_with(h); });
}

namespace {
std::string toolLineOf(std::string_view name, const json::Value* v) {
  if (v && v->is_object()) {
    // The order is the priority, whatever the order in the input. A value that is empty or not a
    // string passes the turn on: {"pattern":7,"query":"x"} is described by its query.
    for (const char* k : {"description", "file_path", "command", "pattern", "url", "query", "prompt"}) {
      auto it = v->as_object().find(k);
      if (it == v->as_object().end() || !it->value().is_string() || it->value().as_string().empty()) continue;
      return std::string(name) + "：" + base::utf8::truncate(collapseSpace(it->value().as_string()), kClaudeToolChars);
    }
  }
  return std::string(name);
}
}  // namespace

// Input that does not parse is treated like input without a describing key.
std::string toolLine(std::string_view name, std::string_view input) {
  auto v = json::parse(input);
  return toolLineOf(name, v ? &*v : nullptr);
}

// The tests run from the most recent activity down, and their order matters: for the first 20 s
// any session is "running", even after a reply. A tool call then counts as "waiting" until 6 h
// have passed and as "idle" after that, while a reply or result stays "done" at any age.
std::string claudeState(const claudeSession& s, base::SysTime now) {
  auto since = now - s.last;
  if (since < kClaudeRunning) return "running";
  if (s.lastKind == "tool" && since < kClaudeWaiting) return "waiting";
  if (s.lastKind == "reply" || s.lastKind == "result") return "done";
  return "idle";
}

// An explicit root wins even over the environment variable, and a variable set to nothing counts
// as unset. The choice is made once, at construction.
ClaudeDriver::ClaudeDriver(const std::string& filter, claudeOptions o)
    : Root(o.root                              ? *o.root
           : !base::env::get(kClaudeRootEnv).empty() ? base::env::get(kClaudeRootEnv)
                                                     : base::files::join(userHome(), ".claude/projects")),
      Filter(filter),
      Now(o.now ? o.now : [] { return std::chrono::system_clock::now(); }) {}

// Folds one complete line into the session; a line that does not parse changes nothing. Title,
// first text, time and last kind are tracked for all sessions, while message bodies are stored
// only when keep is set.
void ClaudeDriver::record(claudeSession& s, std::string_view line, bool keep) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return;
  auto r = recOf(v->as_object());
  if (!r) return;
  if (r->type == "custom-title") {
    // The latest title wins, but an empty one does not erase it.
    if (!r->customTitle.empty()) s.title = r->customTitle;
    return;
  }
  // Leaving before the timestamp is looked at keeps side chains and summaries from moving the
  // session up the list or making it look busy.
  if ((r->type != "user" && r->type != "assistant") || r->isSidechain || r->isCompactSummary) return;
  // Stays zero when the timestamp is missing or unreadable; build takes that as "no time", and the
  // session keeps its earlier last time.
  base::SysTime at{};
  if (base::SysTime t; !r->timestamp.empty() && base::parseRFC3339(r->timestamp, t)) {
    s.last = t;
    at = t;
  }
  // The first record with a folder names the project, so a later change of directory does not.
  // Trailing slashes go first, though a lone "/" is left standing.
  if (!r->cwd.empty() && s.project.empty()) {
    std::string_view c = r->cwd;
    while (c.size() > 1 && c.ends_with('/')) c.remove_suffix(1);
    s.project = base::files::baseName(c);
  }
  auto add = [&](std::string_view who, std::string_view text) {
    std::string_view t = base::utf8::trimSpace(text);
    if (t.empty()) return;
    // The preview is squeezed onto one line and cut, while the stored message keeps its inner line
    // breaks.
    if (who == kYou && s.first.empty()) s.first = base::utf8::truncate(collapseSpace(t), kClaudeFirstChars);
    if (keep) s.msgs.push_back({std::string(who), std::string(t), at});
  };
  bool user = r->type == "user";
  if (r->content && r->content->is_string()) {
    std::string_view t = r->content->as_string();
    if (user && !r->isMeta && !systemish(t)) add(kYou, t);
    if (!user) add(kClaude, t);
  } else if (r->content && r->content->is_array()) {
    for (const auto& b : r->content->as_array()) {
      if (!b.is_object()) continue;
      const auto& o = b.as_object();
      std::string type = blockField(o, "type");
      if (user) {
        if (type == "text" && !r->isMeta) {
          std::string t = blockField(o, "text");
          if (!systemish(t)) add(kYou, t);
        } else if (type == "image") {
          add(kYou, "[图片]");
        }
      } else if (type == "text") {
        add(kClaude, blockField(o, "text"));
      } else if (type == "tool_use") {
        const json::Value* in = json::find(o, "input");
        add(kStep, toolLineOf(blockField(o, "name"), in));
      }
    }
  }
  // A record without a kind leaves the old one, so a reminder written after a reply does not undo
  // "done".
  if (std::string k = recKind(*r); !k.empty()) s.lastKind = k;
}

// Reads on to the end of the file, even past newSize, which serves only to notice that the file
// shrank. A session that is current but not yet full is read from the start, since its earlier
// passes kept no messages.
void ClaudeDriver::read(claudeSession& s, int64_t newSize) {
  int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  bool keep = s.path == cur;
  int64_t from = s.size;
  if (newSize < s.size) {  // rewritten
    s.title.clear();
    s.first.clear();
    s.msgs.clear();
    from = 0;
  }
  // Clearing first prevents duplicates, since all lines are about to be replayed. This also works
  // when the file has not changed, which is why build and Act may pass the session's own size.
  if (keep && !s.full) {
    s.msgs.clear();
    s.full = true;
    from = 0;
  }
  std::string buf(kClaudeReadBufferBytes, '\0');
  std::string line;
  bool skipping = false;  // inside a line longer than kClaudeLineMaxBytes
  int64_t off = from, consumed = from;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) break;
    std::string_view got(buf.data(), static_cast<size_t>(n));
    off += n;
    size_t start = 0;
    for (;;) {
      size_t nl = got.find('\n', start);
      if (nl == std::string_view::npos) {
        if (!skipping) line.append(got.substr(start));
        // Gives up on the line and returns its memory; the rest is ignored up to the next newline.
        if (line.size() > kClaudeLineMaxBytes) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        }
        break;
      }
      if (!skipping) {
        line.append(got.substr(start, nl - start));
        // A line can cross the limit in the same buffer that ends it, where the check above never
        // sees it, so the length is tested again.
        if (line.size() <= kClaudeLineMaxBytes) record(s, line, keep);
      }
      skipping = false;
      line.clear();
      start = nl + 1;
      // The file offset just after this newline. If a read of 50 bytes ends at offset 150 and the
      // newline is at index 29, start is 30, 20 bytes remain, and consumed is 130.
      consumed = off - static_cast<int64_t>(got.size() - start);
    }
  }
  ::close(fd);
  // An unfinished last line is not counted, so the next read begins at its first byte and sees it
  // whole.
  s.size = consumed;
  if (s.msgs.size() > kClaudeKeptMsgs) s.msgs.erase(s.msgs.begin(), s.msgs.end() - kClaudeKeptMsgs);
}

// The pointers lead into the map, whose nodes stay put until erased, so they hold until Scan drops
// a session. Equal times keep path order because the sort is stable.
std::vector<claudeSession*> ClaudeDriver::list() {
  std::vector<claudeSession*> out;
  for (auto& [p, s] : sessions_)
    if (!s.first.empty() || !s.title.empty()) out.push_back(&s);
  std::stable_sort(out.begin(), out.end(), [](const claudeSession* a, const claudeSession* b) { return a->last > b->last; });
  if (out.size() > kClaudeThreadsMax) out.resize(kClaudeThreadsMax);
  return out;
}

std::vector<capture::Atom> ClaudeDriver::build(base::SysTime now) {
  auto shown = list();
  // With nothing opened yet the newest session becomes current, and is read again because its
  // messages were not kept.
  if (cur.empty() && !shown.empty()) {
    cur = shown.front()->path;
    read(*shown.front(), shown.front()->size);
  }
  std::vector<capture::Atom> out;
  auto threads = claudeAtom("threads", "list", "");
  for (const claudeSession* s : shown) {
    capture::Item it;
    it.Text = s->title.empty() ? s->first : s->title;
    it.Group = s->project;
    it.Attrs = {{"state", claudeState(*s, now)}, {"time", hhmm2(s->last, now)}};
    it.ref = -1;
    threads.Items.push_back(std::move(it));
  }
  out.push_back(std::move(threads));
  auto c = sessions_.find(cur);
  // The current path outlives its session, so once that file is gone only the thread list is
  // returned until another thread is opened.
  if (c == sessions_.end()) return out;
  const claudeSession& s = c->second;
  out.push_back(claudeAtom("title", "text", s.title.empty() ? s.first : s.title));
  out.push_back(claudeAtom("project", "text", s.project));
  std::string st = claudeState(s, now);
  out.push_back(claudeAtom("status", "text", st == "running" ? "active" : st));
  auto msgs = claudeAtom("messages", "list", "");
  // Starts at the newest kClaudeShownMsgs: with 250 messages the loop begins at index 50.
  size_t from = s.msgs.size() > kClaudeShownMsgs ? s.msgs.size() - kClaudeShownMsgs : 0;
  for (size_t i = from; i < s.msgs.size(); ++i) {
    const claudeMsg& m = s.msgs[i];
    capture::Item it;
    it.Text = base::utf8::truncate(m.text, kClaudeMsgChars);
    it.Group = m.who;
    it.Attrs = {{"time", hhmm2(m.at, now)}};
    if (m.at != base::SysTime{}) it.Attrs["at"] = dateTime(m.at);
    it.ref = -1;
    msgs.Items.push_back(std::move(it));
  }
  out.push_back(std::move(msgs));
  return out;
}

base::Result<std::vector<capture::Atom>> ClaudeDriver::Scan() {
  base::SysTime now = Now();
  // Polling faster than this gets the cached atoms without touching the disk.
  if (atoms && lastStat && now - *lastStat < kClaudeListEvery) return *atoms;
  lastStat = now;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator top(Root, ec);
  if (ec) return base::fail(base::format("读不到 Claude Code 的会话目录 %s：%s", Root, ec.message()));
  std::set<std::string> seen;
  // Stepped with error codes: a folder that fails part way ends its listing there.
  for (fs::directory_iterator end; top != end; top.increment(ec)) {
    if (ec) break;
    const fs::path proj = top->path();
    std::string name = proj.filename().string();
    // Matches any part of the folder's name, not the project name shown in the list.
    if (!Filter.empty() && name.find(Filter) == std::string::npos) continue;
    std::error_code ec2;
    fs::directory_iterator files(proj, ec2);
    // Also passes over plain files lying in the root, which cannot be listed as folders.
    if (ec2) continue;
    for (; files != end; files.increment(ec2)) {
      if (ec2) break;
      const fs::path& f = files->path();
      std::string fname = f.filename().string();
      if (!fname.ends_with(".jsonl")) continue;
      std::string path = f.string();
      struct stat st {};
      // A file that vanished since the listing is not marked as seen, so the sweep below drops its
      // session.
      if (::stat(path.c_str(), &st) != 0) continue;
      seen.insert(path);
      auto [it, fresh] = sessions_.try_emplace(path);
      claudeSession& s = it->second;
      if (fresh) {
        s.path = path;
        s.id = fname.substr(0, fname.size() - 6);
      }
      // The size is compared with the bytes consumed, so a file ending in a half line counts as
      // changed at each look until the line is complete.
      if (st.st_size != s.size || mtimeNs(st) != s.mtime) {
        read(s, st.st_size);
        s.mtime = mtimeNs(st);
        dirty = true;
      }
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (seen.contains(it->first)) {
      ++it;
    } else {
      it = sessions_.erase(it);
      dirty = true;
    }
  }
  // States and time labels depend on the clock, so they are rebuilt after a while even if no file
  // changed.
  if (dirty || !atoms || now - built > kClaudeRebuildAge) {
    atoms = build(now);
    dirty = false;
    built = now;
  }
  return *atoms;
}

// Opens a thread by its zero-based place in list(), the order build displays, and refuses all
// else. It works on the table from the last Scan without listing the folders again.
base::Result<void> ClaudeDriver::Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) {
  if (atom.Name != "threads" || verb != "open")
    return base::fail(base::refused(base::format("Claude Code 来源现在只能读，不能 %s %s（发话还没接）", verb, atom.Name)));
  base::SysTime now = Now();
  auto shown = list();
  auto i = capture::parseItemIndex(arg, shown.size());
  if (!i) return base::fail(base::format("没有第 %s 项", arg));
  claudeSession* chosen = shown[*i];
  // Drops the messages of the session being left. Its full flag must fall with them, or reopening
  // it would show only lines added later.
  if (!cur.empty() && cur != chosen->path) {
    if (auto c = sessions_.find(cur); c != sessions_.end()) {
      c->second.msgs.clear();
      c->second.full = false;
    }
  }
  cur = chosen->path;
  read(*chosen, chosen->size);
  atoms = build(now);
  built = now;
  dirty = false;
  // Counts as a look, so a Scan right afterwards returns the atoms just built.
  lastStat = now;
  return {};
}

}  // namespace sources
