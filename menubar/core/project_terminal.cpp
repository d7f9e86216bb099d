#include "menubar/core/project_terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/digest.h"
#include "base/files.h"
#include "base/process.h"
#include "menubar/core/problem.h"
#include "menubar/core/text.h"
#include "menubar/core/uuid.h"

namespace kelvane {
namespace {

constexpr std::string_view kUnreadableFolder = "请选择可读取的项目目录";
constexpr std::string_view kNoTmux = "项目终端需要 tmux，请先安装或切换到默认终端";
constexpr std::string_view kCannotCreate = "无法创建项目终端，请检查 tmux 和目录权限";
constexpr std::string_view kNoTerminalFolder = "请先为终端选择项目目录";
constexpr std::string_view kRunPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr size_t kSocketDigestBytes = 16;
constexpr size_t kTmuxOutputMaxBytes = 1 << 20;

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string standardised(const std::string& path) {
  std::string norm = std::filesystem::path(path).lexically_normal().string();
  while (norm.size() > 1 && norm.ends_with('/')) norm.pop_back();
  return norm;
}

}  // namespace

std::string runShellQuoted(const std::string& path) {
  std::string hashes;
  for (char c : path) {
    hashes += c;
    if (c == '#') hashes += '#';
  }
  std::string out = "'";
  for (char c : hashes) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "' term-access";
}

base::Result<ProjectTerminal> ProjectTerminal::make(const std::string& home, const std::string& directory,
                                                    const TmuxHost& host) {
  ProjectTerminal t;
  t.host_ = host;
  t.directory = resolvedPath(directory);
  struct stat st {};
  if (!t.directory.starts_with('/') || t.directory == "/" || ::stat(t.directory.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode) || ::access(t.directory.c_str(), R_OK) != 0)
    return failProblem(std::string(kUnreadableFolder));
  for (const std::string& c : host.candidates) {
    if (executableFile(c)) {
      t.executable = c;
      break;
    }
  }
  if (t.executable.empty()) return failProblem(std::string(kNoTmux));
  auto folder = SavedFolder::of(t.directory);
  if (!folder) return base::fail(folder.error());
  t.folder = *folder;
  std::string key = standardised(home);
  key += '\0';
  key += t.directory;
  key += '\0';
  key += std::to_string(t.folder.volume) + ":" + std::to_string(t.folder.inode);
  t.socket = "kelvane-" + base::hexEncode(base::sha256(key).substr(0, kSocketDigestBytes));
  t.session = lettersAndNumbers(base::files::baseName(t.directory), kSessionNameMaxChars);
  if (t.session.empty()) t.session = "Project";
  return t;
}

void ProjectTerminal::configure(Environment& env) const {
  env["ORVIK_TMUX_SOCKET"] = socket;
  env["KELVANE_PROJECT_SESSION"] = session;
  env["KELVANE_TERM_DIRECTORY"] = directory;
  for (const char* name : {"ORVIK_TERM_PTY", "TMUX", "TMUX_TMPDIR", "TMUX_PANE"}) env.erase(name);
}

base::Result<bool> ProjectTerminal::run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {executable, "-L", socket, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  Environment env;
  for (const char* name : {"HOME", "LOGNAME", "USER", "LANG", "LC_CTYPE", "SHELL", "TMPDIR"})
    if (auto it = host_.appEnv.find(name); it != host_.appEnv.end()) env.insert(*it);
  env["PATH"] = std::string(kRunPath);
  base::SpawnOptions opt;
  opt.env = envEntries(env);
  opt.dir = directory;
  opt.stderrToNull = true;
  opt.newProcessGroup = true;  // a run past its limit is killed with all it started
  auto r = base::run(argv, host_.runTimeout, {}, kTmuxOutputMaxBytes, opt);
  if (!r && r.error().is(base::ErrorKind::timeout)) return false;
  if (!r) return base::fail(r.error());
  return r->status.ok();
}

base::Result<void> ProjectTerminal::prepare() const {
  if (auto c = folder.checked(); !c) return base::fail(c.error());
  auto has = run({"has-session", "-t", "=" + session});
  if (!has) return base::fail(has.error());
  if (*has) return {};
  auto made = run({"start-server", ";", "set-option", "-g", "history-limit", "50000", ";", "new-session", "-d",
                   "-s", session, "-x", "120", "-y", "30", "-c", directory});
  if (!made) return base::fail(made.error());
  if (*made) return {};
  return failProblem(std::string(kCannotCreate));
}

std::string ProjectTerminal::launcherText() const {
  return "#!/bin/sh\nunset TMUX TMUX_PANE TMUX_TMPDIR\nexec " + executable + " -L " + socket +
         " attach-session -t '=" + session + "'\n";
}

base::Result<std::string> ProjectTerminal::launcher(const std::string& home) const {
  std::string path = base::files::join(home, "Terminal-" + socket + ".command");
  base::files::WriteOptions opt;
  opt.mode = 0700;
  if (auto w = base::files::writeAtomic(path, launcherText(), opt); !w) return base::fail(w.error());
  return path;
}

base::Result<void> ProjectTerminal::diagnose(const std::optional<std::string>& probe, const std::string& tmpDir,
                                             const TmuxHost& host, int outFd) {
  std::string dir = base::files::join(tmpDir, randomUUID());
  if (::mkdir(dir.c_str(), 0700) != 0)
    return base::fail("mkdir " + dir + ": " + std::string(std::strerror(errno)));
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  auto t = make(dir, dir, host);
  if (!t) return base::fail(t.error());
  if (!probe) return base::fail("helper unavailable");
  auto made = t->run({"new-session", "-d", "-s", "check", "-c", t->directory, "/bin/sleep", "60"});
  if (!made) return base::fail(made.error());
  if (!*made) return base::fail("cannot create isolated project");
  auto cleanup = [&] { (void)t->run({"kill-session", "-t", "=check"}); };
  base::SpawnOptions opt;
  opt.env = envEntries({{"PATH", "/usr/bin:/bin"}, {"HOME", valueOf(host.appEnv, "HOME")}});
  auto r = base::run({t->executable, "-L", t->socket, "run-shell", runShellQuoted(*probe)}, kDiagnoseProbeTimeout,
                     {}, kTmuxOutputMaxBytes, opt);
  if (r) {
    for (const std::string* s : {&r->out}) {
      size_t off = 0;
      while (off < s->size()) {
        ssize_t w = ::write(outFd, s->data() + off, s->size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    }
    if (!r->err.empty()) (void)!::write(2, r->err.data(), r->err.size());
  }
  cleanup();
  if (!r) return base::fail(r.error());
  if (!r->status.ok()) return base::fail("probe failed");
  return {};
}

base::Result<std::optional<ProjectTerminal>> projectTerminal(const Selection& s, const std::string& home,
                                                             const TmuxHost& host) {
  if (!s.has(Source::term) || !s.projectMode) return std::optional<ProjectTerminal>();
  if (!s.terminalDirectory()) return failProblem(std::string(kNoTerminalFolder));
  if (s.savedTerminal)
    if (auto c = s.savedTerminal->checked(); !c) return base::fail(c.error());
  auto t = ProjectTerminal::make(home, *s.terminalDirectory(), host);
  if (!t) return base::fail(t.error());
  return std::optional<ProjectTerminal>(std::move(*t));
}

}  // namespace kelvane
