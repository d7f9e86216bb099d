#pragma once
// Sharing: the `orvik agent` child launched from the selection and supervised until it ends,
// its output read line by line off the main loop, and the status loop that asks the relay
// whether the paired device is online. Every state change runs on the main loop.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "menubar/core/account.h"
#include "menubar/core/launch.h"
#include "menubar/core/monitor.h"

namespace kelvane {

inline constexpr std::chrono::seconds kStatusPollVisible{4};
inline constexpr std::chrono::seconds kStatusPollHidden{15};
inline constexpr int64_t kRttRepublishMs = 8;
// stop(): how long the agent has to end after the terminate signal, then after the kill.
inline constexpr std::chrono::milliseconds kStopGrace{3000};
inline constexpr std::chrono::milliseconds kKillGrace{2000};
// Exit status of an agent whose device the relay rejected.
inline constexpr int kRejectedDeviceStatus = 77;

inline constexpr std::string_view kNeedsAccessibilityText = "部分来源需要辅助功能。请检查共享范围。";
inline constexpr std::string_view kAccessibilityChangedText = "辅助功能授权已变化，请重新选择共享范围。";
inline constexpr std::string_view kClearAfterStopFailedText = "已停止。无法确认旧内容已清除，请检查网络。";
inline constexpr std::string_view kConnectingText = "连接中";
inline constexpr std::string_view kPausedText = "隐私暂停中";
inline constexpr std::string_view kOnlineText = "中继在线";
inline constexpr std::string_view kWaitingDeviceText = "等待设备上线";
inline constexpr std::string_view kStoppedText = "已停止";
inline constexpr std::string_view kPollFailedPrefix = "状态查询失败 · ";
inline constexpr std::string_view kBadRelayAddressText = "中继地址格式无效";
inline constexpr std::string_view kReconnectedNotice = "远控会话已重连，已取消 15 秒宽限自动关闭，虚拟工作屏保持在线。";

// "共享进程已退出（<n>）。请检查设备配对和中继配置。"
std::string agentExitedText(int status);

// The launched agent. Its standard input is a pipe that is never written; its output is read
// on one thread and its end waited for on another, and both hand their results to post. After
// detach() nothing more is posted.
class AgentProcess final : public AgentChild {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Lines = std::function<void(std::vector<std::string>)>;
  using Ended = std::function<void(base::ExitStatus)>;

  static base::Result<std::shared_ptr<AgentProcess>> launch(const AgentLaunch& launch, Post post, Lines lines,
                                                            Ended ended);
  ~AgentProcess() override;

  pid_t pid() const { return pid_; }
  bool running() override;
  void signal(int sig) override;
  // The terminate signal, up to grace for the end, then the kill and up to killGrace more.
  // The status, or none when the child outlived both.
  std::optional<base::ExitStatus> terminate(std::chrono::milliseconds grace, std::chrono::milliseconds killGrace);
  void detach();

  struct Shared;  // what the threads share with the handle

 private:
  explicit AgentProcess(std::shared_ptr<Shared> s, pid_t pid) : s_(std::move(s)), pid_(pid) {}
  std::shared_ptr<Shared> s_;
  pid_t pid_;
};

struct SupervisorPlatform {
  WorkLoop* loop = nullptr;
  DelayScheduler* scheduler = nullptr;
  const base::Clock* clock = &base::Clock::system();
  LaunchContext launch = {};
  // Whether the Accessibility permission is granted now.
  std::function<bool()> accessibilityTrusted;
  // Default: the model's own display and its syncVirtualDisplayState.
  SessionDisplay* display = nullptr;
  std::function<void()> syncVirtualDisplayState;
  std::chrono::milliseconds stopGrace = kStopGrace;
};

class Supervisor {
 public:
  Supervisor(Monitor& model, Account& account, SupervisorPlatform platform);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void prepare(bool independentOnly);
  void stop();
  void shutdownForExit();
  void clearAuditEvents();
  // Refreshes accessibilityReady.
  void checkAccess();
  // Asks the relay's health off the main loop; the answer lands in doctor and relayRTTMs.
  void pingRelayHealth();

  // How many status requests went to the relay.
  int statusRequests = 0;

 private:
  struct Poll;
  void start(const Selection& selection);
  // The model's access check (its own when nothing else provides one).
  void access();
  void childEnded(const std::shared_ptr<AgentProcess>& child, base::ExitStatus st, const Pairing& pairing);
  void linesRead(const std::shared_ptr<AgentProcess>& child, uint64_t generation, const SourceSet& scope,
                 std::vector<std::string> lines);
  void resetReports();
  void cancelPoll();
  void pollNow(const std::shared_ptr<Poll>& p);
  void pollDone(const std::shared_ptr<Poll>& p, base::Result<std::vector<Device>> devices, int64_t rttMs);
  void schedulePoll(const std::shared_ptr<Poll>& p);
  void setRunning(bool on);
  void setOnline(bool on);
  void noteStopped();
  template <class T>
  void set(std::string_view member, T& field, T value) {
    if (field == value) return;
    if (m_.willChange) m_.willChange(member);
    field = std::move(value);
  }
  void post(std::function<void(Supervisor&)> task);

  Monitor& m_;
  Account& a_;
  SupervisorPlatform platform_;
  std::shared_ptr<AgentProcess> child_;
  std::shared_ptr<Poll> poll_;
  std::shared_ptr<Supervisor*> self_;
};

}  // namespace kelvane
