/*
 * Turns a user's request into a prompt for an outside language model and relays the model's
 * streamed answer to the browser. Instructions are built once at startup by initGen; settings are
 * read again on each request by loadGen. hGen checks the request, takes a per-user slot and starts
 * exchange as a separate task, which runs callModel and pushes named events into a bounded queue
 * that hGen drains. That task owns copies of what it needs, so it can finish after the handler has
 * gone. The state shared between requests is the instruction text and the per-user counts, the
 * latter guarded by a mutex.
 */
#include "views/gen.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "agent/home.h"
#include "base/assets.h"
#include "base/bounded_queue.h"
#include "base/env.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/utf8.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/hub.h"

namespace views {

namespace asio = boost::asio;
namespace json = base::json;
using base::Request;
using base::ResponseWriter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kGenFileMaxBytes = size_t{1} << 20;
// Caps how much of a non-200 answer is read, since that body serves just for a log line cut far
// shorter.
constexpr size_t kErrorBodyBytes = 65536;
// One streamed line has to hold a complete JSON event, so this bound is much larger than the one
// for error bodies.
constexpr size_t kStreamLineBytes = size_t{4} << 20;
// A threshold rather than a hard limit: inventory compares it after adding a whole app line, so
// the result can run past it by that line and the closing note.
constexpr size_t kInventoryBytes = 4000;

// Strips ASCII white space at both ends. Text made up of nothing else gives an empty string, which
// is how hGen recognises a blank prompt.
std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

// A field that getString does not yield becomes an empty string, so callers need one emptiness
// test rather than two cases.
std::string str(const json::Object& o, std::string_view key) {
  auto v = json::getString(o, key);
  return v ? *v : std::string();
}

// Every occurrence of the key replaced by "…".
std::string hideKey(std::string text, std::string_view key) {
  // An empty key would match at every position and the loop would never end. The search resumes 3
  // bytes on because "…" takes 3 bytes in UTF-8, so the replacement itself is not scanned again.
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) text.replace(at, key.size(), "…");
  return text;
}

// Puts quotes around the alternatives of a choice type so that the model reads them as literals:
// l|c becomes "l"|"c", and (x|y)[] becomes ("x"|"y")[]. A type without a bar, such as number,
// passes through unchanged. The caller has to remove a trailing "?" first, or the array form would
// not be recognised.
std::string typeSignature(std::string t) {
  auto quoteAll = [](std::string_view alts) {
    std::string out;
    size_t start = 0;
    for (;;) {
      size_t bar = alts.find('|', start);
      out += '"';
      out += alts.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
      out += '"';
      if (bar == std::string_view::npos) break;
      out += '|';
      start = bar + 1;
    }
    return out;
  };
  // The 4 characters taken off are the opening parenthesis and the closing ")[]". For (x|y)[],
  // which has 7 characters, that leaves the 3 of x|y.
  if (t.size() > 3 && t.front() == '(' && t.ends_with(")[]")) return "(" + quoteAll(std::string_view(t).substr(1, t.size() - 4)) + ")[]";
  if (t.find('|') != std::string::npos) return quoteAll(t);
  return t;
}

// Empty until initGen has succeeded. No lock guards it and genSystemPrompt hands out a reference,
// so initGen has to finish before requests are served and must not run again while they are.
std::string sysPrompt;

}  // namespace

// Runs for each request, so an edited gen.json takes effect without a restart. A file that is
// absent, unreadable or not a JSON object leaves the fields empty, and the environment can still
// supply them.
std::optional<GenConf> loadGen() {
  GenConf c;
  bool haveExtra = false;
  std::string path = base::files::join(agent::home(), "gen.json");
  auto text = base::files::readPrivate(path, kGenFileMaxBytes);
  // A missing file is normal when the environment carries the settings, so just the other read
  // errors are logged.
  if (!text && !text.error().is(base::ErrorKind::notFound)) base::log::printf("gen.json 没有读：%s", text.error().text());
  if (text) {
    auto v = json::parse(*text);
    if (v && v->is_object()) {
      const json::Object& o = v->as_object();
      c.base = str(o, "base");
      c.key = str(o, "key");
      c.model = str(o, "model");
      c.format = str(o, "format");
      if (const json::Value* e = json::find(o, "extra"); e && e->is_object()) {
        c.extra = e->as_object();
        // Records that the object was present, even if empty. Writing "extra":{} is therefore the
        // way to switch off the thinking default below.
        haveExtra = true;
      }
    }
  }
  // An environment value that is unset or empty leaves the file's value in place, so a variable
  // can replace a setting but not blank it.
  auto over = [](std::string& member, std::string_view name) {
    std::string v = base::env::get(name);
    if (!v.empty()) member = v;
  };
  over(c.base, "ORVIK_GEN_BASE");
  over(c.key, "ORVIK_GEN_KEY");
  over(c.model, "ORVIK_GEN_MODEL");
  over(c.format, "ORVIK_GEN_FORMAT");
  if (c.key.empty() || c.base.empty()) return std::nullopt;
  if (c.model.empty()) c.model = kGenDefaultModel;
  if (c.format.empty()) c.format = kGenDefaultFormat;
  // The host is looked for anywhere in the base address, path included. This runs after the
  // overrides, so a base that came from the environment counts too.
  if (!haveExtra && c.base.find(kGenThinkingHost) != std::string::npos) {
    json::Object thinking;
    thinking["type"] = "low";
    c.extra["thinking"] = std::move(thinking);
  }
  return c;
}

// Meant for a person to read: with ORVIK_HOME unset it shows the tilde form as it stands, not an
// expanded path.
std::string notConfiguredText() {
  std::string home = base::env::get("ORVIK_HOME");
  if (home.empty()) home = "~/.orvik-tamrel";
  return "这台中继还没配模型：在 " + base::files::join(home, "gen.json") + " 写 base、key、model（或设 ORVIK_GEN_KEY 等环境变量）";
}

// Writes the preamble, the rules, the components by group and the worked examples, in that order.
// Groups decide which components appear and in what sequence; one that no group names is left out.
// Entries of the wrong shape are skipped, while text that is not a JSON object fails the whole
// call.
base::Result<std::string> systemPrompt(std::string_view libraryJson) {
  auto v = json::parse(libraryJson);
  if (!v) return base::fail(v.error());
  if (!v->is_object()) return base::fail("not a JSON object");
  const json::Object& lib = v->as_object();
  std::string out = str(lib, "preamble") + "\n";
  auto strings = [&lib](std::string_view key, const json::Object& o) {
    (void)lib;
    auto a = json::getStrings(o, key);
    return a ? *a : std::vector<std::string>{};
  };
  for (const auto& rule : strings("rules", lib)) out += "- " + rule + "\n";
  const json::Object* comps = nullptr;
  if (auto c = json::getObject(lib, "components"); c && *c) comps = *c;
  if (auto groups = json::getArray(lib, "groups"); groups && *groups) {
    for (const auto& g : **groups) {
      if (!g.is_object()) continue;
      const json::Object& go = g.as_object();
      out += "\n### " + str(go, "name") + "\n";
      for (const auto& name : strings("components", go)) {
        const json::Value* comp = comps ? json::find(*comps, name) : nullptr;
        // A group may name a component that the library does not define; the name is then dropped
        // without an error.
        if (!comp || !comp->is_object()) continue;
        const json::Object& co = comp->as_object();
        std::vector<std::string> sigs, notes;
        if (auto args = json::getArray(co, "args"); args && *args) {
          for (const auto& a : **args) {
            // An argument is a triple of name, type and note. Shorter ones are skipped whole,
            // which keeps sigs and notes the same length.
            if (!a.is_array() || a.as_array().size() < 3) continue;
            const auto& t = a.as_array();
            std::string an = t[0].is_string() ? std::string(t[0].as_string()) : "";
            std::string at = t[1].is_string() ? std::string(t[1].as_string()) : "";
            std::string note = t[2].is_string() ? std::string(t[2].as_string()) : "";
            // The optional mark moves from the type to the name before the type is quoted: s with
            // (x|y)[]? becomes s?: ("x"|"y")[]. Left on the type, it would end up inside the
            // quotes of the last choice.
            bool opt = at.ends_with("?");
            if (opt) at.pop_back();
            sigs.push_back(an + (opt ? "?" : "") + ": " + typeSignature(at));
            notes.push_back("  " + an + "：" + note);
          }
        }
        out += name + "(";
        for (size_t i = 0; i < sigs.size(); i++) out += (i ? ", " : "") + sigs[i];
        out += ") — " + str(co, "desc") + "\n";
        for (size_t i = 0; i < notes.size(); i++) out += (i ? "\n" : "") + notes[i];
        out += "\n";
      }
      for (const auto& note : strings("notes", go)) out += "- " + note + "\n";
    }
  }
  out += "\n例子：\n";
  if (auto ex = json::getArray(lib, "examples"); ex && *ex) {
    for (const auto& e : **ex) {
      if (!e.is_object()) continue;
      const json::Object& eo = e.as_object();
      if (std::string cur = str(eo, "current"); !cur.empty()) out += "【当前程序】\n" + cur + "\n";
      out += "【要求】" + str(eo, "ask") + "\n" + str(eo, "program") + "\n\n";
    }
  }
  // Each example ends with a blank line; trimming takes the last one off, so the text ends with
  // the program itself.
  return trimmed(out);
}

base::Result<void> initGen() {
  const base::assets::Asset* a = base::assets::find("web/blocks.json");
  // An asset that was not found is replaced by the word missing, which is not JSON. The absent
  // file thus fails through the same path as a malformed one.
  auto p = systemPrompt(a ? a->data : std::string_view("missing"));
  if (!p) return base::fail("web/blocks.json: " + p.error().text());
  sysPrompt = std::move(*p);
  return {};
}

const std::string& genSystemPrompt() { return sysPrompt; }

// Builds the user's half of the prompt, with a separate length limit for each part so that one
// long field cannot crowd out the others. The limits shorten and do not reject: a prompt of 2001
// letters keeps 2000 and gains "…".
std::string userMessage(const GenRequest& q, std::string_view inv) {
  std::string out;
  std::string program = trimmed(q.program);
  if (!program.empty()) {
    out += "【当前程序】\n" + base::utf8::truncate(program, 6000) + "\n";
    // Locked names refer to parts of the current program, so without a program they are left out.
    if (!q.locked.empty()) {
      std::string names;
      for (const auto& n : q.locked) names += (names.empty() ? "" : " ") + n;
      out += "【锁定】" + base::utf8::truncate(names, 400) + "\n";
    }
  }
  out += "【要求】" + base::utf8::truncate(q.prompt, 2000) + "\n";
  if (!q.problem.empty()) out += "\n【上一次的回答有问题，改掉】" + base::utf8::truncate(q.problem, 1000) + "\n";
  out += "\n【原子清单】（app：原子名（种类：当前值））\n";
  out += inv;
  return out;
}

std::string inventory(relay::Relay& r, const std::string& user) {
  std::vector<std::pair<std::string, std::string>> blocks;
  {
    // The lock covers just the copying of keys and first lines. Sorting and formatting happen
    // after it is released, so they do not hold up other users of the relay.
    std::lock_guard lk(r.mu);
    relay::hub& h = r.hubOf(user);
    blocks.reserve(h.blocks.size());
    for (const auto& [key, text] : h.blocks) blocks.emplace_back(key, text.substr(0, text.find('\n')));
  }
  // Sorting makes the text independent of the order in which the hub iterates its blocks.
  std::sort(blocks.begin(), blocks.end());
  std::vector<std::string> apps;
  std::map<std::string, std::string> lines;
  for (const auto& [key, first] : blocks) {
    size_t s1 = key.find('/');
    size_t s2 = s1 == std::string::npos ? s1 : key.find('/', s1 + 1);
    if (s2 == std::string::npos) continue;
    std::string app = key.substr(s1 + 1, s2 - s1 - 1), name = key.substr(s2 + 1);
    if (app == "_" || app == "clash" || (app == "ccswitch" && (name == "providers" || name == "modes"))) continue;
    if (name == "threads" || name == "messages" || name == "draft") continue;
    // What follows a tab is cut off first. From "@notes/long text abc" the steps below then take
    // text as the kind and abc as the value.
    std::string line = first.substr(0, first.find('\t'));
    if (line.starts_with("@")) line.erase(0, 1);
    size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    size_t b = line.find(' ', a + 1);
    std::string kind = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (kind != "text" && kind != "list" && kind != "pick") continue;
    std::string label = kind;
    // A list is shown by its kind alone; text and pick also carry their current value, shortened
    // to 24.
    if (kind != "list" && b != std::string::npos) label += "：" + base::utf8::truncate(std::string_view(line).substr(b + 1), 24);
    // The map would order apps by name, so this list keeps the order in which they were first
    // seen.
    if (!lines.count(app)) apps.push_back(app);
    std::string& l = lines[app];
    l += (l.empty() ? "" : " ") + name + "（" + label + "）";
  }
  std::string out;
  for (const auto& app : apps) {
    out += app + "：" + lines[app] + "\n";
    if (out.size() > kInventoryBytes) {
      out += "（还有更多，略）\n";
      break;
    }
  }
  return out;
}

// Sends one request and gathers the streamed answer. Settings, system and user are held by
// reference or view across suspensions, so the caller must keep them alive until the awaitable
// ends. Failures come back in the error field, and then text is empty even if pieces were already
// passed to onText.
asio::awaitable<ModelAnswer> callModel(const GenConf& c, std::string_view system, std::string_view user, OnThink onThink,
                                       OnText onText) {
  ModelAnswer ans;
  // The phone gets the sentence; what names the server's settings (its model address, the
  // upstream's answer) goes to the operator's log only.
  auto failed = [&c, &ans](std::string text, std::string detail = {}) {
    if (!detail.empty()) base::log::printf("生成：%s：%s", text, hideKey(detail, c.key));
    ans.error = hideKey(std::move(text), c.key);
    ans.text.clear();
  };
  // The comparison is exact: "OpenAI" or any other value selects the Messages format.
  bool openai = c.format == "openai";
  // This variable may share its name with the namespace because lookup before :: ignores
  // variables. Trailing slashes are removed so that appending the path does not double them.
  std::string base = c.base;
  while (base.ends_with("/")) base.pop_back();
  json::Object body;
  body["model"] = c.model;
  body["max_tokens"] = 4000;
  body["temperature"] = 0.3;
  json::Array messages;
  if (openai) {
    json::Object sys;
    sys["role"] = "system";
    sys["content"] = system;
    messages.push_back(std::move(sys));
  } else {
    body["system"] = system;
  }
  json::Object um;
  um["role"] = "user";
  um["content"] = user;
  messages.push_back(std::move(um));
  body["messages"] = std::move(messages);
  // Extra settings come after the defaults and can replace them, for example max_tokens 8000 over
  // 4000. The stream flag is set last because the reading loop below needs a streamed answer
  // whatever extra says.
  for (const auto& [k, v] : c.extra) body[k] = v;
  body["stream"] = true;

  base::ClientRequest req;
  req.method = "POST";
  req.url = base + (openai ? "/chat/completions" : "/v1/messages");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + c.key);
  if (!openai) {
    req.headers.set("x-api-key", c.key);
    req.headers.set("anthropic-version", "2023-06-01");
  }
  req.body = json::encode(body);
  // One point in time bounds both opening and reading, so a slow connection leaves less time for
  // the answer rather than starting a second allowance.
  base::SteadyTime deadline = Clock::now() + kGenDeadline;
  req.openBy = deadline;
  base::Client client;
  auto opened = co_await client.open(std::move(req));
  if (!opened) {
    failed("连不上模型接口", opened.error().text());
    co_return ans;
  }
  base::ClientStream& s = **opened;
  s.setDeadline(deadline);
  if (s.status() != 200) {
    std::string got;
    while (got.size() < kErrorBodyBytes) {
      auto piece = co_await s.readSome(kErrorBodyBytes - got.size());
      // A read error ends the collection but keeps what has arrived; the status is still reported.
      if (!piece) break;
      got += *piece;
    }
    failed("模型接口回 " + std::to_string(s.status()), base::utf8::truncate(base::utf8::toValid(got), 300));
    co_return ans;
  }
  int64_t thought = 0;
  for (;;) {
    auto line = co_await s.readLine(kStreamLineBytes);
    if (!line) {
      // The end of the stream counts as success without a [DONE] line, but just when the response
      // body was complete. A connection that drops midway is a failure.
      bool end = line.error().is(base::ErrorKind::closed) && s.finished();
      if (!end) {
        failed("模型的回答断了", line.error().text());
        co_return ans;
      }
      break;
    }
    std::string_view l = *line;
    // Comment lines, event names and blank separators are passed over. The format needs no event
    // name, as the JSON itself tells what it carries.
    if (!l.starts_with("data:")) continue;
    std::string payload = trimmed(l.substr(5));
    if (payload == "[DONE]") break;
    auto v = json::parse(payload);
    // A payload that is not a JSON object, such as a plain ping, is skipped and does not end the
    // exchange.
    if (!v || !v->is_object()) continue;
    const json::Object& o = v->as_object();
    if (const json::Value* e = json::find(o, "error"); e && e->is_object()) {
      failed("模型报错：" + str(e->as_object(), "message"));
      co_return ans;
    }
    // The shapes of both formats are tried on every event, whichever format was asked for.
    std::string think, text;
    if (const json::Value* d = json::find(o, "delta"); d && d->is_object()) {
      text += str(d->as_object(), "text");
      think += str(d->as_object(), "thinking");
    }
    if (const json::Value* ch = json::find(o, "choices"); ch && ch->is_array()) {
      for (const auto& one : ch->as_array()) {
        if (!one.is_object()) continue;
        const json::Value* d = json::find(one.as_object(), "delta");
        if (!d || !d->is_object()) continue;
        think += str(d->as_object(), "reasoning_content");
        text += str(d->as_object(), "content");
      }
    }
    if (!think.empty()) {
      // The callback receives the running total, not the size of this piece: pieces of 3 and 2
      // characters report 3 and then 5.
      thought += static_cast<int64_t>(base::utf8::count(think));
      if (onThink) co_await onThink(thought);
    }
    if (!text.empty()) {
      ans.text += text;
      if (onText) co_await onText(text);
    }
  }
  // An answer with thinking but no text is a failure, since there is no program to show.
  if (ans.text.empty()) failed("模型没有写出任何东西（想了 " + std::to_string(thought) + " 字）");
  co_return ans;
}

namespace {

// Generations under way per user, for the cap.
struct Running {
  std::mutex mu;
  std::map<std::string, int> count;
};

// Holds one place in the user's count for as long as it lives. Copying is disabled because each
// copy would give the place back once more. The shared pointer keeps the counts alive for a task
// that outlasts its request.
class Slot {
 public:
  Slot(std::shared_ptr<Running> run, std::string user) : run_(std::move(run)), user_(std::move(user)) {
    std::lock_guard lk(run_->mu);
    int& n = run_->count[user_];
    // The test and the increment happen under one lock, so two requests cannot both take the last
    // place.
    ok_ = n < kGenPerUser;
    if (ok_) n++;
  }
  ~Slot() {
    // A slot that was refused never raised the count and so must not lower it.
    if (!ok_) return;
    std::lock_guard lk(run_->mu);
    // Removing the entry at zero keeps the map from growing with users who have nothing running.
    if (--run_->count[user_] <= 0) run_->count.erase(user_);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return ok_; }

 private:
  std::shared_ptr<Running> run_;
  std::string user_;
  bool ok_ = false;
};

GenRequest decodeRequest(const json::Value& v) {
  GenRequest q;
  if (!v.is_object()) return q;
  const json::Object& o = v.as_object();
  q.prompt = str(o, "prompt");
  q.program = str(o, "program");
  q.problem = str(o, "problem");
  if (auto l = json::getStrings(o, "locked"); l) q.locked = std::move(*l);
  return q;
}

// One event of an exchange: its name and its data.
struct GenEvent {
  std::string name;
  json::Value data;
};
using GenQueue = base::BoundedQueue<GenEvent>;
// Room for every event of a 300 s exchange (text every 200 ms, thinking every 300 ms).
constexpr size_t kGenEvents = 4096;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The model exchange as a task of its own, so that a browser going away does not end it; it
// holds the user's slot until it ends. With `stream`, thinking and text go out batched.
asio::awaitable<void> exchange(std::shared_ptr<Slot> slot, GenConf conf, std::string message, bool stream,
                               std::shared_ptr<GenQueue> q, Clock::time_point start) {
  std::optional<Clock::time_point> lastThink, lastText;
  std::string gathered;
  // The callbacks refer to locals of this coroutine, which stay valid because it waits for
  // callModel to end. A total that comes within 300 ms of the last one sent is dropped; a later
  // one includes it.
  OnThink onThink = [&q, &lastThink](int64_t n) -> asio::awaitable<void> {
    if (lastThink && Clock::now() - *lastThink <= std::chrono::milliseconds(300)) co_return;
    lastThink = Clock::now();
    q->tryPush({"think", json::Value(n)});
  };
  OnText onText = [&q, &lastText, &gathered](std::string_view piece) -> asio::awaitable<void> {
    // Text held back by the 200 ms rule stays here and leaves with the next batch, so no piece is
    // lost.
    gathered += piece;
    if (lastText && Clock::now() - *lastText <= std::chrono::milliseconds(200)) co_return;
    lastText = Clock::now();
    q->tryPush({"text", json::Value(gathered)});
    gathered.clear();
  };
  if (!stream) {
    onThink = {};
    onText = {};
  }
  ModelAnswer a = co_await callModel(conf, genSystemPrompt(), message, onThink, onText);
  // Sends the text still waiting when the model stopped, and must come before the closing event.
  // On failure the browser gets this partial text and then the error.
  if (!gathered.empty()) q->tryPush({"text", json::Value(gathered)});
  if (!a.error.empty()) {
    q->tryPush({"error", json::Value(a.error)});
  } else {
    json::Object done;
    done["model"] = conf.model;
    done["ms"] = msSince(start);
    done["text"] = a.text;
    q->tryPush({"done", std::move(done)});
  }
  q->close();
  slot.reset();
}

// Cheap checks come first and the slot last, so a request refused for its settings, body or prompt
// uses no place. The slot then passes to the task and stays taken until the model is finished,
// even if the browser leaves.
asio::awaitable<void> hGen(relay::Relay& r, std::shared_ptr<Running> run, Request& req, ResponseWriter& w,
                           const std::string& user) {
  auto conf = loadGen();
  if (!conf) {
    base::log::printf("生成：%s", notConfiguredText());
    relay::fail(w, 400, kGenNotConfiguredText);
    co_return;
  }
  auto v = co_await relay::body(req, w);
  if (!v) co_return;
  GenRequest q = decodeRequest(*v);
  if (trimmed(q.prompt).empty()) {
    relay::fail(w, 400, kGenBlankText);
    co_return;
  }
  auto slot = std::make_shared<Slot>(run, user);
  if (!slot->ok()) {
    relay::fail(w, 429, kGenBusyText);
    co_return;
  }
  std::string message = userMessage(q, inventory(r, user));
  bool stream = req.query("stream").value_or("") == "1";
  // In 300 s there can be about 1500 text events and 1000 thinking totals, plus a last flush and a
  // closing event, which fits in the queue even when nobody reads it.
  auto events = std::make_shared<GenQueue>(kGenEvents);
  // Copied here because the settings are moved into the task below, while the header still needs
  // the name.
  std::string model = conf->model;
  auto ex = co_await asio::this_coro::executor;
  // Everything the task needs is moved or shared into it. A reference to the request, the writer
  // or the user would dangle once this handler returns.
  asio::co_spawn(ex, exchange(std::move(slot), std::move(*conf), std::move(message), stream, events, Clock::now()),
                 asio::detached);
  if (!stream) {
    for (;;) {
      auto e = co_await events->pop();
      if (!e) co_return;
      if (e->name == "error") {
        relay::fail(w, 502, std::string(e->data.as_string()));
        co_return;
      }
      if (e->name == "done") {
        relay::reply(w, 200, e->data);
        co_return;
      }
    }
  }
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Accel-Buffering", "no");
  // the panel names the model while it thinks and writes
  std::string shownModel;
  for (char ch : model)
    if (ch >= 0x20 && ch < 0x7f) shownModel += ch;
  w.header().set("X-Gen-Model", shownModel);
  // The headers are sent before the first event, so the browser sees the stream open while the
  // model is still silent. From here on the status is fixed at 200 and a failure can reach it just
  // as an error event.
  w.writeHeader(200);
  auto head = co_await w.flush();
  if (!head) co_return;
  for (;;) {
    auto e = co_await events->pop();
    if (!e) co_return;
    // JSON encoding escapes line breaks, which keeps the data on one line; a raw blank line would
    // end the event early.
    std::string out = "event: " + e->name + "\ndata: " + json::encode(e->data) + "\n\n";
    w.write(out);
    auto sent = co_await w.flush();
    if (!sent) co_return;
  }
}

}  // namespace

void genRoutes(relay::Relay& r, base::Router& mux) {
  // One set of counts is shared by all requests on this route. The relay is captured by reference
  // and has to outlive the router.
  auto run = std::make_shared<Running>();
  mux.handle("POST /api/gen", relay::user(r, [&r, run](Request& req, ResponseWriter& w, const std::string& u) {
               return hGen(r, run, req, w, u);
             }));
}

}  // namespace views
