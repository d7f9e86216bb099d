// The built-in terminal backend on Linux pseudo-terminals: sessions that are never removed, a
// login shell per session, a reader thread that feeds the screen emulator chunk by chunk, and
// typing and keys as bytes written to the shell's input.
#include "sources/term_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "base/format.h"

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

extern char** environ;

namespace sources {
namespace {

std::string sysText(int e) { return std::strerror(e); }

int64_t threadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

base::Error notFound(const std::string& id) { return base::errorf("没有终端 %s", id); }

bool inRange(int cols, int rows) { return cols >= kColsMin && cols <= kColsMax && rows >= kRowsMin && rows <= kRowsMax; }

std::string baseName(const std::string& path) {
  size_t at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) return name;
    rest.remove_prefix(colon + 1);
  }
}

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *got = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &got) == 0 && got && got->pw_dir && *got->pw_dir) return got->pw_dir;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) return cwd;
  return "/";
}

// The agent's environment for a shell: without the clash secret, with the terminal type last.
std::vector<std::string> shellEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("ORVIK_CLASH_SECRET=") || v.starts_with("TERM=") || v.starts_with("COLORTERM=")) continue;
    out.emplace_back(v);
  }
  out.emplace_back("TERM=xterm-256color");
  out.emplace_back("COLORTERM=truecolor");
  return out;
}

base::Result<void> setWinsize(int fd, int cols, int rows) {
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::fail(sysText(errno));
  return {};
}

struct ptyPair {
  int master = -1, slave = -1;
};

base::Result<ptyPair> openPTY() {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return base::fail(sysText(errno));
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    int e = errno;
    ::close(m);
    return base::fail(sysText(e));
  }
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    int e = errno;
    ::close(m);
    return base::fail(sysText(e));
  }
  // Writes never wait without a limit, and packet mode reports the output being stopped and
  // started again (XOFF and XON).
  int on = 1;
  int fl = fcntl(m, F_GETFL);
  if (fl < 0 || fcntl(m, F_SETFL, fl | O_NONBLOCK) != 0 || ioctl(m, TIOCPKT, &on) != 0) {
    int e = errno;
    ::close(s);
    ::close(m);
    return base::fail(sysText(e));
  }
  return ptyPair{m, s};
}

// Marks every descriptor from 3 on close-on-exec; runs in the child between fork and exec.
void cloexecFrom3(int maxFd) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (syscall(__NR_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
}

constexpr int kWriteGaveUp = -1;
constexpr auto kGiveUpEvery = std::chrono::milliseconds(50);

// Writes all of b to the non-blocking fd, waiting for room until `until`; 0, ETIMEDOUT at the
// limit, kWriteGaveUp when giveUp (asked while waiting) said so, or the errno of the failed
// write. *done counts the bytes taken.
int writeUntil(int fd, std::string_view b, base::SteadyTime until, size_t* done,
               const std::function<bool()>& giveUp = nullptr) {
  *done = 0;
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n > 0) {
      b.remove_prefix(static_cast<size_t>(n));
      *done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (giveUp && giveUp()) return kWriteGaveUp;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    if (giveUp) left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUpEvery));
    struct pollfd pfd = {fd, POLLOUT, 0};
    int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) return errno;
    if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT)) return EIO;
  }
  return 0;
}

}  // namespace

// ---- keys ----

std::string keyBytes(std::string_view name, bool appCursor) {
  int m = 1;
  for (;;) {
    if (name.size() <= 2) break;
    if (name.starts_with("C-"))
      m += 4;
    else if (name.starts_with("M-"))
      m += 2;
    else if (name.starts_with("S-"))
      m += 1;
    else
      break;
    name.remove_prefix(2);
  }
  bool modified = m > 1;
  std::string mods = std::to_string(m);
  auto tilde = [&](int code) {
    return modified ? "\x1b[" + std::to_string(code) + ";" + mods + "~" : "\x1b[" + std::to_string(code) + "~";
  };
  struct named {
    std::string_view name;
    char letter;
    int code;  // tilde keys; 0 for the letter keys
    bool cursor;
  };
  static constexpr named kNamed[] = {
      {"Up", 'A', 0, true},      {"Down", 'B', 0, true},    {"Right", 'C', 0, true},  {"Left", 'D', 0, true},
      {"Home", 'H', 0, true},    {"End", 'F', 0, true},     {"F1", 'P', 0, false},    {"F2", 'Q', 0, false},
      {"F3", 'R', 0, false},     {"F4", 'S', 0, false},     {"IC", 0, 2, false},      {"Insert", 0, 2, false},
      {"DC", 0, 3, false},       {"Delete", 0, 3, false},   {"PgUp", 0, 5, false},    {"PPage", 0, 5, false},
      {"PageUp", 0, 5, false},   {"PgDn", 0, 6, false},     {"NPage", 0, 6, false},   {"PageDown", 0, 6, false},
      {"F5", 0, 15, false},      {"F6", 0, 17, false},      {"F7", 0, 18, false},     {"F8", 0, 19, false},
      {"F9", 0, 20, false},      {"F10", 0, 21, false},     {"F11", 0, 23, false},    {"F12", 0, 24, false},
  };
  for (const auto& k : kNamed) {
    if (k.name != name) continue;
    if (k.code) return tilde(k.code);
    if (modified) return "\x1b[1;" + mods + k.letter;
    if (k.cursor && !appCursor) return std::string("\x1b[") + k.letter;
    return std::string("\x1bO") + k.letter;
  }
  if (name == "BTab") return "\x1b[Z";
  std::string out;
  if (name == "Tab") {
    if (!modified) return "\t";
    if (m % 2 == 1) return "\x1b[Z";
    out = "\t";
  } else if (name == "Space") {
    out = " ";
  } else if (name == "Enter") {
    out = "\r";
  } else if (name == "Escape") {
    out = "\x1b";
  } else if (name == "BSpace") {
    out = "\x7f";
  } else {
    out = std::string(name);
  }
  if ((m & 4) && out.size() == 1) {
    unsigned char c = static_cast<unsigned char>(out[0]);
    if (c >= 'a' && c <= 'z')
      out[0] = static_cast<char>(c - 0x60);
    else if (c >= 0x40 && c <= 0x5f)
      out[0] = static_cast<char>(c - 0x40);
    else if (c == ' ')
      out[0] = 0;
    else if (c == '?')
      out[0] = 0x7f;
  }
  if (m & 2) out.insert(out.begin(), '\x1b');
  return out;
}

// ---- the backend ----

ptyBackend::ptyBackend(base::Clock& c, std::chrono::nanoseconds limit) : clock(c), writeLimit(limit) {}

ptyBackend::~ptyBackend() {
  std::vector<std::shared_ptr<sess>> list;
  {
    std::lock_guard lock(mu);
    list = all;
  }
  for (auto& s : list) {
    char b = 1;
    if (s->wake >= 0) (void)!::write(s->wake, &b, 1);
    if (s->reader.joinable()) s->reader.join();
    if (s->wake >= 0) ::close(s->wake);
    if (s->wakeRead >= 0) ::close(s->wakeRead);
    ::close(s->f);
  }
}

std::shared_ptr<ptyBackend::sess> ptyBackend::get(const std::string& id) {
  std::lock_guard lock(mu);
  for (auto& s : all)
    if (s->id == id) return s;
  return nullptr;
}

base::Result<termCap> ptyBackend::Capture(const std::string& pane, int history) {
  auto s = get(pane);
  if (!s) return base::fail(notFound(pane));
  std::lock_guard lock(s->mu);
  return s->screen.Cap(history);
}

base::Result<void> ptyBackend::Keys(const std::string& pane, const std::vector<std::string>& keys) {
  auto s = get(pane);
  if (!s) return base::fail(notFound(pane));
  bool app;
  {
    std::lock_guard lock(s->mu);
    app = s->screen.AppCursor();
  }
  std::string bytes;
  for (const auto& k : keys) bytes += keyBytes(k, app);
  return send(pane, bytes, false);
}

base::Result<std::vector<termPane>> ptyBackend::List() {
  std::vector<std::shared_ptr<sess>> list;
  {
    std::lock_guard lock(mu);
    list = all;
  }
  std::vector<termPane> out;
  out.reserve(list.size());
  for (auto& s : list) {
    termPane p;
    p.ID = s->id;
    p.Session = s->name;
    p.Cmd = baseName(s->prog);
    p.Path = s->dir;
    p.Active = p.WinActive = true;
    std::lock_guard lock(s->mu);
    p.WinName = p.Cmd + (s->dead ? "（已退出）" : "");
    p.Title = s->screen.Title();
    p.Dead = s->dead;
    p.W = s->screen.W();
    p.H = s->screen.H();
    p.Activity = std::chrono::floor<std::chrono::seconds>(s->act);
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::string> ptyBackend::New(const std::string& name, int cols, int rows) {
  if (!inRange(cols, rows)) return base::fail(base::refused("终端尺寸超出范围"));
  auto pair = openPTY();
  if (!pair) return base::fail(base::errorf("开 PTY 失败：%w", pair.error()));
  (void)setWinsize(pair->master, cols, rows);

  std::string shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";
  if (shell.empty()) shell = "/bin/zsh";
  std::string prog = findProgram(shell);
  std::string dir = homeFolder();
  std::vector<std::string> env = shellEnv();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string login = "-l";
  char* argv[] = {prog.data(), login.data(), nullptr};
  struct rlimit rl {};
  int maxFd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(pair->master);
    ::close(pair->slave);
    return base::fail(sysText(e));
  }
  int slave = pair->slave;
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_DFL);
    if (chdir(dir.c_str()) != 0) (void)!chdir("/");
    cloexecFrom3(maxFd);
    execve(prog.c_str(), argv, envp.data());
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  int forkErr = errno;
  ::close(errPipe[1]);
  ::close(slave);
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(pair->master);
    return base::fail(sysText(forkErr));
  }
  int childErr = 0;
  ssize_t got;
  do got = ::read(errPipe[0], &childErr, sizeof childErr);
  while (got < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(pair->master);
    return base::fail("启动 " + prog + " 失败：" + sysText(childErr));
  }

  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  std::shared_ptr<sess> s;
  {
    std::lock_guard lock(mu);
    ++n;
    s = std::make_shared<sess>(cols, rows);
    s->id = "p" + std::to_string(n);
    s->name = name;
    s->prog = prog;
    s->dir = dir;
    s->f = pair->master;
    s->pid = pid;
    s->wake = wake[1];
    s->wakeRead = wake[0];
    s->act = clock.now();
    // Called with the session's lock held: kept for the reader to write once it lets go.
    sess* at = s.get();
    s->screen.reply = [at](std::string_view b) { at->replies.append(b); };
    all.push_back(s);
  }
  sess* raw = s.get();
  int wakeRead = wake[0];
  s->reader = std::thread([this, raw, wakeRead] { read(*raw, wakeRead); });
  return s->id;
}

void ptyBackend::read(sess& s, int wakeRead) {
  // One byte of packet state in front of every chunk.
  std::vector<char> chunk(kPtyChunkBytes + 1);
  bool stopped = false;
  for (;;) {
    struct pollfd fds[2] = {{s.f, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int r = poll(fds, wakeRead >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wakeRead >= 0 && fds[1].revents) {
      stopped = true;
      break;
    }
    if (!fds[0].revents) continue;
    ssize_t got = ::read(s.f, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got > 0 && chunk[0] != TIOCPKT_DATA) {
      // A state packet: only the flow control matters here.
      int st = static_cast<unsigned char>(chunk[0]);
      std::lock_guard lock(s.mu);
      if (st & TIOCPKT_STOP) s.stopped = true;
      if (st & TIOCPKT_START) s.stopped = false;
      continue;
    }
    if (got > 1) {
      int64_t held, worked;
      std::string replies;
      {
        std::lock_guard lock(s.mu);
        // Held from here, not while waiting for it.
        auto t0 = std::chrono::steady_clock::now();
        int64_t w0 = threadCpuNanos();
        s.screen.Write(std::string_view(chunk.data() + 1, static_cast<size_t>(got - 1)));
        s.act = clock.now();
        worked = threadCpuNanos() - w0;
        held = (std::chrono::steady_clock::now() - t0).count();
        replies.swap(s.replies);
      }
      if (!replies.empty()) {
        size_t done;
        (void)writeUntil(s.f, replies, std::chrono::steady_clock::now() + kPtyReplyLimit, &done);
      }
      for (auto [most, v] : {std::pair{&hold, held}, std::pair{&holdWork, worked}}) {
        int64_t prev = most->load();
        while (v > prev && !most->compare_exchange_weak(prev, v)) {
        }
      }
    }
    if (got <= 0) break;
  }
  // The shell is waited for; when the backend goes away first it is hung up on, then killed.
  int st;
  for (int tries = 0;; ++tries) {
    pid_t w = waitpid(s.pid, &st, WNOHANG);
    if (w == s.pid || (w < 0 && errno != EINTR)) break;
    if (!stopped && wakeRead >= 0) {
      struct pollfd wfd = {wakeRead, POLLIN, 0};
      if (poll(&wfd, 1, 100) > 0) stopped = true;
      continue;
    }
    if (stopped && tries == 0) {
      kill(-s.pid, SIGHUP);
      kill(s.pid, SIGHUP);
    }
    if (tries == 50) kill(-s.pid, SIGKILL), kill(s.pid, SIGKILL);
    if (tries > 50) {
      while (waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(10000);
  }
  std::lock_guard lock(s.mu);
  s.dead = true;
}

base::Result<void> ptyBackend::Resize(const std::string& pane, int cols, int rows) {
  auto s = get(pane);
  if (!s) return base::fail(notFound(pane));
  if (!inRange(cols, rows)) return base::fail(base::refused("终端尺寸超出范围"));
  {
    std::lock_guard lock(s->mu);
    s->screen.Resize(cols, rows);
  }
  return setWinsize(s->f, cols, rows);
}

base::Result<void> ptyBackend::Type(const std::string& pane, const std::string& text) {
  auto s = get(pane);
  if (!s) return base::fail(notFound(pane));
  bool app, paste;
  {
    std::lock_guard lock(s->mu);
    app = s->screen.AppCursor();
    paste = s->screen.BPaste();
  }
  std::string bytes;
  for (const auto& op : termOps(text)) {
    if (!op.key.empty()) {
      bytes += keyBytes(op.key, app);
    } else if (op.paste) {
      std::string t;
      for (size_t i = 0; i < op.lit.size(); ++i) {
        char c = op.lit[i];
        if (c == '\r' && i + 1 < op.lit.size() && op.lit[i + 1] == '\n') {
          t += '\r';
          ++i;
        } else {
          t += c == '\n' ? '\r' : c;
        }
      }
      bytes += paste ? "\x1b[200~" + t + "\x1b[201~" : t;
    } else {
      bytes += op.lit;
    }
  }
  return send(pane, bytes, true);
}

base::Result<void> ptyBackend::write(const std::string& pane, std::string_view bytes) {
  return send(pane, bytes, false);
}

bool ptyBackend::stopped(const std::string& pane) {
  auto s = get(pane);
  if (!s) return false;
  std::lock_guard lock(s->mu);
  return s->stopped;
}

base::Result<void> ptyBackend::send(const std::string& pane, std::string_view bytes, bool typing) {
  auto s = get(pane);
  if (!s) return base::fail(notFound(pane));
  {
    std::lock_guard lock(s->mu);
    if (s->dead) return base::fail(base::errorf("%w：终端 %s 里的 shell 已经退出了", base::refusedError(), s->name));
    // The shell waits on its own output and reads nothing: a paste would only fill its input.
    if (typing && s->stopped)
      return base::fail(base::errorf("%w：终端 %s 的输出被暂停了（按过 Ctrl-S），先按 Ctrl-Q 恢复再输入",
                                     base::refusedError(), s->name));
  }
  size_t done = 0;
  // Typing stops as soon as the output is seen stopped: the shell will not read the rest.
  std::function<bool()> giveUp;
  if (typing)
    giveUp = [&s] {
      std::lock_guard lock(s->mu);
      return s->stopped;
    };
  int e = writeUntil(s->f, bytes, std::chrono::steady_clock::now() + writeLimit, &done, giveUp);
  if (e == kWriteGaveUp)
    return base::fail(base::format("终端 %s 的输出被暂停了（按过 Ctrl-S），只收下了 %d / %d 字节；先按 Ctrl-Q 恢复",
                                   s->name, done, bytes.size()));
  if (e == ETIMEDOUT) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(writeLimit).count();
    return base::fail(base::format("终端 %s 在 %d 秒内没有收下输入（收下 %d / %d 字节），里面的程序可能没在读",
                                   s->name, secs, done, bytes.size()));
  }
  if (e != 0) return base::fail(sysText(e));
  return {};
}

}  // namespace sources
