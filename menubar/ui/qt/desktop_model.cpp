/*
 * Supplies the real model with its Linux services and owns both. Slow jobs run on threads of
 * QtWorkLoop and hand results back through post, which queues them on the thread that created the
 * loop. DesktopModel picks X11 or process-based services, passes them to MonitorModel as plain
 * pointers, and so must destroy the model before them.
 */
#include "menubar/ui/qt/desktop_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "menubar/core/keep_awake.h"
#include "menubar/core/login_item.h"
#include "menubar/core/running_apps_proc.h"
#include "menubar/core/system_opener.h"
#include "menubar/core/x11_apps.h"
#include "menubar/core/x11_desktop.h"
#include "menubar/ui/qt/folder_panel.h"

namespace kelvane {

// Held by the loop and by each worker thread, so a job that outlasts the loop still has a valid
// mutex and counter. mu guards target and jobs.
struct QtWorkLoop::Shared {
  std::mutex mu;
  std::condition_variable cv;
  QObject* target = nullptr;  // none once the loop is gone
  int jobs = 0;
};

QtWorkLoop::QtWorkLoop() : s_(std::make_shared<Shared>()), target_(std::make_unique<QObject>()) {
  s_->target = target_.get();
}

QtWorkLoop::~QtWorkLoop() {
  std::unique_lock lock(s_->mu);
  // Cleared before the wait, so tasks posted by jobs that finish during it are dropped. The wait
  // releases the lock, which lets those jobs count themselves out.
  s_->target = nullptr;
  // Relay requests end within their time-outs; quitting does not wait longer than this.
  s_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return s_->jobs == 0; });
}

// The job is counted before its thread starts, so the destructor cannot miss it. It runs without
// the lock, which post needs.
void QtWorkLoop::work(std::function<void()> job) {
  std::lock_guard lock(s_->mu);
  ++s_->jobs;
  std::thread([s = s_, job = std::move(job)] {
    job();
    std::lock_guard lock(s->mu);
    --s->jobs;
    s->cv.notify_all();
  }).detach();
}

void QtWorkLoop::post(std::function<void()> task) {
  std::lock_guard lock(s_->mu);
  if (!s_->target) return;
  // The target is deleted on its own thread only after it was cleared under the lock, and
  // Qt drops the events of a deleted object.
  QMetaObject::invokeMethod(s_->target, std::move(task), Qt::QueuedConnection);
}

void QtScheduler::after(std::chrono::milliseconds delay, std::function<void()> task) {
  QTimer::singleShot(delay, &context_, std::move(task));
}

namespace {

// No accessibility service stands between the application and this desktop.
class LinuxAccess final : public AccessSystem {
 public:
  bool trusted(bool) override { return true; }
  // Screen capture counts as granted when DISPLAY is set; no connection is tried here.
  bool screenCaptureGranted() override { return !base::env::get("DISPLAY").empty(); }
};

class QtPasteboard final : public Pasteboard {
 public:
  void clearContents() override { QGuiApplication::clipboard()->clear(); }
  void setString(const std::string& text) override { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); }
};

}  // namespace

// Members are destroyed in reverse order, so apps and capture, which refer to *desktop, go before
// it.
struct DesktopModel::Services {
  QtWorkLoop loop;
  QtScheduler scheduler;
  std::unique_ptr<PowerAssertions> power = logindAssertions();
  std::unique_ptr<LoginItems> login;
  std::unique_ptr<Opener> opener = systemOpener();
  std::unique_ptr<X11Desktop> desktop;
  std::unique_ptr<RunningApps> apps;
  std::unique_ptr<ScreenCapture> capture;
  LinuxAccess access;
  QtPasteboard pasteboard;
  QtFolderPanel folders;
};

DesktopModel::DesktopModel(const std::string& resources, FolderPanel* panel) : services_(std::make_unique<Services>()) {
  Services& s = *services_;
  // For /opt/K.app/Contents/Resources this is /opt/K.app/Contents; the login entry then gets
  // /opt/K.app/Contents/MacOS/kelvane and the bundle folder /opt/K.app.
  std::string contents = std::filesystem::path(resources).parent_path().string();
  s.login = xdgAutostart(xdgConfigHome(), contents + "/MacOS/kelvane", std::filesystem::path(contents).parent_path().string());
  // With no DISPLAY or a failed connection desktop stays null; running apps are then read from
  // processes and capture stays null.
  if (!base::env::get("DISPLAY").empty()) {
    if (auto d = X11Desktop::connect()) s.desktop = std::move(*d);
  }
  if (s.desktop) {
    s.apps = std::make_unique<X11RunningApps>(*s.desktop);
    s.capture = std::make_unique<X11ScreenCapture>(*s.desktop);
  } else {
    s.apps = std::make_unique<ProcRunningApps>();
  }
  MonitorModelPlatform p;
  p.resources = resources;
  p.monitor.scheduler = &s.scheduler;
  p.monitor.power = s.power.get();
  p.monitor.loginItems = s.login.get();
  p.monitor.apps = s.apps.get();
  p.monitor.opener = s.opener.get();
  p.monitor.residentMemoryMB = [] { return residentMemoryMB(); };
  p.account.loop = &s.loop;
  // A panel passed in remains the caller's and must outlive the model.
  p.account.panel = panel ? panel : &s.folders;
  p.supervisor.accessibilityTrusted = [&a = s.access] { return a.trusted(false); };
  p.diagnostics.access = &s.access;
  p.diagnostics.opener = s.opener.get();
  p.diagnostics.pasteboard = &s.pasteboard;
  p.operations.capture = s.capture.get();
  p.operations.pasteboard = &s.pasteboard;
  model_ = std::make_unique<MonitorModel>(std::move(p));
}

DesktopModel::~DesktopModel() {
  // The model holds plain pointers into the services, so it goes first.
  model_.reset();
  services_.reset();
}

std::string bundleResources(const std::string& executableDir) {
  namespace fs = std::filesystem;
  fs::path dir(executableDir);
  // Inside a bundle, X/Contents/MacOS gives X/Contents/Resources. Otherwise a Kelvane.app beside
  // the executable is assumed, without checking that it exists.
  if (dir.filename() == "MacOS" && fs::is_directory(dir.parent_path() / "Resources"))
    return (dir.parent_path() / "Resources").string();
  return (dir / "Kelvane.app" / "Contents" / "Resources").string();
}

}  // namespace kelvane
