#include "relay/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <re2/re2.h>

#include "base/json.h"
#include "base/testing.h"
#include "base/utf8.h"
#include "relay/serve_testing.h"

namespace relay {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using testing::Served;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST(TelemetryScrub, Redaction) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"see Bearer abcdefgh1234 here", "see Bearer [REDACTED] here"},
      {"Authorization: Bearer abcdefghij0123456789", "Authorization:[REDACTED] [REDACTED]"},
      {"x\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END PRIVATE KEY-----\ny", "x\n[REDACTED_KEY]\ny"},
      {"key sk-proj-abcdefghijklmnop end", "key [REDACTED] end"},
      {"ghp_abcdefghijklmnop1234 AKIAABCDEFGHIJKLMNOP", "[REDACTED] [REDACTED]"},
      {"AIzaabcdefghijklmnopqrstu xoxb-1234567890ab", "[REDACTED] [REDACTED]"},
      {"eyJhbGciOiJI.eyJzdWIiOiIx.abcdefghij", "[REDACTED]"},
      {"password = hunter22, next", "password=[REDACTED], next"},
      {"API-Key:\"abcd\" token=ab", "API-Key:\"abcd\" token=ab"},  // a quoted or short value stays
      {"plain text 中文", "plain text 中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTelemetrySecrets(c.in), c.out) << c.in;
}

TEST(TelemetryScrub, RelayTokensInFreeText) {
  std::string token = "Ab3dEfGhIjKlMnOpQrStUvWxYz012345";  // the shape of a session token
  ASSERT_EQ(token.size(), 32u);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"open https://r.example/api/stream?session_token=abc&x=1", "open https://r.example/api/stream?session_token=[REDACTED]&x=1"},
      {"pasted " + token + ".", "pasted [REDACTED]."},
      {"Bearer " + token, "Bearer [REDACTED]"},
      // 32 characters without a digit, or 33 characters, are not a token
      {"composerSendButtonForMainWindowX ok", "composerSendButtonForMainWindowX ok"},
      {token + "6", token + "6"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeBugText(c.in, 4000), c.out) << c.in;
  EXPECT_EQ(sanitizeBugText("  " + repeat("界", 10) + "  ", 4), repeat("界", 4));
}

TEST(TelemetryScrub, Identifiers) {
  EXPECT_EQ(sanitizeTelemetryIdent("  send.button:main/2-x_y "), "send.button:main/2-x_y");
  EXPECT_EQ(sanitizeTelemetryIdent(std::string(80, 'a')), std::string(80, 'a'));
  for (std::string bad : {std::string(81, 'a'), std::string("a b"), std::string("token:abcd"), std::string(""),
                          std::string("界")})
    EXPECT_EQ(sanitizeTelemetryIdent(bad), "") << bad;
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { use(""); }
  void use(const std::string& dir) {
    mux.reset();
    r.reset();
    auto made = NewRelay(dir, clock, false);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    r = std::move(*made);
    session = r->NewSession("bob");
    other = r->NewSession("eve");
    mux = std::make_unique<base::Router>();
    telemetryRoutes(*r, *mux);
  }
  Served call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "") {
    base::Handler h = [this](base::Request& req, base::ResponseWriter& w) { return mux->serve(req, w); };
    return testing::serveOnce(h, method, target, {{"Authorization", "Bearer " + (token.empty() ? session : token)}},
                              body);
  }
  static std::string event(std::string name, std::string surface = "chat", std::string extra = "") {
    return "{\"event\":" + json::quoteString(name) + ",\"surface\":" + json::quoteString(surface) + extra + "}";
  }
  static std::string batch(const std::vector<std::string>& events) {
    std::string s = "{\"events\":[";
    for (size_t i = 0; i < events.size(); ++i) s += (i ? "," : "") + events[i];
    return s + "]}";
  }
  json::Object summaryOf(const std::string& token = "") {
    Served s = call("GET", "/api/telemetry/summary", "", token);
    EXPECT_EQ(s.status, 200);
    return json::parse(s.body)->as_object();
  }
  Served report(const std::string& body, const std::string& token = "") { return call("POST", "/api/bug-report", body, token); }
  json::Array reports(const std::string& query = "") {
    Served s = call("GET", "/api/bug-reports" + query);
    EXPECT_EQ(s.status, 200);
    auto o = json::parse(s.body)->as_object();
    EXPECT_EQ(o.at("count").to_number<int64_t>(), static_cast<int64_t>(o.at("reports").as_array().size()));
    return o.at("reports").as_array();
  }
  static std::string err(std::string_view msg) { return "{\"error\":" + json::quoteString(msg) + "}\n"; }

  base::FakeClock clock;
  std::unique_ptr<Relay> r;
  std::unique_ptr<base::Router> mux;
  std::string session, other;
};

TEST_F(TelemetryTest, BatchLimitsAndDrops) {
  std::vector<std::string> fifty(50, event("tap"));
  fifty[3] = fifty[10] = fifty[49] = event("dance");
  Served ok = call("POST", "/api/telemetry", batch(fifty));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true,\"accepted\":47,\"dropped\":3}\n");
  EXPECT_EQ(ok.headers.get("Cache-Control"), "no-store");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {batch(std::vector<std::string>(51, event("tap"))), 400, err(kTelemetryTooManyText)},
      {batch({}), 400, err(kTelemetryEmptyText)},
      {"{}", 400, err(kTelemetryEmptyText)},
      {"nope", 400, err(kBadBodyText)},
      {batch({"{\"event\":3}"}), 400, err(kBadBodyText)},
      {"{\"events\":[" + event("tap", "chat", ",\"controlId\":\"" + std::string(kTelemetryBodyMaxBytes, 'a') + "\"") + "]}",
       413, err(kTelemetryTooLargeText)},
  };
  for (const auto& c : cases) {
    Served s = call("POST", "/api/telemetry", c.body);
    EXPECT_EQ(s.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(s.body, c.answer);
  }
  EXPECT_EQ(summaryOf().at("totalEvents").as_int64(), 47);  // the refused batches counted nothing
  Served anon = testing::serveOnce([this](base::Request& q, base::ResponseWriter& w) { return mux->serve(q, w); }, "GET",
                                   "/api/telemetry/summary");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.headers.get("Cache-Control"), "no-store");
}

TEST_F(TelemetryTest, EmptySummary) {
  EXPECT_EQ(call("GET", "/api/telemetry/summary").body,
            "{\"totalEvents\":0,\"byEvent\":{},\"topControls\":[],\"topDslComponents\":[],\"resizeCount\":0,"
            "\"stretchCount\":0,\"activeSurfaces\":[],\"formFactors\":{},\"handedness\":{},\"lastUpdatedAt\":\"\"}\n");
  // a batch of only dropped events leaves the time empty
  EXPECT_EQ(call("POST", "/api/telemetry", batch({event("dance"), event("tap", "kitchen")})).body,
            "{\"ok\":true,\"accepted\":0,\"dropped\":2}\n");
  EXPECT_EQ(summaryOf().at("lastUpdatedAt").as_string(), "");
}

TEST_F(TelemetryTest, ScrubbedEventsAndSummary) {
  auto scrub = [](const std::string& text) {
    auto e = scrubEvent(*json::parse(text), 777);
    EXPECT_TRUE(e.has_value());
    return e && *e ? json::encode(eventJSON(**e)) : std::string("dropped");
  };
  EXPECT_EQ(scrub(event("  TAP ", "ChAt")),
            "{\"event\":\"tap\",\"surface\":\"chat\",\"controlId\":\"tap\",\"layout\":{\"formFactor\":\"phone\","
            "\"orientation\":\"portrait\",\"handedness\":\"right\",\"width\":0,\"height\":0},\"ts\":777,\"sessionSeq\":0}");
  EXPECT_EQ(scrub(event("resize", "files",
                        ",\"controlId\":\"token:abcd\",\"dslComponentId\":\"card\",\"dslPreset\":\"big\",\"ts\":5,"
                        "\"durationMs\":-5,\"sessionSeq\":-2,\"layout\":{\"width\":100000,\"height\":300,"
                        "\"handedness\":\"LEFT\",\"resizeDelta\":{\"dw\":-9000,\"dh\":0}}")),
            "{\"event\":\"resize\",\"surface\":\"files\",\"controlId\":\"resize\",\"dslComponentId\":\"card\","
            "\"dslPreset\":\"big\",\"layout\":{\"formFactor\":\"tablet\",\"orientation\":\"landscape\",\"handedness\":"
            "\"left\",\"width\":8192,\"height\":300,\"resizeDelta\":{\"dw\":-8192,\"dh\":0}},\"ts\":5,\"durationMs\":0,"
            "\"sessionSeq\":0}");
  auto layoutOf = [&](const std::string& extra) {
    auto o = json::parse(scrub(event("tap", "chat", extra)))->as_object();
    return json::encode(o.at("layout"));
  };
  EXPECT_EQ(layoutOf(",\"layout\":{\"width\":599}"),
            "{\"formFactor\":\"phone\",\"orientation\":\"landscape\",\"handedness\":\"right\",\"width\":599,\"height\":0}");
  EXPECT_EQ(layoutOf(",\"layout\":{\"width\":800,\"height\":900,\"resizeDelta\":{\"dw\":0,\"dh\":0}}"),
            "{\"formFactor\":\"tablet\",\"orientation\":\"portrait\",\"handedness\":\"right\",\"width\":800,\"height\":900}");
  EXPECT_EQ(json::parse(scrub(event("tap", "chat", ",\"durationMs\":90000000")))->as_object().at("durationMs").as_int64(),
            86400000);
  EXPECT_EQ(scrub(event("tap", "nowhere")), "dropped");

  // Rankings: ties by id, cut to 20; surfaces by count then name, not cut.
  std::vector<std::string> events;
  for (int i = 0; i < 25; ++i) events.push_back(event("tap", "chat", ",\"controlId\":\"c" + std::to_string(100 + i) + "\""));
  events.push_back(event("tap", "files", ",\"controlId\":\"c124\""));
  events.push_back(event("stretch", "files", ",\"dslComponentId\":\"deck\",\"dslPreset\":\"a\""));
  events.push_back(event("swipe", "terminal", ",\"dslComponentId\":\"deck\",\"dslPreset\":\"b\""));
  events.push_back(event("resize", "drawer", ",\"dslComponentId\":\"aaa\""));
  ASSERT_EQ(call("POST", "/api/telemetry", batch(events)).status, 200);
  json::Object s = summaryOf();
  EXPECT_EQ(s.at("totalEvents").as_int64(), 29);
  EXPECT_EQ(json::encode(s.at("byEvent")), "{\"resize\":1,\"stretch\":1,\"swipe\":1,\"tap\":26}");
  const auto& top = s.at("topControls").as_array();
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(json::encode(top[0]), "{\"id\":\"c124\",\"count\":2}");
  EXPECT_EQ(json::encode(top[1]), "{\"id\":\"c100\",\"count\":1}");
  EXPECT_EQ(json::encode(s.at("topDslComponents")),
            "[{\"id\":\"deck\",\"preset\":\"b\",\"count\":2},{\"id\":\"aaa\",\"count\":1}]");
  EXPECT_EQ(s.at("resizeCount").as_int64(), 1);
  EXPECT_EQ(s.at("stretchCount").as_int64(), 1);
  EXPECT_EQ(json::encode(s.at("activeSurfaces")),
            "[{\"surface\":\"chat\",\"count\":25},{\"surface\":\"files\",\"count\":2},{\"surface\":\"drawer\",\"count\":1},"
            "{\"surface\":\"terminal\",\"count\":1}]");
  EXPECT_EQ(json::encode(s.at("formFactors")), "{\"phone\":29}");
  EXPECT_EQ(s.at("lastUpdatedAt").as_string(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(summaryOf(other).at("totalEvents").as_int64(), 0);  // per user
}

TEST_F(TelemetryTest, BugReportChecks) {
  std::string png = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{\"caption\":\"   \"}", 400, std::string(kBugEmptyText)},
      {"{\"pin\":{\"x\":1.2,\"y\":0.5}}", 400, std::string(kBugPinText)},
      {"{\"pin\":{\"x\":0.5,\"y\":-0.001}}", 400, std::string(kBugPinText)},
      {"{\"caption\":\"x\",\"screenshot\":\"data:image/gif;base64,R0lGOD==\"}", 400, std::string(kBugShotFormatText)},
      {"{\"caption\":\"x\",\"screenshot\":\"data:image/png;base64,a b\"}", 400, std::string(kBugShotFormatText)},
      {"{\"caption\":\"x\",\"screenshot\":\"data:image/png;base64," + std::string(kBugScreenshotMaxBytes, 'A') + "\"}", 413,
       std::string(kBugShotTooLargeText)},
      {"{\"caption\":5}", 400, std::string(kBadBodyText)},
      {"[1]", 400, std::string(kBadBodyText)},
      {"{\"caption\":\"" + std::string(kBugBodyMaxBytes, 'a') + "\"}", 413, std::string(kTelemetryTooLargeText)},
  };
  for (const auto& c : cases) {
    Served s = report(c.body);
    EXPECT_EQ(s.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(s.body, err(c.error)) << c.body.substr(0, 80);
  }
  EXPECT_TRUE(reports().empty());

  Served pinned = report("{\"pin\":{\"x\":1.0,\"y\":0.123456},\"captureMode\":\"bogus\"}");
  EXPECT_EQ(pinned.status, 201);
  auto receipt = json::parse(pinned.body)->as_object();
  EXPECT_TRUE(RE2::FullMatch(std::string(receipt.at("id").as_string()), "bug_20260101_000000_[0-9a-f]{8}"));
  EXPECT_EQ(json::encode(receipt.at("pin")), "{\"x\":1,\"y\":0.1235}");
  EXPECT_EQ(receipt.at("captureMode").as_string(), "none");
  EXPECT_EQ(receipt.at("createdAt").as_string(), "2026-01-01T00:00:00Z");

  struct Mode {
    std::string body, mode;
  } modes[] = {
      {"{\"caption\":\"a\",\"screenshot\":\" data:image/jpg;base64,/9j/4A== \",\"captureMode\":\"x\"}", "native"},
      {"{\"caption\":\"a\",\"captureMode\":\" WIREFRAME \"}", "wireframe"},
      {"{\"wireframe\":{}}", "wireframe"},
      {"{\"caption\":\"a\",\"screenshot\":\"" + png + "\",\"captureMode\":\"none\"}", "none"},
  };
  for (const auto& m : modes) {
    Served s = report(m.body);
    ASSERT_EQ(s.status, 201) << s.body;
    EXPECT_EQ(json::parse(s.body)->as_object().at("captureMode").as_string(), m.mode) << m.body;
  }
}

TEST_F(TelemetryTest, BugReportRecord) {
  std::string body =
      "{\"caption\":\"crash with Bearer abcdefghijkl and " + repeat("字", 5000) +
      "\",\"meta\":{\"platform\":\"ios\",\"formFactor\":\"Tablet\",\"orientation\":\"sideways\",\"width\":99999,"
      "\"deviceName\":\"Bob's password: hunter22\",\"commit\":\"a b\"},\"wireframe\":{\"surface\":\"chat\",\"width\":-3,"
      "\"blocks\":[" +
      [] {
        std::string b;
        for (int i = 0; i < 40; ++i) b += std::string(i ? "," : "") + "{\"id\":\"b" + std::to_string(i) + "\",\"rect\":{\"x\":-1,\"y\":2,\"w\":0.33333,\"h\":0.5}}";
        return b;
      }() +
      "]},\"breadcrumbs\":[" + event("tap") + "," + event("unknown") + "]}";
  Served s = report(body);
  ASSERT_EQ(s.status, 201) << s.body;
  EXPECT_EQ(json::parse(s.body)->as_object().at("breadcrumbCount").as_int64(), 1);
  auto list = reports();
  ASSERT_EQ(list.size(), 1u);
  const auto& rec = list[0].as_object();
  std::string caption(rec.at("caption").as_string());
  EXPECT_TRUE(caption.starts_with("crash with Bearer [REDACTED] and 字"));
  EXPECT_EQ(base::utf8::count(caption), 4000u);
  EXPECT_EQ(json::encode(rec.at("meta")),
            "{\"platform\":\"ios\",\"formFactor\":\"tablet\",\"width\":8192,\"deviceName\":\"Bob's password:[REDACTED]\"}");
  const auto& wf = rec.at("wireframe").as_object();
  EXPECT_EQ(wf.at("blocks").as_array().size(), kBugBlocksMax);
  EXPECT_FALSE(wf.contains("width"));
  EXPECT_EQ(json::encode(wf.at("blocks").as_array()[0]), "{\"id\":\"b0\",\"rect\":{\"x\":0,\"y\":1,\"w\":0.3333,\"h\":0.5}}");
  EXPECT_EQ(rec.at("breadcrumbs").as_array().size(), 1u);
  EXPECT_EQ(rec.at("user").as_string(), "bob");
  EXPECT_FALSE(rec.contains("pin"));
  EXPECT_TRUE(reports().size() == 1 && call("GET", "/api/bug-reports", "", other).body == "{\"count\":0,\"reports\":[]}\n");
}

TEST_F(TelemetryTest, BugReportsKeptOnDisk) {
  base::testing::TempDir tmp;
  use(tmp / "data");
  std::string shot = "data:image/webp;base64,UklGRg==";
  for (int i = 0; i < 101; ++i) {
    std::string extra = i == 100 || i == 0 ? ",\"screenshot\":\"" + shot + "\"" : "";
    ASSERT_EQ(report("{\"caption\":\"r" + std::to_string(i) + "\"" + extra + "}").status, 201);
  }
  std::string file = tmp / "data/bug-reports.json";
  EXPECT_EQ(base::testing::modeOf(file), 0600u);
  std::string text = base::testing::readFile(file);
  EXPECT_EQ(text.find("UklGRg"), std::string::npos);  // screenshots live in files of their own
  // the oldest (r0, with its screenshot file) was pushed out
  EXPECT_EQ(text.find("\"r0\""), std::string::npos);
  auto shots = std::distance(fs::directory_iterator(tmp / "data/bug-screenshots"), fs::directory_iterator());
  EXPECT_EQ(shots, 1);

  auto captions = [](const json::Array& a) {
    std::vector<std::string> out;
    for (const auto& v : a) out.emplace_back(v.as_object().at("caption").as_string());
    return out;
  };
  EXPECT_EQ(reports().size(), 20u);
  EXPECT_EQ(reports("?limit=500").size(), 50u);
  EXPECT_EQ(reports("?limit=abc").size(), 20u);
  EXPECT_EQ(reports("?limit=-3").size(), 20u);
  EXPECT_EQ(reports("?limit=0").size(), 20u);
  EXPECT_EQ(reports("?limit=%203").size(), 3u);
  EXPECT_EQ(captions(reports("?limit=2")), (std::vector<std::string>{"r100", "r99"}));
  EXPECT_FALSE(reports("?limit=1")[0].as_object().contains("screenshot"));
  auto with = reports("?limit=1&includeScreenshot=1")[0].as_object();
  EXPECT_EQ(with.at("screenshot").as_string(), shot);
  EXPECT_TRUE(with.at("hasScreenshot").as_bool());

  // A restart loads the file again; a write that fails is told and keeps nothing.
  use(tmp / "data");
  EXPECT_EQ(reports("?limit=50&includeScreenshot=1")[0].as_object().at("screenshot").as_string(), shot);
  fs::remove(file);
  fs::create_directory(file);  // the rename over it fails
  Served failed = report("{\"caption\":\"lost\"}");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, err(kSaveErrorText));
  EXPECT_EQ(captions(reports("?limit=1")), (std::vector<std::string>{"r100"}));
  EXPECT_EQ(reports("?limit=50").size(), 50u);
}

TEST(TelemetryStoreTest, ReportsFiledAtOnceAreAllWritten) {
  base::testing::TempDir tmp;
  std::string dataPath = tmp / "relay.json";
  TelemetryStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string user = t % 2 ? "bob" : "eve";
        auto body = json::parse("{\"caption\":\"t" + std::to_string(t) + "\",\"screenshot\":\"data:image/png;base64,AAAA\"}");
        Answer a = fileBugReport(store, dataPath, user, *body, base::SysTime{});
        EXPECT_EQ(a.status, 201);
      }
      RecordCounts c = recordEvents(store, "bob", {std::nullopt}, base::SysTime{});
      EXPECT_EQ(c.dropped, 1u);
    });
  }
  for (auto& th : threads) th.join();
  auto file = json::parse(base::testing::readFile(tmp / "bug-reports.json"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->as_object().at("bob").as_array().size(), 20u);
  EXPECT_EQ(file->as_object().at("eve").as_array().size(), 20u);
  EXPECT_EQ(listBugReports(store, dataPath, "bob", 50, true).size(), 20u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "bug-screenshots"), fs::directory_iterator()), 40);
}

TEST_F(TelemetryTest, UnreadableFileStartsEmptyAndIsKeptAside) {
  base::testing::TempDir tmp;
  fs::create_directories(tmp / "data");
  base::testing::writeFile(tmp / "data/bug-reports.json", "{broken");
  use(tmp / "data");
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(base::testing::readFile(tmp / "data/bug-reports.json.bad"), "{broken");
  EXPECT_EQ(report("{\"caption\":\"first\"}").status, 201);
  EXPECT_NE(base::testing::readFile(tmp / "data/bug-reports.json").find("\"first\""), std::string::npos);
}

}  // namespace
}  // namespace relay
