#pragma once
// The real model as the application runs it: the core's services of this desktop, slow work
// on worker threads whose results come back on Qt's main thread, delays on Qt timers.
#include <QObject>

#include <memory>
#include <mutex>
#include <string>

#include "menubar/ui/present/monitor_model.h"

namespace kelvane {

// Jobs on their own threads; posted tasks run on the thread of the loop's owner (the main one).
class QtWorkLoop final : public WorkLoop {
 public:
  QtWorkLoop();
  // Waits up to a bound for running jobs; what they post afterwards is dropped.
  ~QtWorkLoop() override;
  void work(std::function<void()> job) override;
  void post(std::function<void()> task) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
  std::unique_ptr<QObject> target_;
};

class QtScheduler final : public DelayScheduler {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  QObject context_;
};

// The model with this desktop's services: the X11 desktop when there is one, else /proc.
class DesktopModel {
 public:
  // resources is the bundle's Contents/Resources; without a panel, Qt's directory dialog.
  explicit DesktopModel(const std::string& resources, FolderPanel* panel = nullptr);
  ~DesktopModel();
  MonitorModel& model() { return *model_; }

  struct Services;

 private:
  std::unique_ptr<Services> services_;
  std::unique_ptr<MonitorModel> model_;
};

// <dir>/../Resources when the executable runs from a bundle, else <dir>/Kelvane.app/Contents/Resources.
std::string bundleResources(const std::string& executableDir);

}  // namespace kelvane
