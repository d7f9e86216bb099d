#include "menubar/ui/qt/desktop_model.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cstdlib>

#include "base/files.h"
#include "base/testing.h"
#include "menubar/ui/present/presenters.h"

namespace kelvane {
namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "desktop_model_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// Runs the event loop until done() or ten seconds pass.
bool spinUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(QtWorkLoop, JobsRunOffTheMainThreadAndResultsComeBackOnIt) {
  app();
  QtWorkLoop loop;
  QThread* main = QThread::currentThread();
  std::atomic<QThread*> jobThread = nullptr;
  QThread* taskThread = nullptr;
  loop.work([&] {
    jobThread = QThread::currentThread();
    loop.post([&] { taskThread = QThread::currentThread(); });
  });
  ASSERT_TRUE(spinUntil([&] { return taskThread != nullptr; }));
  EXPECT_NE(jobThread.load(), main);
  EXPECT_EQ(taskThread, main);
}

TEST(QtWorkLoop, WhatIsPostedOnceTheLoopIsGoneIsDropped) {
  app();
  std::atomic<bool> ran = false;
  {
    QtWorkLoop loop;
    loop.work([&] {
      QThread::msleep(50);
      loop.post([&] { ran = true; });
    });
  }  // waits for the job, whose post comes too late
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
}

TEST(QtScheduler, DelaysRunOnTheEventLoopInTheirOrder) {
  app();
  QtScheduler s;
  std::vector<int> order;
  s.after(std::chrono::milliseconds(30), [&] { order.push_back(2); });
  s.after(std::chrono::milliseconds(0), [&] { order.push_back(1); });
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(spinUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DesktopModel, AnEmptyHomeStartsSignedOut) {
  app();
  base::testing::TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  ::unsetenv("DISPLAY");
  DesktopModel d(tmp / "Kelvane.app/Contents/Resources");
  MonitorModel& m = d.model();
  m.restore(false);
  ASSERT_TRUE(spinUntil([&] { return !m.state.busy; }));
  EXPECT_TRUE(m.state.account.empty());
  EXPECT_EQ(m.state.address, Relay::defaultServer());
  EXPECT_EQ(onboardingStep(m.state), 1);
  EXPECT_TRUE(m.state.accessibilityReady);  // nothing to grant on this desktop
  m.shutdownForExit();
}

// The built bundle holds the application where its login entry points: the settings switch
// writes the entry and removes it again.
TEST(DesktopModel, TheAutostartSwitchOnTheBuiltBundle) {
  app();
  const char* bin = std::getenv("ORVIK_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "ORVIK_BINARY_DIR is not set";
  base::testing::TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  ::unsetenv("DISPLAY");
  std::string contents = std::string(bin) + "/Kelvane.app/Contents";
  DesktopModel d(contents + "/Resources");
  MonitorModel& m = d.model();
  ViewState view;
  m.refreshLoginItemStatus();
  EXPECT_EQ(m.state.loginItemStatus.kind, LoginItemStatus::disabled);
  std::string entry = tmp / "config/autostart/kelvane.desktop";
  act(m, view, "settings.launchAtLogin", true);
  EXPECT_EQ(m.state.loginItemStatus.kind, LoginItemStatus::enabled) << m.state.error;
  auto text = base::files::readBounded(entry, 1 << 16);
  ASSERT_TRUE(text) << "no autostart entry";
  EXPECT_NE(text->find("\nExec=\"" + contents + "/MacOS/kelvane\"\n"), std::string::npos) << *text;
  act(m, view, "settings.launchAtLogin", false);
  EXPECT_EQ(m.state.loginItemStatus.kind, LoginItemStatus::disabled);
  EXPECT_FALSE(std::filesystem::exists(entry));
  m.shutdownForExit();
}

TEST(BundleResources, FromTheBundleOrBesideIt) {
  base::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "K.app/Contents/MacOS");
  std::filesystem::create_directories(tmp / "K.app/Contents/Resources");
  EXPECT_EQ(bundleResources(tmp / "K.app/Contents/MacOS"), tmp / "K.app/Contents/Resources");
  EXPECT_EQ(bundleResources(tmp / "bin"), tmp / "bin/Kelvane.app/Contents/Resources");
}

}  // namespace
}  // namespace kelvane
