#include "menubar/ui/present/monitor_model.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing.h"
#include "menubar/core/fakes.h"
#include "menubar/core/operations.h"
#include "menubar/core/relay_stub.h"
#include "menubar/ui/present/presenters.h"
#include "menubar/ui/present/settings_access.h"

namespace kelvane {
namespace {

using base::testing::TempDir;
using namespace kelvane::testing;

constexpr const char* kClosedRelay = "http://127.0.0.1:1";

class NoAccess final : public AccessSystem {
 public:
  bool grant = false;
  int prompts = 0;
  bool trusted(bool prompt) override {
    prompts += prompt;
    return grant;
  }
  bool screenCaptureGranted() override { return true; }
};

// The real model over the core's fakes, in a temporary data folder; the work loop is
// drained by hand on the test's thread.
class MonitorModelTest : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeScheduler scheduler;
  CountingAssertions power;
  FakeLoginItems login;
  FakeApps apps;
  FakeOpener opener;
  NoAccess access;
  ThreadWorkLoop loop;
  int published = 0;
  std::unique_ptr<MonitorModel> model = make();
  ViewState view;

  std::unique_ptr<MonitorModel> make() {
    MonitorModelPlatform p;
    p.resources = tmp / "Resources";
    p.monitor.scheduler = &scheduler;
    p.monitor.power = &power;
    p.monitor.loginItems = &login;
    p.monitor.apps = &apps;
    p.monitor.opener = &opener;
    p.monitor.powerRoot = tmp / "no-power";
    p.account.loop = &loop;
    p.account.vault = LoginVault(std::string(kDefaultVaultService), tmp / "data");
    p.account.supportDir = tmp / "data";
    p.account.suggestedDevice = [] { return std::string("hostmac"); };
    p.account.hostName = [] { return std::string("Host Mac"); };
    p.supervisor.accessibilityTrusted = [this] { return access.grant; };
    p.diagnostics.access = &access;
    p.diagnostics.opener = &opener;
    auto m = std::make_unique<MonitorModel>(std::move(p));
    m->changed = [this] { ++published; };
    return m;
  }
  void act(std::string_view control, base::json::Value arg = nullptr) { kelvane::act(*model, view, control, arg); }
  void settle() { ASSERT_TRUE(loop.drain()); }
  std::string step() { return showsMainShell(model->state, view) ? "shell" : std::to_string(onboardingStep(model->state)); }
};

TEST_F(MonitorModelTest, StartsSignedOutOnTheCoresState) {
  const ModelState& s = model->state;
  EXPECT_EQ(step(), "1");
  EXPECT_EQ(s.address, Relay::defaultServer());
  EXPECT_TRUE(s.account.empty());
  EXPECT_FALSE(s.pairing);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.hostName, "Host Mac");
  EXPECT_EQ(s.displayDeviceName(), "hostmac");  // the suggested name, as the core has it
  EXPECT_EQ(s.displayDeviceName(), model->account().displayDeviceName());
  EXPECT_FALSE(s.relayHealthOK);
  // Nothing saved: restoring leaves the form as it is. (The window's relay ping goes to a
  // closed loopback port, not to the default server's name.)
  model->account().address = kClosedRelay;
  act("window.appear");
  model->restore(false);
  settle();
  EXPECT_EQ(step(), "1");
  EXPECT_TRUE(model->monitor().windowVisible);
}

// What the views type stays typed while the core publishes other changes, and reaches the
// core before the operation that reads it.
TEST_F(MonitorModelTest, TypedFieldsSurviveOtherChangesAndReachTheCore) {
  act("username", "alice");
  EXPECT_EQ(model->account().username, "alice");  // at once, before any operation
  act("signup", true);
  act("address", "http://127.0.0.1:1");
  model->setPrivacyPaused(true);  // a change of the core's while the form is being filled
  settle();
  EXPECT_TRUE(model->state.privacyPaused);
  EXPECT_EQ(model->state.menuBarSymbol, kPausedSymbol);  // the tray icon follows
  EXPECT_EQ(model->state.username, "alice");
  EXPECT_TRUE(model->state.signup);
  EXPECT_EQ(model->account().username, "alice");
  EXPECT_EQ(model->account().address, "http://127.0.0.1:1");

  act("password", "short");
  act("login.submit");
  EXPECT_EQ(model->state.error, kShortSignupPasswordText);
  EXPECT_FALSE(model->state.busy);
  EXPECT_EQ(model->account().password, "short");
  act("error.close");
  act("nav", "settings");
  EXPECT_EQ(model->monitor().error, "");
  EXPECT_EQ(model->monitor().selectedTab, MissionTab::settings);
}

TEST_F(MonitorModelTest, LoginRunsOnTheRelayAndPublishesWhenItLands) {
  RelayStub relay({RelayStub::reply(200, R"({"token":"tok-1","user":"alice"})")});
  act("address", base::json::Value(relay.address().c_str()));
  act("username", " alice ");
  act("password", "correct horse");
  act("login.submit");
  EXPECT_TRUE(model->state.busy);
  EXPECT_EQ(statusBar(model->state), StatusBar::busy);
  int before = published;
  settle();
  EXPECT_GT(published, before);
  const ModelState& s = model->state;
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.account, "alice");
  EXPECT_TRUE(s.remembered);
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.deviceName, "hostmac");
  EXPECT_EQ(step(), "2");
  auto saved = model->account().vault().read();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->token, "tok-1");
  // Signing out again: the form comes back.
  act("bind.logout");
  settle();
  EXPECT_EQ(step(), "1");
}

// The window's restore from the saved login, as the relay answers it.
TEST_F(MonitorModelTest, RestoreFromTheSavedLogin) {
  struct Case {
    std::string name, reply, step;
    bool signedIn, reconnect;
  };
  const Case cases[] = {
      {"valid", RelayStub::reply(200, R"({"user":"alice"})"), "2", true, false},
      {"expired", RelayStub::reply(401, R"({"error":"unauthorized"})"), "1", false, false},
      {"server error", RelayStub::reply(500, "{}"), "1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayStub relay({c.reply});
    model = make();
    ASSERT_TRUE(model->account().vault().write({relay.address(), "alice", "tok"}));
    model->account().address = kClosedRelay;  // what the window pings before the restore
    act("window.appear");
    model->restore(false);
    settle();
    const ModelState& s = model->state;
    EXPECT_EQ(step(), c.step);
    EXPECT_EQ(!s.account.empty(), c.signedIn);
    EXPECT_EQ(s.username, "alice");  // the form keeps the user either way
    EXPECT_EQ(s.address, relay.address());
    EXPECT_TRUE(s.remembered);
    EXPECT_EQ(s.reconnect, c.reconnect);
    EXPECT_EQ(s.error.empty(), c.signedIn);
    EXPECT_FALSE(s.busy);
    // The window shown again does not restore twice.
    model->restore(false);
    EXPECT_EQ(relay.requests().size(), 1u);
  }
}

// Changes the core publishes outside any operation (a result posted back) are copied once
// per turn of the main loop, however many members changed.
TEST_F(MonitorModelTest, OneCopyPerTurnForManyChanges) {
  RelayStub relay({RelayStub::reply(200, R"({"token":"t","user":"bob"})")});
  model->account().address = relay.address();
  model->account().username = "bob";
  model->account().password = "pw";
  model->account().authenticate();  // straight on the core: nothing synced yet
  published = 0;
  settle();
  EXPECT_EQ(published, 2);  // the account's entry, then the end of busy
  EXPECT_EQ(model->state.account, "bob");
}

// A relay answer that lands after the window's model is gone changes nothing.
TEST_F(MonitorModelTest, AnswerAfterTheModelIsGone) {
  RelayStub relay({RelayStub::reply(200, R"({"token":"t","user":"bob"})")});
  act("address", base::json::Value(relay.address().c_str()));
  act("username", "bob");
  act("password", "pw");
  act("login.submit");
  ASSERT_TRUE(model->state.busy);
  model.reset();
  published = 0;
  settle();
  EXPECT_EQ(published, 0);
}

TEST_F(MonitorModelTest, OperationsAreForwarded) {
  act("popover.keepAwake");
  EXPECT_TRUE(model->state.keepAwakeEnabled);
  EXPECT_EQ(power.created, 1);
  act("app.active");
  EXPECT_GE(login.reads, 1);
  EXPECT_FALSE(model->state.accessibilityReady);
  access.grant = true;
  act("permission.recheck");
  EXPECT_TRUE(model->state.accessibilityReady);
  // Quitting ends keep-awake; a second call does nothing more.
  model->shutdownForExit();
  model->shutdownForExit();
  EXPECT_FALSE(model->state.keepAwakeEnabled);
  EXPECT_EQ(power.released, 1);
  EXPECT_FALSE(model->state.running);
}

// The settings' access and preview sections on the core: the doctor check their appear rule
// starts, and the audit log they clear.
TEST_F(MonitorModelTest, AccessAndPreviewSectionsRunOnTheCore) {
  RelayStub relay({RelayStub::reply(200, R"({"service":"orvik","status":"ok"})")});
  act("address", base::json::Value(relay.address().c_str()));
  access.grant = true;
  ASSERT_FALSE(model->state.doctor.checkedAtMs);
  act("access.appear");
  EXPECT_TRUE(model->state.doctorRunning);
  auto serverRow = [&] { return accessRows(model->state.doctor, model->state.doctorRunning)[2]; };
  EXPECT_EQ(serverRow().button, "检测中…");
  EXPECT_FALSE(serverRow().buttonEnabled);
  act("access.appear");  // a second appear while it runs changes nothing
  settle();
  EXPECT_FALSE(model->state.doctorRunning);
  EXPECT_TRUE(model->state.doctor.checkedAtMs);
  EXPECT_EQ(serverRow().tone, CraftTone::good);
  EXPECT_TRUE(serverRow().status.starts_with("正常 · ")) << serverRow().status;
  EXPECT_EQ(accessRows(model->state.doctor, false)[0].status, "已开启");
  EXPECT_EQ(relay.requests().size(), 1u);
  act("access.appear");  // answered: no second check
  EXPECT_FALSE(model->state.doctorRunning);

  base::SysTime now = std::chrono::system_clock::now();
  model->monitor().auditEvents = {{"a", now, "codex", "send", "ok"}, {"b", now, "codex", "attach", "paused"}};
  model->sync();
  ASSERT_EQ(model->state.auditEvents.size(), 2u);
  act("preview.clear");
  EXPECT_TRUE(model->state.auditEvents.empty());
  EXPECT_TRUE(model->monitor().auditEvents.empty());
}

// The replace alert has no member in the core: it stays the views' own across copies.
TEST_F(MonitorModelTest, ReplaceAlertIsKeptByTheViews) {
  act("bind.replace");
  model->sync();
  EXPECT_TRUE(model->state.replacing);
  act("alert.replace.cancel");
  model->sync();
  EXPECT_FALSE(model->state.replacing);
}

// The apps page's switch and the workspace panel on the core's operations and file.
TEST_F(MonitorModelTest, WorkspacePresetsReachTheCore) {
  std::string home = tmp / "home";
  ASSERT_TRUE(std::filesystem::create_directories(home));
  model->monitor().home = home;
  model->account().pairing = Pairing{"relay", "tok", "studio"};
  model->sync();
  act("apps.switch", base::json::Object{{"source", "Claude"}, {"on", true}});
  EXPECT_TRUE(model->monitor().selection.has(Source::claude));
  act("apps.presets");
  ASSERT_TRUE(model->state.browsingWorkspaces);
  EXPECT_EQ(mainPage(model->state), Page::workspaces);
  act("workspaces.name", " 写作 ");
  EXPECT_EQ(model->monitor().workspaceName, " 写作 ");
  act("workspaces.save");
  ASSERT_EQ(model->state.workspaces.size(), 1u);
  EXPECT_EQ(model->state.workspaces[0].name, "写作");
  EXPECT_TRUE(model->state.workspaceName.empty());
  EXPECT_TRUE(std::filesystem::exists(home + "/" + std::string(kWorkspacesFile)));
  act("workspaces.name", "写作");
  act("workspaces.save");
  EXPECT_EQ(model->state.error, kWorkspaceExistsText);
  EXPECT_EQ(model->state.workspaceName, "写作");
  std::string id = model->state.workspaces[0].id;
  // Applied from another selection: the preset's comes back and the panel closes.
  act("apps.switch", base::json::Object{{"source", "Claude"}, {"on", false}});
  act("workspaces.apply", base::json::Value(id.c_str()));
  EXPECT_FALSE(model->state.browsingWorkspaces);
  EXPECT_TRUE(model->state.selection.has(Source::claude));
  act("apps.presets");
  act("workspaces.trash", base::json::Value(id.c_str()));
  act("alert.workspace.confirm");
  EXPECT_TRUE(model->state.workspaces.empty());
  auto stored = LocalWorkspace::load(home);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
  act("workspaces.back");
  EXPECT_FALSE(model->state.browsingWorkspaces);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The settings page's switches reach the core and show what it then reads back.
TEST_F(MonitorModelTest, SettingsSwitchesReachTheCore) {
  login.afterCall = LoginItems::State::requiresApproval;
  act("settings.launchAtLogin", true);
  EXPECT_EQ(model->monitor().loginItemStatus.kind, LoginItemStatus::requiresApproval);
  EXPECT_FALSE(model->state.loginItemStatus.isOn());  // held for approval: off
  login.afterCall = LoginItems::State::enabled;
  act("settings.launchAtLogin", true);
  EXPECT_TRUE(model->state.loginItemStatus.isOn());
  act("settings.vd.autoTeardown", false);
  EXPECT_FALSE(model->monitor().virtualDisplayAutoTeardownOnDisconnect);
  EXPECT_FALSE(model->state.virtualDisplayAutoTeardownOnDisconnect);
  // No display manager here: the display reads as unsupported and its switch does nothing.
  EXPECT_FALSE(model->state.virtualDisplaySupported);
  act("settings.vd.enabled", true);
  EXPECT_FALSE(model->monitor().virtualDisplayBusy);
  EXPECT_FALSE(model->state.virtualDisplayActive);
  // The page opened on access before any check runs the doctor check.
  act("address", "http://127.0.0.1:1");  // the check pings the relay: a closed local port
  view.settingsSection = SettingsSection::access;
  EXPECT_FALSE(model->state.doctor.checkedAtMs);
  act("settings.appear");
  EXPECT_TRUE(model->monitor().doctorRunning);
  settle();
  EXPECT_TRUE(model->state.doctor.checkedAtMs);
}

}  // namespace
}  // namespace kelvane
