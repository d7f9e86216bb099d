#include "menubar/core/doctor.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/testing.h"
#include "menubar/core/fakes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace kelvane::testing;
using namespace std::chrono_literals;

void script(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl; (nl = s.find('\n', from)) != std::string::npos; from = nl + 1) out.push_back(s.substr(from, nl - from));
  out.push_back(s.substr(from));
  return out;
}

DoctorSnapshot healthy() {
  DoctorSnapshot s;
  s.accessibilityOK = true;
  s.probeTrustOK = true;
  s.screenCaptureOK = true;
  s.relayHealth = RelayHealth{true, "Kelvane", 42, std::nullopt};
  s.binariesOK = true;
  s.tmuxPath = "/usr/bin/tmux";
  s.codesignValid = true;
  return s;
}

TEST(DoctorSnapshot, ReadyCountAndCriticalIssues) {
  struct Case {
    const char* what;
    std::function<void(DoctorSnapshot&)> change;
    int ready;
    bool critical;
  } cases[] = {
      {"all well", [](auto&) {}, 4, false},
      {"no accessibility", [](auto& s) { s.accessibilityOK = false; }, 3, true},
      {"stale grant", [](auto& s) { s.signatureConflict = true; }, 3, true},
      {"no screen recording", [](auto& s) { s.screenCaptureOK = false; }, 3, false},
      {"relay unchecked", [](auto& s) { s.relayHealth.reset(); }, 3, false},
      {"relay down", [](auto& s) { s.relayHealth->ok = false; }, 3, true},
      {"missing executable", [](auto& s) { s.binariesOK = false; }, 3, true},
      {"another copy", [](auto& s) { s.duplicateInstances = 1; }, 3, true},
  };
  for (const auto& c : cases) {
    DoctorSnapshot s = healthy();
    c.change(s);
    EXPECT_EQ(s.readyCount(), c.ready) << c.what;
    EXPECT_EQ(s.hasCriticalIssue(), c.critical) << c.what;
  }
  EXPECT_EQ(DoctorSnapshot::totalCount, 4);
}

TEST(DiagnosticSummary, ElevenRedactedLines) {
  DoctorProbeEngine::SummaryFacts f{"Linux 6.1.0", "1.0", "1", "/home/lena/Apps/Kelvane.app", "/home/lena", 101.25};
  LoginItemStatus login;
  login.kind = LoginItemStatus::enabled;
  std::string text = DoctorProbeEngine::buildRedactedDiagnosticSummary(
      healthy(), "https://relay.example.com:8443/base?token=secret-token", true, true, false, true, login, f);
  EXPECT_EQ(linesOf(text), (std::vector<std::string>{
                               "=== Kelvane Linux 诊断摘要（已脱敏）===",
                               "系统版本: Linux 6.1.0",
                               "应用版本: 1.0 (1)",
                               "安装路径: ~/Apps/Kelvane.app",
                               "代码签名: 有效",
                               "辅助功能: 已授权 (probe=ok)",
                               "屏幕录制: 已授权",
                               "中继主机: relay.example.com · 在线 (42 ms)",
                               "本地组件: 完整 | tmux: /usr/bin/tmux",
                               "实例状态: 重复进程 0 个 | 共享=在线 | 隐私暂停=关 | 防休眠=开",
                               "开机自启: 已开启 | 内存占用: 101.2 MB",
                           }));
  for (const char* secret : {"lena", "secret-token", "8443", "/base"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  // The other wordings.
  DoctorSnapshot bad;
  bad.signatureConflict = true;
  bad.relayHealth = RelayHealth{false, "", 0, std::nullopt};
  bad.missingBinaries = {"orvik", "probe", "window"};
  login.kind = LoginItemStatus::unavailable;
  login.message = "本机不支持开机自启";
  f.bundlePath = "/opt/Kelvane.app";
  auto l = linesOf(DoctorProbeEngine::buildRedactedDiagnosticSummary(bad, "", true, false, true, false, login, f));
  EXPECT_EQ(l[3], "安装路径: /opt/Kelvane.app");
  EXPECT_EQ(l[4], "代码签名: 未校验/开发态");
  EXPECT_EQ(l[5], "辅助功能: 未授权 · 检测到旧签名冲突");
  EXPECT_EQ(l[6], "屏幕录制: 未授权");
  EXPECT_EQ(l[7], "中继主机: 未配置 · 异常 (不可达)");
  EXPECT_EQ(l[8], "本地组件: 缺失 orvik,probe,window | tmux: 未安装");
  EXPECT_EQ(l[9], "实例状态: 重复进程 0 个 | 共享=连接中 | 隐私暂停=开 | 防休眠=关");
  EXPECT_EQ(l[10], "开机自启: 本机不支持开机自启 | 内存占用: 101.2 MB");
  DoctorSnapshot ax = healthy();
  ax.probeTrustOK.reset();
  EXPECT_EQ(linesOf(DoctorProbeEngine::buildRedactedDiagnosticSummary(ax, "http://127.0.0.1:8080", false, false,
                                                                       false, false, login, f))[5],
            "辅助功能: 已授权 (probe=n/a)");
}

TEST(DoctorProbe, TrustAnswersAndBoundedRuns) {
  TempDir tmp;
  struct Case {
    const char* body;
    std::optional<bool> want;
  } cases[] = {
      {"echo yes", true}, {"printf ' no \\n'", false}, {"echo YES", std::nullopt}, {"true", std::nullopt},
      {"echo yes; exit 3", std::nullopt}, {"exec sleep 600", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string probe = tmp / "probe";
    script(probe, c.body);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DoctorProbeEngine::probeTrust(probe, 500ms), c.want) << c.body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << c.body;  // a hung probe is killed
  }
  EXPECT_EQ(DoctorProbeEngine::probeTrust(tmp / "missing", 500ms), std::nullopt);
}

TEST(DoctorProbe, StaleGrantEvidence) {
  TempDir tmp;
  std::string probe = tmp / "probe", log = tmp / "log", args = tmp / "args";
  std::string hit = "echo 'tccd: " + std::string(kStaleGrantMessage) + "'";
  struct Case {
    const char* what;
    std::string probeBody, logBody;
    bool want;
  } cases[] = {
      {"found", "echo yes", hit, true},
      {"probe fails", "exit 1", hit, false},
      {"log fails", "echo no", hit + "; exit 1", false},
      {"other message", "echo no", "echo 'Failed to match existing code requirement'", false},
      {"log hangs", "echo no", "exec sleep 30", false},
  };
  for (const auto& c : cases) {
    script(probe, c.probeBody);
    script(log, "printf '%s\\n' \"$@\" > " + args + "\n" + c.logBody);
    AccessEvidence::Tools tools{probe, log, 500ms};
    EXPECT_EQ(AccessEvidence::signatureConflict(0, tools), c.want) << c.what;
  }
  std::ifstream in(args);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], "show");
  EXPECT_EQ(got[2], AccessEvidence::logTime(0));
  EXPECT_EQ(got[6], "process == \"tccd\" AND eventMessage CONTAINS \"" + std::string(kStaleGrantMessage) + "\"");
  EXPECT_FALSE(AccessEvidence::signatureConflict(0, {tmp / "none", log, 500ms}));
}

TEST(DoctorProbe, LocalEnvironmentOfABundle) {
  TempDir tmp;
  std::string contents = tmp / "Kelvane.app/Contents";
  fs::create_directories(contents + "/Resources");
  script(contents + "/MacOS/probe", "echo no");
  std::ofstream(contents + "/MacOS/window") << "not executable";
  script(tmp / "tmux", "true");
  DoctorProbeEngine::LocalChecks checks;
  checks.tmuxCandidates = {tmp / "absent", tmp / "tmux"};
  checks.duplicates = [] { return 2; };
  auto env = DoctorProbeEngine::checkLocalEnvironment(contents + "/Resources", checks);
  EXPECT_FALSE(env.binariesOK);
  EXPECT_EQ(env.missing, (std::vector<std::string>{"orvik", "window"}));
  EXPECT_EQ(env.tmuxPath, tmp / "tmux");
  EXPECT_EQ(env.probeTrust, false);
  EXPECT_FALSE(env.codesignValid);  // no manifest
  EXPECT_EQ(env.duplicates, 2);

  // The digest manifest: valid while every listed file matches.
  fs::create_directories(contents + "/_CodeSignature");
  std::string probeText = "#!/bin/sh\necho no\n";
  std::ofstream(contents + "/_CodeSignature/digests") << base::sha256Hex(probeText) << "  MacOS/probe\n";
  EXPECT_TRUE(DoctorProbeEngine::manifestSignatureValid(contents));
  std::ofstream(contents + "/MacOS/probe", std::ios::app) << "# changed\n";
  EXPECT_FALSE(DoctorProbeEngine::manifestSignatureValid(contents));
  std::ofstream(contents + "/_CodeSignature/digests") << base::sha256Hex(probeText) << "  ../../escape\n";
  EXPECT_FALSE(DoctorProbeEngine::manifestSignatureValid(contents));
}

// ---- the model's access checks and doctor ----

class FakeAccess final : public AccessSystem {
 public:
  bool isTrusted = false, screen = false, trustOnPrompt = false;
  int prompts = 0;
  bool trusted(bool prompt) override {
    if (prompt) {
      ++prompts;
      if (trustOnPrompt) isTrusted = true;
    }
    return isTrusted;
  }
  bool screenCaptureGranted() override { return screen; }
};

class Diagnosing : public ::testing::Test {
 public:
  TempDir tmp;
  ThreadWorkLoop loop;
  FakeScheduler scheduler;
  CountingAssertions power;
  FakeLoginItems login;
  FakeApps apps;
  FakeOpener opener;
  FakeAccess access;
  std::unique_ptr<Monitor> model;
  std::unique_ptr<Account> account;
  std::unique_ptr<Diagnostics> diag;
  std::atomic<int> searches{0};
  std::atomic<bool> evidence{false};
  std::function<void()> duringSearch;

  void make() {
    MonitorPlatform p = fakeMachine(scheduler, power, login, apps, opener, tmp.path());
    model = std::make_unique<Monitor>(tmp / "Kelvane.app/Contents/Resources", std::move(p));
    AccountPlatform ap = testAccountPlatform(&loop, tmp / "data");
    account = std::make_unique<Account>(*model, std::move(ap));
    DiagnosticsPlatform d;
    d.loop = &loop;
    d.access = &access;
    d.opener = &opener;
    d.localEnvironment = [](const std::string&) {
      DoctorProbeEngine::LocalEnvironment e;
      e.binariesOK = true;
      return e;
    };
    d.signatureConflict = [this](int64_t) {
      ++searches;
      if (duringSearch) duringSearch();
      return evidence.load();
    };
    d.facts = [] { return DoctorProbeEngine::SummaryFacts{}; };
    diag = std::make_unique<Diagnostics>(*model, *account, std::move(d));
  }
  Monitor& m() { return *model; }
  void settle() { ASSERT_TRUE(loop.drain()); }
};

TEST_F(Diagnosing, DoctorWithABadAddressAndScreenRecordingAtTheStart) {
  access.screen = true;
  make();
  EXPECT_TRUE(m().doctor.screenCaptureOK);  // the moment of construction
  account->address = "ftp://nowhere";
  m().relayRTTMs = 12;
  diag->runDoctorCheck();
  access.screen = false;  // revoked meanwhile: the start value stands
  diag->runDoctorCheck();  // one check at a time
  settle();
  EXPECT_FALSE(m().doctorRunning);
  EXPECT_EQ(searches, 1);  // untrusted at the start: the log was searched, once
  ASSERT_TRUE(m().doctor.relayHealth);
  EXPECT_EQ(m().doctor.relayHealth->error, "中继地址格式无效");
  EXPECT_EQ(m().relayRTTMs, std::nullopt);
  EXPECT_TRUE(m().doctor.screenCaptureOK);
  EXPECT_TRUE(m().doctor.hasCriticalIssue());
  EXPECT_TRUE(m().doctor.checkedAtMs);
}

TEST_F(Diagnosing, TrustedAtTheStartSearchesNoLog) {
  access.isTrusted = true;
  evidence = true;
  make();
  diag->runDoctorCheck();
  settle();
  EXPECT_EQ(searches, 0);
  EXPECT_FALSE(m().doctor.signatureConflict);
  EXPECT_FALSE(m().signatureConflict);
}

TEST_F(Diagnosing, RequestsAndDiagnoses) {
  make();
  diag->requestAccess();  // nothing chosen needs Accessibility
  m().selection.enabled = {Source::files, Source::term, Source::clash};
  diag->requestAccess();
  EXPECT_EQ(access.prompts, 0);
  m().selection.enabled = {Source::codex};
  account->busy = true;
  diag->requestAccess();
  EXPECT_EQ(access.prompts, 0);
  account->busy = false;

  evidence = true;
  diag->requestAccess();
  EXPECT_EQ(access.prompts, 1);
  EXPECT_TRUE(m().requestedAccess);
  EXPECT_TRUE(m().diagnosing);
  diag->diagnoseAccess();  // one at a time
  settle();
  EXPECT_EQ(searches, 1);
  EXPECT_FALSE(m().diagnosing);
  EXPECT_TRUE(m().signatureConflict);
  EXPECT_TRUE(m().doctor.signatureConflict);

  // Granted: the next check clears the conflict and the pending request; no more prompts.
  access.isTrusted = true;
  diag->checkAccess();
  EXPECT_FALSE(m().signatureConflict);
  EXPECT_FALSE(m().requestedAccess);
  diag->requestAccess();
  diag->requestAccessForDoctor();
  EXPECT_EQ(access.prompts, 1);
  EXPECT_FALSE(m().doctorRunning);
}

TEST_F(Diagnosing, AGrantDuringTheSearchSetsNoConflict) {
  make();
  m().selection.enabled = {Source::codex};
  evidence = true;
  duringSearch = [this] { access.isTrusted = true; };
  diag->diagnoseAccess();
  settle();
  EXPECT_FALSE(m().diagnosing);
  EXPECT_FALSE(m().signatureConflict);
  EXPECT_TRUE(m().accessibilityReady);
}

TEST_F(Diagnosing, DeferredSourcesAndTheSettingsPane) {
  make();
  m().selection.enabled = {Source::codex, Source::claude};
  EXPECT_TRUE(diag->deferred().empty());  // nothing runs
  m().sessionScope = Selection();
  m().sessionScope->enabled = {Source::codex};
  EXPECT_EQ(diag->deferred(), SourceSet{Source::claude});
  EXPECT_TRUE(diag->needsAccessibility());
  diag->showAccessSettings();
  EXPECT_EQ(opener.opened,
            std::vector<std::string>{"open x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
}

// The summary names the system that really runs: the distribution and the kernel.
TEST(DiagnosticSummary, NamesThisSystem) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  auto f = DoctorProbeEngine::currentFacts("/opt/Kelvane.app");
  EXPECT_EQ(f.systemName, u.sysname);
  EXPECT_TRUE(f.osVersion.ends_with(std::string(u.sysname) + " " + u.release)) << f.osVersion;
  EXPECT_EQ(f.osVersion.find("macOS"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
