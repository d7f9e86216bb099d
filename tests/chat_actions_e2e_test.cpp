// Chat actions from the phone through orvik up and the real probe: POST /api/act on the
// composer, the queue, send now, stop and a question card, with the app's reactions
// scripted in the scenario; the probe's request log shows what was sent to the app.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/e2e.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/testing.h"
#include "base/utf8.h"
#include "tests/codex_up.h"

namespace {

namespace json = base::json;
using base::e2e::eventually;

// Counted in bytes, not characters: "run the tests" is 13 bytes and is compared as it is, while
// 1999 times 字 is 5997 bytes and is compared as "1999 字".
constexpr size_t kShownArgBytes = 40;

// Each name is a file under testdata/dumps. A tree that a case starts on or that a rule switches
// to has to be listed here, because only these go into the scenario.
const char* const kTrees[] = {"codex-ready",     "codex-locked",     "codex-sending",      "codex-sent",
                              "codex-generating", "codex-queued",       "codex-queued-empty",
                              "codex-queued-more", "codex-steered",     "codex-question",
                              "codex-question-typed", "codex-question-answered"};

// One row per act: the screen and the scripted reactions, the body the phone posts, then the
// answer and the requests the app must have received.
struct ActCase {
  const char* name;
  const char* start;               // the tree the app shows first
  std::vector<std::string> rules;  // scenario rules (JSON objects)
  const char* atom;
  const char* verb;
  std::string arg;
  // A fixed value such as "0123" plays a phone whose view is out of date.
  const char* rev;     // nullptr: the rev the phone saw
  // With nullptr the body has no item member at all, which is how the stale conversation row is
  // made.
  const char* item;    // "context" or "questionID": that attribute as the phone saw it
  // Sent in each case, even when it is the empty string.
  const char* expect;
  const char* outcome;
  const char* detail;
  // Compared whole and in order, so an extra, missing or swapped request fails the case. An empty
  // list states that the app was not touched.
  std::vector<std::string> sent;  // the do requests: "set <text>" or "press <label>"
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Matches this exact text only; a case that writes something else needs its own rule or the screen
// stays as it was.
const std::string kSetReply = R"({"match":{"op":"do","act":"set","arg":"run the tests"},"tree":"codex-sending"})";
const std::string kPressSend = R"({"match":{"op":"do","act":"press","label":"Send"},"tree":"codex-sent"})";
const std::string kStopToIdle = R"({"match":{"op":"do","act":"press","label":"Stop generating"},"tree":"codex-ready"})";
// The table below keeps c_str() pointers into these strings, so they must be defined above it and
// stay unchanged while the tests run.
const std::string kNotSent = "会话已变化或不可输入，未发送";
// Both ends are tried: a blank text and 2000 code points are refused before any write, while 1999
// get as far as the set.
const std::string kLength = "请输入 1 到 1999 字，未发送";
const std::string kEcho = "已在会话中回读到新消息";

// The rules act as the app: a matching request moves it to another tree or fails with an error.
// Code 3 on the set is retried once the composer is found again, so with "times":1 the text is set
// twice and Send pressed once. The same code on the press is not retried and ends as refused. With
// no matching rule the screen never changes, so the 1999 characters are set but not seen, and Send
// is not pressed. After a failed stop the text is still set, again without Send.
const ActCase kCases[] = {
    // Reply.
    {"a reply confirmed by its echo", "codex-ready", {kSetReply, kPressSend}, "draft", "submit", "run the tests",
     nullptr, "context", "~draft", "confirmed", kEcho.c_str(), {"set run the tests", "press Send"}},
    {"a write that shows two scans late", "codex-ready",
     {R"({"match":{"op":"do","act":"set","arg":"run the tests"},"tree":"codex-sending","lag":2})", kPressSend},
     "draft", "submit", "run the tests", nullptr, "context", "~draft", "confirmed", kEcho.c_str(),
     {"set run the tests", "press Send"}},
    {"a composer rebuilt under the write", "codex-ready",
     {R"({"match":{"op":"do","act":"set"},"times":1,"error":"composer-rebind","code":3})", kSetReply, kPressSend},
     "draft", "submit", "run the tests", nullptr, "context", "~draft", "confirmed", kEcho.c_str(),
     {"set run the tests", "set run the tests", "press Send"}},
    {"a send button moved under the press", "codex-ready",
     {kSetReply, R"({"match":{"op":"do","act":"press"},"times":1,"error":"gone","code":3})"}, "draft", "submit",
     "run the tests", nullptr, "context", "~draft", "refused", "控件已移动，请按最新界面重新操作",
     {"set run the tests", "press Send"}},
    {"a press of Send on an empty composer says so", "codex-ready", {}, "send", "press", "", nullptr, nullptr,
     "~draft", "refused", kLength.c_str(), {}},
    {"a stale conversation", "codex-ready", {kSetReply}, "draft", "submit", "run the tests", nullptr, nullptr,
     "~draft", "refused", kNotSent.c_str(), {}},
    {"a stale version", "codex-ready", {kSetReply}, "draft", "submit", "run the tests", "0123", "context", "~draft",
     "refused", "控件状态已过期，请按最新界面重新操作", {}},
    {"a greyed-out composer", "codex-locked", {kSetReply}, "draft", "submit", "run the tests", nullptr, "context",
     "~draft", "refused", kNotSent.c_str(), {}},
    {"a blank text", "codex-ready", {}, "draft", "submit", " \n ", nullptr, "context", "~draft", "refused",
     kLength.c_str(), {}},
    {"2000 code points", "codex-ready", {}, "draft", "submit", repeat("字", 2000), nullptr, "context", "~draft",
     "refused", kLength.c_str(), {}},
    {"1999 code points are written, never shown", "codex-ready", {}, "draft", "submit", repeat("字", 1999), nullptr,
     "context", "~draft", "refused", "未能核对草稿和发送键，未发送", {"set 1999 字"}},
    {"a draft changed on the Mac", "codex-ready",
     {R"({"match":{"op":"do","act":"set"},"tree":"codex-sending"})"}, "draft", "submit", "run the lint", nullptr,
     "context", "~draft", "refused", "草稿已在另一端变化，未发送", {"set run the lint"}},
    // Queue.
    {"a queued message", "codex-queued-empty",
     {R"({"match":{"op":"do","act":"set","arg":"also run lint"},"tree":"codex-queued"})",
      R"({"match":{"op":"do","act":"press","label":"Queue"},"tree":"codex-queued-more"})"},
     "sendQueue", "submit", "also run lint", nullptr, nullptr, "", "confirmed", "已加入排队队列",
     {"set also run lint", "press Queue"}},
    // Send now.
    {"send now by steering", "codex-queued",
     {R"({"match":{"op":"do","act":"press","label":"Steer"},"tree":"codex-steered"})"}, "sendNow", "press", "",
     nullptr, nullptr, "", "confirmed", kEcho.c_str(), {"press Steer"}},
    {"send now by stop then send", "codex-generating", {kStopToIdle, kSetReply, kPressSend}, "sendNow", "submit",
     "run the tests", nullptr, nullptr, "", "confirmed", kEcho.c_str(),
     {"press Stop generating", "set run the tests", "press Send"}},
    {"a failed stop keeps the draft", "codex-generating",
     {R"({"match":{"op":"do","act":"press"},"error":"没有响应","code":1})"}, "sendNow", "submit", "run the tests",
     nullptr, nullptr, "", "failed", "停止当前生成失败，已保留草稿：没有响应",
     {"press Stop generating", "set run the tests"}},
    {"send now of an empty composer", "codex-generating", {}, "sendNow", "press", "", nullptr, nullptr, "",
     "refused", kLength.c_str(), {}},
    // Stop.
    {"a stop confirmed by the stop control going away", "codex-generating", {kStopToIdle}, "stop", "press", "",
     nullptr, nullptr, "", "confirmed", "原会话已不再显示停止键", {"press Stop generating"}},
    {"a stop the app ignores", "codex-generating", {}, "stop", "press", "", nullptr, nullptr, "", "unknown",
     "已请求停止，未能核对原会话的运行状态，请查看最新输出", {"press Stop generating"}},
    // Question answers.
    {"an answer to a question card", "codex-question",
     {R"({"match":{"op":"do","act":"set","arg":"MySQL"},"tree":"codex-question-typed"})",
      R"({"match":{"op":"do","act":"press","label":"Submit"},"tree":"codex-question-answered"})"},
     "questionText", "submit", "  MySQL ", nullptr, "questionID", "~question", "confirmed", "",
     {"set MySQL", "press Submit"}},
    {"an answer field already occupied", "codex-question-typed", {}, "questionText", "submit", "MySQL", nullptr,
     "questionID", "~question", "refused", "题目或回答已变化，未提交", {}},
    {"an answer of 2000 code points", "codex-question", {}, "questionText", "submit", repeat("答", 2000), nullptr,
     "questionID", "~question", "refused", "回答需为 1 到 1999 字", {}},
};

// orvik up on a Codex scenario: the app starts on one tree and reacts by the rules.
struct CodexUp : tests::CodexUp {
  // Hides the base class's three-argument start and fills in the full tree list; startWith() and
  // act() are still reached from the base.
  void start(const std::string& first, const std::vector<std::string>& rules) {
    tests::CodexUp::start({std::begin(kTrees), std::end(kTrees)}, first, rules);
  }
};

class ChatActs : public ::testing::TestWithParam<ActCase> {};

TEST_P(ChatActs, OutcomeAndRequestsSent) {
  const ActCase& c = GetParam();
  CodexUp codex;
  // A new process, folder and log for each case, so the requests compared at the end are this
  // case's alone.
  ASSERT_NO_FATAL_FAILURE(codex.start(c.start, c.rules));
  tests::UpProcess& up = codex.up;
  const std::string& log = codex.log;
  // Waits until the atom carries a rev. The rev and the item are then read from this one text, so
  // they describe the same view.
  std::string atoms = codex.atomsWith(c.atom);

  json::Object body;
  // Built by hand because the base's act() drops an empty expect, and this table sends it.
  body.emplace("addr", std::string("mac/codex/") + c.atom);
  body.emplace("verb", c.verb);
  body.emplace("arg", c.arg);
  body.emplace("rev", c.rev ? std::string(c.rev) : tests::codexAttr(atoms, c.atom, "rev"));
  if (c.item) body.emplace("item", tests::codexAttr(atoms, c.atom, c.item));
  body.emplace("expect", c.expect);
  auto act = up.call("POST", "/api/act", json::encode(body));
  // Refused, failed and unknown acts answer 200 as well; a different status means that the request
  // itself went wrong.
  ASSERT_EQ(act.status, 200) << act.body;
  EXPECT_EQ(base::e2e::jsonField(act.body, "outcome"), c.outcome) << act.body;
  EXPECT_EQ(base::e2e::jsonField(act.body, "detail"), c.detail) << act.body;
  // The act's answer is in the message because it usually tells why the list of requests differs.
  EXPECT_EQ(tests::probeDoRequests(log, kShownArgBytes), c.sent) << act.body;
}

// Spaces and punctuation become underscores, since a test name allows nothing else: "2000 code
// points" turns into 2000_code_points. Names in the table must stay distinct after this.
INSTANTIATE_TEST_SUITE_P(Codex, ChatActs, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// An answer that another hand types over on the Mac while the agent waits: nothing is submitted.
TEST(ChatActsQuestion, AnAnswerChangedOnTheMacIsNotSubmitted) {
  const std::string src = ORVIK_TEST_SOURCE_DIR;
  std::string typed = base::testing::readFile(src + "/testdata/dumps/codex-question-typed.json");
  // The search is for the exact bytes, so a dump saved with other spacing stops at the assertion
  // below; without it replace() would throw on npos.
  size_t at = typed.find("\"value\":\"MySQL\"");
  ASSERT_NE(at, std::string::npos);
  // Only the field's value changes, so the screen still shows the same question card with a
  // different answer in it.
  typed.replace(at, std::string_view("\"value\":\"MySQL\"").size(), "\"value\":\"Postgres please\"");
  auto other = json::parse(typed);
  ASSERT_TRUE(other && other->is_object());
  json::Object trees;
  // A tree can be given as a path to a dump or, as on the next entry, as the tree itself.
  trees.emplace("codex-question", src + "/testdata/dumps/codex-question.json");
  trees.emplace("typed-over", *other);
  CodexUp codex;
  // startWith() is used because start() can only name dump files, and the altered tree exists only
  // in memory. The rule shows the other answer in response to the agent's own set.
  ASSERT_NO_FATAL_FAILURE(codex.startWith(std::move(trees), "codex-question",
                                          {R"({"match":{"op":"do","act":"set","arg":"MySQL"},"tree":"typed-over"})"}));
  std::string atoms = codex.atomsWith("questionText");
  // The rev and question id were read before the change, so they are valid when the act starts;
  // the refusal comes from the read-back after the set.
  auto r = codex.act("questionText", "submit", "MySQL", tests::codexAttr(atoms, "questionText", "rev"),
                     tests::codexAttr(atoms, "questionText", "questionID"), "~question");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "outcome"), "refused") << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "detail"), "回答在另一端发生变化，未提交") << r.body;
  // The set was sent, and no press of Submit follows it.
  EXPECT_EQ(tests::probeDoRequests(codex.log, kShownArgBytes), std::vector<std::string>{"set MySQL"});
}

// The web client's reply: the draft set and read back, then the send pressed and confirmed
// by its echo.
TEST(ChatActsClient, SetThenPressConfirmsTheReply) {
  // The same two rules that serve a single submit also serve the two separate acts here.
  CodexUp codex;
  ASSERT_NO_FATAL_FAILURE(codex.start("codex-ready", {kSetReply, kPressSend}));
  std::string atoms = codex.atomsWith("draft");
  // Carries neither item nor expect: a plain set is confirmed by the draft alone.
  json::Object set;
  set.emplace("addr", "mac/codex/draft");
  set.emplace("verb", "set");
  set.emplace("arg", "run the tests");
  set.emplace("rev", tests::codexAttr(atoms, "draft", "rev"));
  auto r = codex.up.call("POST", "/api/act", json::encode(set));
  ASSERT_EQ(base::e2e::jsonField(r.body, "outcome"), "confirmed") << r.body;
  // The press needs the rev of the send control as shown once the draft holds the text, so the
  // atoms are fetched again until it does. The closing tab makes the whole value match: a draft
  // reading "run the tests again" would not pass.
  ASSERT_TRUE(eventually([&] {
    atoms = codex.up.atoms();
    return atoms.find("@mac/codex/draft fill run the tests\t") != std::string::npos;
  })) << atoms;
  json::Object press;
  press.emplace("addr", "mac/codex/send");
  press.emplace("verb", "press");
  // Read from the last poll above, not from the atoms the set was based on.
  press.emplace("rev", tests::codexAttr(atoms, "send", "rev"));
  // Makes the press wait for the message to show up in the conversation, which gives the echo
  // detail checked below.
  press.emplace("expect", "~draft");
  auto p = codex.up.call("POST", "/api/act", json::encode(press));
  EXPECT_EQ(base::e2e::jsonField(p.body, "outcome"), "confirmed") << p.body;
  EXPECT_EQ(base::e2e::jsonField(p.body, "detail"), kEcho) << p.body;
  // Set and press as two acts reach the app as the same two requests that one submit makes, with
  // no second write of the draft.
  EXPECT_EQ(tests::probeDoRequests(codex.log, kShownArgBytes), (std::vector<std::string>{"set run the tests", "press Send"}));
}

}  // namespace
