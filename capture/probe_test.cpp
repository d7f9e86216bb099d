#include "capture/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "capture/testing.h"

namespace capture {
namespace {

using testing::probePath;
using testing::sourceDir;

// Each test starts its children with its own scenario and request log. Children are shared
// per (path, key) for the life of the process, so every test uses keys of its own.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/probe-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/requests.jsonl";
    ::setenv("ORVIK_PROBE_LOG", log_.c_str(), 1);
    useScenario("probe/notes-new-note.json");
  }
  void TearDown() override {
    ::unsetenv("ORVIK_PROBE_LOG");
    ::unsetenv("ORVIK_PROBE_SCENARIO");
    std::filesystem::remove_all(dir_);
  }
  void useScenario(const std::string& rel) {
    ::setenv("ORVIK_PROBE_SCENARIO", (sourceDir() + "/testdata/" + rel).c_str(), 1);
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dir_, log_;
};

TEST_F(ProbeTest, RegistrySharesChildPerPathAndKey) {
  Probe& a = probeAt(probePath(), "com.example.notes");
  Probe& b = probeAt(probePath(), "com.example.notes");
  Probe& f = probeAt(probePath(), "fs:/tmp");
  Probe& other = probeAt("/elsewhere/probe", "com.example.notes");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &f);
  EXPECT_NE(&a, &other);
  EXPECT_EQ(a.pid(), -1);  // idle until the first call
  ASSERT_TRUE(a.call(scanRequest("scan", false, "com.example.notes", 0)));
  pid_t pid = a.pid();
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(b.call(scanRequest("sync", false, "com.example.notes", 0)));
  EXPECT_EQ(b.pid(), pid);
}

TEST_F(ProbeTest, ScanSyncAndDoEffects) {
  Probe& p = probeAt(probePath(), "com.example.notes#effects");
  const std::string bundle = "com.example.notes";
  auto scan = p.call(scanRequest("scan", false, bundle, 0));
  ASSERT_TRUE(scan) << scan.error().err.text();
  EXPECT_EQ(scan->back(), '\n');
  auto first = decodeSyncAnswer(*scan, true);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->dump);
  Dump tree = std::move(*first->dump);
  EXPECT_EQ(tree.Nodes.size(), 7u);
  EXPECT_EQ(tree.WindowScope, "w:17");

  auto same = decodeSyncAnswer(*p.call(scanRequest("sync", false, bundle, 5)), false);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same);
  EXPECT_FALSE(same->dump);

  DoRequest press;
  press.bundle = bundle;
  press.windowScope = tree.WindowScope;
  press.idx = 3;
  press.act = "press";
  press.role = tree.Nodes[3].Role;
  press.label = tree.Nodes[3].text();
  press.strict = true;
  ASSERT_TRUE(p.call(press.toJSON()));

  auto changed = decodeSyncAnswer(*p.call(scanRequest("sync", false, bundle, 0)), false);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_FALSE(changed->same);
  ASSERT_FALSE(changed->patch.empty());
  EXPECT_EQ(changed->count, 8);
  ASSERT_TRUE(tree.apply(changed->patch, changed->count));
  auto want = readDumpFile(sourceDir() + "/testdata/dumps/notes-window-sent.json");
  ASSERT_TRUE(want);
  ASSERT_EQ(tree.Nodes.size(), want->Nodes.size());
  for (size_t k = 0; k < tree.Nodes.size(); ++k) {
    EXPECT_EQ(tree.Nodes[k].Role, want->Nodes[k].Role) << k;
    EXPECT_EQ(tree.Nodes[k].Value, want->Nodes[k].Value) << k;
    EXPECT_EQ(tree.Nodes[k].end, want->Nodes[k].end) << k;
  }

  // The request log holds each line as sent: compact, keys sorted.
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"browser":false,"budget":0,"bundle":"com.example.notes","op":"scan","patient":false})");
  EXPECT_EQ(lines[1], R"({"browser":false,"budget":5,"bundle":"com.example.notes","op":"sync","patient":false})");
  EXPECT_EQ(lines[2],
            R"({"act":"press","arg":"","browser":false,"bundle":"com.example.notes","chatPage":-1,"chatRoot":-1,)"
            R"("chatURL":"","composing":false,"draftIndex":-1,"idx":3,"label":"New note","linkDocument":"",)"
            R"("linkRoot":-1,"linkTarget":"","op":"do","role":"AXButton","scope":"","strict":true,"windowScope":"w:17"})");
}

TEST_F(ProbeTest, RefusalsKeepTheChild) {
  Probe& p = probeAt(probePath(), "com.example.notes#refusals");
  DoRequest moved;
  moved.bundle = "com.example.notes";
  moved.idx = 5;
  moved.act = "press";
  auto r = p.call(moved.toJSON());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().refusal);
  EXPECT_EQ(r.error().code(), kProbeCodeMoved);
  EXPECT_EQ(r.error().err.text(), "moved：控件已移动");
  pid_t pid = p.pid();
  EXPECT_GT(pid, 0);

  auto front = p.call(frontRequest("com.example.notes"));
  ASSERT_FALSE(front);
  EXPECT_EQ(front.error().code(), kProbeCodeNotRunning);
  EXPECT_EQ(front.error().err.text(), "app not running: com.example.notes");
  EXPECT_EQ(p.pid(), pid);

  auto gone = p.call(scanRequest("scan", false, "com.example.absent", 0));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kProbeCodeNotRunning);
  EXPECT_TRUE(p.call(scanRequest("scan", false, "com.example.notes", 0)));
  EXPECT_EQ(p.pid(), pid);
}

TEST_F(ProbeTest, TreeChangesHoldAcrossChildren) {
  Probe& p = probeAt(probePath(), "com.example.notes#quit");
  DoRequest quit;
  quit.bundle = "com.example.notes";
  quit.act = "set";
  quit.arg = "quit";
  ASSERT_TRUE(p.call(quit.toJSON()));
  auto gone = p.call(scanRequest("sync", false, "com.example.notes", 0));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kProbeCodeNotRunning);
  // Another child and a one-shot run see the same app state.
  auto other = probeAt(probePath(), "com.example.notes#quit-2").call(scanRequest("scan", false, "com.example.notes", 0));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), kProbeCodeNotRunning);
  auto dump = runProbe(probePath(), {"dump", "com.example.notes", "--patient"});
  ASSERT_TRUE(dump.err);
  EXPECT_EQ(dump.err->text(), "app not running: com.example.notes");
}

TEST_F(ProbeTest, FaultsEndTheChildAndTheNextCallRestarts) {
  useScenario("probe/faults.json");
  struct Case {
    std::string bundle, want;
  } cases[] = {
      {"com.example.junk", "探针的回答不是 JSON"},
      {"com.example.silent", "探针超时"},
      {"com.example.exit", "探针断了：end of output"},
  };
  for (const auto& c : cases) {
    Probe& p = probeAt(probePath(), c.bundle);
    // Short only for the probe that never answers: the others must get to answer first.
    p.setAnswerTimeout(c.bundle == "com.example.silent" ? std::chrono::milliseconds(400) : base::testing::kHang);
    auto r = p.call(scanRequest("scan", false, c.bundle, 0));
    ASSERT_FALSE(r) << c.bundle;
    EXPECT_FALSE(r.error().refusal) << c.bundle;
    EXPECT_EQ(r.error().err.text(), c.want) << c.bundle;
    EXPECT_EQ(p.pid(), -1) << c.bundle;
    p.setAnswerTimeout(base::testing::kHang);  // the restarted child's first answer
    // A sync: the silent bundle's scans stay silent, since its child may be ended before it
    // has even read the call.
    auto again = p.call(scanRequest("sync", false, c.bundle, 0));
    ASSERT_TRUE(again) << c.bundle << ": " << again.error().err.text();
    EXPECT_GT(p.pid(), 0);
  }
}

TEST_F(ProbeTest, LongAnswerIsReadWhole) {
  useScenario("probe/faults.json");
  Probe& p = probeAt(probePath(), "com.example.huge");
  auto r = p.call(scanRequest("scan", false, "com.example.huge", 0));
  ASSERT_TRUE(r) << r.error().err.text();
  EXPECT_GT(r->size(), 6000000u);
  auto a = decodeSyncAnswer(*r, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dump->Nodes.size(), 7u);
}

TEST_F(ProbeTest, StartFailure) {
  Probe& p = probeAt(dir_ + "/no-such-probe", "com.example.notes");
  auto r = p.call(scanRequest("scan", false, "com.example.notes", 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().err.text().starts_with("探针起不来：")) << r.error().err.text();
  EXPECT_EQ(p.pid(), -1);
}

TEST_F(ProbeTest, ServeStandardErrorGoesNowhere) {
  std::string script = dir_ + "/stderr-probe";
  std::ofstream(script) << "#!/bin/sh\n"
                            "while read -r line; do\n"
                            "  printf '{\"ok\":true,\"stderr\":\"%s\"}\\n' \"$(readlink /proc/self/fd/2)\"\n"
                            "done\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  auto r = probeAt(script, "com.example.notes").call(frontRequest("com.example.notes"));
  ASSERT_TRUE(r) << r.error().err.text();
  auto v = base::json::parse(*r);
  ASSERT_TRUE(v);
  EXPECT_EQ(*base::json::getString(v->get_object(), "stderr"), "/dev/null");
}

TEST_F(ProbeTest, OneShotRuns) {
  useScenario("probe/faults.json");
  auto broken = runProbe(probePath(), {"dump", "com.example.broken", "--patient"});
  ASSERT_TRUE(broken.err);
  EXPECT_EQ(broken.err->text(), "cannot read the window");

  auto slow = runProbe(probePath(), {"dump", "com.example.slow", "--patient"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(slow.err);
  EXPECT_EQ(slow.err->text(), "探针超时");

  auto good = runProbe(probePath(), {"dump", "com.example.huge", "--patient"});
  ASSERT_FALSE(good.err) << good.err->text();
  auto d = LoadDump(good.out);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Bundle, "com.example.notes");

  auto absent = runProbe(probePath(), {"dump", "com.example.absent"});
  ASSERT_TRUE(absent.err);
  EXPECT_EQ(absent.err->text(), "app not running: com.example.absent");

  auto usage = runProbe(probePath(), {"nonsense"});
  ASSERT_TRUE(usage.err);

  auto missing = runProbe(dir_ + "/none", {"trust"});
  ASSERT_TRUE(missing.err);

  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"cmd":"dump","args":["com.example.broken","--patient"]})");
}

TEST_F(ProbeTest, TrustAndProjectAccess) {
  auto trust = runProbe(probePath(), {"trust"});
  ASSERT_FALSE(trust.err);
  EXPECT_EQ(trust.out, "yes\n");

  auto ok = runProbe(probePath(), {"project-access", base::base64Encode(dir_)});
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.out, "project-ok\n");
  auto denied = runProbe(probePath(), {"project-access", base::base64Encode(dir_ + "/missing")});
  EXPECT_EQ(denied.out, "project-denied\n");
  auto relative = runProbe(probePath(), {"project-access", base::base64Encode("tmp")});
  EXPECT_EQ(relative.out, "project-denied\n");
  auto junk = runProbe(probePath(), {"project-access", "!!!"});
  EXPECT_EQ(junk.out, "project-denied\n");
}

// The isolated terminal's self-check: only its exit status is relied on.
TEST_F(ProbeTest, TermAccess) {
  base::SpawnOptions opt;
  for (auto [home, out, code] : {std::tuple{dir_, "home ok\ntmp ok\n", 0},
                                  std::tuple{dir_ + "/missing", "home denied\ntmp ok\n", 1}}) {
    opt.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home};
    auto r = base::run({probePath(), "term-access"}, base::testing::kHang, {}, 1 << 16, opt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, out) << home;
    EXPECT_EQ(r->status.code, code) << home;
  }
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

std::vector<std::string> fsPaths(Probe& p, const std::string& root, int hours) {
  base::json::Object req;
  req.emplace("op", "fs");
  req.emplace("root", root);
  req.emplace("hours", hours);
  auto r = p.call(req);
  EXPECT_TRUE(r) << r.error().err.text();
  if (!r) return {};
  auto v = base::json::parse(*r);
  auto paths = base::json::getStrings(v->get_object(), "Paths");
  EXPECT_TRUE(paths);
  auto out = paths ? *paths : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ProbeTest, FileChangeFeed) {
  std::string root = dir_ + "/project";
  ASSERT_TRUE(base::files::makePrivateDir(root + "/src"));
  ASSERT_TRUE(base::files::makePrivateDir(root + "/.git"));
  writeFile(root + "/README.md", "hi");
  writeFile(root + "/src/main.cpp", "int main() {}");
  writeFile(root + "/.git/index", "x");
  writeFile(root + "/old.txt", "old");
  struct utimbuf old {};
  old.actime = old.modtime = ::time(nullptr) - 48 * 3600;
  ASSERT_EQ(::utime((root + "/old.txt").c_str(), &old), 0);

  Probe& p = probeAt(probePath(), "fs:" + root);
  EXPECT_EQ(fsPaths(p, root, 24), (std::vector<std::string>{root + "/README.md", root + "/src/main.cpp"}));
  EXPECT_EQ(fsPaths(p, root, 72).size(), 3u);

  // Changes after the first walk come from the watches.
  ASSERT_TRUE(base::files::makePrivateDir(root + "/src/new"));
  writeFile(root + "/src/new/a.txt", "a");
  std::filesystem::remove(root + "/README.md");
  writeFile(root + "/old.txt", "touched");
  EXPECT_EQ(fsPaths(p, root, 24),
            (std::vector<std::string>{root + "/old.txt", root + "/src/main.cpp", root + "/src/new/a.txt"}));

  base::json::Object bad;
  bad.emplace("op", "fs");
  bad.emplace("root", "relative/path");
  bad.emplace("hours", 24);
  auto r = p.call(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().refusal);
}

TEST_F(ProbeTest, CallsOnOneChildAreSerialised) {
  Probe& p = probeAt(probePath(), "com.example.notes#threads");
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k)
        if (p.call(scanRequest(k % 2 ? "sync" : "scan", false, "com.example.notes", 0))) ++good;
    });
  threads.clear();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(logLines().size(), 40u);
}

}  // namespace
}  // namespace capture
