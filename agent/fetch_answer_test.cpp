// Fetch answers on the agent: routing, the privacy pause, errors as JSON and compression.
#include "agent/fetch_answer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/status.h"
#include "base/gzip.h"
#include "base/json.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// A source that answers fetches as the test says.
// A source with fetches; a project-bound one names the project in its fetches, as the shared
// folder does.
class fetchingSource final : public capture::Driver, public capture::Fetcher, public capture::projectBound {
 public:
  explicit fetchingSource(std::string app, bool projectBound = false)
      : app_(std::move(app)), projectBound_(projectBound) {}
  bool projectFetches() override { return projectBound_; }
  base::Result<void> Act(const capture::Atom&, const std::string&, const std::string&) override { return {}; }
  std::string App() override { return app_; }
  base::Result<std::vector<capture::Atom>> Scan() override { return std::vector<capture::Atom>{}; }
  wire::FetchResult Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) override {
    calls.push_back(op);
    lastQuery = query;
    lastBody = body;
    lockedWhenCalled = locked ? *locked : false;
    if (answer) return answer(op);
    wire::FetchOut out;
    out.Type = "text/plain";
    out.Body = "answer of " + op;
    return out;
  }
  std::function<wire::FetchResult(const std::string&)> answer;
  std::vector<std::string> calls;
  wire::FetchQuery lastQuery;
  std::string lastBody;
  bool* locked = nullptr;
  bool lockedWhenCalled = false;

 private:
  std::string app_;
  bool projectBound_;
};

class plainSource final : public capture::Driver {
 public:
  base::Result<void> Act(const capture::Atom&, const std::string&, const std::string&) override { return {}; }
  std::string App() override { return "calc"; }
  base::Result<std::vector<capture::Atom>> Scan() override { return std::vector<capture::Atom>{}; }
};

class FetchAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files.locked = &locked;
    fetchAnswers::options o;
    o.drivers = [this] { return std::vector<capture::Driver*>{&files, &calc, &codex}; };
    o.lock = [this](const std::string& app, base::SysTime until) {
      lockedApps.push_back(app);
      locked = true;
      if (until == base::SysTime{}) return std::unique_lock<std::timed_mutex>(appMu);
      return std::unique_lock<std::timed_mutex>(appMu, until);
    };
    o.share = [this] { return share; };
    o.paused = [this] { return paused; };
    o.clock = &clock;
    o.send = [this](fetchUpload& u) { uploads.push_back(u); };
    fa = std::make_unique<fetchAnswers>(std::move(o));
    ::setenv("KELVANE_SOURCE_STATE", "1", 1);
    setDesktopPipeSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    setDesktopPipeSink(nullptr);
    ::unsetenv("KELVANE_SOURCE_STATE");
  }
  wire::Job fetchJob(std::string addr, std::string arg = "", std::string item = "") {
    wire::Job j;
    j.ID = "f" + std::to_string(++ids);
    j.Addr = std::move(addr);
    j.Verb = "fetch";
    j.Arg = std::move(arg);
    j.Item = std::move(item);
    j.Deadline = clock.now() + 12s;
    return j;
  }
  // The one upload of a fetch.
  fetchUpload fetchOne(const wire::Job& j) {
    uploads.clear();
    fa->fetch(j);
    EXPECT_EQ(uploads.size(), 1u) << j.Addr;
    return uploads.empty() ? fetchUpload{} : uploads[0];
  }
  static std::string errorOf(const fetchUpload& u) {
    auto v = base::json::parse(u.body);
    return v ? std::string(v->as_object().at("error").as_string()) : "";
  }

  base::FakeClock clock;
  fetchingSource files{"files", true}, codex{"codex"};
  plainSource calc;
  std::timed_mutex appMu;
  bool locked = false;
  std::vector<std::string> lockedApps;
  std::string share;
  bool paused = false;
  std::vector<fetchUpload> uploads;
  std::vector<std::string> lines;
  std::unique_ptr<fetchAnswers> fa;
  int ids = 0;
};

TEST_F(FetchAnswerTest, PrivacyPauseRefusesOnlyWhatChangesOrCapturesTheMac) {
  paused = true;
  fetchUpload ls = fetchOne(fetchJob("files/ls"));
  EXPECT_EQ(ls.body, "answer of ls");
  EXPECT_FALSE(ls.headers.has("X-Fetch-Status"));
  struct {
    std::string addr, audit;
  } refused[] = {
      {"files/save", "audit files files paused"},
      {"media/clip", "audit media attach paused"},
      {"codex/screen", "audit codex screen paused"},
  };
  for (const auto& c : refused) {
    lines.clear();
    fetchUpload u = fetchOne(fetchJob(c.addr));
    EXPECT_EQ(u.headers.get("X-Fetch-Status"), "423") << c.addr;
    EXPECT_EQ(u.headers.get("Content-Type"), "application/json");
    EXPECT_TRUE(u.headers.has("X-Fetch-Ms"));
    EXPECT_EQ(errorOf(u), "Mac 已开启隐私暂停，远控输入已暂停");
    EXPECT_EQ(lines, std::vector<std::string>{c.audit});
  }
  EXPECT_EQ(files.calls, std::vector<std::string>{"ls"});
  EXPECT_TRUE(codex.calls.empty());
}

TEST_F(FetchAnswerTest, BodiesOverOneKibibyteOfTextAreCompressed) {
  struct {
    std::string type;
    size_t bytes;
    bool gzip;
  } cases[] = {
      {"application/json", 1025, true},       {"application/json", 1024, false},
      {"text/plain; charset=utf-8", 5000, true}, {"image/png", 5000, false},
  };
  for (const auto& c : cases) {
    files.answer = [&](const std::string&) -> wire::FetchResult {
      wire::FetchOut out;
      out.Type = c.type;
      out.Body = std::string(c.bytes, 'a');
      return out;
    };
    fetchUpload u = fetchOne(fetchJob("files/read"));
    EXPECT_EQ(u.headers.has("Content-Encoding"), c.gzip) << c.type << " " << c.bytes;
    std::string body = c.gzip ? *base::gunzip(u.body, 1 << 20) : u.body;
    EXPECT_EQ(body.size(), c.bytes);
    EXPECT_EQ(u.headers.get("Content-Type"), c.type);
  }
}

TEST_F(FetchAnswerTest, StatusMetaAndStreams) {
  files.answer = [](const std::string&) -> wire::FetchResult {
    wire::FetchOut out;
    out.Status = 206;
    out.Type = "application/json";
    out.Meta = base::json::Object{{"name", "a b/c"}};
    out.Stream = [](const wire::FetchOut::Writer& w) -> base::Result<void> { return w(std::string(4000, 'x')); };
    return out;
  };
  fetchUpload u = fetchOne(fetchJob("files/read"));
  EXPECT_EQ(u.headers.get("X-Fetch-Status"), "206");
  EXPECT_EQ(u.headers.get("X-Meta"), base::escapePathSegment(R"({"name":"a b/c"})"));
  EXPECT_FALSE(u.headers.has("Content-Encoding"));
  ASSERT_TRUE(u.stream);
  std::string got;
  ASSERT_TRUE(u.stream([&](std::string_view p) -> base::Result<void> {
    got += p;
    return {};
  }));
  EXPECT_EQ(got.size(), 4000u);
}

TEST_F(FetchAnswerTest, ErrorsBecomeJSONAnswers) {
  struct {
    std::string addr;
    std::function<wire::FetchResult(const std::string&)> answer;
    std::string status, error;
  } cases[] = {
      {"nosuch/ls", nullptr, "404", "这台设备上没有能按需取的来源 nosuch"},
      {"calc/ls", nullptr, "404", "这台设备上没有能按需取的来源 calc"},
      {"codex/visual", [](const std::string&) -> wire::FetchResult { return std::optional<wire::FetchOut>{}; },
       "500", "来源没有回答"},
      {"codex/visual",
       [](const std::string&) -> wire::FetchResult { throw std::runtime_error("index out of range"); }, "500",
       "来源出错：index out of range"},
      {"codex/screen",
       [](const std::string&) -> wire::FetchResult {
         return std::unexpected(wire::fetchErr{403, "请先在 Mac 选择并授权此窗口"});
       },
       "403", "请先在 Mac 选择并授权此窗口"},
      {"media/clip", nullptr, "404", "不支持的媒体操作：clip"},
  };
  for (const auto& c : cases) {
    codex.answer = c.answer;
    fetchUpload u = fetchOne(fetchJob(c.addr));
    EXPECT_EQ(u.headers.get("X-Fetch-Status"), c.status) << c.addr;
    EXPECT_EQ(u.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(errorOf(u), c.error) << c.addr;
  }
}

TEST_F(FetchAnswerTest, FileRequestsCarryThisRunsShare) {
  share = "s1";
  struct {
    std::string arg;
    bool ok;
  } cases[] = {
      {"project=s1.p7&path=a", true},
      {"project=s1.", false},
      {"project=s1.p7&project=s1.p7", false},
      {"path=a", false},
      {"project=s0.p7", false},
  };
  for (const auto& c : cases) {
    files.calls.clear();
    fetchUpload u = fetchOne(fetchJob("files/ls", c.arg));
    if (c.ok) {
      EXPECT_EQ(files.lastQuery.at("project"), std::vector<std::string>{"p7"});
      EXPECT_EQ(files.lastQuery.at("path"), std::vector<std::string>{"a"});
    } else {
      EXPECT_EQ(u.headers.get("X-Fetch-Status"), "409") << c.arg;
      EXPECT_EQ(errorOf(u), "共享已变化，请重新打开文件");
      EXPECT_TRUE(files.calls.empty());
    }
  }
}

TEST_F(FetchAnswerTest, HistoryTakesTheAppsLockAndLateJobsAreDropped) {
  (void)fetchOne(fetchJob("files/read", "", "body"));
  EXPECT_TRUE(lockedApps.empty());
  EXPECT_EQ(files.lastBody, "body");
  (void)fetchOne(fetchJob("files/history"));
  EXPECT_EQ(lockedApps, std::vector<std::string>{"files"});
  EXPECT_TRUE(files.lockedWhenCalled);

  wire::Job late = fetchJob("files/ls");
  late.Deadline = clock.now() - 1ms;
  uploads.clear();
  fa->fetch(late);
  EXPECT_TRUE(uploads.empty());

  // A history fetch waits for a held lock only until its deadline, then answers busy.
  std::unique_lock held(appMu);
  files.calls.clear();
  wire::Job waiting = fetchJob("files/history");
  waiting.Deadline = clock.now() + 50ms;
  auto t0 = std::chrono::steady_clock::now();
  fetchUpload busy = fetchOne(waiting);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(busy.headers.get("X-Fetch-Status"), "503");
  EXPECT_EQ(errorOf(busy), "设备忙，稍后再试");
  EXPECT_TRUE(files.calls.empty());
}

}  // namespace
}  // namespace agent
