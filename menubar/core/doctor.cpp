#include "menubar/core/doctor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "menubar/core/supervisor.h"

namespace kelvane {
namespace DoctorProbeEngine {
namespace {

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string trimmedText(std::string_view s) {
  size_t from = s.find_first_not_of(" \t\r\n\v\f");
  if (from == std::string_view::npos) return "";
  size_t to = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(from, to - from + 1));
}

// The SHA-256 of a regular file of at most maxBytes, read a piece at a time (the bundle's
// executables are hundreds of megabytes).
std::optional<std::string> fileDigestHex(const std::string& path, size_t maxBytes) {
  // Non-blocking open, so a FIFO in the file's place cannot hang the check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    base::Sha256 h;
    std::string buf(size_t{1} << 20, '\0');
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = base::hexEncode(h.digest());
        break;
      }
      total += static_cast<size_t>(n);
      if (total > maxBytes) break;
      h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }
  ::close(fd);
  return out;
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::optional<bool> probeTrust(const std::string& probe, std::chrono::milliseconds timeout) {
  base::SpawnOptions opt;
  opt.stderrToNull = true;
  opt.newProcessGroup = true;
  // A run past the timeout is killed and reaped with what it started, and gives no answer.
  auto r = base::run({probe, "trust"}, timeout, {}, 1 << 16, opt);
  if (!r || !r->status.ok()) return std::nullopt;
  std::string answer = trimmedText(r->out);
  if (answer == "yes") return true;
  if (answer == "no") return false;
  return std::nullopt;
}

LocalEnvironment checkLocalEnvironment(const std::string& resources, const LocalChecks& checks) {
  LocalEnvironment env;
  std::string contents = base::files::dirName(resources);
  std::string bin = contents + "/MacOS";
  for (const char* name : {"orvik", "probe", "window"})
    if (!executableFile(bin + "/" + name)) env.missing.emplace_back(name);
  env.binariesOK = env.missing.empty();
  for (const auto& t : checks.tmuxCandidates) {
    if (executableFile(t)) {
      env.tmuxPath = t;
      break;
    }
  }
  if (executableFile(bin + "/probe")) env.probeTrust = probeTrust(bin + "/probe", checks.timeout);
  env.codesignValid = checks.codesignValid ? checks.codesignValid(contents) : manifestSignatureValid(contents);
  env.duplicates = checks.duplicates ? checks.duplicates() : otherInstances();
  return env;
}

bool manifestSignatureValid(const std::string& contents) {
  std::ifstream in(contents + "/" + std::string(kDigestManifest));
  std::string line;
  int files = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    size_t gap = line.find("  ");
    if (gap != 64) return false;
    std::string rel = line.substr(gap + 2);
    if (rel.empty() || rel.starts_with("/") || rel.find("..") != std::string::npos) return false;
    auto digest = fileDigestHex(contents + "/" + rel, kManifestFileMaxBytes);
    if (!digest || *digest != line.substr(0, 64)) return false;
    ++files;
  }
  return files > 0;
}

int otherInstances() {
  std::string self = linkTarget("/proc/self/exe");
  if (self.empty()) return 0;
  int count = 0;
  pid_t me = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == me) continue;
    if (linkTarget("/proc/" + std::string(e->d_name) + "/exe") == self) ++count;
  }
  ::closedir(d);
  return count;
}

std::string settingsURL(std::string_view anchor) { return std::string(kSettingsURLPrefix) + std::string(anchor); }

SummaryFacts currentFacts(const std::string& bundlePath) {
  SummaryFacts f;
  utsname u{};
  std::string distribution;
  if (auto text = base::files::readBounded("/etc/os-release", 64 * 1024)) {
    for (std::string_view rest = *text; !rest.empty();) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.starts_with("PRETTY_NAME=")) continue;
      line.remove_prefix(12);
      if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
        line = line.substr(1, line.size() - 2);
      distribution = std::string(line);
    }
  }
  if (::uname(&u) == 0) {
    f.systemName = u.sysname;
    f.osVersion = std::string(u.sysname) + " " + u.release;
  }
  if (!distribution.empty()) f.osVersion = distribution + " · " + f.osVersion;
  f.bundlePath = bundlePath;
  f.home = base::env::get("HOME");
  f.memoryMB = residentMemoryMB();
  return f;
}

namespace {

std::string hostOf(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || !u->has_authority()) return "未配置";
  std::string host = u->host();
  return host.empty() ? "未配置" : host;
}

std::string homeShortened(const std::string& path, const std::string& home) {
  if (home.empty() || home == "/") return path;
  if (path == home) return "~";
  if (path.starts_with(home + "/")) return "~" + path.substr(home.size());
  return path;
}

std::string loginText(const LoginItemStatus& s) {
  switch (s.kind) {
    case LoginItemStatus::enabled: return "已开启";
    case LoginItemStatus::requiresApproval: return "需在系统设置确认";
    case LoginItemStatus::disabled: return "未开启";
    case LoginItemStatus::unavailable: return s.message;
  }
  return s.message;
}

}  // namespace

std::string buildRedactedDiagnosticSummary(const DoctorSnapshot& s, const std::string& relayAddress, bool running,
                                           bool online, bool privacyPaused, bool keepAwake,
                                           const LoginItemStatus& loginStatus, const SummaryFacts& f) {
  std::string access;
  if (s.accessibilityOK)
    access = std::string("已授权 (probe=") + (!s.probeTrustOK ? "n/a" : *s.probeTrustOK ? "ok" : "denied") + ")";
  else
    access = s.signatureConflict ? "未授权 · 检测到旧签名冲突" : "未授权";
  std::string health;
  if (!s.relayHealth) health = "未检测";
  else if (s.relayHealth->ok) health = "在线 (" + std::to_string(s.relayHealth->rttMs) + " ms)";
  else health = "异常 (" + s.relayHealth->error.value_or("不可达") + ")";
  std::string components = "完整";
  if (!s.binariesOK) {
    components = "缺失 ";
    for (size_t i = 0; i < s.missingBinaries.size(); ++i) components += (i ? "," : "") + s.missingBinaries[i];
  }
  std::string sharing = running && online ? "在线" : running ? "连接中" : "未启动";
  char memory[32];
  std::snprintf(memory, sizeof memory, "%.1f MB", f.memoryMB);
  std::vector<std::string> lines = {
      "=== Kelvane " + (f.systemName.empty() ? "" : f.systemName + " ") + "诊断摘要（已脱敏）===",
      "系统版本: " + f.osVersion,
      "应用版本: " + f.shortVersion + " (" + f.buildVersion + ")",
      "安装路径: " + homeShortened(f.bundlePath, f.home),
      std::string("代码签名: ") + (s.codesignValid ? "有效" : "未校验/开发态"),
      "辅助功能: " + access,
      std::string("屏幕录制: ") + (s.screenCaptureOK ? "已授权" : "未授权"),
      "中继主机: " + hostOf(relayAddress) + " · " + health,
      "本地组件: " + components + " | tmux: " + s.tmuxPath.value_or("未安装"),
      "实例状态: 重复进程 " + std::to_string(s.duplicateInstances) + " 个 | 共享=" + sharing +
          " | 隐私暂停=" + (privacyPaused ? "开" : "关") + " | 防休眠=" + (keepAwake ? "开" : "关"),
      "开机自启: " + loginText(loginStatus) + " | 内存占用: " + memory,
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace DoctorProbeEngine

namespace AccessEvidence {

std::string logTime(int64_t sinceMs) {
  std::time_t t = static_cast<std::time_t>(sinceMs / 1000);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

bool signatureConflict(int64_t sinceMs, const Tools& tools) {
  if (tools.probe.empty()) return false;
  base::SpawnOptions quiet;
  quiet.stderrToNull = true;
  // Each run is bounded: past the timeout it is killed, reaped and counts as no answer.
  auto trust = base::run({tools.probe, "trust"}, tools.timeout, {}, 1 << 16, quiet);
  if (!trust || !trust->status.ok()) return false;
  std::string predicate = "process == \"tccd\" AND eventMessage CONTAINS \"" + std::string(kStaleGrantMessage) + "\"";
  auto log = base::run({tools.log, "show", "--start", logTime(sinceMs), "--style", "compact", "--predicate", predicate},
                       tools.timeout, {}, 16 << 20, quiet);
  if (!log || !log->status.ok()) return false;
  return log->out.find(kStaleGrantMessage) != std::string::npos;
}

}  // namespace AccessEvidence

// ---- the model's operations ----

Diagnostics::Diagnostics(Monitor& model, Account& account, DiagnosticsPlatform platform)
    : m_(model), a_(account), platform_(std::move(platform)), self_(std::make_shared<Diagnostics*>(this)) {
  std::string contents = base::files::dirName(m_.resources);
  if (!platform_.tools) platform_.tools = AccessEvidence::Tools{contents + "/MacOS/probe"};
  if (!platform_.localEnvironment)
    platform_.localEnvironment = [checks = platform_.checks](const std::string& resources) {
      return DoctorProbeEngine::checkLocalEnvironment(resources, checks);
    };
  if (!platform_.signatureConflict)
    platform_.signatureConflict = [tools = *platform_.tools](int64_t since) {
      return AccessEvidence::signatureConflict(since, tools);
    };
  if (!platform_.facts)
    platform_.facts = [bundle = base::files::dirName(contents)] { return DoctorProbeEngine::currentFacts(bundle); };
  // The permission state of the moment, without telling anyone.
  if (platform_.access) {
    m_.accessibilityReady = platform_.access->trusted(false);
    m_.doctor.accessibilityOK = m_.accessibilityReady;
    m_.doctor.screenCaptureOK = platform_.access->screenCaptureGranted();
  }
  std::weak_ptr<Diagnostics*> weak = self_;
  m_.checkAccess = [weak] {
    auto self = weak.lock();
    if (self && *self) (*self)->checkAccess();
  };
}

Diagnostics::~Diagnostics() { *self_ = nullptr; }

void Diagnostics::checkAccess() {
  if (!platform_.access) return;
  bool trusted = platform_.access->trusted(false);
  bool screen = platform_.access->screenCaptureGranted();
  set("accessibilityReady", m_.accessibilityReady, trusted);
  DoctorSnapshot d = m_.doctor;
  d.accessibilityOK = trusted;
  d.screenCaptureOK = screen;
  if (trusted) d.signatureConflict = false;
  set("doctor", m_.doctor, std::move(d));
  if (trusted) {
    set("signatureConflict", m_.signatureConflict, false);
    set("requestedAccess", m_.requestedAccess, false);
  }
}

SourceSet Diagnostics::waitingSources() const {
  return m_.accessibilityReady ? SourceSet() : m_.selection.accessibilitySources();
}

SourceSet Diagnostics::deferred() const {
  if (!m_.sessionScope) return {};
  SourceSet out;
  for (Source s : m_.selection.enabled)
    if (!m_.sessionScope->enabled.contains(s)) out.insert(s);
  return out;
}

void Diagnostics::requestAccess() {
  if (waitingSources().empty() || a_.busy || !platform_.access) return;
  checkAccess();
  if (m_.accessibilityReady) return;
  set("requestedAccess", m_.requestedAccess, true);
  set("accessibilityReady", m_.accessibilityReady, platform_.access->trusted(true));
  diagnoseAccess();
}

void Diagnostics::requestAccessForDoctor() {
  if (a_.busy || !platform_.access) return;
  checkAccess();
  if (m_.accessibilityReady) return;
  set("requestedAccess", m_.requestedAccess, true);
  set("accessibilityReady", m_.accessibilityReady, platform_.access->trusted(true));
  runDoctorCheck();
}

void Diagnostics::diagnoseAccess() {
  if (m_.diagnosing || waitingSources().empty()) return;
  int64_t since = base::unixMillis(platform_.clock->now());
  checkAccess();
  if (m_.accessibilityReady) return;
  set("diagnosing", m_.diagnosing, true);
  std::weak_ptr<Diagnostics*> weak = self_;
  WorkLoop* loop = platform_.loop;
  auto search = platform_.signatureConflict;
  loop->work([weak, loop, search, since] {
    bool found = search(since);
    loop->post([weak, found] {
      auto self = weak.lock();
      if (!self || !*self) return;
      Diagnostics& d = **self;
      d.checkAccess();
      d.set("diagnosing", d.m_.diagnosing, false);
      if (found && !d.m_.accessibilityReady) {
        d.set("signatureConflict", d.m_.signatureConflict, true);
        DoctorSnapshot snap = d.m_.doctor;
        snap.signatureConflict = true;
        d.set("doctor", d.m_.doctor, std::move(snap));
      }
    });
  });
}

void Diagnostics::showAccessSettings() {
  if (platform_.opener) platform_.opener->open(DoctorProbeEngine::settingsURL(kAccessibilityAnchor), [](auto) {});
}

void Diagnostics::runDoctorCheck() {
  if (m_.doctorRunning) return;
  set("doctorRunning", m_.doctorRunning, true);
  int64_t started = base::unixMillis(platform_.clock->now());
  std::string resources = m_.resources, address = a_.address;
  checkAccess();
  bool startAX = m_.accessibilityReady;
  bool startScreen = platform_.access && platform_.access->screenCaptureGranted();
  std::weak_ptr<Diagnostics*> weak = self_;
  WorkLoop* loop = platform_.loop;
  auto local = platform_.localEnvironment;
  auto search = platform_.signatureConflict;
  loop->work([weak, loop, local, search, resources, address, started, startAX, startScreen] {
    auto env = local(resources);
    bool conflict = !startAX && search(started);
    auto relay = Relay::make(address);
    RelayHealth health = relay ? relay->healthPing() : RelayHealth{false, "", 0, std::string(kBadRelayAddressText)};
    loop->post([weak, started, startScreen, env = std::move(env), conflict, health]() mutable {
      auto self = weak.lock();
      if (self && *self) (*self)->finishDoctor(started, startScreen, std::move(env), conflict, std::move(health));
    });
  });
}

void Diagnostics::finishDoctor(int64_t, bool startScreen, DoctorProbeEngine::LocalEnvironment env, bool conflict,
                               RelayHealth health) {
  checkAccess();
  DoctorSnapshot s;
  s.accessibilityOK = m_.accessibilityReady;
  s.probeTrustOK = env.probeTrust;
  s.signatureConflict = conflict && !m_.accessibilityReady;
  s.screenCaptureOK = startScreen || (platform_.access && platform_.access->screenCaptureGranted());
  s.relayHealth = health;
  s.binariesOK = env.binariesOK;
  s.missingBinaries = std::move(env.missing);
  s.tmuxPath = std::move(env.tmuxPath);
  s.codesignValid = env.codesignValid;
  s.duplicateInstances = env.duplicates;
  s.checkedAtMs = base::unixMillis(platform_.clock->now());
  bool stale = s.signatureConflict;
  if (m_.willChange) m_.willChange("doctor");
  m_.doctor = std::move(s);
  if (stale) set("signatureConflict", m_.signatureConflict, true);
  set("relayRTTMs", m_.relayRTTMs, health.ok ? std::optional<int64_t>(health.rttMs) : std::nullopt);
  set("doctorRunning", m_.doctorRunning, false);
}

std::string Diagnostics::diagnosticSummary() const {
  return DoctorProbeEngine::buildRedactedDiagnosticSummary(m_.doctor, a_.address, m_.running, m_.online,
                                                           m_.privacyPaused, m_.keepAwakeEnabled, m_.loginItemStatus,
                                                           platform_.facts());
}

void Diagnostics::copyDiagnosticReport() {
  if (!platform_.pasteboard) return;
  platform_.pasteboard->clearContents();
  platform_.pasteboard->setString(diagnosticSummary());
}

}  // namespace kelvane
