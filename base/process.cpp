/*
 * Starts programs through posix_spawnp and ties each one to an object that closes its pipes and
 * reaps it. spawn makes the pipes and the process and gives the parent's ends to a Child; run
 * drives such a Child to its end, feeding input and collecting output in one poll loop before it
 * waits for the status. A timeout becomes a deadline, so retries and partial transfers don't
 * extend it. The pid may be used for signals only until waitpid has collected it, which reaped_
 * records.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

extern char** environ;

namespace base {
namespace {

using Clk = std::chrono::steady_clock;

// A negative timeout would make poll block without end, so a passed deadline gives 0. The cap of 1
// << 30 ms, about 12 days, keeps long timeouts within int.
int msLeft(Clk::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clk::now()).count();
  return left < 0 ? 0 : static_cast<int>(left > 1 << 30 ? 1 << 30 : left);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decodeStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

}  // namespace

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Has to come before the fields are overwritten, or the old child's pid and descriptors would
    // be lost.
    release();
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    group_ = o.group_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    buf_ = std::move(o.buf_);
    scanned_ = o.scanned_;
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0 && !reaped_) {
    kill();
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_ = -1;
}

void Child::closeStdin() { closeFd(in_); }

void Child::signal(int sig) {
  // After reaping, the system may give the pid to another process. A pid_ of -1 must not get
  // through either: kill(-1) addresses every process the caller may signal.
  if (pid_ <= 0 || reaped_) return;
  if (group_) ::kill(-pid_, sig);
  else ::kill(pid_, sig);
}

void Child::kill() { signal(SIGKILL); }

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = decodeStatus(st);
    return false;
  }
  return true;
}

Result<ExitStatus> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return fail("no child");
  if (reaped_) return status_;
  auto deadline = Clk::now() + timeout;
  std::chrono::milliseconds step(1);
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decodeStatus(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return fail(format("wait: %s", std::strerror(errno)));
    // Checked after waitpid, so a timeout of zero still notices a child that has ended.
    if (Clk::now() >= deadline) return fail(Error("child still running", ErrorKind::timeout));
    ::usleep(static_cast<useconds_t>(std::min<int64_t>(step.count(), msLeft(deadline) + 1) * 1000));
    // The pause grows 1, 2, 4, 8, 16, 32 ms and stays there, so a quick exit is seen soon and a
    // long wait costs little.
    if (step < std::chrono::milliseconds(20)) step *= 2;
  }
}

Result<void> Child::write(std::string_view data, std::chrono::milliseconds timeout) {
  if (in_ < 0) return fail(Error("standard input is closed", ErrorKind::closed));
  auto deadline = Clk::now() + timeout;
  while (!data.empty()) {
    pollfd p{in_, POLLOUT, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return fail(Error("write to child timed out", ErrorKind::timeout));
    // spawn made in_ non-blocking, so this takes what fits in the pipe and returns; a blocking
    // write of a large text could outlast the deadline.
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error(format("write to child: %s", std::strerror(errno)), ErrorKind::closed));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> Child::readLine(std::chrono::milliseconds timeout, size_t maxBytes) {
  auto deadline = Clk::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      scanned_ = 0;
      // nl is the line's length, so exactly maxBytes still passes. A longer line goes together
      // with its line feed, and the next call starts on the line after it.
      if (nl > maxBytes) {
        buf_.erase(0, nl + 1);
        return fail(Error("line too long", ErrorKind::tooLarge));
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    scanned_ = buf_.size();
    if (buf_.size() > maxBytes) {
      buf_.clear();
      scanned_ = 0;
      return fail(Error("line too long", ErrorKind::tooLarge));
    }
    if (out_ < 0) return fail(Error("standard output is closed", ErrorKind::closed));
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return fail(Error("no answer in time", ErrorKind::timeout));
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error(format("read from child: %s", std::strerror(errno)), ErrorKind::closed));
    }
    if (n == 0) return fail(Error("end of output", ErrorKind::closed));
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  if (argv.empty()) return fail("spawn: no program");
  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // O_CLOEXEC keeps the pipe ends out of other children too; a stray copy of a write end would
  // hold off the end of the stream for the reader. The copies that dup2 makes at 0, 1 and 2 lack
  // the flag and survive exec.
  if ((opt.pipeStdin && ::pipe2(inP, O_CLOEXEC) != 0) || (opt.pipeStdout && ::pipe2(outP, O_CLOEXEC) != 0) ||
      (opt.pipeStderr && !opt.stderrToStdout && ::pipe2(errP, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return fail(format("pipe: %s", std::strerror(e)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opt.pipeStdin) posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  if (opt.pipeStdout) posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  if (opt.stderrToStdout) posix_spawn_file_actions_adddup2(&fa, opt.pipeStdout ? outP[1] : 1, 2);
  else if (opt.pipeStderr) posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  else if (opt.stderrToNull) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!opt.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec, so both are reset; otherwise a parent that ignores
  // SIGPIPE would pass that on.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (opt.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group with the child's own pid as its id, which Child::signal relies on
    // for -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opt.env) {
    for (const auto& e : *opt.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), opt.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return fail(format("start %s: %s", argv[0], std::strerror(rc)), rc == ENOENT ? ErrorKind::notFound : ErrorKind::none);
  }
  Child c;
  c.pid_ = pid;
  c.group_ = opt.newProcessGroup;
  // The parent drops the child's ends; while it held outP[1] itself, reading outP[0] would never
  // reach the end.
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  c.in_ = inP[1];
  c.out_ = outP[0];
  c.err_ = errP[0];
  if (c.in_ >= 0) ::fcntl(c.in_, F_SETFL, ::fcntl(c.in_, F_GETFL) | O_NONBLOCK);
  return c;
}

Result<RunResult> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string_view input,
                      size_t maxOutput, const SpawnOptions& base) {
  SpawnOptions opt = base;
  opt.pipeStdin = true;
  opt.pipeStdout = true;
  opt.pipeStderr = !opt.stderrToStdout && !opt.stderrToNull;
  auto child = spawn(argv, opt);
  if (!child) return fail(child.error());
  Child& c = *child;
  auto deadline = Clk::now() + timeout;
  RunResult res;
  int inFd = c.stdinFd(), outFd = c.stdoutFd(), errFd = c.stderrFd();
  if (input.empty()) {
    c.closeStdin();
    inFd = -1;
  }
  // Input and outputs share one loop because a child stuck on a full output pipe stops reading its
  // input, and each side would then wait for the other.
  while (outFd >= 0 || errFd >= 0) {
    pollfd p[3];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1;
    if (inFd >= 0) p[iIn = n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) p[iOut = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) p[iErr = n++] = {errFd, POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      c.kill();
      (void)c.wait(std::chrono::seconds(5));
      return fail(Error(format("%s: no end after %d ms", argv[0], static_cast<int64_t>(timeout.count())),
                        ErrorKind::timeout));
    }
    if (iIn >= 0 && p[iIn].revents) {
      ssize_t w = ::write(inFd, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // A child that stopped reading is no failure: the rest of the input is dropped and its
      // output is still collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) input = {};
      if (input.empty()) {
        c.closeStdin();
        inFd = -1;
      }
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !p[idx].revents) return;
      char buf[65536];
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) {
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
        fd = -1;
        return;
      }
      // Bytes beyond the limit are read and dropped, so the child doesn't block on a full pipe.
      // With maxOutput 10 and 8 held, a read of 5 adds 2.
      size_t room = maxOutput > into.size() ? maxOutput - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(k)));
    };
    drain(iOut, outFd, res.out);
    drain(iErr, errFd, res.err);
  }
  // A child can close its outputs and keep running, so the end of both streams doesn't give the
  // status yet.
  auto st = c.wait(std::chrono::milliseconds(msLeft(deadline)));
  if (!st) {
    c.kill();
    (void)c.wait(std::chrono::seconds(5));
    return fail(Error(format("%s: no end after %d ms", argv[0], static_cast<int64_t>(timeout.count())),
                      ErrorKind::timeout));
  }
  res.status = *st;
  return res;
}

}  // namespace base
