#pragma once
// The access checks and the self-test: the permission state kept in the model, the search for
// a stale grant of an older signature, the local checks of the bundle, and the redacted
// summary the user copies.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar/core/account.h"
#include "menubar/core/login_item.h"
#include "menubar/core/monitor.h"
#include "menubar/core/operations.h"

namespace kelvane {

inline constexpr std::string_view kAppBundleID = "local.kelvane.mac";
inline constexpr std::string_view kStaleGrantMessage =
    "Failed to match existing code requirement for subject local.kelvane.mac and service kTCCServiceAccessibility";
inline constexpr std::string_view kSettingsURLPrefix = "x-apple.systempreferences:com.apple.preference.security?";
inline constexpr std::string_view kAccessibilityAnchor = "Privacy_Accessibility";
inline constexpr std::string_view kScreenCaptureAnchor = "Privacy_ScreenCapture";
// A diagnostic run that gives no answer within this long counts as no answer.
inline constexpr std::chrono::seconds kDiagnosticRunTimeout{15};
// The digest manifest of the bundle, beside its executables' folder.
inline constexpr std::string_view kDigestManifest = "_CodeSignature/digests";
inline constexpr size_t kManifestFileMaxBytes = size_t{1} << 30;

// The system's permission checks for this process.
class AccessSystem {
 public:
  virtual ~AccessSystem() = default;
  // The Accessibility trust test; with prompt the system asks the user when not trusted.
  virtual bool trusted(bool prompt) = 0;
  virtual bool screenCaptureGranted() = 0;
};

namespace DoctorProbeEngine {

struct LocalEnvironment {
  bool binariesOK = false;
  std::vector<std::string> missing;
  std::optional<std::string> tmuxPath;
  std::optional<bool> probeTrust;
  bool codesignValid = false;
  int duplicates = 0;
};

struct LocalChecks {
  std::vector<std::string> tmuxCandidates = {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"};
  std::chrono::milliseconds timeout = kDiagnosticRunTimeout;
  // Default: the digest manifest of the bundle's contents folder.
  std::function<bool(const std::string& contents)> codesignValid;
  // Default: other processes of this program.
  std::function<int()> duplicates;
};

// "yes" → true, "no" → false; anything else, a failed run or one past the timeout → none.
std::optional<bool> probeTrust(const std::string& probe, std::chrono::milliseconds timeout);
LocalEnvironment checkLocalEnvironment(const std::string& resources, const LocalChecks& checks = {});
// Every file the manifest lists has the digest it lists; a missing or empty manifest fails.
bool manifestSignatureValid(const std::string& contents);
// Other running processes with the same executable as this one.
int otherInstances();
std::string settingsURL(std::string_view anchor);

struct SummaryFacts {
  std::string osVersion;
  std::string shortVersion = "1.0";
  std::string buildVersion = "1";
  std::string bundlePath;
  std::string home;  // written as "~" at the start of paths
  double memoryMB = 0;
  std::string systemName = "Linux";  // the kernel's name, as the summary's title gives it
};
// This system's facts: its name and version from os-release and uname, the home from HOME, the
// memory of this process.
SummaryFacts currentFacts(const std::string& bundlePath);
// The eleven lines, with only the relay's host and no account, token or device name.
std::string buildRedactedDiagnosticSummary(const DoctorSnapshot& snapshot, const std::string& relayAddress,
                                           bool running, bool online, bool privacyPaused, bool keepAwake,
                                           const LoginItemStatus& loginStatus, const SummaryFacts& facts);

}  // namespace DoctorProbeEngine

namespace AccessEvidence {

struct Tools {
  std::string probe;  // the bundle's probe executable
  std::string log = "/usr/bin/log";
  std::chrono::milliseconds timeout = kDiagnosticRunTimeout;
};
// "yyyy-MM-dd HH:mm:ss" in the local time zone.
std::string logTime(int64_t sinceMs);
// Blocking: probe trust must succeed, then the system log since then must hold the message.
bool signatureConflict(int64_t sinceMs, const Tools& tools);

}  // namespace AccessEvidence

struct DiagnosticsPlatform {
  WorkLoop* loop = nullptr;
  AccessSystem* access = nullptr;
  Opener* opener = nullptr;
  Pasteboard* pasteboard = nullptr;
  const base::Clock* clock = &base::Clock::system();
  DoctorProbeEngine::LocalChecks checks;
  // Default: probe beside the bundle's executables.
  std::optional<AccessEvidence::Tools> tools;
  std::function<DoctorProbeEngine::SummaryFacts()> facts;
  // The blocking searches; defaults: the functions above.
  std::function<DoctorProbeEngine::LocalEnvironment(const std::string& resources)> localEnvironment;
  std::function<bool(int64_t sinceMs)> signatureConflict;
};

class Diagnostics {
 public:
  Diagnostics(Monitor& model, Account& account, DiagnosticsPlatform platform);
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  void checkAccess();
  void requestAccess();
  void requestAccessForDoctor();
  void diagnoseAccess();
  void showAccessSettings();
  void runDoctorCheck();
  void copyDiagnosticReport();
  std::string diagnosticSummary() const;

  // The chosen sources the running session left out.
  SourceSet deferred() const;
  bool needsAccessibility() const { return m_.shownScope().needsAccessibility(); }

 private:
  template <class T>
  void set(std::string_view member, T& field, T value) {
    if (field == value) return;
    if (m_.willChange) m_.willChange(member);
    field = std::move(value);
  }
  SourceSet waitingSources() const;
  void finishDoctor(int64_t started, bool startScreen, DoctorProbeEngine::LocalEnvironment env, bool conflict,
                    RelayHealth health);

  Monitor& m_;
  Account& a_;
  DiagnosticsPlatform platform_;
  std::shared_ptr<Diagnostics*> self_;
};

}  // namespace kelvane
