/*
 * Runs ClaudeDriver over log files written into a temporary folder, with a clock the tests move by
 * hand. The fixture's helpers write records, step the clock past the listing pace and flatten
 * atoms into short strings to compare. The tests check both the returned atoms and the session
 * table behind them: what a record counts as, how files are read piece by piece, which threads are
 * listed and opened, and how states and labels follow the clock. The last test calls the free text
 * functions directly, without files.
 */
#include "sources/claude.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/scoped_env.h"
#include "base/testing.h"
#include "sources/files.h"
#include "sources/testing.h"

namespace sources {
namespace {

using base::testing::TempDir;
using sources::testing::atomNamed;
using namespace std::chrono_literals;

// Also the default timestamp of the line helpers below, so ages can be worked out from it.
const base::SysTime kT0 = base::SysTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

// The text is quoted here, but more is pasted in as it stands and must bring its own leading
// comma. The newline matters: without it the driver would hold the line back as unfinished.
std::string userLine(std::string_view text, std::string_view ts = "2026-01-01T00:00:00Z", std::string_view more = "") {
  return base::format(R"({"type":"user","timestamp":"%s","cwd":"/Users/me/shop"%s,"message":{"role":"user","content":%s}})",
                      ts, more, base::json::quoteString(text)) +
         "\n";
}
// Here content is raw JSON, so a plain string needs its own quotes. There is no cwd, which leaves
// the project empty when a session has just these lines.
std::string rawLine(std::string_view type, std::string_view content, std::string_view ts = "2026-01-01T00:00:00Z",
                    std::string_view more = "") {
  return base::format(R"({"type":"%s","timestamp":"%s"%s,"message":{"content":%s}})", type, ts, more, content) + "\n";
}

class ClaudeLogs : public ::testing::Test {
 protected:
  std::unique_ptr<ClaudeDriver> driver(std::string filter = "") {
    claudeOptions o;
    o.root = root.path();
    // Reads the fixture's clock at each call, so moving now affects a driver already made; the
    // driver must not outlive the fixture.
    o.now = [this] { return now; };
    return std::make_unique<ClaudeDriver>(filter, o);
  }
  // Creates the folder but not the file, which comes into being with the first append.
  std::string file(std::string_view project, std::string_view id) {
    std::filesystem::create_directories(root / std::string(project));
    return root / (std::string(project) + "/" + std::string(id) + ".jsonl");
  }
  void append(const std::string& path, std::string_view data) {
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // the next scan.
    std::ofstream(path, std::ios::binary | std::ios::app) << data;
  }
  std::vector<capture::Atom> scan(ClaudeDriver& d) {
    // One millisecond more than kClaudeListEvery, so this call looks at the folders instead of
    // returning cached atoms. Tests that set the clock must count this step in.
    now += 301ms;
    auto a = d.Scan();
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    return a ? *a : std::vector<capture::Atom>{};
  }
  // Gives "group|text" for each item: the speaker for messages, the project for threads. A null
  // atom gives an empty list.
  std::vector<std::string> texts(const capture::Atom* a) {
    std::vector<std::string> out;
    if (a)
      for (auto& it : a->Items) out.push_back(it.Group + "|" + it.Text);
    return out;
  }

  TempDir root;
  base::SysTime now = kT0 + 1h;
};

// Each case gets a file of its own, so no kind or first text leaks into the next. The fifteen
// cases stay below the limit of 30 threads, so the list is short only because of hidden sessions:
// four cases have a first text.
TEST_F(ClaudeLogs, KindsFirstTextsAndHiddenSessions) {
  struct {
    std::string lines, kind, first;
  } cases[] = {
      {userLine("  fix the   login\n page  "), "ask", "fix the login page"},
      {userLine("<command-name>/clear</command-name>"), "", ""},
      {userLine("Caveat: local"), "", ""},
      {userLine("meta", "2026-01-01T00:00:00Z", R"(,"isMeta":true)"), "", ""},
      {rawLine("user", R"([{"type":"image","source":{}}])"), "ask", "[图片]"},
      {rawLine("user", R"([{"type":"tool_result","content":"ok"}])"), "result", ""},
      {rawLine("assistant", R"([{"type":"text","text":"looking"},{"type":"tool_use","name":"Read","input":{}}])"), "tool", ""},
      {rawLine("assistant", R"([{"type":"tool_use","name":"Read","input":{}},{"type":"text","text":"x"}])"), "tool", ""},
      {rawLine("assistant", R"("done")"), "reply", ""},
      {rawLine("assistant", R"("   ")"), "", ""},
      {userLine("aside", "2026-01-01T00:00:00Z", R"(,"isSidechain":true)"), "", ""},
      {userLine("summary", "2026-01-01T00:00:00Z", R"(,"isCompactSummary":true)"), "", ""},
      {rawLine("system", R"("x")"), "", ""},
      {userLine("ask") + rawLine("progress", R"("x")"), "ask", "ask"},
      {"not json\n" + userLine(std::string(100, 'a')), "ask", std::string(80, 'a') + "…"},
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(cases); ++i) {
    paths.push_back(file("p", "s" + std::to_string(i)));
    append(paths.back(), cases[i].lines);
  }
  auto d = driver();
  auto atoms = scan(*d);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& s = d->sessions().at(paths[i]);
    EXPECT_EQ(s.lastKind, cases[i].kind) << i;
    EXPECT_EQ(s.first, cases[i].first) << i;
  }
  // Sessions without a first text or a title stay out of the list.
  size_t listed = 0;
  for (auto& c : cases) listed += !c.first.empty();
  EXPECT_EQ(atomNamed(atoms, "threads")->Items.size(), listed);
}

// The last record is cut in the middle of its "message" key. It must stay out of the messages at
// first, and then appear once, without repeating the two before it.
TEST_F(ClaudeLogs, HalfLinesAreReadOnceComplete) {
  std::string f = file("-Users-me-shop", "a");
  append(f, userLine("one") + rawLine("assistant", R"("two")") + R"({"type":"user","mess)");
  auto d = driver();
  auto atoms = scan(*d);
  EXPECT_EQ(texts(atomNamed(atoms, "messages")), (std::vector<std::string>{"你说|one", "Claude 说|two"}));
  EXPECT_EQ(atomNamed(atoms, "project")->Value, "shop");
  EXPECT_EQ(atomNamed(atoms, "title")->Value, "one");
  append(f, R"(age":{"content":"three"}})" "\n");
  atoms = scan(*d);
  EXPECT_EQ(texts(atomNamed(atoms, "messages")), (std::vector<std::string>{"你说|one", "Claude 说|two", "你说|three"}));
  // With all lines complete, the consumed size reaches the end of the file.
  EXPECT_EQ(d->sessions().at(f).size, static_cast<int64_t>(std::filesystem::file_size(f)));

  // A shorter rewrite is read again from its start.
  base::testing::writeFile(f, R"({"type":"custom-title","customTitle":"新标题"})" "\n"
                              R"({"type":"custom-title","customTitle":""})" "\n"
                              R"({"type":"user","message":{"content":"fresh"}})" "\n");
  // The new content is shorter than what was consumed, which makes read forget the old title and
  // messages. The empty second title must not displace the first.
  atoms = scan(*d);
  EXPECT_EQ(atomNamed(atoms, "title")->Value, "新标题");
  EXPECT_EQ(texts(atomNamed(atoms, "messages")), (std::vector<std::string>{"你说|fresh"}));
  EXPECT_EQ(atomNamed(atoms, "threads")->Items[0].Text, "新标题");
}

TEST_F(ClaudeLogs, OverlongLineIsSkippedWhole) {
  std::string f = file("p", "big");
  // The text alone is 10 bytes over the limit. With full 1 MiB reads the line ends in the
  // seventeenth buffer, the same one in which it crosses the limit, so the length check at the
  // newline is what drops it.
  std::string huge = R"({"type":"user","message":{"content":")" + std::string(kClaudeLineMaxBytes + 10, 'x') + "\"}}\n";
  append(f, userLine("before") + huge + userLine("after"));
  auto d = driver();
  auto atoms = scan(*d);
  EXPECT_EQ(texts(atomNamed(atoms, "messages")), (std::vector<std::string>{"你说|before", "你说|after"}));
  // Skipped bytes count as consumed, so the long line is not read again at the next look.
  EXPECT_EQ(d->sessions().at(f).size, static_cast<int64_t>(std::filesystem::file_size(f)));
}

// Covers the folder filter, the pause between listings, the newest-first order and the error for a
// root that does not exist.
TEST_F(ClaudeLogs, FilterListingPaceAndRootErrors) {
  append(file("-Users-me-shop", "a"), userLine("in shop"));
  append(file("-Users-me-blog", "b"), userLine("in blog"));
  auto d = driver("shop");
  auto atoms = scan(*d);
  EXPECT_EQ(texts(atomNamed(atoms, "threads")), (std::vector<std::string>{"shop|in shop"}));
  // Within 300 ms of the last look the folders are not listed again.
  append(file("-Users-me-shop", "c"), userLine("later", "2026-01-01T00:00:05Z"));
  // Only 100 ms after the last look, so the new file must not show yet; the scan after it brings
  // the gap to 401 ms.
  now += 100ms;
  EXPECT_EQ(atomNamed(*d->Scan(), "threads")->Items.size(), 1u);
  atoms = scan(*d);
  EXPECT_EQ(atomNamed(atoms, "threads")->Items.size(), 2u);
  EXPECT_EQ(atomNamed(atoms, "threads")->Items[0].Text, "later");  // newest first

  claudeOptions o;
  // No clock is given, so this driver uses the wall clock, which has no bearing on a failed
  // listing.
  o.root = root / "missing";
  ClaudeDriver none("", o);
  auto r = none.Scan();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("读不到 Claude Code 的会话目录 " + root / "missing" + "："))
      << r.error().text();
}

// Writes 31 sessions one minute apart, one more than the list holds, so the oldest, "ask 0", falls
// off.
TEST_F(ClaudeLogs, OpeningThreads) {
  for (int i = 0; i < 31; ++i) {
    std::string ts = base::format("2026-01-01T00:%02d:00Z", i);
    append(file("p", "s" + std::to_string(i)), userLine("ask " + std::to_string(i), ts) +
                                                   rawLine("assistant", R"("reply )" + std::to_string(i) + "\"", ts));
  }
  auto d = driver();
  auto atoms = scan(*d);
  const auto* threads = atomNamed(atoms, "threads");
  ASSERT_EQ(threads->Items.size(), 30u);
  EXPECT_EQ(threads->Items[0].Text, "ask 30");
  EXPECT_EQ(atomNamed(atoms, "title")->Value, "ask 30");  // the newest became current
  // Valid places run from 0 to 29, so "30" is the first one out of range.
  auto bad = d->Act(*threads, "open", "30");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "没有第 30 项");
  ASSERT_TRUE(d->Act(*threads, "open", "1"));
  // The clock has not moved since Act, so this returns the atoms Act built.
  atoms = *d->Scan();
  EXPECT_EQ(atomNamed(atoms, "title")->Value, "ask 29");
  EXPECT_EQ(texts(atomNamed(atoms, "messages")), (std::vector<std::string>{"你说|ask 29", "Claude 说|reply 29"}));
  EXPECT_TRUE(d->sessions().at(root / "p/s30.jsonl").msgs.empty());  // the one left dropped its messages
  // Opening the current one again keeps its messages.
  ASSERT_TRUE(d->Act(*atomNamed(atoms, "threads"), "open", "1"));
  // Reopening continues from the consumed size, so the two messages are neither lost nor doubled.
  EXPECT_EQ(d->sessions().at(root / "p/s29.jsonl").msgs.size(), 2u);
  auto refused = d->Act(*atomNamed(atoms, "messages"), "press", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::isRefused(refused.error()));
  EXPECT_EQ(refused.error().text(), "refused：Claude Code 来源现在只能读，不能 press messages（发话还没接）");
  // When the current file goes, only the list is left.
  std::filesystem::remove(root / "p/s29.jsonl");
  // The driver still names the removed file as current and does not move to another session by
  // itself.
  atoms = scan(*d);
  ASSERT_EQ(atoms.size(), 1u);
  EXPECT_EQ(atoms[0].Name, "threads");
}

// The last record is at 10 s and each scan adds 301 ms. The ages are therefore about 5 s, 30 s and
// just over 6 h, one on each side of the running and waiting limits. The file never changes, so
// the later states also show that age alone causes a rebuild.
TEST_F(ClaudeLogs, StatesAgeWithTheClock) {
  append(file("p", "s"), userLine("go", "2026-01-01T00:00:00Z") +
                             rawLine("assistant", R"([{"type":"text","text":"ok"},{"type":"tool_use","name":"Bash","input":{}}])",
                                     "2026-01-01T00:00:10Z"));
  now = kT0 + 15s;
  auto d = driver();
  auto state = [&] {
    auto a = scan(*d);
    return std::make_pair(atomNamed(a, "threads")->Items[0].Attrs.at("state"), atomNamed(a, "status")->Value);
  };
  EXPECT_EQ(state(), std::make_pair(std::string("running"), std::string("active")));
  now = kT0 + 40s;
  EXPECT_EQ(state().first, "waiting");
  now = kT0 + 10s + 6h;
  EXPECT_EQ(state().first, "idle");
  claudeSession s;
  s.last = kT0;
  s.lastKind = "result";
  // A result has no upper age, unlike the tool call above.
  EXPECT_EQ(claudeState(s, kT0 + 1h), "done");
}

TEST_F(ClaudeLogs, TimeLabelsInAFixedZone) {
  // The zone for this test only; the C library reads TZ again on the way out.
  struct zone {
    // Set before the constructor body runs, so tzset already sees the new zone.
    std::optional<base::testing::ScopedEnv> tz{std::in_place, "TZ", "Asia/Shanghai"};
    zone() { ::tzset(); }
    ~zone() {
      // The old value must be back before tzset is called, or the C library would keep the test's
      // zone for later tests.
      tz.reset();
      ::tzset();
    }
  } fixed;
  // Shanghai is eight hours ahead of UTC, so 00:30 becomes 08:30, with the fraction dropped. The
  // second timestamp cannot be parsed: its message is kept, but with an empty label and no "at".
  append(file("p", "s"), userLine("早", "2026-01-01T00:30:00.123Z") + userLine("bad time", "yesterday"));
  now = kT0 + 2h;  // 10:00 local, the same day
  auto d = driver();
  auto atoms = scan(*d);
  const auto* msgs = atomNamed(atoms, "messages");
  ASSERT_EQ(msgs->Items.size(), 2u);
  EXPECT_EQ(msgs->Items[0].Attrs.at("time"), "08:30");
  EXPECT_EQ(msgs->Items[0].Attrs.at("at"), "2026-01-01 08:30");
  EXPECT_EQ(msgs->Items[1].Attrs.at("time"), "");
  EXPECT_FALSE(msgs->Items[1].Attrs.contains("at"));
  // Ten hours before kT0 is 22:00 on the previous local day, so the label gains a date.
  EXPECT_EQ(hhmm2(kT0 - 10h, kT0), "12月31日 22:00");
  EXPECT_EQ(hhmm2(base::SysTime{}, kT0), "");
  for (auto& a : atoms) EXPECT_EQ(a.Attrs.at("from"), "jsonl");
}

// The cases cover cutting at 100 characters, description winning over an earlier command, empty
// and non-string values being passed over, and input that is not an object or is empty leaving the
// bare name.
TEST(ClaudeParts, ToolLineAndSystemTexts) {
  struct {
    std::string name, input, out;
  } cases[] = {
      {"Bash", R"({"command":")" + std::string(150, 'c') + "\"}", "Bash：" + std::string(100, 'c') + "…"},
      {"Bash", R"({"command":"ls  -la\n /tmp","description":"List files"})", "Bash：List files"},
      {"Read", R"({"description":"","file_path":"/a/b.txt"})", "Read：/a/b.txt"},
      {"Grep", R"({"pattern":7,"query":"x"})", "Grep：x"},
      {"Task", R"(["not an object"])", "Task"},
      {"Todo", "", "Todo"},
  };
  for (auto& c : cases) EXPECT_EQ(toolLine(c.name, c.input), c.out) << c.input;
  for (const char* t : {"<command-name>x", " <local-command-stdout>", "<system-reminder>", "<task-notification>",
                        "Caveat: x", "This session is being continued from", "[Request interrupted by user]"})
    EXPECT_TRUE(systemish(t)) << t;
  // The marker is not at the start, so this stays a user's text.
  EXPECT_FALSE(systemish("please <command-"));
}

}  // namespace
}  // namespace sources
