/*
 * Runs real programs such as sh, echo and sleep through run and spawn and checks what comes back:
 * output, exit code or signal, the kind of error, and that a child is gone after a timeout, an
 * assignment or a kill. Timeouts that are meant to strike are short, while those that only guard
 * against a hang are generous. The last test checks the environment that e2e::childEnv builds.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "base/e2e.h"
#include "base/process.h"
#include "base/testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunCollectsOutputAndExitCode) {
  // By default, writing to a child that has gone would end the test program with SIGPIPE; ignored,
  // it becomes an error from write. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  auto r = run({"sh", "-c", "cat; echo err >&2; exit 3"}, 5s, "hello");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  // arguments are never seen by a shell
  auto e = run({"echo", "$(id)", ";", "*"}, 5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "$(id) ; *\n");
}

TEST(Process, ChildOutlivingTimeoutIsKilledAndReaped) {
  auto start = std::chrono::steady_clock::now();
  auto r = run({"sleep", "600"}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::timeout));
  // The child would sleep for ten minutes, so an early return shows that run didn't wait for its
  // natural end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHang);
}

TEST(Process, MissingProgram) {
  auto r = spawn({"/nonexistent/program"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::notFound));
}

TEST(Process, LinesBothWaysWithBounds) {
  auto c = spawn({"sh", "-c", "while read l; do echo \"got $l\"; done"}, {.pipeStdin = true, .pipeStdout = true});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write("one\ntwo\n", 1s));
  EXPECT_EQ(*c->readLine(2s, 100), "got one");
  EXPECT_EQ(*c->readLine(2s, 100), "got two");
  auto silent = c->readLine(100ms, 100);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(ErrorKind::timeout));
  // With its "got " prefix the shell's answer is 504 bytes long, over the 100 allowed.
  ASSERT_TRUE(c->write(std::string(500, 'x') + "\n", 1s));
  auto longLine = c->readLine(2s, 100);
  ASSERT_FALSE(longLine);
  EXPECT_TRUE(longLine.error().is(ErrorKind::tooLarge));
  // End of input ends the shell's read loop, so it exits with 0 and its output closes.
  c->closeStdin();
  auto end = c->readLine(2s, 100);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrorKind::closed));
  auto st = c->wait(2s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST(Process, AssigningOverAChildWithReadAheadEndsIt) {
  auto c = spawn({"sh", "-c", "echo 'first line of some length'; echo 'and a second line of some length'; exec sleep 600"},
                 {.pipeStdout = true});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->readLine(60s, 100), "first line of some length");  // the second may wait in the read-ahead
  pid_t old = c->pid();
  *c = Child();
  EXPECT_EQ(c->pid(), -1);
  int st = 0;
  // A result of 0 would mean that it still runs, and old itself that it had ended uncollected.
  EXPECT_EQ(::waitpid(old, &st, WNOHANG), -1);  // killed and reaped already
  auto next = spawn({"sh", "-c", "echo 'a line long enough to leave the short buffer'"}, {.pipeStdout = true});
  ASSERT_TRUE(next);
  *c = std::move(*next);
  EXPECT_EQ(*c->readLine(60s, 100), "a line long enough to leave the short buffer");
}

TEST(Process, StderrToNullAndLongLines) {
  auto r = run({"sh", "-c", "echo hidden >&2; echo shown"}, 5s, {}, 1 << 20, {.stderrToNull = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "shown\n");
  EXPECT_EQ(r->err, "");  // run pipes stderr unless told otherwise; the option wins
  // The line arrives over many reads of at most 64 KiB, and the limit of 4 << 20 (4194304) still
  // admits its 3000000 bytes.
  auto c = spawn({"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo next"}, {.pipeStdout = true});
  ASSERT_TRUE(c);
  auto line = c->readLine(10s, 4 << 20);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->size(), 3000000u);
  EXPECT_EQ(*c->readLine(5s, 100), "next");
}

TEST(Process, KillEndsAGroup) {
  // The shell leads a new group that its two sleeps belong to, so the signal goes to them as well.
  auto c = spawn({"sh", "-c", "sleep 30 & sleep 30; wait"}, {.newProcessGroup = true});
  ASSERT_TRUE(c);
  auto w = c->wait(50ms);
  EXPECT_FALSE(w);
  c->kill();
  auto st = c->wait(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

// A test's child keeps to its own home: the user's XDG folders never reach it, and an extra
// variable replaces the one of the same name instead of standing behind it.
TEST(ChildEnv, KeepsToItsHome) {
  ::setenv("XDG_DATA_HOME", "/home/someone/.local/share", 1);
  ::setenv("XDG_CONFIG_HOME", "/home/someone/.config", 1);
  ::setenv("ORVIK_CHILD_ENV_PROBE", "caller", 1);
  auto env = e2e::childEnv("/tmp/h", {"XDG_DATA_HOME=/tmp/h/data", "ORVIK_CHILD_ENV_PROBE=child"});
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("ORVIK_CHILD_ENV_PROBE");
  std::vector<std::string> seen;
  for (const auto& v : env)
    if (v.starts_with("XDG_") || v.starts_with("ORVIK_CHILD_ENV_PROBE=") || v.starts_with("HOME=")) seen.push_back(v);
  std::sort(seen.begin(), seen.end());
  // Left out of the comparison, so the test doesn't depend on whether the variable is present.
  std::erase_if(seen, [](const std::string& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
  EXPECT_EQ(seen, (std::vector<std::string>{"HOME=/tmp/h", "ORVIK_CHILD_ENV_PROBE=child", "XDG_DATA_HOME=/tmp/h/data"}));
}

}  // namespace
}  // namespace base
