/*
 * Drives the views routes through a router and a relay, with requests carrying a bearer token, and
 * checks status, exact body and stored state. The fixture opens a relay with two users, bob and
 * eve, and call() sends one request as bob unless given another token. Results are read back
 * either over GET or straight from r->db.Views through mine(). The stream tests subscribe their
 * own queues to bob's hub before they send requests, because a queue receives nothing from before
 * it was added.
 */
#include "views/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/json.h"
#include "relay/hub.h"
#include "relay/serve_testing.h"
#include "relay/stream2.h"
#include "base/testing.h"

namespace views {
namespace {

using relay::testing::Served;

// Gives each test a fresh relay; a test that needs a restart calls use() again with the same
// folder.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { use(""); }
  // Opens a relay on dir and makes new tokens and a new router, since the old router's handlers
  // refer to the relay just released. A failed ASSERT here returns from use() only, not from the
  // test that called it.
  void use(const std::string& dir) {
    r.reset();  // releases the data folder's lock
    auto made = relay::NewRelay(dir, clock, false);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    r = std::move(*made);
    session = r->NewSession("bob");
    device = r->NewDevice("bob", "mac");
    other = r->NewSession("eve");
    mux = std::make_unique<base::Router>();
    viewsRoutes(*r, *mux);
  }
  // An empty token stands for bob's session, so a test of a bad token has to pass some non-empty
  // string.
  Served call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "") {
    base::Handler h = [this](base::Request& req, base::ResponseWriter& w) { return mux->serve(req, w); };
    return relay::testing::serveOnce(h, method, target, {{"Authorization", "Bearer " + (token.empty() ? session : token)}},
                                     body);
  }
  Served put(const std::string& name, const std::string& text, const std::string& token = "") {
    base::json::Object o;
    o.emplace("name", name);
    o.emplace("text", text);
    return call("POST", "/api/views", base::json::encode(o), token);
  }
  // Reads the store directly and returns a copy, so the caller can inspect it after the lock is
  // released.
  std::map<std::string, std::string> mine(const std::string& user = "bob") {
    std::lock_guard lk(r->mu);
    auto it = r->db.Views.find(user);
    return it == r->db.Views.end() ? std::map<std::string, std::string>{} : it->second;
  }
  // The whole expected error body, with the newline that ends each reply.
  static std::string err(std::string_view msg) { return "{\"error\":" + base::json::quoteString(msg) + "}\n"; }

  base::FakeClock clock;
  std::unique_ptr<relay::Relay> r;
  // Declared after r so that it is destroyed first: its handlers hold a reference to the relay.
  std::unique_ptr<base::Router> mux;
  // Bearer tokens: bob's session, bob's device and eve's session.
  std::string session, device, other;
};

// Takes a string rather than a char because the repeated character may span several bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// The cases sit on both sides of each limit: 60 and 61 characters, 65536 and 65537 bytes. Even the
// longer text fits in the 131072-byte body limit, so the text check is what refuses it. The blank
// case ends in U+3000 to show that Unicode spaces count as blank too.
TEST_F(ViewsTest, NamesAndTexts) {
  struct Case {
    std::string name, text;
    int status;
  } cases[] = {
      {repeat("界", 60), "x", 200},
      {repeat("界", 61), "x", 400},
      {"", "x", 400},
      {"a b", "x", 400},
      {"a\\b", "x", 400},
      {"a_b-c.d/e9", "x", 200},
      {"exact", std::string(kViewTextMaxBytes, 'x'), 200},
      {"over", std::string(kViewTextMaxBytes + 1, 'x'), 400},
      {"blank", " \n\t\u3000", 400},
  };
  for (const auto& c : cases) {
    Served s = put(c.name, c.text);
    EXPECT_EQ(s.status, c.status) << c.name.substr(0, 20);
    EXPECT_EQ(s.body, c.status == 200 ? "{\"ok\":true}\n" : err(kViewBadText)) << c.name.substr(0, 20);
  }
  // Three of the nine cases are accepted, and the refused ones must leave no entry behind.
  EXPECT_EQ(mine().size(), 3u);
  EXPECT_EQ(mine().at("exact").size(), kViewTextMaxBytes);
}

TEST_F(ViewsTest, BodyErrors) {
  EXPECT_EQ(call("POST", "/api/views", "{\"name\":").status, 400);
  // Well-formed JSON with a number where a string belongs gets the same answer as broken JSON.
  Served wrongType = call("POST", "/api/views", "{\"name\":5,\"text\":\"x\"}");
  EXPECT_EQ(wrongType.status, 400);
  EXPECT_EQ(wrongType.body, err(kViewBadJsonText));
  // the body limit comes before the text check
  Served big = put("big", std::string(200000, 'x'));
  // 200000 bytes exceed both limits; a 400 here would mean the text check had answered instead of
  // the body limit.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, err(kViewBodyTooLargeText));
  // keys match without regard to case; the text is kept as sent
  EXPECT_EQ(call("POST", "/api/views", "{\"NAME\":\"v\",\"Text\":\"  #ui[v]\\n\",\"other\":1} trailing").status, 200);
  EXPECT_EQ(mine().at("v"), "  #ui[v]\n");
  EXPECT_TRUE(mine().size() == 1);
}

TEST_F(ViewsTest, CountAndTotalLimits) {
  // Fills v0 to v31, so v32 is the first name over the count, while replacing v0 afterwards adds
  // no entry.
  for (size_t i = 0; i < kViewsPerUser; i++) ASSERT_EQ(put("v" + std::to_string(i), "x").status, 200);
  Served more = put("v32", "x");
  EXPECT_EQ(more.status, 400);
  EXPECT_EQ(more.body, err(kViewCountText));
  EXPECT_EQ(put("v0", "replaced").status, 200);
  EXPECT_EQ(mine().size(), kViewsPerUser);

  // Empties the store so that the count limit can't interfere with the total limit tested next.
  for (size_t i = 0; i < kViewsPerUser; i++) ASSERT_EQ(call("DELETE", "/api/views?name=v" + std::to_string(i)).status, 200);
  // eight views of 65536 bytes with one-letter names: 524296 bytes would be over
  for (int i = 0; i < 7; i++) ASSERT_EQ(put(std::string(1, char('a' + i)), std::string(kViewTextMaxBytes, 'x')).status, 200);
  // Seven views take 7 × 65537 = 458759 bytes; the eighth would bring them to 524296, over 524288.
  Served over = put("h", std::string(kViewTextMaxBytes, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, err(kViewTotalText));
  // exactly at the limit: 7 × 65537 + 1 + (524288 − 7 × 65537 − 1)
  size_t rest = kViewsTotalMaxBytes - 7 * (1 + kViewTextMaxBytes) - 1;
  // rest is 65528, which makes the total exactly 524288; the limit itself is still allowed. The
  // next save needs two more bytes and is refused.
  EXPECT_EQ(put("h", std::string(rest, 'x')).status, 200);
  EXPECT_EQ(put("i", "x").status, 413);
  // a replacement counts with its new size
  EXPECT_EQ(put("a", "small").status, 200);
  EXPECT_EQ(put("i", "x").status, 200);
}

TEST_F(ViewsTest, ListDeleteAndDeviceRoute) {
  EXPECT_EQ(call("GET", "/api/views").body, "{}\n");
  ASSERT_EQ(put("b", "<b>").status, 200);
  ASSERT_EQ(put("a", "#ui[a]").status, 200);
  EXPECT_EQ(call("GET", "/api/views").body, "{\"a\":\"#ui[a]\",\"b\":\"\\u003cb\\u003e\"}\n");
  EXPECT_EQ(call("GET", "/api/views", "", other).body, "{}\n");

  // the device route saves for the device's user
  base::json::Object o;
  o.emplace("name", "pack/看板");
  o.emplace("text", "#ui[p]");
  EXPECT_EQ(call("POST", "/api/agent/view", base::json::encode(o), device).status, 200);
  EXPECT_EQ(mine().at("pack/看板"), "#ui[p]");
  // The two kinds of token are not interchangeable: a valid session is refused on the device
  // route.
  EXPECT_EQ(call("POST", "/api/agent/view", base::json::encode(o), session).status, 401);
  EXPECT_EQ(call("GET", "/api/views", "", "nobody").status, 401);

  // deleting a missing name, or none, still succeeds
  for (std::string target : {"/api/views", "/api/views?name=nope", "/api/views?name=a"}) {
    Served d = call("DELETE", target);
    EXPECT_EQ(d.status, 200) << target;
    EXPECT_EQ(d.body, "{\"ok\":true}\n") << target;
  }
  EXPECT_FALSE(mine().contains("a"));
  EXPECT_TRUE(mine().contains("b"));
}

// Each save and delete is announced on the event stream and on stream2, in commit order.
TEST_F(ViewsTest, NoticesOnBothStreams) {
  auto events = std::make_shared<relay::eventQueue>(relay::kEventQueueLen);
  auto frames = std::make_shared<relay::v2queue>(16);
  {
    // The hub is reached under mu, as in the other places that touch the relay's state.
    std::lock_guard lk(r->mu);
    relay::hub& h = r->hubOf("bob");
    h.subs.add(events);
    h.stream2().subs.add(frames);
  }
  ASSERT_EQ(put("home", "#ui[a]").status, 200);
  ASSERT_EQ(call("DELETE", "/api/views?name=home").status, 200);
  ASSERT_EQ(put("bad name/..", "#ui[a]").status, 400);  // refused: nothing announced
  // Deleting a name that cannot exist still succeeds, announced without the name.
  ASSERT_EQ(call("DELETE", "/api/views?name=x%0A!9%20evil").status, 200);
  std::vector<std::string> got;
  while (auto e = events->tryPop()) got.push_back(**e);
  while (auto f = frames->tryPop()) got.push_back(*f->text);
  // The loops drain one queue after the other, so this checks the order within each stream, not
  // between them. A save and a delete of the same name give identical notices.
  EXPECT_EQ(got, (std::vector<std::string>{"event: views\ndata: home\n\n", "event: views\ndata: home\n\n",
                                           "event: views\ndata: \n\n", "?views home\n", "?views home\n", "?views \n"}));
}

TEST_F(ViewsTest, SavedAcrossRestartAndUnchangedWhenTheCommitFails) {
  base::testing::TempDir dir;
  use(dir.path());
  ASSERT_EQ(put("keep", "#ui[k]").status, 200);
  use(dir.path());  // reload relay.json
  EXPECT_EQ(call("GET", "/api/views").body, "{\"keep\":\"#ui[k]\"}\n");

  // relay.json replaced by a folder that holds a file: the rename over it fails
  std::string file = r->path;
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  // The file inside keeps the folder from being empty, so that it can't simply be replaced.
  base::testing::writeFile(file + "/x", "x");
  auto events = std::make_shared<relay::eventQueue>(relay::kEventQueueLen);
  {
    std::lock_guard lk(r->mu);
    r->hubOf("bob").subs.add(events);
  }
  Served s = put("new", "#ui[n]");
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.body, err(relay::kSaveErrorText));
  // The delete must fail as well and leave "keep" in place, as the GET below confirms.
  EXPECT_EQ(call("DELETE", "/api/views?name=keep").status, 503);
  // GET reads the state in memory, so this shows that both failed changes were undone there, not
  // merely missing from disk.
  EXPECT_EQ(call("GET", "/api/views").body, "{\"keep\":\"#ui[k]\"}\n");
  EXPECT_EQ(events->size(), 0u);  // a failed change announces nothing
}

}  // namespace
}  // namespace views
