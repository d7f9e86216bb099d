// Status and audit lines: the state word of each kind of source, the repeat rule of the
// reporter, the audit words of jobs and the tunnel throttle.
#include "agent/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;

capture::Atom sAtom(std::string name, std::string kind, capture::Attrs attrs = {}, size_t items = 0,
                    std::string value = "") {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Attrs = std::move(attrs);
  a.Value = std::move(value);
  a.Items.resize(items);
  return a;
}

std::map<std::string, capture::Atom> sAtoms(std::initializer_list<capture::Atom> atoms) {
  std::map<std::string, capture::Atom> m;
  for (const auto& a : atoms) m[a.Name] = a;
  return m;
}

// What a source adds to its state line: a fixed word, a reason it cannot read, a folder.
class ownWords final : public capture::stateLines {
 public:
  explicit ownWords(std::string word, std::string why = "", std::optional<std::string> folder = std::nullopt)
      : word_(std::move(word)), why_(std::move(why)), folder_(std::move(folder)) {}
  std::string ownState(const std::map<std::string, capture::Atom>&) override { return word_; }
  std::string unreadableWhy() override { return why_; }
  std::optional<std::string> sharedFolder() override { return folder_; }

 private:
  std::string word_, why_;
  std::optional<std::string> folder_;
};

// Catches the lines with the switch on.
class LinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELVANE_SOURCE_STATE", "1", 1);
    setDesktopPipeSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    setDesktopPipeSink(nullptr);
    ::unsetenv("KELVANE_SOURCE_STATE");
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

TEST(SourceState, EachRule) {
  capture::Attrs cur = {{"rev", "r1"}, {"context", "c1"}};
  auto with = [](capture::Attrs a, capture::Attrs more) {
    a.insert(more.begin(), more.end());
    return a;
  };
  struct {
    const char* what;
    std::string app;
    std::map<std::string, capture::Atom> atoms;
    bool failed;
    std::string want;
  } cases[] = {
      {"not a source id", "calc", sAtoms({sAtom("display", "text")}), false, ""},
      {"scan failed", "codex", {}, true, "unreadable"},
      {"push failed", "codex", sAtoms({sAtom("draft", "fill")}), true, "unsynced"},
      {"project missing", "files", sAtoms({sAtom("status", "text", {{"reason", "projectMissing"}}), sAtom("root", "list")}),
       false, "missing"},
      {"no page", "browser", sAtoms({sAtom("readingStatus", "text")}), false, "noPage"},
      {"locked", "codex", sAtoms({sAtom("status", "text", {{"state", "locked"}})}), false, "unreadable"},
      {"video fallback", "slack", sAtoms({sAtom("status", "text", {{"fallback", "video"}})}), false, "unreadable"},
      {"question",
       "codex",
       sAtoms({sAtom("question", "pick", with(cur, {{"questionID", "q"}})),
               sAtom("questionTitle", "text", {{"questionID", "q"}}),
               sAtom("questionSend", "press", with(cur, {{"questionID", "q"}})), sAtom("draft", "fill", cur)}),
       false,
       "question"},
      {"question of another conversation",
       "codex",
       sAtoms({sAtom("question", "pick", {{"rev", "r"}, {"context", "old"}, {"questionID", "q"}}),
               sAtom("questionTitle", "text", {{"questionID", "q"}}),
               sAtom("questionSend", "press", {{"rev", "r"}, {"context", "old"}, {"questionID", "q"}}),
               sAtom("draft", "fill", cur, 0, "hi")}),
       false,
       "draft"},
      {"incomplete", "claude", sAtoms({sAtom("draft", "fill", with(cur, {{"incomplete", "1"}}))}), false, "incomplete"},
      {"uncertain", "claude", sAtoms({sAtom("draft", "fill", with(cur, {{"stopUnresolved", "1"}}))}), false,
       "uncertain"},
      {"stoppable", "grok", sAtoms({sAtom("stop", "press", cur), sAtom("draft", "fill", cur)}), false, "stoppable"},
      {"stop disabled", "grok", sAtoms({sAtom("stop", "press", with(cur, {{"disabled", "1"}})), sAtom("draft", "fill", cur)}),
       false, "editor"},
      {"draft", "codex", sAtoms({sAtom("draft", "fill", cur, 0, "hello")}), false, "draft"},
      {"draft disabled", "codex", sAtoms({sAtom("draft", "fill", with(cur, {{"disabled", "1"}}))}), false, "unreadable"},
      {"content", "wechat", sAtoms({sAtom("messages", "list", {}, 3)}), false, "content"},
      {"panes of antigravity", "antigravity", sAtoms({sAtom("threads", "list", {{"source", "gravityPanes"}}, 2)}), false,
       "choosePane"},
      {"threads", "codex", sAtoms({sAtom("threads", "list", {}, 2)}), false, "threads"},
      {"picture", "dot", sAtoms({sAtom("windowPreview", "text")}), false, "picture"},
      {"controls", "clash", sAtoms({sAtom("mode", "pick"), sAtom("title", "text")}), false, "controls"},
      {"texts only", "clash", sAtoms({sAtom("title", "text")}), false, "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceState(c.app, c.atoms, c.failed), c.want) << c.what;

  // A source's own word comes after the generic unreadable cases and before the chat rules.
  ownWords own("folder");
  EXPECT_EQ(sourceState("files", sAtoms({sAtom("root", "list")}), false, &own), "folder");
  EXPECT_EQ(sourceState("files", sAtoms({sAtom("root", "list")}), false), "unreadable");
  EXPECT_EQ(sourceState("files", sAtoms({sAtom("status", "text", {{"state", "locked"}})}), false, &own), "unreadable");
  EXPECT_EQ(sourceState("files", sAtoms({sAtom("readingStatus", "text")}), false, &own), "noPage");
  ownWords none("");
  EXPECT_EQ(sourceState("codex", sAtoms({sAtom("threads", "list", {}, 2)}), false, &none), "threads");
}

TEST_F(LinesTest, SwitchOffWritesNothing) {
  ::setenv("KELVANE_SOURCE_STATE", "true", 1);
  sourceReporter r;
  r.report(base::SteadyTime{} + 1s, "codex", sAtoms({sAtom("threads", "list", {}, 2)}), false);
  emitDesktopAudit("codex", "send", "confirmed");
  EXPECT_TRUE(take().empty());
}

TEST_F(LinesTest, SteadyStateRepeatsAfterFourSecondsAndCountsAtOnce) {
  sourceReporter r;
  base::SteadyTime t{};
  auto threads = [](size_t n) { return sAtoms({sAtom("threads", "list", {}, n)}); };
  r.report(t + 1s, "codex", threads(3), false);
  EXPECT_EQ(take(), (std::vector<std::string>{"source codex threads", "threads codex 3"}));
  r.report(t + 2s, "codex", threads(3), false);
  EXPECT_TRUE(take().empty());
  r.report(t + 3s, "codex", threads(4), false);
  EXPECT_EQ(take(), std::vector<std::string>{"threads codex 4"});
  r.report(t + 5s, "codex", threads(4), false);
  EXPECT_EQ(take(), (std::vector<std::string>{"source codex threads", "threads codex 4"}));
  r.report(t + 6s, "codex", {}, true);  // a scan failure: a new state, no count
  EXPECT_EQ(take(), std::vector<std::string>{"source codex unreadable"});
  r.report(t + 7s, "codex", sAtoms({sAtom("draft", "fill")}), true);
  EXPECT_EQ(take(), std::vector<std::string>{"source codex unsynced"});

  sourceReporter calc;
  calc.report(t + 1s, "calc", threads(1), false);
  sourceReporter noThreads;
  noThreads.report(t + 1s, "claude", sAtoms({sAtom("messages", "list", {}, 1)}), false);
  EXPECT_EQ(take(), std::vector<std::string>{"source claude content"});
}

TEST_F(LinesTest, DeletedFolderStaysMissing) {
  std::string dir = ::testing::TempDir() + "status-folder-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  sourceReporter r;
  base::SteadyTime t{};
  auto atoms = sAtoms({sAtom("root", "list")});
  ownWords folder("folder", "", dir);
  r.report(t + 1s, "files", atoms, false, &folder);
  EXPECT_EQ(take(), std::vector<std::string>{"source files folder"});
  std::filesystem::remove_all(dir);
  r.report(t + 6s, "files", atoms, false, &folder);
  EXPECT_EQ(take(), std::vector<std::string>{"source files missing"});
  r.report(t + 7s, "files", atoms, false, &folder);  // folder after missing within 4 s: a repeat
  r.report(t + 8s, "files", atoms, false, &folder);
  EXPECT_TRUE(take().empty());
  r.report(t + 11s, "files", atoms, false, &folder);
  EXPECT_EQ(take(), std::vector<std::string>{"source files missing"});

  sourceReporter term;
  ownWords empty("empty", "tmux 不可用");
  term.report(t + 1s, "term", sAtoms({sAtom("new", "press")}), false, &empty);
  EXPECT_EQ(take(), std::vector<std::string>{"source term unreadable"});
}

TEST(FolderReadable, LinksAndFiles) {
  std::string dir = ::testing::TempDir() + "status-readable-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::create_directory_symlink(dir + "/sub", dir + "/link");
  { FILE* f = std::fopen((dir + "/file").c_str(), "w"); std::fclose(f); }
  EXPECT_TRUE(folderReadable(dir + "/sub"));
  EXPECT_FALSE(folderReadable(dir + "/link"));
  EXPECT_FALSE(folderReadable(dir + "/file"));
  EXPECT_FALSE(folderReadable(dir + "/none"));
  std::filesystem::remove_all(dir);
}

TEST(JobAudit, Words) {
  struct {
    std::string addr, verb, source, op;
  } cases[] = {
      {"codex/questionSkip", "press", "codex", "answer"},
      {"codex/model", "submit", "codex", "send"},
      {"codex/draft", "attach", "codex", "attach"},
      {"claude/sendNow", "press", "claude", "send"},
      {"grok/stop", "press", "grok", "stop"},
      {"codex/model", "pick", "codex", "model"},
      {"term/screen.1", "type", "term", "term"},
      {"files/root", "open", "files", "files"},
      {"codex/threads", "press", "codex", "open"},
      {"slack/channels", "open", "slack", "open"},
      {"codex/draft", "press", "codex", "draft"},
      {"wechat/search", "set", "wechat", "draft"},
      {"clash/mode", "pick", "clash", "action"},
      {"calc/7", "press", "", ""},
      {"codex", "press", "codex", "action"},
  };
  for (const auto& c : cases) {
    wire::Job j;
    j.Addr = c.addr;
    j.Verb = c.verb;
    auto [source, op] = classifyJobAudit(j);
    EXPECT_EQ(source, c.source) << c.addr;
    EXPECT_EQ(op, c.op) << c.addr;
  }
}

TEST_F(LinesTest, AuditOnlyInItsVocabulary) {
  emitDesktopAudit("codex", "answer", "confirmed");
  emitDesktopAudit("codex", "send", "changed");
  emitDesktopAudit("codex", "send", "fetched");
  emitDesktopAudit("calc", "action", "ok");
  emitDesktopAudit("files", "files", "paused");
  EXPECT_EQ(take(), (std::vector<std::string>{"audit codex answer confirmed", "audit files files paused"}));
}

TEST_F(LinesTest, TunnelAuditsThrottledPerPort) {
  base::FakeClock clock;
  const int port = 41000 + ::getpid() % 1000;
  for (int k = 0; k < 11; ++k) {
    emitTunnelAuditThrottled(port, "ok", clock);
    emitTunnelAuditThrottled(0, "paused", clock);
    clock.advance(1s);
  }
  size_t ok = 0, paused = 0;
  for (const auto& l : take()) {
    if (l == "audit tunnel tunnel ok") ++ok;
    if (l == "audit tunnel tunnel paused") ++paused;
  }
  EXPECT_EQ(ok, 3u);  // at 0, 5 and 10 s
  EXPECT_EQ(paused, 11u);
}

}  // namespace
}  // namespace agent
