#include "wire/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wire {
namespace {

base::SysTime at(int64_t ms) { return base::fromUnixMillis(ms); }

TEST(JobJson, MembersInOrderAndEmptyOnesLeftOut) {
  Job j;
  j.ID = "abc";
  j.Addr = "notes/send";
  j.Verb = "press";
  j.Deadline = at(1767225600123);
  std::string text = encodeJob(j);
  EXPECT_TRUE(text.starts_with(R"({"id":"abc","addr":"notes/send","verb":"press","arg":"","deadline":")")) << text;
  EXPECT_NE(text.find(".123"), std::string::npos) << text;

  j.Rev = "r1";
  j.Expect = "sent <b>";
  j.Item = "row 2";
  j.Deadline = at(1767225600000);
  text = encodeJob(j);
  EXPECT_TRUE(text.starts_with(R"({"rev":"r1","id":"abc","addr":"notes/send","verb":"press","arg":"",)"
                               R"("expect":"sent \u003cb\u003e","item":"row 2","deadline":")"))
      << text;
  EXPECT_EQ(text.find(".0"), std::string::npos) << "a whole second has no fraction: " << text;

  auto back = decodeJob(*base::json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rev, "r1");
  EXPECT_EQ(back->Expect, "sent <b>");
  EXPECT_EQ(back->Deadline, j.Deadline);
}

TEST(ResultJson, SortedMapsAndOmittedMembers) {
  JobResult r;
  r.Outcome = "ok";
  EXPECT_EQ(encodeResult(r), R"({"outcome":"ok"})");
  r.ID = "j1";
  r.Detail = "好了";
  r.Effect = {{"gone", {"a/b"}}, {"changed", {"x/y", "x/z"}}};
  r.Ms = 42;
  r.T = {{"read", 3}, {"act", 9}};
  std::string text = encodeResult(r);
  EXPECT_EQ(text, R"({"id":"j1","outcome":"ok","detail":"好了","effect":{"changed":["x/y","x/z"],"gone":["a/b"]},)"
                  R"("ms":42,"t":{"act":9,"read":3}})");
  auto back = decodeResult(*base::json::parse(R"({"ID":"j1","OUTCOME":"ok","Effect":{"changed":["x/y"]},"t":{"act":9}})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "j1");
  EXPECT_EQ(back->Outcome, "ok");
  EXPECT_EQ(back->Effect.at("changed"), std::vector<std::string>{"x/y"});
  EXPECT_EQ(back->T.at("act"), 9);
  EXPECT_FALSE(decodeResult(*base::json::parse(R"({"ms":"soon"})")));
}

}  // namespace
}  // namespace wire
