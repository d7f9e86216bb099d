// Expected-effect terms, the compared form of set values, and the noise and tail marks.
#include "agent/effect.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

capture::Atom eAtom(std::string name, std::string value = "") {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = "text";
  a.Value = std::move(value);
  return a;
}

atomMap eAtoms(std::initializer_list<capture::Atom> atoms) {
  atomMap m;
  for (const auto& a : atoms) m[a.Name] = a;
  return m;
}

TEST(Expect, ParsedAtCommasAndTrimmed) {
  EXPECT_EQ(parseExpect(" +a , -b,,~c ,x=1,2 "), (std::vector<std::string>{"+a", "-b", "~c", "x=1", "2"}));
  EXPECT_TRUE(parseExpect(" , ").empty());
}

TEST(Expect, Terms) {
  atomMap before = eAtoms({eAtom("old"), eAtom("kept", "1"), eAtom("list")});
  atomMap now = eAtoms({eAtom("new"), eAtom("kept", "2"), eAtom("list"), eAtom("v", "a=b ")});
  diff raw;
  raw.changed = {"kept"};
  raw.appeared = {"list"};
  struct {
    std::string term;
    bool ok;
  } cases[] = {
      {"+new", true},      {"+list", true},   {"+kept", false},  {"+old", false},   {"-old", true},
      {"-kept", false},    {"-none", false},  {"~kept", true},   {"~list", true},   {"~new", false},
      {"kept=2", true},    {"kept=1", false}, {"v=a=b ", true},  {"v=a=b", false},  {"=2", false},
      {"+", false},        {"x", false},      {"none=", false},  {"+v=a=b ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(met({c.term}, before, now, raw).ok, c.ok) << c.term;
  metOut both = met({"+new", "-kept"}, before, now, raw);
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.failing, "-kept");
  EXPECT_TRUE(met({}, before, now, raw).ok);
}

TEST(Norm, CutEllipsisAndLineBreaks) {
  EXPECT_EQ(norm("abc…"), "abc");
  EXPECT_EQ(norm("…"), "");  // three bytes
  EXPECT_EQ(norm("text\n\n"), "text");
  EXPECT_EQ(norm("a…\n"), "a…");
  std::string longText;
  for (int k = 0; k < 2500; ++k) longText += "字";
  EXPECT_EQ(norm(longText).size(), kNormChars * 3);
  EXPECT_EQ(cutText("一二三四", 3), "一二三…");
  EXPECT_EQ(cutText("一二三", 3), "一二三");
}

TEST(Expect, ShownTerm) {
  atomMap now = eAtoms({eAtom("field", "读回")});
  EXPECT_EQ(shownTerm("field=期望", now), "field=期望（读回的是「读回」）");
  EXPECT_EQ(shownTerm("other=x", now), "other=x");
  EXPECT_EQ(shownTerm("+field", now), "+field");
  std::string big(200, 'x');
  EXPECT_EQ(base::utf8::count(shownTerm("+" + big, now)), 121u);
  EXPECT_EQ(shownTerm("field=" + big, now), "field=" + std::string(54, 'x') + "…（读回的是「读回」）");
}

TEST(EffectBook, NoiseTailAndTheTarget) {
  effectBook b;
  base::SteadyTime t = base::SteadyTime{} + 1000s;
  diff clock;
  clock.changed = {"clock"};
  // A change seen before the action is noise.
  b.note("app", clock, t, true, false);
  diff d;
  d.changed = {"clock", "field"};
  auto s = b.split("app", "field", d, t + 1s);
  EXPECT_EQ(s.kept.changed, std::vector<std::string>{"field"});
  EXPECT_EQ(s.ignored, std::vector<std::string>{"clock"});
  // The target itself is never ignored.
  s = b.split("app", "clock", d, t + 2s);
  EXPECT_EQ(s.kept.changed, (std::vector<std::string>{"clock", "field"}));
  // Noise older than 30 s no longer counts.
  s = b.split("app", "field", d, t + 40s);
  EXPECT_TRUE(s.ignored.empty());

  // The first push of an app marks nothing.
  b.note("fresh", clock, t, true, true);
  EXPECT_TRUE(b.split("fresh", "x", clock, t).ignored.empty());
}

TEST(EffectBook, ChangesRightAfterAnActionAndTheTail) {
  effectBook b;
  base::SteadyTime t = base::SteadyTime{} + 1000s;
  diff list;
  list.changed = {"list"};
  b.acted("app", t);
  // Seen by the scan loop 1 s after the action: the action's, not noise.
  b.note("app", list, t + 1s, false, false);
  EXPECT_TRUE(b.split("app", "x", list, t + 1s).ignored.empty());
  // 4 s after it: noise.
  b.note("app", list, t + 4s, false, false);
  EXPECT_EQ(b.split("app", "x", list, t + 4s).ignored, std::vector<std::string>{"list"});

  // An atom of the tail keeps moving every few seconds: not noise, up to 120 s.
  effectBook tb;
  diff out;
  out.changed = {"output"};
  tb.acted("app", t);
  tb.markTail("app", {"output"}, t + 1s);
  for (int k = 1; k <= 12; ++k) tb.note("app", out, t + std::chrono::seconds(1 + 8 * k), false, false);
  EXPECT_TRUE(tb.split("app", "x", out, t + 100s).ignored.empty());
  tb.note("app", out, t + 105s, false, false);  // tail mark refreshed at 97 s
  EXPECT_TRUE(tb.split("app", "x", out, t + 105s).ignored.empty());
  tb.note("app", out, t + 113s, false, false);
  tb.note("app", out, t + 121s, false, false);  // past 120 s after the action: noise
  EXPECT_EQ(tb.split("app", "x", out, t + 121s).ignored, std::vector<std::string>{"output"});
}

}  // namespace
}  // namespace agent
