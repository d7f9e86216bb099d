/*
 * Checks the three demo drivers from outside, through App, Scan and Act alone. The fixture builds
 * a new set for each test with a 2 ms step, so a streamed answer ends quickly. Its act helper
 * finds the atom in a new scan and passes it to Act, and statusBecomes polls until the answer task
 * has changed the status. Tests that need an endless answer or an untouched calculator create
 * their own drivers.
 */
#include "sources/demo.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing.h"

namespace sources {
namespace {

using namespace std::chrono_literals;

struct demo : ::testing::Test {
  std::vector<std::unique_ptr<capture::Driver>> d = DemoDrivers("mac-a", {.step = 2ms});
  // These references point at drivers that d owns. A test that assigns d anew destroys them and
  // has to take its own reference, as c does below.
  capture::Driver& chat = *d[0];
  capture::Driver& calc = *d[1];
  capture::Driver& group = *d[2];

  static capture::Atom find(capture::Driver& s, std::string_view name) {
    auto atoms = s.Scan();
    EXPECT_TRUE(atoms.has_value());
    for (auto& a : *atoms)
      if (a.Name == name) return a;
    // An empty Name tells the caller that the scan has no such atom.
    return {};
  }
  static base::Result<void> act(capture::Driver& s, std::string_view name, std::string_view verb,
                                std::string_view arg = "") {
    capture::Atom a = find(s, name);
    // An absent atom still goes to Act under its bare name, so the driver decides what happens and
    // not this helper.
    if (a.Name.empty()) a.Name = std::string(name);
    return s.Act(a, std::string(verb), std::string(arg));
  }
  // Waits (bounded) until the chat's status reads want.
  bool statusBecomes(std::string_view want) {
    auto until = std::chrono::steady_clock::now() + base::testing::kHang;
    while (std::chrono::steady_clock::now() < until) {
      if (find(chat, "status").Value == want) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  static std::vector<std::string> names(capture::Driver& s) {
    std::vector<std::string> out;
    auto atoms = s.Scan();
    for (auto& a : *atoms) out.push_back(a.Name);
    return out;
  }
};

TEST_F(demo, ThreeSourcesInOrderWithTheirAtoms) {
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(chat.App(), "agent");
  EXPECT_EQ(calc.App(), "calc");
  EXPECT_EQ(group.App(), "group");
  EXPECT_EQ(names(chat), (std::vector<std::string>{"status", "thread", "threads", "messages", "model", "draft", "send"}));
  auto threads = find(chat, "threads");
  ASSERT_EQ(threads.Items.size(), 3u);
  EXPECT_EQ(threads.Items[2].Group, "mac-a 上的网站");
  EXPECT_EQ(find(chat, "messages").Items.size(), 4u);
  EXPECT_EQ(find(chat, "model").Value, "快速");
  EXPECT_EQ(find(group, "post").Attrs["risk"], "confirm");
  auto keys = names(calc);
  // The display, the clear key and the 15 entries of keys make 17.
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys[1], "AC");
  EXPECT_EQ(keys.back(), "加");
  auto atoms = chat.Scan();
  for (auto& a : *atoms) EXPECT_FALSE(a.Attrs["from"].empty()) << a.Name;
}

TEST_F(demo, SendStreamsTheScriptedAnswer) {
  ASSERT_TRUE(act(chat, "draft", "set", std::string(40, 'x')));
  ASSERT_TRUE(act(chat, "send", "press"));
  // running_ is set before Act returns, so the status is active at once. The answer then needs 29
  // steps, about 58 ms.
  EXPECT_EQ(find(chat, "status").Value, "active");
  EXPECT_EQ(find(chat, "stop").Value, "停止");
  EXPECT_EQ(find(chat, "draft").Value, "");
  ASSERT_TRUE(statusBecomes("idle"));
  auto msgs = find(chat, "messages").Items;
  // Four seeded lines, then the sent one, the step line and the answer.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[4].Group, "me");
  EXPECT_EQ(msgs[5].Text, "理解问题");
  EXPECT_EQ(msgs[6].Group, "them");
  EXPECT_NE(msgs[6].Text.find("「" + std::string(30, 'x') + "…」"), std::string::npos) << msgs[6].Text;
  EXPECT_TRUE(msgs[6].Text.starts_with("收到。这是演示来源的回答"));
  EXPECT_FALSE(find(chat, "send").Name.empty());
}

TEST_F(demo, BlankDraftSendsNothing) {
  ASSERT_TRUE(act(chat, "draft", "set", "   "));
  ASSERT_TRUE(act(chat, "send", "press"));
  EXPECT_EQ(find(chat, "messages").Items.size(), 4u);
  EXPECT_EQ(find(chat, "status").Value, "idle");
}

TEST_F(demo, OpenWhileRunningIsRefusedAndWorksAfterStop) {
  d = DemoDrivers("mac-a", {.step = 1h});  // the answer never moves on by itself
  capture::Driver& c = *d[0];
  ASSERT_TRUE(act(c, "draft", "set", "hi"));
  ASSERT_TRUE(act(c, "send", "press"));
  auto r = act(c, "threads", "open", "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isRefused(r.error()));
  EXPECT_EQ(r.error().text(), "refused：当前会话还在运行，先停止");
  // Stopping clears running_ inside Act, so the open below works without waiting for the task to
  // end.
  ASSERT_TRUE(act(c, "stop", "press"));
  EXPECT_EQ(find(c, "status").Value, "idle");
  ASSERT_TRUE(act(c, "threads", "open", "1"));
  EXPECT_EQ(find(c, "thread").Value, "评测报告");
}

TEST_F(demo, ChatErrors) {
  // Index 3 is the first one past the three models. "draft" exists, but "press" is not a verb it
  // takes.
  struct {
    const char *name, *verb, *arg, *want;
  } cases[] = {
      {"model", "pick", "3", "没有第 3 项"},
      {"model", "pick", "x", "没有第 x 项"},
      {"threads", "open", "9", "没有第 9 项"},
      {"draft", "press", "", "不认识的动作 draft.press"},
  };
  for (auto& c : cases) {
    auto r = act(chat, c.name, c.verb, c.arg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(base::isRefused(r.error()));
  }
  ASSERT_TRUE(act(chat, "model", "pick", "2"));
  EXPECT_EQ(find(chat, "model").Value, "深度");
}

TEST_F(demo, Calculator) {
  // Keys are atom names, hence 加 and 等于 for + and =. Of 13 typed digits the display keeps 12.
  struct {
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {{"1", "加", "2", "等于"}, "3"},
      {{"8", "÷", "0", "等于"}, "8"},
      {{"1", "÷", "3", "等于"}, "0.3333333333333333"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "1", "2", "3", "4"}, "123456789123"},
      {{"5", "等于", "7"}, "7"},
      {{"9", "减", "1", "2", "×", "2", "等于"}, "-6"},
      {{"7", "C"}, "0"},
  };
  for (auto& c : cases) {
    // Each row starts with a new calculator, as acc_ and op_ would carry over.
    auto fresh = DemoDrivers("x");
    capture::Driver& k = *fresh[1];
    for (auto& key : c.keys) {
      ASSERT_TRUE(act(k, key, "press")) << key;
    }
    EXPECT_EQ(find(k, "display").Value, c.want);
  }
  EXPECT_EQ(names(calc)[1], "AC");
  ASSERT_TRUE(act(calc, "7", "press"));
  EXPECT_EQ(names(calc)[1], "C");
  EXPECT_EQ(calcText(1e21), "1000000000000000000000");
}

TEST_F(demo, GroupChat) {
  ASSERT_TRUE(act(group, "post", "press"));
  EXPECT_EQ(find(group, "chat").Items.size(), 3u);
  // The group driver ignores the verb. The reply keeps its spaces until post trims them.
  ASSERT_TRUE(act(group, "reply", "anything", "  好的  "));
  EXPECT_EQ(find(group, "reply").Value, "  好的  ");
  ASSERT_TRUE(act(group, "post", "press"));
  auto items = find(group, "chat").Items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].Text, "好的");
  EXPECT_EQ(items[3].Group, "我");
  EXPECT_EQ(find(group, "reply").Value, "");
  // A name the group driver does not act on succeeds without effect.
  EXPECT_TRUE(act(group, "title", "press"));
}

}  // namespace
}  // namespace sources
