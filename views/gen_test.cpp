/*
 * Exercises generation end to end against a small HTTP server on loopback, and checks the text
 * builders directly. FakeModel answers on its own threads with a prepared script and records what
 * it was sent. GenTest sets up a relay, a session and a private home directory, then runs requests
 * through the real router on a fresh io_context. A test sets the configuration and the script
 * first, posts, and then compares the reply with what the model saw.
 */
#include "views/gen.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "relay/hub.h"
#include "relay/serve_testing.h"

namespace views {
namespace {

namespace json = base::json;
constexpr const char* kKey = "sk-secret-4711";

// A model API on loopback: records each request and answers with a script of pieces, each sent
// as one chunk after its delay; `cut` closes before the last chunk.
class FakeModel {
 public:
  // The bytes become one HTTP chunk and must not be empty, because a chunk of size zero ends the
  // body.
  struct Piece {
    std::string bytes;
    int delayMs = 0;
  };
  // The same script answers every connection until play sets another.
  struct Script {
    int status = 200;
    std::vector<Piece> pieces;
    bool cut = false;
    // Pasted straight into the response head, so each header needs its own line ending.
    std::string extraHead = {};
  };
  struct Seen {
    std::string head, body;
  };

  // The socket is already listening when the constructor returns, so a test may connect at once;
  // the connection waits in the backlog until the thread accepts it.
  FakeModel() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port asks the kernel for a free one, and getsockname then reports which it chose.
    // Test processes running side by side therefore do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { loop(); });
  }
  // Ends its answers too: a thread still answering must not outlive the model it counts for.
  ~FakeModel() {
    // Shutting the listening socket down wakes the blocked accept. The accept thread is joined
    // before served_ is taken, so no answering thread can be added afterwards.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> answering;
    {
      std::lock_guard lk(mu_);
      // Ends any send or receive in progress, so the joins below do not wait on a peer.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      answering.swap(served_);
    }
    // Joined without the lock, because serve takes it once more before it ends; holding it here
    // would deadlock.
    for (auto& t : answering) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void play(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  // Counts answers whose sends all succeeded. It rises as the last step of serve, so a test has to
  // wait for it rather than read it once.
  int whole() const { return whole_; }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The socket and its thread are registered under one lock, so the destructor finds both.
      std::lock_guard lk(mu_);
      open_.insert(c);
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  // A send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has left
  // into a false result instead of a signal that would kill the test process.
  static bool sendAll(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads one request, answers with the current script and closes. The request is read by its
  // Content-Length, so it has to carry one for the body to be recorded whole.
  void serve(int c) {
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      // The 4 is the blank line after the head. With the head ending at 200 and a length of 50,
      // reading stops once 254 bytes are in.
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        // Header names are case-insensitive, so the search runs on a lower-case copy while the
        // recorded head keeps its original spelling.
        std::string lower;
        for (char ch : in.substr(0, headEnd)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (size_t at = lower.find("content-length:"); at != std::string::npos) want = std::stoul(lower.substr(at + 15));
      }
    }
    Script s;
    {
      std::lock_guard lk(mu_);
      if (headEnd != std::string::npos) seen_.push_back({in.substr(0, headEnd), in.substr(headEnd + 4)});
      // A copy, so a later play does not change an answer that is already under way.
      s = script_;
    }
    sendAll(c, "HTTP/1.1 " + std::to_string(s.status) + " X\r\nContent-Type: text/event-stream\r\n" + s.extraHead +
                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    bool ok = true;
    for (const auto& p : s.pieces) {
      if (p.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(p.delayMs));
      char size[24];
      // Chunk sizes are written in hexadecimal: 26 bytes are announced as 1a.
      std::snprintf(size, sizeof size, "%zx\r\n", p.bytes.size());
      ok = sendAll(c, size + p.bytes + "\r\n") && ok;
    }
    // The zero-size chunk marks a complete body. Leaving it out is what makes a cut answer look
    // broken to the client.
    if (!s.cut) ok = sendAll(c, "0\r\n\r\n") && ok;
    // the client reads to the end before it closes
    if (ok && !s.cut) ::recv(c, buf, sizeof buf, 0);
    {
      std::lock_guard lk(mu_);
      // Taken out of the set before the close; otherwise the destructor could shut down a
      // descriptor number that the system has since given to something else.
      open_.erase(c);
    }
    ::close(c);
    if (ok) whole_++;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> whole_{0};
  std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
  std::set<int> open_;                // the answers' sockets
  std::vector<std::thread> served_;  // their threads
  std::jthread thread_;
};

// The blank line at the end closes the event, so each result can be a script piece on its own.
std::string data(const json::Object& o) { return "data: " + json::encode(o) + "\n\n"; }
// Text in the shape of the Messages format. callModel looks at the text inside delta; the type
// fields just make the event lifelike.
std::string textDelta(std::string_view t) {
  json::Object d, o;
  d["type"] = "text_delta";
  d["text"] = t;
  o["type"] = "content_block_delta";
  o["delta"] = std::move(d);
  return data(o);
}
std::string thinkDelta(std::string_view t) {
  json::Object d, o;
  d["thinking"] = t;
  o["delta"] = std::move(d);
  return data(o);
}
// An empty argument leaves its field out altogether, so the tests also cover deltas that carry
// just one of the two.
std::string chatDelta(std::string_view content, std::string_view reasoning) {
  json::Object d, ch, o;
  if (!content.empty()) d["content"] = content;
  if (!reasoning.empty()) d["reasoning_content"] = reasoning;
  ch["delta"] = std::move(d);
  json::Array a;
  a.push_back(std::move(ch));
  o["choices"] = std::move(a);
  return data(o);
}

struct GenServed {
  int status;
  base::Headers headers;
  std::string body;
};

// One relay and one router per test, so slot counts carry over between posts in a test but not
// between tests. The model is declared before the relay and the router, and is therefore destroyed
// after them.
class GenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The instructions must exist before any post, since exchange passes them to the model.
    ASSERT_TRUE(initGen().has_value());
    // The process id keeps parallel runs apart; a directory left by an earlier run with the same
    // id is removed first.
    home = std::filesystem::temp_directory_path() / ("gen-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    homeEnv.emplace("ORVIK_HOME", home.c_str());
    auto made = relay::NewRelay("", clock, false);
    ASSERT_TRUE(made.has_value());
    r = std::move(*made);
    session = r->NewSession("bob");
    mux = std::make_unique<base::Router>();
    genRoutes(*r, *mux);
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  // Sets just the address and the key, so tests that use it run with the default model and format.
  void env() {
    baseEnv.emplace("ORVIK_GEN_BASE", model.base().c_str());
    keyEnv.emplace("ORVIK_GEN_KEY", kKey);
  }
  // The mode is set after writing because a newly created file takes its mode from the umask. With
  // the default 0600 the file counts as private.
  void writeConf(const std::string& text, mode_t mode = 0600) {
    std::string p = (home / "gen.json").string();
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  // Runs the requests together on one io_context.
  std::vector<GenServed> serve(const std::vector<std::pair<std::string, std::string>>& reqs, int cancelAfterMs = 0) {
    // The handlers hold references to the request and the writer while suspended. Each set is
    // allocated on its own, so growth of the vector does not move it.
    struct One {
      std::optional<relay::testing::StringBody> io;
      std::unique_ptr<base::Request> req;
      base::ResponseWriter w;
      boost::asio::cancellation_signal cancel;
    };
    std::vector<std::unique_ptr<One>> all;
    boost::asio::io_context ioc;
    // Keeps the context running until the last handler has completed. A model exchange still
    // pending after that is work of its own, so run returns when it too has ended.
    auto work = boost::asio::make_work_guard(ioc);
    int left = static_cast<int>(reqs.size());
    base::Handler h = [this](base::Request& q, base::ResponseWriter& w) { return mux->serve(q, w); };
    // All handlers are queued before the context runs, so they start in list order and compete for
    // the slots together.
    for (const auto& [target, body] : reqs) {
      auto o = std::make_unique<One>();
      base::Headers hs;
      hs.add("Authorization", "Bearer " + session);
      o->req = std::make_unique<base::Request>("POST", target, hs);
      o->io.emplace(body);
      o->req->attach(&*o->io, 1, "127.0.0.1:9", false, static_cast<int64_t>(body.size()));
      auto done = [&left, &work](std::exception_ptr) {
        if (--left == 0) work.reset();
      };
      // The cancellation slot belongs to the handler alone. The exchange is spawned detached
      // without one, so cancelling stands for a browser leaving and does not reach the model call.
      boost::asio::co_spawn(ioc, h(*o->req, o->w), boost::asio::bind_cancellation_slot(o->cancel.slot(), done));
      all.push_back(std::move(o));
    }
    boost::asio::steady_timer t(ioc, std::chrono::milliseconds(cancelAfterMs));
    auto cancelAll = [&all](boost::system::error_code) {
      for (auto& o : all) o->cancel.emit(boost::asio::cancellation_type::terminal);
    };
    // With a delay of 0 the timer is never waited on and nothing is cancelled.
    if (cancelAfterMs) t.async_wait(cancelAll);
    ioc.run();
    std::vector<GenServed> out;
    for (auto& o : all) out.push_back({o->w.status(), o->w.header(), o->w.recorded() + o->w.pending()});
    return out;
  }
  GenServed post(const std::string& body, bool stream = false) {
    return serve({{stream ? "/api/gen?stream=1" : "/api/gen", body}})[0];
  }
  static std::string ask(std::string_view prompt = "两列卡片") {
    json::Object o;
    o["prompt"] = prompt;
    return json::encode(o);
  }
  // Gives an empty object when the model has seen nothing or the body does not parse, so a test
  // fails on its expectation instead of crashing here.
  json::Object lastBody() {
    auto s = model.seen();
    if (s.empty()) return {};
    auto v = json::parse(s.back().body);
    return v && v->is_object() ? v->as_object() : json::Object{};
  }

  FakeModel model;
  std::filesystem::path home;
  std::optional<base::testing::ScopedEnv> homeEnv, baseEnv, keyEnv;
  base::FakeClock clock;
  std::unique_ptr<relay::Relay> r;
  std::unique_ptr<base::Router> mux;
  std::string session;
};

// The events of a stream as (name, data) pairs.
std::vector<std::pair<std::string, std::string>> events(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  for (size_t end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
    std::string ev = body.substr(at, end - at);
    size_t nl = ev.find('\n');
    if (!ev.starts_with("event: ") || nl == std::string::npos) continue;
    out.emplace_back(ev.substr(7, nl - 7), ev.substr(nl + 1 + 6));
  }
  return out;
}

TEST_F(GenTest, MessagesFormatFromTheEnvironment) {
  env();
  // The second piece has a comment line and a payload that is not JSON. Both must be skipped
  // without leaving a trace in the joined text.
  model.play({200, {{textDelta("root = Home(null, [a])\n")}, {": keep-alive\ndata: ping\n\n"}, {textDelta("a = Clash()")}, {"data: [DONE]\n\n"}}});
  GenServed s = post(ask());
  ASSERT_EQ(s.status, 200) << s.body;
  auto v = json::parse(s.body);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(json::getString(v->as_object(), "text").value_or(""), "root = Home(null, [a])\na = Clash()");
  EXPECT_EQ(json::getString(v->as_object(), "model").value_or(""), "glm-5.3-flash");
  auto seen = model.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /v1/messages HTTP/1.1")) << seen[0].head;
  EXPECT_NE(seen[0].head.find(std::string("x-api-key: ") + kKey), std::string::npos);
  EXPECT_NE(seen[0].head.find("anthropic-version: 2023-06-01"), std::string::npos);
  json::Object b = lastBody();
  EXPECT_EQ(json::getString(b, "system").value_or(""), genSystemPrompt());
  EXPECT_EQ(json::getInt(b, "max_tokens").value_or(0), 4000);
  EXPECT_TRUE(json::getBool(b, "stream").value_or(false));
  EXPECT_EQ(b["messages"].as_array().size(), 1u);
}

TEST_F(GenTest, ChatCompletionsFormatFromTheFile) {
  struct Case {
    // The capitalised spelling is not recognised and goes to the Messages path, which pins down
    // the exact comparison.
    std::string format, path;
  } cases[] = {{"openai", "POST /chat/completions "}, {"OpenAI", "POST /v1/messages "}};
  // The same chat-style answer serves both cases, because the reader accepts either shape whatever
  // format was requested.
  model.play({200, {{chatDelta("", "想")}, {chatDelta("root = Home(null, [])", "")}}});
  for (const auto& c : cases) {
    // The doubled slash checks that the base is trimmed. The extra settings must win for
    // max_tokens, which becomes 8000, and lose for stream, which stays true.
    writeConf("{\"base\":\"" + model.base() + "//\",\"key\":\"" + kKey + "\",\"model\":\"m1\",\"format\":\"" + c.format +
              "\",\"extra\":{\"max_tokens\":8000,\"stream\":false}}");
    GenServed s = post(ask());
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_TRUE(model.seen().back().head.starts_with(c.path)) << model.seen().back().head;
    json::Object b = lastBody();
    EXPECT_EQ(json::getInt(b, "max_tokens").value_or(0), 8000);
    EXPECT_TRUE(json::getBool(b, "stream").value_or(false));
    EXPECT_EQ(json::getString(b, "model").value_or(""), "m1");
    if (c.format == "openai") {
      EXPECT_EQ(json::getString(b["messages"].as_array()[0].as_object(), "role").value_or(""), "system");
      EXPECT_EQ(json::find(b, "system"), nullptr);
    }
  }
}

TEST_F(GenTest, ThinkingLowByDefaultForOneProvider) {
  model.play({200, {{textDelta("root = Home(null, [])")}}});
  struct Case {
    std::string extra;
    // A missing extra brings in the default, while an empty one suppresses it.
    bool thinking;
  } cases[] = {{"", true}, {",\"extra\":{}", false}};
  for (const auto& c : cases) {
    // The host name is placed in the path, which is enough for the default to apply while the
    // request still goes to loopback.
    writeConf("{\"base\":\"" + model.base() + "/" + std::string(kGenThinkingHost) + "\",\"key\":\"" + kKey + "\"" + c.extra + "}");
    EXPECT_EQ(post(ask()).status, 200);
    EXPECT_EQ(model.seen().back().head.find("POST /" + std::string(kGenThinkingHost) + "/v1/messages "), 0u);
    json::Object b = lastBody();
    const json::Value* t = json::find(b, "thinking");
    EXPECT_EQ(t != nullptr, c.thinking) << c.extra;
    if (t) {
      EXPECT_EQ(json::encode(*t), "{\"type\":\"low\"}");
    }
  }
}

TEST_F(GenTest, NotConfiguredBlankAndReadableFile) {
  GenServed s = post(ask());
  EXPECT_EQ(s.status, 400);
  EXPECT_NE(s.body.find((home / "gen.json").string()), std::string::npos) << s.body;
  // The content is valid and the mode alone differs from the accepted case below, so the refusal
  // can come just from the permissions.
  writeConf("{\"base\":\"" + model.base() + "\",\"key\":\"" + kKey + "\"}", 0644);
  EXPECT_EQ(post(ask()).status, 400) << "a file others can read is refused";
  writeConf("{\"base\":\"" + model.base() + "\",\"key\":\"" + kKey + "\"}", 0600);
  // Three spaces trim to nothing, so the handler answers before it takes a slot or calls the
  // model, which is why the model has seen no request by the end.
  s = post(ask("   "));
  EXPECT_EQ(s.status, 400);
  EXPECT_NE(s.body.find("说一句想要什么样的界面"), std::string::npos);
  EXPECT_TRUE(model.seen().empty());
}

TEST_F(GenTest, FailuresNeverCarryTheKey) {
  env();
  struct Case {
    FakeModel::Script script;
    std::string want;
  } cases[] = {
      {{401, {{std::string("{\"error\":\"bad key ") + kKey + "\"}"}}}, "模型接口回 401：{\"error\":\"bad key …\"}"},
      {{200, {{"data: {\"error\":{\"message\":\"quota\"}}\n\n"}}}, "模型报错：quota"},
      {{200, {{thinkDelta("想一想")}, {"data: [DONE]\n\n"}}}, "模型没有写出任何东西（想了 3 字）"},
      {{200, {{textDelta("root = ")}}, true}, "模型的回答断了："},
      {{302, {}, false, "Location: http://127.0.0.1:1/\r\n"}, "连不上模型接口："},
  };
  // Each script is played to a plain request and to a streamed one, because failures leave by
  // different routes: a 502 reply in the first, a last event in the second.
  for (const auto& c : cases) {
    model.play(c.script);
    GenServed s = post(ask());
    EXPECT_EQ(s.status, 502) << c.want;
    auto v = json::parse(s.body);
    std::string msg = v && v->is_object() ? json::getString(v->as_object(), "error").value_or("") : "";
    EXPECT_TRUE(msg.starts_with(c.want)) << msg;
    EXPECT_EQ(s.body.find(kKey), std::string::npos) << s.body;
    GenServed st = post(ask(), true);
    auto ev = events(st.body);
    ASSERT_FALSE(ev.empty()) << st.body;
    // Text may come before the failure, as with the cut answer, so the last event is checked
    // rather than the first.
    EXPECT_EQ(ev.back().first, "error");
    EXPECT_EQ(st.body.find(kKey), std::string::npos) << st.body;
  }
  // Five scripts asked twice make ten requests.
  EXPECT_EQ(model.seen().size(), 10u) << "a redirect is not followed";
}

TEST_F(GenTest, StreamEventsInOrderAndBatched) {
  env();
  // The second thinking piece falls within 300 ms and its total of 5 is not sent. The second text
  // piece is held as well and leaves with the third, which arrives 350 ms later, past the 200 ms
  // limit. That gives one think event and two text events.
  model.play({200,
              {{thinkDelta("一二三")},
               {thinkDelta("四五")},
               {textDelta("root = Home(null, [a])\n")},
               {textDelta("a = Sessions(")},
               {textDelta("null, null, \"cards\")"), 350},
               {"data: not json\n\n"},
               {"data: [DONE]\n\n"}}});
  GenServed s = post(ask(), true);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.headers.get("X-Accel-Buffering"), "no");
  EXPECT_EQ(s.headers.get("X-Gen-Model"), "glm-5.3-flash");
  auto ev = events(s.body);
  std::vector<std::string> names;
  std::string text;
  for (auto& [n, d] : ev) {
    names.push_back(n);
    if (n == "text") text += json::parse(d)->as_string().c_str();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"think", "text", "text", "done"})) << s.body;
  EXPECT_EQ(ev[0].second, "3") << "the first thinking piece goes out at once, the next one waits";
  EXPECT_EQ(json::parse(ev[1].second)->as_string(), "root = Home(null, [a])\n");
  auto done = json::parse(ev.back().second);
  // The batches joined together must equal the full text in the closing event, so batching loses
  // and repeats nothing.
  EXPECT_EQ(text, json::getString(done->as_object(), "text").value_or("?"));
}

TEST_F(GenTest, AtMostTwoAtOnce) {
  env();
  // The delay keeps the first two exchanges running while the third request asks for a slot.
  model.play({200, {{textDelta("root = Home(null, [])"), 300}}});
  auto got = serve({{"/api/gen", ask()}, {"/api/gen?stream=1", ask()}, {"/api/gen", ask()}});
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[1].status, 200);
  EXPECT_EQ(got[2].status, 429);
  EXPECT_NE(got[2].body.find(std::string(kGenBusyText)), std::string::npos);
  // Uses the same router and so the same counts; it would get 429 if a finished exchange kept its
  // place.
  EXPECT_EQ(post(ask()).status, 200) << "the slots come back";
}

TEST_F(GenTest, TheExchangeOutlivesTheBrowser) {
  env();
  // The browser leaves at 50 ms, long before the model's first piece.
  model.play({200, {{textDelta("root = Home(null, [])"), 1000}, {textDelta("\n"), 200}, {"data: [DONE]\n\n"}}});
  // Cancelling at 50 ms comes well before the first text at 1000 ms, so the browser must have
  // received no event at all.
  auto got = serve({{"/api/gen?stream=1", ask()}}, 50);
  EXPECT_EQ(events(got[0].body).size(), 0u) << got[0].body;
  // The exchange goes on after the handler has ended; wait for it to reach its end.
  auto until = std::chrono::steady_clock::now() + base::testing::kHang;
  // The count is raised on the server's own thread, so it may lag behind the end of serve; the
  // wait is bounded so that a failure does not hang the run.
  while (model.whole() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(model.whole(), 1) << "the model's answer was read to its end";
}

TEST(GenMessage, UserMessageBounds) {
  GenRequest q;
  // One letter over the limit, the smallest input that shows the cut: 2000 remain and "…" follows.
  // The locked name must not appear either, as there is no program yet.
  q.prompt = std::string(2001, 'x');
  q.locked = {"a"};
  std::string m = userMessage(q, "clash：x\n");
  EXPECT_EQ(m.find("【锁定】"), std::string::npos);
  EXPECT_NE(m.find("【要求】" + std::string(2000, 'x') + "…\n"), std::string::npos);
  q.prompt = "p";
  // The leading space and the line break are trimmed away, and with a program present the locked
  // name now shows.
  q.program = " root = Home(null, [a])\n";
  q.problem = "看不懂";
  m = userMessage(q, "inv\n");
  EXPECT_EQ(m, "【当前程序】\nroot = Home(null, [a])\n【锁定】a\n【要求】p\n\n【上一次的回答有问题，改掉】看不懂\n\n【原子清单】（app：原子名（种类：当前值））\ninv\n");
}

TEST(GenPrompt, SignaturesAndBadLibrary) {
  // Covers an optional array of choices, an optional choice and a plain type. The question mark
  // has to move to the argument's name in the first two.
  auto p = systemPrompt(R"({"preamble":"P","rules":["r1"],"groups":[{"name":"G","components":["A","B"],"notes":["n"]}],
    "components":{"A":{"desc":"d","args":[["s","(x|y)[]?","s note"],["e","l|c?","e note"],["n","number","n note"]]},"B":{"desc":"b","args":[]}},
    "examples":[{"ask":"q","current":"c","program":"p"}]})");
  ASSERT_TRUE(p.has_value());
  // A component without arguments still ends with an empty line, seen after B. The text stops
  // right at the example's program because the end is trimmed.
  EXPECT_EQ(*p, "P\n- r1\n\n### G\nA(s?: (\"x\"|\"y\")[], e?: \"l\"|\"c\", n: number) — d\n  s：s note\n  e：e note\n  n：n note\nB() — b\n\n- n\n\n例子：\n【当前程序】\nc\n【要求】q\np");
  EXPECT_FALSE(systemPrompt("{").has_value());
}

TEST_F(GenTest, InventoryLeavesOutWhatOtherBlocksCover) {
  {
    // The block is closed before inventory is called, since inventory locks the same mutex itself.
    std::lock_guard lk(r->mu);
    auto& b = r->hubOf("bob").blocks;
    // The first three are dropped by app or name, threads by its name and go by its kind, press.
    // Of the rest, the text after a tab or a line break must vanish, and the value of 30 letters
    // is cut to 24.
    b["mac/_/status"] = "@_/status text up";
    b["mac/clash/mode"] = "@clash/mode pick rule";
    b["mac/ccswitch/providers"] = "@ccswitch/providers list";
    b["mac/ccswitch/current"] = "@ccswitch/current text Kimi\tx=1";
    b["mac/codex/threads"] = "@codex/threads list";
    b["mac/codex/go"] = "@codex/go press";
    b["mac/notes/todo"] = "@notes/todo list\nline";
    b["mac/notes/long"] = "@notes/long text " + std::string(30, 'a');
    b["pc/notes/mood"] = "@notes/mood pick 好\tk=v";
  }
  EXPECT_EQ(inventory(*r, "bob"), "ccswitch：current（text：Kimi）\nnotes：long（text：" + std::string(24, 'a') + "…） todo（list） mood（pick：好）\n");
}

}  // namespace
}  // namespace views
