#pragma once
// The account flows of the model: restoring the saved login, logging in and signing up,
// pairing this computer, forgetting, logging out, choosing folders, clearing the shared
// sources and dropping a credential the relay rejected. Everything runs on the main loop;
// relay calls block a worker and their results are posted back.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "menubar/core/login_vault.h"
#include "menubar/core/monitor.h"
#include "menubar/core/relay_client.h"

namespace kelvane {

inline constexpr std::string_view kRestoreFailedText = "暂时无法恢复工作区，登录记录已保留。";
inline constexpr std::string_view kShortSignupPasswordText = "注册密码至少 10 个字符";
inline constexpr std::string_view kLoginNotSavedText = "已登录，但未能保存本机会话。";
inline constexpr std::string_view kLogoutUnconfirmedText = "已清除本机会话，中继注销未确认。";
inline constexpr std::string_view kShareFolderPrompt = "共享此目录";
inline constexpr std::string_view kTerminalFolderPrompt = "用作终端目录";

// Where slow work runs and how its result comes back.
class WorkLoop {
 public:
  virtual ~WorkLoop() = default;
  // Runs job off the main loop.
  virtual void work(std::function<void()> job) = 0;
  // Runs task on the main loop; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
};

// The modal folder chooser: a directory, or nothing when cancelled.
class FolderPanel {
 public:
  virtual ~FolderPanel() = default;
  virtual std::optional<std::string> chooseDirectory(std::string_view prompt) = 0;
};

struct AccountPlatform {
  WorkLoop* loop = nullptr;
  FolderPanel* panel = nullptr;
  LoginVault vault;
  // The application's data folder; empty: applicationSupport().
  std::string supportDir;
  // Default: the host's letters and numbers (host_name.h).
  std::function<std::string()> suggestedDevice;
  // Default: localHostName().
  std::function<std::string()> hostName;
  std::function<void()> closeWorkspaces;
};

class Account {
 public:
  Account(Monitor& model, AccountPlatform platform);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Published members (the model's error, home, token, selection, status and running are
  // the Monitor's).
  std::string address = Relay::defaultServer();
  std::string username;
  std::string password;
  std::string account;
  bool signup = false;
  bool busy = false;
  bool remembered = false;
  bool reconnect = false;
  std::optional<Pairing> pairing;
  std::string deviceName;
  std::optional<std::string> repairDevice;
  std::vector<TunnelTicket> tunnels;
  bool restored = false;

  void restore(bool retry);
  base::Result<void> enter(const SavedLogin& login);
  void forgetLogin();
  void authenticate();
  void pair(bool replace);
  void forget();
  void logout();
  void folder(bool shareFiles);
  // Asks the relay to drop everything this computer shared; done gets the outcome.
  void clearSources(const Pairing& p, std::function<void(base::Result<void>)> done);
  void repairRejectedPair(const Pairing& rejected);
  // Runs op unless busy: busy is set and error cleared first, the outcome op hands to its
  // argument becomes error on failure, and busy is cleared.
  void perform(std::function<void(std::function<void(base::Result<void>)>)> op);

  const LoginVault& vault() const { return platform_.vault; }
  // The paired name, else the typed one, else the host's own name, else "Mac".
  std::string displayDeviceName() const;

 private:
  // The gate of every user-started operation: false (and nothing done) while busy.
  bool begin();
  void finish(base::Result<void> r);
  template <class T>
  void onWorker(std::function<base::Result<T>()> job, std::function<void(base::Result<T>)> then);
  base::Result<void> restoreFailed(const SavedLogin& saved, const base::Error& e);
  void resetSession();
  void closeWorkspaces();
  std::string suggestedDevice() const;
  void published(std::string_view member);

  Monitor& m_;
  AccountPlatform platform_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A worker thread per job and a queue the main thread drains.
class ThreadWorkLoop final : public WorkLoop {
 public:
  ThreadWorkLoop();
  ~ThreadWorkLoop() override;
  void work(std::function<void()> job) override;
  void post(std::function<void()> task) override;
  // Runs the posted tasks until no job is left and the queue is empty, or the bound passes.
  bool drain(std::chrono::milliseconds bound = std::chrono::seconds(60));

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Leading and trailing white space and line breaks removed.
std::string trimBlanks(std::string_view s);

}  // namespace kelvane
