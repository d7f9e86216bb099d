#include <gtest/gtest.h>

#include "base/format.h"
#include "base/scoped_env.h"
#include "sources/term.h"
#include "sources/term_testing.h"
#include "sources/testing.h"

namespace sources {
namespace {

using base::testing::ScopedEnv;
using sources::testing::atomNamed;
using namespace std::chrono_literals;

// One pane whose capture the test changes.
struct feedBackend final : termBackend {
  termCap now;
  base::Result<termCap> Capture(const std::string&, int) override { return now; }
  base::Result<void> Keys(const std::string&, const std::vector<std::string>&) override { return {}; }
  base::Result<std::vector<termPane>> List() override {
    termPane p;
    p.ID = "%3";
    p.Session = "orvik-1";
    p.instance = "1/3";
    p.W = now.W;
    p.H = now.H;
    return std::vector<termPane>{p};
  }
  base::Result<std::string> New(const std::string&, int, int) override { return std::string("%3"); }
  base::Result<void> Resize(const std::string&, int, int) override { return {}; }
  base::Result<void> Type(const std::string&, const std::string&) override { return {}; }
};

// The screen's lines padded to its 24 rows.
termCap feedCap(std::vector<std::string> lines, int hsize = 0, std::vector<std::string> above = {}) {
  termCap c = termtest::screenCap(std::move(lines), hsize, std::move(above));
  c.Lines.resize(24);
  return c;
}

struct termFeed : ::testing::Test {
  ScopedEnv stream{"KELVANE_TERM_STREAM", "1"};
  base::FakeClock clock{std::chrono::system_clock::now()};
  feedBackend* fake = nullptr;
  std::unique_ptr<TermDriver> d;

  termFeed() {
    termOptions o;
    o.clock = &clock;
    auto b = std::make_unique<feedBackend>();
    b->now = feedCap({"$ "});
    fake = b.get();
    o.backend = std::move(b);
    d = std::make_unique<TermDriver>("", std::move(o));
  }
  std::vector<capture::Atom> scan(std::chrono::milliseconds step = 0ms) {
    clock.advance(step);
    auto r = d->Scan();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<capture::Atom>{};
  }
  base::Result<void> watch(const std::string& arg) {
    auto as = scan();
    const capture::Atom* w = atomNamed(as, "watch");
    if (!w) return base::fail("no watch atom");
    return d->Act(*w, "set", arg);
  }
  // The first row as published.
  std::string shown() { return d->Cap() ? d->Cap()->Lines[0] : std::string(); }
  // Scans every 5 ms for up to the given time; the time until the first row shows text.
  std::optional<std::chrono::milliseconds> until(const std::string& text, std::chrono::milliseconds most) {
    for (auto t = 0ms; t <= most; t += 5ms) {
      scan(5ms);
      if (shown() == text) return t;
    }
    return std::nullopt;
  }
};

TEST_F(termFeed, Leases) {
  EXPECT_TRUE(base::isRefused(watch("on abc12").error()));
  ASSERT_TRUE(watch("on abc123"));
  EXPECT_TRUE(base::isRefused(watch("peek abc123").error()));
  auto as = scan();
  ASSERT_TRUE(d->Cap());
  EXPECT_NE(atomNamed(as, "row.0"), nullptr);
  EXPECT_NE(atomNamed(as, "screen.3")->Attrs.count("typeKey"), 0u);
  std::string ticket = atomNamed(as, "screen.3")->Attrs.at("typeKey");
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(watch(base::format("on key%04d", i)));
  EXPECT_TRUE(base::isRefused(watch("on key9999").error()));
  EXPECT_TRUE(watch("ring key0001"));  // renewing one of the 32
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(watch(base::format("off key%04d", i)));
  clock.advance(34s);
  EXPECT_TRUE(d->watching(clock.now()));
  clock.advance(1s);
  // The last lease lapsed: the pane is let go and the ticket turns over.
  as = scan();
  EXPECT_FALSE(d->Cap());
  EXPECT_EQ(atomNamed(as, "row.0"), nullptr);
  EXPECT_EQ(atomNamed(as, "screen.3"), nullptr);
  ASSERT_TRUE(watch("on abc123"));
  as = scan(100ms);
  EXPECT_NE(atomNamed(as, "screen.3")->Attrs.at("typeKey"), ticket);

  capture::Atom stale = *atomNamed(as, "watch");
  stale.Attrs["rev"] = "old";
  EXPECT_TRUE(base::isMoved(d->Act(stale, "set", "on abc123").error()));
  EXPECT_TRUE(base::isMoved(watch("older zzz999").error()));  // no lease
}

TEST_F(termFeed, SettledPublishing) {
  ASSERT_TRUE(watch("on abc123"));
  scan(10ms);
  ASSERT_EQ(shown(), "$ ");
  // A single change shows once nothing newer came for 65 ms.
  clock.advance(1s);
  fake->now = feedCap({"$ ls"});
  auto single = until("$ ls", 300ms);
  ASSERT_TRUE(single);
  EXPECT_GE(*single, 60ms);
  EXPECT_LE(*single, 130ms);
  // A burst of changes every 20 ms is held back until 250 ms after it began.
  clock.advance(1s);
  std::optional<std::chrono::milliseconds> burst;
  for (int t = 0; t <= 600 && !burst; t += 5) {
    if (t % 20 == 0 && t < 400) fake->now = feedCap({base::format("out %d", t)});
    scan(5ms);
    if (shown().starts_with("out")) burst = std::chrono::milliseconds(t);
  }
  ASSERT_TRUE(burst);
  EXPECT_GE(*burst, 250ms);
  EXPECT_LE(*burst, 330ms);
  // Spinners and timers within 500 ms of the last change are held back.
  struct {
    const char* from;
    const char* to;
  } decor[] = {{"✶ Working… 12s", "✻ Working… 13s"}, {"\x1b[33m⠋\x1b[0m build 1.5m", "\x1b[33m⠙\x1b[0m build 1.6m"}};
  for (const auto& c : decor) {
    clock.advance(1s);
    fake->now = feedCap({c.from});
    ASSERT_TRUE(until(c.from, 300ms));
    fake->now = feedCap({c.to});
    auto late = until(c.to, 800ms);
    ASSERT_TRUE(late);
    EXPECT_GE(*late, 380ms) << c.to;
  }
}

TEST_F(termFeed, Decoration) {
  struct {
    const char* a;
    const char* b;
    bool decor;
  } cases[] = {
      {"✶ Thinking", "✻ Thinking", true},
      {"* Thinking 12s", "✢ Thinking 13s", true},
      {"⏺ done", "· done", true},
      {"took 3h", "took 4h", true},
      {"\x1b[1mok\x1b[0m", "ok", true},
      {"ok", "no", false},
      {"12 files", "13 files", false},
      {"x12s", "x13s", false},
  };
  for (const auto& c : cases) {
    termCap a = feedCap({c.a}), b = feedCap({c.b});
    EXPECT_EQ(decoration(a, b), c.decor) << c.a << " / " << c.b;
  }
  termCap a = feedCap({"✶ x"}), b = feedCap({"✻ x"});
  b.HSize = 1;
  EXPECT_FALSE(decoration(a, b));
}

TEST_F(termFeed, HistoryPagesAndRing) {
  std::vector<std::string> above;
  for (int i = 95; i < 205; ++i) above.push_back("line " + std::to_string(i));
  fake->now = feedCap({"a", "b\tc"}, 205, above);
  ASSERT_TRUE(watch("ring abc123"));
  ASSERT_TRUE(watch("ring def456"));
  auto as = scan(10ms);
  ASSERT_NE(atomNamed(as, "history.0"), nullptr);
  EXPECT_EQ(atomNamed(as, "history.0")->Items.size(), 5u);
  EXPECT_EQ(atomNamed(as, "history.0")->Items[0].Text, "line 95");
  EXPECT_EQ(atomNamed(as, "history.1")->Items.size(), 100u);
  EXPECT_EQ(atomNamed(as, "history.2")->Items.size(), 5u);
  EXPECT_EQ(atomNamed(as, "history.3"), nullptr);
  const capture::Atom* screen = atomNamed(as, "screen.3");
  EXPECT_TRUE(screen->Items.empty());
  EXPECT_EQ(screen->Attrs.at("first"), "95");
  EXPECT_EQ(screen->Attrs.at("live"), "2");
  // Row i of the screen keeps slot (history + first + i) mod height.
  EXPECT_EQ(atomNamed(as, "slot." + std::to_string((110 + 95) % 24))->Value, "a");
  EXPECT_EQ(atomNamed(as, "slot." + std::to_string((110 + 95 + 1) % 24))->Value, "b\tc");
  EXPECT_EQ(screen->Attrs.at("ring"), std::to_string(ringSum({"a", "b c"})));
  ASSERT_TRUE(watch("on def456"));
  as = scan();
  EXPECT_EQ(atomNamed(as, "row.0")->Value, "a");
  EXPECT_EQ(atomNamed(as, "screen.3")->Attrs.count("ring"), 0u);
  // The earlier lines come only from tmux.
  EXPECT_TRUE(base::isRefused(watch("older abc123").error()));

  uint32_t v = 2166136261u;
  for (uint32_t cp : {0x61u, 0x62u, 0x63u, 0x110000u}) v = (v ^ cp) * 16777619u;
  EXPECT_EQ(ringSum({"abc"}), v);
  EXPECT_EQ(ringSum({"a\tb\r"}), ringSum({"a b"}));
}

TEST_F(termFeed, HistoryGrowsLosesAndTrims) {
  ASSERT_TRUE(watch("on abc123"));
  scan(10ms);
  auto step = [&](termCap c) {
    clock.advance(1s);
    fake->now = std::move(c);
    scan(10ms);
    scan(70ms);
    scan(70ms);
  };
  step(feedCap({"c"}, 2, {"a", "b"}));
  EXPECT_EQ(d->History(), (std::vector<std::string>{"a", "b"}));
  step(feedCap({"d"}, 3, {"a", "b", "c"}));
  EXPECT_EQ(d->History(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d->Feed().start, 0);
  // Ten new lines but only two carried: the history restarts at what is known.
  step(feedCap({"x"}, 13, {"k", "l"}));
  EXPECT_EQ(d->History(), (std::vector<std::string>{"k", "l"}));
  EXPECT_EQ(d->Feed().start, 11);
  std::vector<std::string> many(6000, "z");
  step(feedCap({"y"}, 6013, many));
  EXPECT_EQ(d->History().size(), kFeedHistKeep);
  EXPECT_EQ(d->Feed().start, 11 + 6002 - static_cast<int>(kFeedHistKeep));
}

// A pane scanned as the agent scans it (atoms lent and given back, the ones said to be the same
// as in the scan before not looked at again) gives the atoms of a twin scanned plainly, its
// pages hold the history's lines, and what it says is the same is the same, while its history
// grows, crosses pages, restarts, is replaced by as many other lines and is trimmed.
TEST(TermFeedSame, LentScansMatchPlainOnes) {
  ScopedEnv stream("KELVANE_TERM_STREAM", "1");
  base::FakeClock clock{std::chrono::system_clock::now()};
  std::vector<feedBackend*> fakes;
  std::vector<std::unique_ptr<TermDriver>> ds;  // lent, plain
  for (int i = 0; i < 2; ++i) {
    termOptions o;
    o.clock = &clock;
    auto b = std::make_unique<feedBackend>();
    b->now = feedCap({"$ "});
    fakes.push_back(b.get());
    o.backend = std::move(b);
    ds.push_back(std::make_unique<TermDriver>("", std::move(o)));
  }
  TermDriver& lent = *ds[0];
  auto plainText = [](std::vector<capture::Atom> as) {
    std::string out;
    for (auto& a : as) {
      a.Attrs.erase("typeKey");  // each driver's own ticket
      out += a.Block("term");
    }
    return out;
  };
  std::map<std::string, std::string> before;  // the lent driver's last atoms, written
  int sameSeen = 0;
  auto scan = [&](bool giveBack = true) {
    lent.lendNextScan();
    auto a = lent.Scan();
    auto p = ds[1]->Scan();
    ASSERT_TRUE(a && p);
    ASSERT_EQ(plainText(*a), plainText(*p));
    // Each page holds the history's lines of its numbers.
    std::map<std::string, std::vector<std::string>> pages;
    for (size_t j = 0; j < lent.History().size(); ++j) {
      int64_t num = lent.Feed().start + static_cast<int64_t>(j);
      pages["history." + std::to_string(num / kHistPageLines)].push_back(lent.History()[j]);
    }
    std::map<std::string, std::string> now;
    std::map<std::string, capture::Atom> byName;
    for (auto& x : *a) {
      if (x.Name.starts_with("history.")) {
        std::vector<std::string> texts;
        for (const auto& it : x.Items) texts.push_back(it.Text);
        EXPECT_EQ(texts, pages[x.Name]) << x.Name;
        pages.erase(x.Name);
      }
      now[x.Name] = x.Block("term");
      if (lent.sameAsScanBefore(x.Name)) {
        ASSERT_TRUE(before.contains(x.Name)) << x.Name;
        EXPECT_EQ(now[x.Name], before[x.Name]) << x.Name;
        sameSeen += x.Name.starts_with("history.");
      }
      byName[x.Name] = std::move(x);
    }
    EXPECT_TRUE(pages.empty());
    before = std::move(now);
    if (giveBack) lent.scanDone(std::move(byName));
  };
  auto step = [&](termCap c, bool giveBack = true) {
    clock.advance(1s);
    for (auto* f : fakes) f->now = c;
    scan();
    clock.advance(70ms);
    scan(giveBack);
    clock.advance(70ms);
    scan();
  };
  scan();
  for (auto& d : ds) {
    auto as = d->Scan();
    ASSERT_TRUE(as);
    const capture::Atom* w = atomNamed(*as, "watch");
    ASSERT_TRUE(w && d->Act(*w, "set", "on abc123"));
  }
  scan();
  std::vector<std::string> lines;
  auto upTo = [&](size_t n, const std::string& stem) {
    while (lines.size() < n) lines.push_back(stem + std::to_string(lines.size()));
    return feedCap({"$ "}, static_cast<int>(lines.size()), lines);
  };
  for (size_t n : {2, 3, 60, 99, 100, 101, 150, 230})
    step(upTo(n, "a"), n != 99);  // once not given back
  EXPECT_GT(sameSeen, 0);
  EXPECT_EQ(lent.History().size(), 230u);
  // Ten new lines but only two carried: the history restarts at what is known.
  step(feedCap({"x"}, 240, {"k", "l"}));
  step(feedCap({"x"}, 250, std::vector<std::string>(12, "m")));
  // Another width: the same count of other lines from the start.
  termCap wide = feedCap({"y"}, 250, std::vector<std::string>(12, "n"));
  wide.W = 81;
  step(wide);
  EXPECT_EQ(lent.History(), std::vector<std::string>(12, "n"));
  std::vector<std::string> many(6000, "z");
  for (size_t i = 0; i < many.size(); i += 97) many[i] = "w" + std::to_string(i);
  step(feedCap({"y"}, 6250, many));
  many.push_back("v");
  step(feedCap({"y"}, 6251, many));
  EXPECT_EQ(lent.History().size(), kFeedHistKeep);
  // An action that scans on its own: the next scan is not the same as that one's.
  for (auto& d : ds) {
    auto as = d->Scan();
    ASSERT_TRUE(as);
    const capture::Atom* n = atomNamed(*as, "new");
    ASSERT_TRUE(n && d->Act(*n, "press", ""));
  }
  scan();
}

TEST(TermFeedOff, WithoutTheVariable) {
  ScopedEnv stream("KELVANE_TERM_STREAM", "0");
  base::FakeClock clock{std::chrono::system_clock::now()};
  termOptions o;
  o.clock = &clock;
  auto b = std::make_unique<feedBackend>();
  b->now = feedCap({"$ "});
  o.backend = std::move(b);
  TermDriver d("", std::move(o));
  auto as = d.Scan();
  ASSERT_TRUE(as);
  EXPECT_TRUE(d.watching(clock.now()));
  for (const auto& a : *as) {
    EXPECT_NE(a.Name, "watch");
    EXPECT_FALSE(a.Name.starts_with("row.") || a.Name.starts_with("history.")) << a.Name;
  }
}

}  // namespace
}  // namespace sources
