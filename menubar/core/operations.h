#pragma once
// The model's operations around sharing: choosing a window and a region of it, the workspace
// preset panel and the preview tunnels. Everything runs on the main loop; relay calls run on
// a worker and post their results back.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "menubar/core/account.h"
#include "menubar/core/monitor.h"
#include "menubar/core/window_choice.h"

namespace kelvane {

inline constexpr std::string_view kWorkspaceExistsText = "工作区已存在，请换一个名称";
inline constexpr std::string_view kRemoveWindowFirstText = "请先移除当前窗口选择";

// The desktop's clipboard.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void clearContents() = 0;
  virtual void setString(const std::string& text) = 0;
};

struct OperationsPlatform {
  WorkLoop* loop = nullptr;
  ScreenCapture* capture = nullptr;
  Pasteboard* pasteboard = nullptr;
};

class Operations {
 public:
  Operations(Monitor& model, Account& account, OperationsPlatform platform);
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // The window picker and the crop sheet.
  void chooseWindow();
  void chooseRegion();

  // The workspace preset panel.
  void closeWorkspaces();
  void browseWorkspaces();
  void saveWorkspace();
  void applyWorkspace(const std::string& id);
  void removeWorkspace(const std::string& id);

  // Preview tunnels; done (when given) runs once the list was reloaded or kept.
  void fetchTunnels(std::function<void()> done = {});
  void closeTunnel(const std::string& ticket);
  void closeAllTunnels();
  void mintAndCopyTunnel(int64_t port);

 private:
  template <class T>
  void set(std::string_view member, T& field, T value) {
    if (m_.willChange) m_.willChange(member);
    field = std::move(value);
  }
  template <class T>
  void onWorker(std::function<T()> job, std::function<void(Operations&, T)> then);
  void closeNext(Relay relay, std::string token, std::vector<std::string> ids, size_t next);

  Monitor& m_;
  Account& a_;
  OperationsPlatform platform_;
  std::shared_ptr<Operations*> self_;
};

}  // namespace kelvane
