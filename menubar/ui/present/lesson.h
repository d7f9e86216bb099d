#pragma once
// The model lesson sheet's run of "orvik train-model": started with exactly four variables,
// its output drained while it runs, its result shown once it ends, and a stop that becomes a
// kill when the command ignores it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "menubar/ui/present/model.h"

namespace kelvane {

inline constexpr std::string_view kModelRuleFile = "codex-model-rule.json";
inline constexpr std::chrono::milliseconds kLessonPoll{150};
// How long a stopped command may take before it is killed.
inline constexpr std::chrono::milliseconds kLessonStopGrace{2000};
// Output kept for the notice; the rest is read and dropped.
inline constexpr size_t kLessonOutputLimit = 1 << 20;

class LessonRun {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LessonRun(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}
  ~LessonRun();

  // A rule has been learned into the account's home.
  static bool installed(const std::optional<std::string>& home);
  // "learn" or "rollback". Does nothing while a command runs, while sharing runs or without a
  // home. trusted: the app may use Accessibility.
  void run(std::string_view mode, const ModelState& m, bool trusted);
  // Asks a running command to end; it is killed when it has not after the grace.
  void stop();
  // Reads what the command printed, kills it once the grace is over and takes its result when
  // it has ended. True when the sheet changed.
  bool poll();

  bool watching() const { return child_.has_value(); }
  const std::string& notice() const { return notice_; }
  bool failed() const { return failed_; }
  // The four variables of the last start, for the tests.
  const std::vector<std::string>& lastEnvironment() const { return env_; }

 private:
  void drain();
  void finish();

  Clock clock_;
  std::optional<base::Child> child_;
  std::optional<std::chrono::steady_clock::time_point> stoppedAt_;
  std::string output_;
  std::string notice_;
  bool failed_ = false;
  std::vector<std::string> env_;
};

}  // namespace kelvane
